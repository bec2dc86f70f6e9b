/*
 * Turns the words after "restore-test" into RestoreTestOptions. ReadCommandLine separates the
 * flags, the valued options and the positional words, and hands each valued option to the `take`
 * callback. That callback stores the option, checking --devices, --sample and --rto with the local
 * helpers. Once reading is done, --help skips the positional checks; otherwise exactly one
 * positional word, the state path, is required. Any failure comes back as false with a message in
 * `error`.
 */
#include "tools/restore_test/restore_test_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "tools/option_reader.h"

namespace zrsohost {
namespace {

// Only plain decimal digits pass the first check, so "+5", "-1", " 5" and "0x10" fail before
// strtol runs. The range 1..1000000 keeps the result inside int. Example: "12" gives 12, while "0"
// and "1000001" fail. `value` is left untouched on failure.
bool ParseCount(const std::string& text, int& value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    long n = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || n < 1 || n > 1000000) return false;
    value = static_cast<int>(n);
    return true;
}

// strtod must consume the whole text and give a finite positive number. "2.5" gives 2.5, but
// "2.5s", "inf", "nan", "0" and "-1" fail. strtod skips leading whitespace, so " 3" passes.
// `value` is written even when the result is false.
bool ParseSeconds(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    return errno == 0 && end && *end == '\0' && std::isfinite(value) && value > 0;
}

// Splits on commas and drops the empty pieces: "a,,b," gives {"a", "b"} and "," gives nothing. The
// loop runs until `start` passes the end, so a last piece without a trailing comma is still kept.
std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) items.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

}  // namespace

bool ParseRestoreTestArgs(const std::vector<std::string>& args, RestoreTestOptions& o,
                          std::string& error) {
    CommandLineForm form;
    form.flags = {{"--help", &o.help},
                  {"-h", &o.help},
                  {"--json", &o.json},
                  {"--keep-failed", &o.keepFailed}};
    form.valued = {"--plugin", "--devices", "--sample", "--rto", "--device-dir", "--hook", "--log"};
    form.take = [&o](const std::string& name, const std::string& value, std::string& error) {
        if (name == "--plugin") o.pluginPath = value;
        if (name == "--log") o.logPath = value;
        if (name == "--device-dir") o.deviceDir = value;
        if (name == "--hook") o.hook = value;
        // An empty devices list means all devices, so a value that splits to nothing, such as ",",
        // is rejected rather than silently testing every device.
        if (name == "--devices") {
            o.devices = SplitList(value);
            if (o.devices.empty()) {
                error = "--devices needs a comma-separated list of source devices";
                return false;
            }
        }
        if (name == "--sample") {
            int n = 0;
            if (!ParseCount(value, n)) {
                error = "--sample needs a whole number of devices above 0, not \"" + value + "\"";
                return false;
            }
            o.sample = n;
        }
        if (name == "--rto") {
            double s = 0;
            if (!ParseSeconds(value, s)) {
                error = "--rto needs a number of seconds above 0, not \"" + value + "\"";
                return false;
            }
            o.rtoSeconds = s;
        }
        return true;
    };
    std::vector<std::string> positional;
    if (!ReadCommandLine(args, form, positional, error)) return false;
    // With --help the positional words are not checked, so "restore-test --help" works without a
    // STATE file.
    if (o.help) return true;
    if (positional.empty()) {
        error = "restore-test needs a STATE file (the state a snap or postsnap left)";
        return false;
    }
    if (positional.size() > 1) {
        error = "unexpected argument " + positional[1];
        return false;
    }
    o.statePath = positional[0];
    return true;
}

}  // namespace zrsohost
