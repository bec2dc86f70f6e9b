/*
 * Turns a call's per-device records into the host's printed report, either as a padded text table
 * or as one JSON document. Both forms send every device text through Shown, which masks secrets
 * with the LogWriter and then makes the text valid UTF-8. StatusName and ResultName turn codes
 * into names, and any value without a case gets an UNKNOWN name rather than an error. ReportTable
 * builds every row before it writes anything, because each column's width depends on all of its
 * cells.
 */
#include "tools/report.h"

#include <algorithm>

#include "common/utf8_text.h"
#include "host/snap_constants.h"
#include "host/snap_info.h"

namespace zrsohost {
namespace {

// One line of the table, with six cells for the header and for each device alike.
struct Row {
    std::string cells[6];
};

// A record's text as the report shows it: secrets masked, and valid UTF-8 whatever the plug-in
// quoted (an answer in Latin-1 must not make the report unprintable).
std::string Shown(const LogWriter& redact, const std::string& text) {
    return Utf8Text::Valid(redact.Redact(text));
}

// Shows "-" only when the code is 0 and the message is empty; code 0 with message "x" shows "0 x",
// and code 5 with no message shows "5 ".
std::string ErrorText(const JobDevice& d, const LogWriter& redact) {
    if (d.errorCode == 0 && d.errorMessage.empty()) return "-";
    return std::to_string(d.errorCode) + " " + Shown(redact, d.errorMessage);
}

}  // namespace

// Status 0 is named NONE apart from the named constants, and any value with no case gives UNKNOWN.
std::string StatusName(int status) {
    using namespace ZRSO;
    switch (status) {
        case 0:
            return "NONE";
        case SNAP_STATUS_PREPARED:
            return "PREPARED";
        case SNAP_STATUS_PREPARE_FAILED:
            return "PREPARE_FAILED";
        case SNAP_STATUS_SNAPPED:
            return "SNAPPED";
        case SNAP_STATUS_SNAP_FAILED:
            return "SNAP_FAILED";
        case SNAP_STATUS_MAPPED:
            return "MAPPED";
        case SNAP_STATUS_MAP_FAILED:
            return "MAP_FAILED";
        case SNAP_STATUS_MAP_COMPLETE:
            return "MAP_COMPLETE";
        case SNAP_STATUS_UNMAPPED:
            return "UNMAPPED";
        case SNAP_STATUS_UNMAP_FAILED:
            return "UNMAP_FAILED";
        case SNAP_STATUS_DELETED:
            return "DELETED";
        case SNAP_STATUS_DELETE_FAILED:
            return "DELETE_FAILED";
        case SNAP_STATUS_REVERTED:
            return "REVERTED";
        case SNAP_STATUS_REVERT_FAILED:
            return "REVERT_FAILED";
        case SNAP_STATUS_EXTERNALLY_DELETED:
            return "EXTERNALLY_DELETED";
        default:
            return "UNKNOWN";
    }
}

std::string ResultName(int result) {
    switch (result) {
        case ZRSO::RESULT_SUCCESS:
            return "RESULT_SUCCESS";
        case ZRSO::RESULT_FAILURE:
            return "RESULT_FAILURE";
        case ZRSO::RESULT_PARTIAL:
            return "RESULT_PARTIAL";
        default:
            return "RESULT_UNKNOWN";
    }
}

// Row 0 is the header, and the device rows follow with 0-based numbers in the "#" column; a
// missing source, UUID or snap device shows as "-".
std::string ReportTable(const std::vector<JobDevice>& devices, int result,
                        const LogWriter& redact) {
    std::vector<Row> rows;
    rows.push_back({{"#", "SOURCE DEVICE", "STATUS", "ERROR", "SNAPSHOT UUID", "SNAP DEVICE"}});
    for (size_t i = 0; i < devices.size(); ++i) {
        const JobDevice& d = devices[i];
        rows.push_back(
            {{std::to_string(i), Shown(redact, d.sourceDevice.value_or("-")),
              std::to_string(d.status) + " " + StatusName(d.status), ErrorText(d, redact),
              Shown(redact, d.snapUUID.value_or("-")), Shown(redact, d.snapDevice.value_or("-"))}});
    }
    // Each column is as wide as its longest cell, header included; size() counts bytes, so a
    // multibyte UTF-8 character adds more than one to the width.
    size_t width[6] = {};
    for (const auto& r : rows) {
        for (int c = 0; c < 6; ++c) width[c] = std::max(width[c], r.cells[c].size());
    }
    std::string out;
    for (const auto& r : rows) {
        std::string line;
        for (int c = 0; c < 6; ++c) {
            line += r.cells[c];
            // Every cell except the last is padded to its column width plus two spaces: with 11
            // devices the "#" column is 2 wide, so the header "#" gets 2-1+2 = 3 spaces and "10"
            // gets 2.
            if (c < 5) line += std::string(width[c] - r.cells[c].size() + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    out += "result: " + std::to_string(result) + " " + ResultName(result) + "\n";
    return out;
}

// Unlike the table, a missing optional field becomes JSON null instead of "-", and errorMessage is
// always a string, which may be empty.
Json ReportJson(const std::string& operation, const std::vector<JobDevice>& devices, int result,
                const LogWriter& redact) {
    Json doc;
    doc["operation"] = operation;
    doc["result"] = result;
    doc["resultName"] = ResultName(result);
    doc["devices"] = Json::array();
    for (size_t i = 0; i < devices.size(); ++i) {
        const JobDevice& d = devices[i];
        Json row;
        // The same 0-based number the table shows in its "#" column.
        row["index"] = i;
        row["sourceDevice"] = d.sourceDevice ? Json(Shown(redact, *d.sourceDevice)) : Json();
        row["status"] = d.status;
        row["statusName"] = StatusName(d.status);
        row["errorCode"] = d.errorCode;
        row["errorMessage"] = Shown(redact, d.errorMessage);
        row["snapUUID"] = d.snapUUID ? Json(Shown(redact, *d.snapUUID)) : Json();
        row["snapDevice"] = d.snapDevice ? Json(Shown(redact, *d.snapDevice)) : Json();
        doc["devices"].push_back(row);
    }
    return doc;
}

}  // namespace zrsohost
