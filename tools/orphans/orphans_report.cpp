/*
 * Renders an OrphansReport three ways: an aligned text table, one JSON document and an exit
 * status. A row's optional failure has three states, and every function here reads them the same
 * way: absent when no deletion was attempted, empty when the resource was deleted, and the error
 * text when deletion failed. Table cells pass through the redactor before they are measured, so
 * the padding fits what is printed.
 */
#include "tools/orphans/orphans_report.h"

#include <algorithm>

namespace zrsohost {
namespace {

constexpr int kExitOrphansRemain = 1;
constexpr int kExitUnavailable = 69;

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), which gives code points
// rather than bytes: "é" is two bytes but width 1, so non-ASCII cells still line up.
size_t Width(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

std::string Outcome(const OrphanRow& row) {
    if (!row.failure) return "";
    return row.failure->empty() ? "deleted" : "FAILED: " + *row.failure;
}

}  // namespace

std::string OrphansTable(const OrphansReport& report, const LogWriter& redact) {
    std::vector<std::vector<std::string>> lines;
    std::vector<std::string> head = {"TYPE", "ID", "ACCOUNT", "REGION", "CREATED", "JOB", "WHY"};
    if (report.deleteAsked) head.push_back("OUTCOME");
    lines.push_back(head);
    for (const OrphanRow& row : report.rows) {
        const Resource& r = row.finding.resource;
        std::vector<std::string> line = {
            TypeName(r),         r.id,
            r.account,           r.region,
            TimeText(r.created), row.finding.job.empty() ? "-" : row.finding.job,
            row.finding.why};
        if (report.deleteAsked) line.push_back(Outcome(row));
        for (std::string& cell : line) cell = redact.Redact(cell);
        lines.push_back(line);
    }
    std::string out;
    if (!report.rows.empty()) {
        std::vector<size_t> width(head.size(), 0);
        for (const auto& line : lines) {
            for (size_t i = 0; i < line.size(); ++i) width[i] = std::max(width[i], Width(line[i]));
        }
        for (const auto& line : lines) {
            std::string text;
            for (size_t i = 0; i < line.size(); ++i) {
                text += line[i];
                // Pads every cell but the last to its column's width plus two spaces: a 10-column
                // "ebs volume" under a 12-wide TYPE column gets 4 spaces. The trim below drops the
                // padding that empty last cells leave behind.
                if (i + 1 < line.size()) text += std::string(width[i] - Width(line[i]) + 2, ' ');
            }
            while (!text.empty() && text.back() == ' ') text.pop_back();
            out += text + "\n";
        }
    }
    for (const std::string& problem : report.problems) {
        out += "not asked: " + redact.Redact(problem) + "\n";
    }
    size_t deleted = 0, failed = 0;
    for (const OrphanRow& row : report.rows) {
        if (row.failure) (row.failure->empty() ? deleted : failed)++;
    }
    std::string summary = "orphans: " + std::to_string(report.rows.size()) + " found";
    if (report.deleteAsked) {
        summary +=
            ", " + std::to_string(deleted) + " deleted, " + std::to_string(failed) + " not deleted";
    }
    if (!report.problems.empty()) {
        summary += "; " + std::to_string(report.problems.size()) + " listing(s) failed";
    }
    return out + summary + "\n";
}

// Unlike the table, an unknown job stays empty rather than "-", and only id, why and error pass
// through the redactor.
Json OrphansJson(const OrphansReport& report, const LogWriter& redact) {
    Json rows = Json::array();
    for (const OrphanRow& row : report.rows) {
        const Resource& r = row.finding.resource;
        Json o = {{"type", TypeName(r)},
                  {"id", redact.Redact(r.id)},
                  {"account", r.account},
                  {"region", r.region},
                  {"created", TimeText(r.created)},
                  {"job", row.finding.job},
                  {"why", redact.Redact(row.finding.why)}};
        if (row.failure) {
            o["outcome"] = row.failure->empty() ? "deleted" : "failed";
            if (!row.failure->empty()) o["error"] = redact.Redact(*row.failure);
        }
        rows.push_back(std::move(o));
    }
    Json problems = Json::array();
    for (const std::string& p : report.problems) problems.push_back(redact.Redact(p));
    return Json{{"orphans", rows}, {"problems", problems}};
}

// A row with no failure at all counts as remaining, so without --delete any orphan found gives 1.
// Only when every row was deleted, or there are no rows, is the status 0. Problems are checked
// first, so they decide the status even when orphans also remain.
int OrphansExitStatus(const OrphansReport& report) {
    if (!report.problems.empty()) return kExitUnavailable;
    for (const OrphanRow& row : report.rows) {
        if (!row.failure || !row.failure->empty()) return kExitOrphansRemain;
    }
    return 0;
}

}  // namespace zrsohost
