#pragma once
// Where the request layer's components write their lines: the job's log (the host record of
// the client that uses them) and the host's debug log. Components know only this interface;
// the client that composes them decides whether a line is written and masks its secrets.

#include <string>

class RequestLog {
  public:
    virtual ~RequestLog() = default;

    // A line of the job's log; dropped when the client's logging is off.
    virtual void Log(const char* function, int level, const std::string& text) = 0;
    // A line of the host's debug log.
    virtual void Debug(const char* function, int level, const std::string& text) = 0;

    void Logf(const char* function, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void Debugf(const char* function, int level, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
};

// Job-log lines go nowhere; debug lines go to the host's debug log with secret-bearing
// patterns masked. For components used outside a client (and their tests).
class DebugOnlyRequestLog : public RequestLog {
  public:
    void Log(const char*, int, const std::string&) override {}
    void Debug(const char* function, int level, const std::string& text) override;
};
