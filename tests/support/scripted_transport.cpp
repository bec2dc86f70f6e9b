#include "tests/support/scripted_transport.h"

ScriptedTransport::ScriptedTransport() {
    previous_ = SetHttpSenderForTesting([this](const HttpRequest& r) { return Answer(r); });
}

ScriptedTransport::~ScriptedTransport() {
    SetHttpSenderForTesting(std::move(previous_));
}

std::vector<HttpRequest> ScriptedTransport::RequestsTo(const std::string& fragment) const {
    std::vector<HttpRequest> found;
    for (const HttpRequest& r : requests_) {
        if (r.url.find(fragment) != std::string::npos) found.push_back(r);
    }
    return found;
}

ScriptedTransport::Reply ScriptedTransport::Body(const std::string& body, long status) {
    Reply reply;
    reply.delivered = true;
    reply.status = status;
    reply.body = body;
    return reply;
}

ScriptedTransport::Reply ScriptedTransport::NoAnswer() {
    Reply reply;
    reply.delivered = false;
    reply.error = "Couldn't connect to server";
    return reply;
}

namespace {

std::string ActionOf(const HttpRequest& request) {
    for (const std::string* text : {&request.url, &request.body}) {
        size_t at = text->find("Action=");
        if (at == std::string::npos) continue;
        at += 7;
        return text->substr(at, text->find('&', at) - at);
    }
    return {};
}

}  // namespace

ScriptedTransport::Reply ScriptedTransport::Answer(const HttpRequest& request) {
    requests_.push_back(request);
    Reply reply = Body("");
    if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
    } else if (responder_) {
        reply = responder_(request);
    }
    if (!loseFragment_.empty() && request.url.find(loseFragment_) != std::string::npos) {
        loseFragment_.clear();
        return loseInstead_;
    }
    if (!lose_.empty()) {
        auto it = lose_.find(ActionOf(request));
        if (it != lose_.end() && it->second > 0) {
            --it->second;
            ++lost_;
            reply = Reply();
            reply.delivered = false;
            reply.error = "Timeout was reached";
        }
    }
    return reply;
}
