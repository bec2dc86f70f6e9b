#pragma once
// Element texts read straight from an answer's text, in document order, for the operations
// that walk repeated elements whose nesting varies (block device mappings, AMI snapshots).

#include <string>

namespace EbsTextScan {

// Text between `<tag>` and `</tag>` at or after `from`; `from` moves past the element.
inline bool NextElementText(const std::string& xml, const std::string& tag, size_t& from,
                            std::string& text) {
    const std::string open = "<" + tag + ">";
    const std::string close = "</" + tag + ">";
    size_t start = xml.find(open, from);
    if (start == std::string::npos) return false;
    start += open.size();
    size_t end = xml.find(close, start);
    if (end == std::string::npos) return false;
    text = xml.substr(start, end - start);
    from = end + close.size();
    return true;
}

}  // namespace EbsTextScan
