#include "api/shared_describes.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/xml_document.h"

namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An empty copy of `from` (name and attributes, no children) appended to `to`.
pugi::xml_node AppendShell(pugi::xml_node to, pugi::xml_node from) {
    pugi::xml_node shell = to.append_child(from.name());
    for (pugi::xml_attribute a = from.first_attribute(); a; a = a.next_attribute()) {
        shell.append_attribute(a.name()).set_value(a.value());
    }
    return shell;
}

// The answer of a describe of `item` alone: its ancestors as empty shells, then the item.
std::string AnswerOf(pugi::xml_node item) {
    std::vector<pugi::xml_node> ancestors;
    for (pugi::xml_node n = item.parent(); n && n.type() == pugi::node_element; n = n.parent()) {
        ancestors.push_back(n);
    }
    pugi::xml_document single;
    pugi::xml_node at = single;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) at = AppendShell(at, *it);
    at.append_copy(item);
    std::ostringstream out;
    single.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    return out.str();
}

std::string Joined(std::vector<std::pair<std::string, std::string>> params) {
    std::sort(params.begin(), params.end());
    std::string query;
    for (const auto& [name, value] : params) {
        if (!query.empty()) query += '&';
        query += name + "=" + value;
    }
    return query;
}

// `pattern` with its "%d" replaced by `n`.
std::string Numbered(const std::string& pattern, size_t n) {
    std::string name = pattern;
    const size_t at = name.find("%d");
    if (at != std::string::npos) name.replace(at, 2, std::to_string(n));
    return name;
}

}  // namespace

void SharedDescribes::Keep(const std::string& key, const std::string& answer, int uses) {
    Kept& kept = kept_[key];
    kept.answer = answer;
    kept.uses = uses;
}

bool SharedDescribes::Take(const std::string& key, std::string& answer) {
    auto found = kept_.find(key);
    if (found == kept_.end()) return false;
    answer = found->second.answer;
    if (--found->second.uses <= 0) kept_.erase(found);
    return true;
}

std::string SharedDescribes::KeyOf(const std::string& endpoint, const std::string& query,
                                   const std::string& accessKeyId) {
    return endpoint + "/?" + query + "\n" + accessKeyId;
}

std::map<std::string, std::string> SharedDescribes::SplitByItem(const std::string& answer,
                                                                const std::string& itemsPath,
                                                                const std::string& idElement,
                                                                bool lowerCaseIds) {
    std::map<std::string, std::string> parts;
    CNuXDocument doc;
    if (doc.LoadFromString(answer).IsError()) return parts;
    CNuXPathNodeSetPtr items;
    if (doc.SelectNodes(items, itemsPath).IsError() || !items) return parts;
    for (unsigned long i = 0; i < items->Size(); ++i) {
        CNuXNodePtr item;
        if (items->Node(i)->GetNodeAs(item).IsError() || !item->Exists()) continue;
        std::string id = item->ChildText(idElement);
        if (id.empty()) continue;
        parts.emplace(lowerCaseIds ? Lower(id) : id, AnswerOf(item->Raw()));
    }
    return parts;
}

std::vector<SharedDescribes::Page> SharedDescribes::Pages(const SharedDescribeForm& form,
                                                          const std::vector<std::string>& ids,
                                                          size_t maxLength) {
    std::vector<Page> pages;
    std::vector<std::pair<std::string, std::string>> params;
    Page page;
    auto close = [&] {
        if (page.ids.empty()) return;
        page.query = Joined(params);
        pages.push_back(std::move(page));
        page = Page();
    };
    auto add = [&](const std::string& id) {
        if (page.ids.empty()) params = form.fixed;
        params.emplace_back(Numbered(form.idParameter, page.ids.size() + 1), id);
        page.ids.push_back(id);
    };
    for (const std::string& id : ids) {
        add(id);
        if (page.ids.size() > 1 && Joined(params).size() > maxLength) {
            // Too long with this resource: it starts the next request.
            params.pop_back();
            page.ids.pop_back();
            close();
            add(id);
        }
        if (form.pageSize > 0 && page.ids.size() >= form.pageSize) close();
    }
    close();
    return pages;
}
