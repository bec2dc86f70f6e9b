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

ScriptedTransport::Reply ScriptedTransport::Answer(const HttpRequest& request) {
    requests_.push_back(request);
    Reply reply = Body("");
    if (!queue_.empty()) {
        reply = std::move(queue_.front());
        queue_.pop_front();
    } else if (responder_) {
        reply = responder_(request);
    }
    for (auto loss = losses_.begin(); loss != losses_.end(); ++loss) {
        if (request.url.find(loss->first) == std::string::npos) continue;
        Reply instead = std::move(loss->second);
        losses_.erase(loss);
        return instead;
    }
    return reply;
}
