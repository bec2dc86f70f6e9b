#pragma once
// XML documents and XPath 1.0 over pugixml. Element names are matched without namespace
// prefixes (AWS answers declare a default namespace on the root element). Nodes keep their
// document alive, so a node outlives neither too early nor dangles.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "host/nu_error.h"

class CNuXNode {
  public:
    CNuXNode() = default;
    CNuXNode(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node)
        : doc_(std::move(doc)), node_(node) {}

    // False when the query or child lookup found nothing.
    bool Exists() const { return static_cast<bool>(node_); }
    CNuError GetText(std::string& text) const;
    // The first child element called `name`; the result may not exist.
    template <class T>
    CNuError GetNode(std::shared_ptr<T>& child, const std::string& name) const {
        child = std::make_shared<T>(doc_, node_ ? node_.child(name.c_str()) : pugi::xml_node());
        return CNuError();
    }
    // Text of the child element `name`, empty when there is none.
    std::string ChildText(const std::string& name) const;
    const pugi::xml_node& Raw() const { return node_; }

  private:
    std::shared_ptr<pugi::xml_document> doc_;
    pugi::xml_node node_;
};
using CNuXNodePtr = std::shared_ptr<CNuXNode>;

class CNuXPathNode {
  public:
    CNuXPathNode(std::shared_ptr<pugi::xml_document> doc, pugi::xml_node node)
        : doc_(std::move(doc)), node_(node) {}
    template <class T>
    CNuError GetNodeAs(std::shared_ptr<T>& node) const {
        node = std::make_shared<T>(doc_, node_);
        return CNuError();
    }

  private:
    std::shared_ptr<pugi::xml_document> doc_;
    pugi::xml_node node_;
};
using CNuXPathNodePtr = std::shared_ptr<CNuXPathNode>;

class CNuXPathNodeSet {
  public:
    CNuXPathNodeSet(std::shared_ptr<pugi::xml_document> doc, std::vector<pugi::xml_node> nodes)
        : doc_(std::move(doc)), nodes_(std::move(nodes)) {}
    unsigned long Size() const { return nodes_.size(); }
    // Null when `index` is out of range.
    CNuXPathNodePtr Node(unsigned long index) const;

  private:
    std::shared_ptr<pugi::xml_document> doc_;
    std::vector<pugi::xml_node> nodes_;
};
using CNuXPathNodeSetPtr = std::shared_ptr<CNuXPathNodeSet>;

class CNuXDocument {
  public:
    CNuXDocument();
    // Error when the text is not well-formed XML.
    CNuError LoadFromString(const std::string& text);
    // Matching element nodes in document order; an empty set is not an error.
    CNuError SelectNodes(CNuXPathNodeSetPtr& nodes, const std::string& xpath) const;
    // The first matching node (which may not exist).
    template <class T>
    CNuError Query(std::shared_ptr<T>& node, const std::string& xpath) const {
        pugi::xml_node found;
        CNuError err = QueryFirst(xpath, found);
        if (err.IsError()) return err;
        node = std::make_shared<T>(doc_, found);
        return CNuError();
    }

  private:
    CNuError QueryFirst(const std::string& xpath, pugi::xml_node& found) const;
    std::shared_ptr<pugi::xml_document> doc_;
};
using CNuXDocumentPtr = std::shared_ptr<CNuXDocument>;
