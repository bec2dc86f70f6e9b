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
#include <utility>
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
    // carries it out, as AWS acts) but its answer is lost on the way back: `instead` arrives
    // (by default none at all, as after a time-out; or a server error). Once per call; several
    // calls lose several answers, each taken by the first request it matches.
    void LoseAnswerOnce(const std::string& fragment, Reply instead = NoAnswer()) {
        losses_.emplace_back(fragment, std::move(instead));
    }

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
    HttpSender previous_;
    std::vector<std::pair<std::string, Reply>> losses_;
};
