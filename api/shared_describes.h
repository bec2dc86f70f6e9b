#pragma once
// Describes shared by a polling pass. A pass that waits for many resources asks AWS once for
// all of them (one request per kind of resource and page, however many resources) and keeps
// each resource's part as the whole answer a describe of that one resource would have had;
// the entry's own describe then takes that part instead of asking AWS, and judges it as
// always. A part is kept for the exact request it stands for (endpoint, query and access
// key) and taken once, so the next describe of the resource asks AWS again.
//
// Thread-safety: one store belongs to one client, which serves one caller at a time.

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

// How a service asks for many resources of one kind at once.
struct SharedDescribeForm {
    // Fixed parameters (Action, Version, filter names, page size ...).
    std::vector<std::pair<std::string, std::string>> fixed;
    // The numbered parameter that names the resources: "%d" is 1, 2, ...
    // ("VolumeId.%d", "Filters.Filter.1.Values.Value.%d").
    std::string idParameter;
    size_t pageSize = 0;    // most resources one answer lists in full
    std::string itemsPath;  // the resources of an answer
    std::string idElement;  // the child of an item that names it
    bool idsIgnoreCase = false;
};

class SharedDescribes {
  public:
    // Keeps `answer` for the request `key` names, for `uses` describes.
    void Keep(const std::string& key, const std::string& answer, int uses = 1);
    // The answer kept for `key`, taken: false when none is left.
    bool Take(const std::string& key, std::string& answer);
    void Clear() { kept_.clear(); }
    size_t Size() const { return kept_.size(); }

    // What a kept answer is found by: the request's endpoint, query and signing key id.
    static std::string KeyOf(const std::string& endpoint, const std::string& query,
                             const std::string& accessKeyId);

    // The items of `answer` (a describe of many resources) at `itemsPath`, each as the answer
    // a describe of that one resource would have had: the same elements down to the item's
    // list, holding that item only. Keyed by the text of the item's `idElement` (lower case
    // when `lowerCaseIds`). Empty when the answer is not XML or lists nothing.
    static std::map<std::string, std::string> SplitByItem(const std::string& answer,
                                                          const std::string& itemsPath,
                                                          const std::string& idElement,
                                                          bool lowerCaseIds = false);

    // One request of a shared describe: its query and the resources it asks for.
    struct Page {
        std::string query;
        std::vector<std::string> ids;
    };
    // The requests that ask for `ids` in `form`: queries "name=value&..." in byte order of the
    // names, as the signature needs; at most `form.pageSize` resources each, and no longer
    // than `maxLength` characters (GET requests have bounded URLs) unless one resource alone
    // makes it longer. Ids are sent as given: resource ids and names need no encoding.
    static std::vector<Page> Pages(const SharedDescribeForm& form,
                                   const std::vector<std::string>& ids, size_t maxLength);

  private:
    struct Kept {
        std::string answer;
        int uses = 0;
    };
    std::map<std::string, Kept> kept_;
};
