/*
 * Renders the per-device restore results as an aligned text table or as one JSON document, and
 * turns them into the command's exit status. Both renderers pass every free text through the
 * LogWriter's Redact and judge each device with RestoreResult::Passed. Both summarise with
 * nearest-rank percentiles over only those devices that have a restore time. The table puts each
 * device's checks, upper-cased, as indented lines under its row.
 */
#include "tools/restore_test/restore_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace zrsohost {
namespace {

// Must equal the number of cells in the header row and in every pushed row: the width array and
// both column loops index by it.
constexpr int kColumns = 6;

// One decimal, or "-" when the device got no restore time; for example 12.345 becomes "12.3".
std::string Seconds(const std::optional<double>& s) {
    if (!s) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *s);
    return text;
}

// A missing time becomes JSON null; for example 12.36 is rounded to 12.4.
Json SecondsJson(const std::optional<double>& s) {
    // Tenths of a second: finer would only be noise of the poll interval.
    return s ? Json(std::round(*s * 10.0) / 10.0) : Json();
}

// Only devices whose resource became usable have a time, so p50 and p95 leave out failed restores
// instead of counting them as zero.
std::vector<double> Times(const std::vector<RestoreResult>& results) {
    std::vector<double> times;
    for (const auto& r : results) {
        if (r.restoreSeconds) times.push_back(*r.restoreSeconds);
    }
    return times;
}

std::string Upper(const char* word) {
    std::string text(word);
    // ASCII only: a lower-case letter is moved down by 'a' - 'A' and any other character is kept,
    // so "warn" becomes "WARN".
    for (char& c : text) c = static_cast<char>(c - ('a' <= c && c <= 'z' ? 'a' - 'A' : 0));
    return text;
}

std::string OrDash(const std::string& text) {
    return text.empty() ? "-" : text;
}

// A table cell or check line stays on one line whatever an AWS message holds.
std::string OneLine(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    return text;
}

}  // namespace

bool RestoreResult::Passed() const {
    // With no checks a device fails, so a device that was never judged cannot pass vacuously; Warn
    // outcomes do not count against it.
    if (checks.empty()) return false;
    return std::none_of(checks.begin(), checks.end(),
                        [](const RestoreCheck& c) { return c.outcome == Outcome::Fail; });
}

const char* OutcomeWord(Outcome outcome) {
    switch (outcome) {
        case Outcome::Pass:
            return "pass";
        case Outcome::Warn:
            return "warn";
        case Outcome::Fail:
            return "fail";
    }
    // A value outside the three enumerators is reported as a failure.
    return "fail";
}

std::optional<double> Percentile(std::vector<double> values, double p) {
    if (values.empty()) return std::nullopt;
    std::sort(values.begin(), values.end());
    // The rank is 1-based: rank = ceil(p / 100 * n). With 5 values, p = 95 gives ceil(4.75) = 5,
    // index 4 (the largest); p = 50 gives ceil(2.5) = 3, index 2 (the median). A rank below 1 maps
    // to index 0, and min() clamps a p above 100 to the last value.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return values[std::min(index, values.size() - 1)];
}

std::string RestoreTable(const std::vector<RestoreResult>& results, const LogWriter& redact) {
    using Row = std::vector<std::string>;
    std::vector<Row> rows = {{"DEVICE", "SNAPSHOT", "RESOURCE", "RESULT", "RESTORE_S", "DETAIL"}};
    for (const auto& r : results) {
        rows.push_back({redact.Redact(r.device), redact.Redact(OrDash(r.snapshot)),
                        redact.Redact(OrDash(r.resource)), r.Passed() ? "PASS" : "FAIL",
                        Seconds(r.restoreSeconds), OneLine(redact.Redact(OrDash(r.detail)))});
    }
    // Each column is as wide as its longest cell in bytes; every column but the last is then
    // padded to that width plus two spaces.
    size_t width[kColumns] = {};
    for (const auto& row : rows) {
        for (int c = 0; c < kColumns; ++c) width[c] = std::max(width[c], row[c].size());
    }
    std::string out;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string line;
        for (int c = 0; c < kColumns; ++c) {
            line += rows[i][c];
            if (c < kColumns - 1) line += std::string(width[c] - rows[i][c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        // Row 0 is the header, so row i belongs to results[i - 1], and its checks follow it.
        if (i == 0) continue;
        for (const auto& check : results[i - 1].checks) {
            out += "    " + Upper(OutcomeWord(check.outcome)) + "  " + check.name;
            if (!check.detail.empty()) out += ": " + OneLine(redact.Redact(check.detail));
            out += "\n";
        }
    }
    const std::vector<double> times = Times(results);
    int passed = 0;
    for (const auto& r : results) passed += r.Passed() ? 1 : 0;
    // Every device that did not pass counts as failed, including those never restored.
    out += "restore-test: " + std::to_string(passed) + " passed, " +
           std::to_string(results.size() - static_cast<size_t>(passed)) +
           " failed; restore seconds p50 " + Seconds(Percentile(times, 50)) + ", p95 " +
           Seconds(Percentile(times, 95)) + "\n";
    return out;
}

Json RestoreJson(const std::vector<RestoreResult>& results, const LogWriter& redact) {
    Json doc;
    doc["results"] = Json::array();
    int passed = 0;
    for (const auto& r : results) {
        Json row;
        row["device"] = redact.Redact(r.device);
        row["snapshot"] = redact.Redact(r.snapshot);
        row["resource"] = redact.Redact(r.resource);
        row["result"] = r.Passed() ? "pass" : "fail";
        row["restore_seconds"] = SecondsJson(r.restoreSeconds);
        row["checks"] = Json::array();
        for (const auto& c : r.checks) {
            row["checks"].push_back(Json{{"check", c.name},
                                         {"result", OutcomeWord(c.outcome)},
                                         {"detail", redact.Redact(c.detail)}});
        }
        row["detail"] = redact.Redact(r.detail);
        doc["results"].push_back(row);
        passed += r.Passed() ? 1 : 0;
    }
    const std::vector<double> times = Times(results);
    doc["summary"] = Json{{"passed", passed},
                          {"failed", static_cast<int>(results.size()) - passed},
                          {"p50_seconds", SecondsJson(Percentile(times, 50))},
                          {"p95_seconds", SecondsJson(Percentile(times, 95))}};
    return doc;
}

int RestoreExitStatus(const std::vector<RestoreResult>& results) {
    // A run with nothing to report counts as a failure, so an empty selection never exits 0.
    if (results.empty()) return 1;
    for (const auto& r : results) {
        if (!r.Passed()) return 1;
    }
    return 0;
}

}  // namespace zrsohost
