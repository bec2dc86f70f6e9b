#pragma once
// A scripted HTTP responder for tests: while an object lives it answers every request the
// plug-in sends (no network), records each one (method, URL, headers, libcurl options), and
// answers from a queue of canned replies, then from a responder function, then with an empty
// 200 answer.
//
//     ScriptedTransport http;
//     http.QueueBody("<DescribeVolumesResponse>...</DescribeVolumesResponse>");
//     http.SetResponder([](const HttpRequest& r) {
//         bool user = r.url.find("Action=GetUser") != std::string::npos;
//         return ScriptedTransport::Body(user ? "<GetUserResponse>...</GetUserResponse>" : "");
//     });
//     ... run the code ...
//     EXPECT_NE(http.Requests()[0].url.find("Action=DescribeVolumes"), std::string::npos);
//
// Not thread-safe beyond what the plug-in needs (one request at a time).

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/zr_lib_curl.h"

class ScriptedTransport {
  public:
    using Reply = HttpResult;
    using Responder = std::function<Reply(const HttpRequest&)>;

    // Installs itself as the process's HTTP sender; the destructor restores the previous one.
    ScriptedTransport();
    ~ScriptedTransport();
    ScriptedTransport(const ScriptedTransport&) = delete;
    ScriptedTransport& operator=(const ScriptedTransport&) = delete;

    // Canned replies, used first, in order.
    void Queue(Reply reply) { queue_.push_back(std::move(reply)); }
    void QueueBody(const std::string& body, long status = 200) { Queue(Body(body, status)); }
    // No answer at all (connection refused, time-out).
    void QueueNoAnswer() { Queue(NoAnswer()); }
    // Used when the queue is empty.
    void SetResponder(Responder responder) { responder_ = std::move(responder); }
    // The next request whose URL contains `fragment` is answered as usual (a responder
    // carries it out) but its answer is lost on the way back: `instead` arrives (by default
    // none at all, as after a time-out; or a server error). Once.
    void LoseAnswerOnce(const std::string& fragment, Reply instead = NoAnswer()) {
        loseFragment_ = fragment;
        loseInstead_ = std::move(instead);
    }
    // The next `times` requests of `action` are answered as usual (so a responder that keeps
    // state takes them), then the answer is lost: the plug-in sees a time-out, as when AWS
    // acted and the connection dropped before the answer arrived.
    void LoseAnswer(const std::string& action, int times = 1) { lose_[action] += times; }
    size_t LostAnswers() const { return lost_; }

    const std::vector<HttpRequest>& Requests() const { return requests_; }
    // Recorded requests whose URL contains `fragment`.
    std::vector<HttpRequest> RequestsTo(const std::string& fragment) const;
    size_t PendingReplies() const { return queue_.size(); }
    void Clear() {
        requests_.clear();
        queue_.clear();
    }

    static Reply Body(const std::string& body, long status = 200);
    static Reply NoAnswer();

  private:
    Reply Answer(const HttpRequest& request);

    std::deque<Reply> queue_;
    Responder responder_;
    std::vector<HttpRequest> requests_;
    std::map<std::string, int> lose_;
    size_t lost_ = 0;
    HttpSender previous_;
    std::string loseFragment_;
    Reply loseInstead_;
};
