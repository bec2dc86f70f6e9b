#pragma once
// Where the command-line host writes log lines: the plug-in's record lines and the host's
// debug log, each with its level shown, to a file or to standard error. Every line passes
// through the redaction of the job's secrets first: the plug-in must not log them, and this
// makes sure none reaches the operator's terminal even if it did. Thread-safe.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/job_file.h"

namespace zrsohost {

class LogWriter {
  public:
    // Appends to `path`, or writes to standard error when `path` is empty. Null with `error`
    // set when the file cannot be opened.
    static std::unique_ptr<LogWriter> Open(const std::string& path, std::string& error);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void AddSecret(const std::string& secret);
    std::string Redact(const std::string& text) const;

    // `source` names where the line came from ("device 0", "debug log").
    void Write(const std::string& source, int level, const std::string& tag,
               const std::string& text);

    static std::string LevelName(int level);

  private:
    LogWriter(FILE* out, bool owned) : out_(out), owned_(owned) {}

    FILE* out_;
    bool owned_;
    std::mutex lock_;
    std::vector<std::string> secrets_;
};

// The secrets a job carries: array passwords (as written and with their escapes removed),
// stored secret keys of host entities, and password parameters and proxy settings.
std::vector<std::string> JobSecrets(const Job& job);

}  // namespace zrsohost
