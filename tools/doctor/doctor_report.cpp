/*
 * Turns doctor findings into output for people and for programs. DoctorTable redacts every
 * free-text field and flattens it into a one-line cell. It then sizes each column to its widest
 * cell in terminal columns, separates columns by at least two blanks and ends with a tally line.
 * DoctorJson emits the same fields redacted but not flattened, with the result word in lower case.
 * DoctorExitStatus reduces the results to 0 or 1.
 */
#include "tools/doctor/doctor_report.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace zrsohost {
namespace {

constexpr size_t kColumns = 5;
constexpr const char* kNone = "-";

using Row = std::array<std::string, kColumns>;

// A cell is one line: a line break inside an AWS message would tear the table apart.
std::string Cell(const std::string& text, const LogWriter& redact) {
    std::string out = redact.Redact(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
    // Text that is empty, before or after redaction, shows as "-", so every cell has something
    // visible.
    return out.empty() ? kNone : out;
}

// Columns on a terminal: UTF-8 continuation bytes take none.
size_t Width(const std::string& text) {
    size_t width = 0;
    // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so one per code point: "é" is
    // C3 A9 and has width 1.
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;
    return width;
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

const char* ResultWord(CheckResult result) {
    switch (result) {
        case CheckResult::Pass:
            return "PASS";
        case CheckResult::Warn:
            return "WARN";
        case CheckResult::Fail:
            return "FAIL";
    }
    return "FAIL";
}

std::string DoctorTable(const std::vector<DoctorCheck>& checks, const LogWriter& redact) {
    std::vector<Row> rows;
    rows.push_back({"CHECK", "TARGET", "RESULT", "DETAIL", "FIX"});
    // Indexed by the enum's value in declaration order (Pass 0, Warn 1, Fail 2), which is also the
    // order of the tally line.
    size_t counts[3] = {};
    for (const DoctorCheck& c : checks) {
        rows.push_back({Cell(c.check, redact), Cell(c.target, redact), ResultWord(c.result),
                        Cell(c.detail, redact), Cell(c.fix, redact)});
        ++counts[static_cast<int>(c.result)];
    }
    size_t width[kColumns] = {};
    for (const Row& r : rows) {
        for (size_t i = 0; i < kColumns; ++i) width[i] = std::max(width[i], Width(r[i]));
    }
    std::string out;
    for (const Row& r : rows) {
        std::string line;
        for (size_t i = 0; i < kColumns; ++i) {
            line += r[i];
            // Every column but the last is padded to its width plus two blanks: with a width of 7,
            // "reach" gets 4 spaces.
            if (i + 1 < kColumns) line += std::string(width[i] - Width(r[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    // For example: "doctor: 3 checks, 1 pass, 1 warn, 1 fail".
    out += "doctor: " + std::to_string(checks.size()) + " checks, " + std::to_string(counts[0]) +
           " pass, " + std::to_string(counts[1]) + " warn, " + std::to_string(counts[2]) +
           " fail\n";
    return out;
}

Json DoctorJson(const std::vector<DoctorCheck>& checks, const LogWriter& redact) {
    Json list = Json::array();
    for (const DoctorCheck& c : checks) {
        list.push_back(Json{{"check", redact.Redact(c.check)},
                            {"target", redact.Redact(c.target)},
                            {"result", Lower(ResultWord(c.result))},
                            {"detail", redact.Redact(c.detail)},
                            {"fix", redact.Redact(c.fix)}});
    }
    return Json{{"checks", list}};
}

int DoctorExitStatus(const std::vector<DoctorCheck>& checks) {
    for (const DoctorCheck& c : checks) {
        // Warnings never change the status, and an empty list gives 0.
        if (c.result == CheckResult::Fail) return 1;
    }
    return 0;
}

}  // namespace zrsohost
