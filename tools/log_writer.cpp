#include "tools/log_writer.h"

#include <algorithm>
#include <cctype>

#include "host/zr_password.h"

namespace zrsohost {
namespace {

constexpr const char* kRedacted = "********";
// Shorter values are not redacted: masking every occurrence of one or two characters would
// garble every line while protecting nothing worth the name.
constexpr size_t kShortestSecret = 4;

bool NameSaysSecret(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("password") != std::string::npos ||
           lower.find("secret") != std::string::npos || lower.find("token") != std::string::npos;
}

// The backslash escapes of properties values removed, as the plug-in reads them.
std::string Deformat(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        switch (c) {
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The password item of a properties text: it ends only at ",engineName:" or "}".
std::string PropertiesPassword(const std::string& properties) {
    const std::string item = ",hostPassword:";
    size_t start = properties.find(item);
    if (start == std::string::npos) return {};
    size_t begin = start + item.size();
    size_t end = properties.find(",engineName:", start + 1);
    if (end == std::string::npos) end = properties.find('}', start + 1);
    if (end == std::string::npos || end < begin) return {};
    return properties.substr(begin, end - begin);
}

}  // namespace

std::unique_ptr<LogWriter> LogWriter::Open(const std::string& path, std::string& error) {
    if (path.empty()) return std::unique_ptr<LogWriter>(new LogWriter(stderr, false));
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) {
        error = "cannot open log file " + path;
        return nullptr;
    }
    return std::unique_ptr<LogWriter>(new LogWriter(f, true));
}

LogWriter::~LogWriter() {
    if (owned_) std::fclose(out_);
    for (auto& secret : secrets_) WipeString(secret);
}

void LogWriter::AddSecret(const std::string& secret) {
    if (secret.size() < kShortestSecret) return;
    std::lock_guard<std::mutex> guard(lock_);
    if (std::find(secrets_.begin(), secrets_.end(), secret) != secrets_.end()) return;
    secrets_.push_back(secret);
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string LogWriter::Redact(const std::string& text) const {
    std::string out = text;
    for (const auto& s : secrets_) {
        for (size_t at = out.find(s); at != std::string::npos; at = out.find(s, at)) {
            out.replace(at, s.size(), kRedacted);
            at += std::char_traits<char>::length(kRedacted);
        }
    }
    return out;
}

std::string LogWriter::LevelName(int level) {
    switch (level) {
        case 0:
            return "0 detail";
        case 1:
            return "1 progress";
        case 2:
            return "2 error";
        default:
            return std::to_string(level) + " debug";
    }
}

void LogWriter::Write(const std::string& source, int level, const std::string& tag,
                      const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    std::string line = "[" + LevelName(level) + "] " + source + " " + tag + ": " + Redact(text);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

std::vector<std::string> JobSecrets(const Job& job) {
    std::vector<std::string> out;
    for (const auto& a : job.arrays) {
        std::string password = PropertiesPassword(a.second.properties);
        out.push_back(password);
        out.push_back(Deformat(password));
    }
    for (const auto& section : job.settings) {
        for (const auto& k : section.second) {
            if (NameSaysSecret(k.first)) out.push_back(k.second);
        }
    }
    for (const auto& p : job.host.globalParams) {
        if (NameSaysSecret(p.first)) out.push_back(p.second);
    }
    for (const auto& c : job.host.clients) {
        for (const auto& i : c.instances) out.push_back(i.secretKey);
    }
    for (const auto& k : job.host.httpProxy) {
        if (NameSaysSecret(k.first)) out.push_back(k.second);
    }
    // Stored secrets are also masked in the form the plug-in decrypts them to.
    const size_t stored = out.size();
    for (size_t i = 0; i < stored; ++i) {
        char plain[1024];
        if (ZRPassword::Decrypt(out[i], plain, sizeof plain)) out.push_back(plain);
    }
    return out;
}

}  // namespace zrsohost
