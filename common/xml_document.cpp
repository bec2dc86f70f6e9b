#include "common/xml_document.h"

#include <cstring>

namespace {

// Drops "prefix:" from every element name, so paths match without namespace prefixes. A
// walk in document order without recursion: an answer nested arbitrarily deep must not
// exhaust the stack.
void StripPrefixes(pugi::xml_node root) {
    pugi::xml_node node = root.first_child();
    while (node && node != root) {
        if (node.type() == pugi::node_element) {
            const char* colon = std::strchr(node.name(), ':');
            if (colon) node.set_name(std::string(colon + 1).c_str());
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
        }
        while (node != root && !node.next_sibling()) node = node.parent();
        if (node != root) node = node.next_sibling();
    }
}

CNuError Compile(const std::string& xpath, std::unique_ptr<pugi::xpath_query>& query) {
    try {
        query.reset(new pugi::xpath_query(xpath.c_str()));
    } catch (const pugi::xpath_exception& e) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Invalid XPath [%s]: %s", xpath.c_str(),
                                       e.what());
    } catch (const std::bad_alloc&) {
        return FXErrorUtil::ErrorWin32(FXLOC, OUT_OF_MEMORY_CODE, "Out of memory");
    }
    if (!*query) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "Invalid XPath [%s]: %s", xpath.c_str(),
                                       query->result().description());
    }
    return CNuError();
}

}  // namespace

CNuError CNuXNode::GetText(std::string& text) const {
    text = node_ ? node_.text().get() : "";
    return CNuError();
}

std::string CNuXNode::ChildText(const std::string& name) const {
    return node_ ? node_.child(name.c_str()).text().get() : "";
}

CNuXPathNodePtr CNuXPathNodeSet::Node(unsigned long index) const {
    if (index >= nodes_.size()) return nullptr;
    return std::make_shared<CNuXPathNode>(doc_, nodes_[index]);
}

CNuXDocument::CNuXDocument() : doc_(std::make_shared<pugi::xml_document>()) {}

CNuError CNuXDocument::LoadFromString(const std::string& text) {
    pugi::xml_parse_result result = doc_->load_buffer(text.data(), text.size());
    if (!result) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "XML parse error at offset %ld: %s",
                                       static_cast<long>(result.offset), result.description());
    }
    StripPrefixes(*doc_);
    return CNuError();
}

CNuError CNuXDocument::SelectNodes(CNuXPathNodeSetPtr& nodes, const std::string& xpath) const {
    std::unique_ptr<pugi::xpath_query> query;
    CNuError err = Compile(xpath, query);
    if (err.IsError()) return err;
    std::vector<pugi::xml_node> found;
    try {
        pugi::xpath_node_set set = query->evaluate_node_set(*doc_);
        set.sort();
        for (const pugi::xpath_node& n : set) {
            if (n.node().type() == pugi::node_element) found.push_back(n.node());
        }
    } catch (const pugi::xpath_exception& e) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "XPath [%s] failed: %s", xpath.c_str(), e.what());
    }
    nodes = std::make_shared<CNuXPathNodeSet>(doc_, std::move(found));
    return CNuError();
}

CNuError CNuXDocument::QueryFirst(const std::string& xpath, pugi::xml_node& found) const {
    std::unique_ptr<pugi::xpath_query> query;
    CNuError err = Compile(xpath, query);
    if (err.IsError()) return err;
    try {
        found = query->evaluate_node(*doc_).node();
    } catch (const pugi::xpath_exception& e) {
        return FXErrorUtil::ErrorErrNo(FXLOC, -1, "XPath [%s] failed: %s", xpath.c_str(), e.what());
    }
    return CNuError();
}
