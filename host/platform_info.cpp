/*
 * Answers setting lookups from two layers kept in one lazily built Store: values parsed from the
 * INI file named by ZRSO_SETTINGS_FILE, and in-process values written by Set. Every call takes the
 * Store's mutex, loads the file on first use and then prefers the in-process layer. Keys passed to
 * Remove hide the file's value until Set or Reset. The typed getters and the ZRGlobalParam
 * functions all read through the same Lookup, so they share this precedence.
 */
#include "host/platform_info.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>

namespace {

using Section = std::map<std::string, std::string>;

// removed lists keys whose file value must stay hidden; only a key's presence matters, never its
// bool.
struct Store {
    std::mutex lock;
    bool fileLoaded = false;
    std::map<std::string, Section> fromFile;
    std::map<std::string, Section> inProcess;
    std::map<std::string, std::map<std::string, bool>> removed;
};

Store& TheStore() {
    static Store store;
    return store;
}

std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    size_t e = text.find_last_not_of(blanks);
    return text.substr(b, e - b + 1);
}

void LoadFile(Store& store) {
    // The flag is set before the file is opened, so a missing or unreadable file is not retried
    // until Reset clears the flag.
    if (store.fileLoaded) return;
    store.fileLoaded = true;
    store.fromFile.clear();
    const char* path = std::getenv("ZRSO_SETTINGS_FILE");
    if (!path || !*path) return;
    std::ifstream in(path);
    std::string line, section;
    while (std::getline(in, line)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.front() == '[' && t.back() == ']') {
            section = Trim(t.substr(1, t.size() - 2));
            continue;
        }
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Keys before any section header land in the empty-named section. The key ends at the
        // first '=', so a value may itself contain '='. A repeated key keeps its last value.
        store.fromFile[section][Trim(t.substr(0, eq))] = Trim(t.substr(eq + 1));
    }
}

bool Lookup(const std::string& section, const std::string& key, std::string& value) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    LoadFile(store);
    auto s = store.inProcess.find(section);
    if (s != store.inProcess.end()) {
        auto k = s->second.find(key);
        if (k != s->second.end()) {
            value = k->second;
            return true;
        }
    }
    // A removal mark ends the search here, so the file's value stays hidden even though the key is
    // absent from the in-process layer.
    auto r = store.removed.find(section);
    if (r != store.removed.end() && r->second.count(key)) return false;
    auto f = store.fromFile.find(section);
    if (f == store.fromFile.end()) return false;
    auto k = f->second.find(key);
    if (k == f->second.end()) return false;
    value = k->second;
    return true;
}

bool ParseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // The whole text must be a base-10 number within int range: "12abc" fails at *end, and an
    // out-of-range value fails through errno or the bounds.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

}  // namespace

ZRPlatformInfo& ZRPlatformInfo::Instance() {
    static ZRPlatformInfo info;
    return info;
}

bool ZRPlatformInfo::getString(const std::string& section, const std::string& key,
                               std::string& value) {
    return Lookup(section, key, value);
}

bool ZRPlatformInfo::getRegInt(const std::string& section, const std::string& key, int& value) {
    std::string text;
    return Lookup(section, key, text) && ParseInt(text, value);
}

bool ZRPlatformInfo::getStringList(const std::string& section, const std::string& key,
                                   std::vector<std::string>& values) {
    std::string text;
    if (!Lookup(section, key, text)) return false;
    values.clear();
    size_t start = 0;
    // Splitting "a;;b;" keeps "a" and "b" because the empty stretches between and after the
    // separators are skipped; an empty value gives an empty list and still returns true.
    while (start <= text.size()) {
        size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) values.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return true;
}

void ZRPlatformInfo::Set(const std::string& section, const std::string& key,
                         const std::string& value) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.inProcess[section][key] = value;
    store.removed[section].erase(key);
}

void ZRPlatformInfo::Remove(const std::string& section, const std::string& key) {
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    // Erasing alone would let the file's value reappear, so the key is also marked removed.
    store.inProcess[section].erase(key);
    store.removed[section][key] = true;
}

void ZRPlatformInfo::Reset() {
    Store& store = TheStore();
    std::lock_guard<std::mutex> guard(store.lock);
    store.inProcess.clear();
    store.removed.clear();
    store.fileLoaded = false;
}

namespace ZRGlobalParam {

bool Get(const std::string& name, std::string& value) { return Lookup(SECTION, name, value); }

bool GetInt(const std::string& name, int& value) {
    std::string text;
    return Lookup(SECTION, name, text) && ParseInt(text, value);
}

void Set(const std::string& name, const std::string& value) {
    ZRPlatformInfo::Instance().Set(SECTION, name, value);
}

}  // namespace ZRGlobalParam
