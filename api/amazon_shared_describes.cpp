// The client side of describes shared by a polling pass: one request per kind of resource
// and page, split into the answers the requests would have had one by one.
#include <algorithm>
#include <cctype>

#include "api/amazon_api_base.h"

namespace {

// GET URLs stay well inside what AWS endpoints and proxies accept.
constexpr size_t kMaxSharedQueryLength = 8000;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

bool AmazonAPIBase::SharedFormOf(AmazonOp, const ObjectRequestInfo&, SharedDescribeForm&,
                                 std::string&) const {
    return false;
}

bool AmazonAPIBase::TakePrefetched(const ObjectRequestInfo& r, std::string& answer) {
    if (sharedDescribes.Size() == 0) return false;
    return sharedDescribes.Take(
        SharedDescribes::KeyOf(r.endpointURL, r.queryString, GetAccessKey()), answer);
}

void AmazonAPIBase::PrefetchDescribes(AmazonOp op,
                                      const std::vector<ObjectRequestInfo*>& requests) {
    const char* fn = __PRETTY_FUNCTION__;
    struct Group {
        SharedDescribeForm form;
        ObjectRequestInfo carrier;  // signs and carries the shared requests
        std::string endpoint;       // as the builder gives it (keys are made with it)
        std::vector<std::string> ids;
        // By resource (as matched in answers): the single queries asking for it, and how many
        // requests each stands for.
        std::map<std::string, std::map<std::string, int>> singles;
        size_t requests = 0;
    };
    std::map<std::string, Group> groups;  // by endpoint and fixed parameters
    for (ObjectRequestInfo* r : requests) {
        SharedDescribeForm form;
        std::string id;
        if (r == nullptr || !SharedFormOf(op, *r, form, id) || id.empty()) continue;
        ObjectRequestInfo single = *r;
        if (FormAmazonRESTURLRequest(single, op, AmazonEngineDefines::AMAZON_OP_NONE).IsError()) {
            continue;
        }
        std::string groupKey = single.endpointURL;
        for (const auto& [name, value] : form.fixed) groupKey += "&" + name + "=" + value;
        auto [at, added] = groups.try_emplace(groupKey);
        Group& group = at->second;
        if (added) {
            group.form = form;
            group.carrier = single;
            group.endpoint = single.endpointURL;
        }
        const std::string match = form.idsIgnoreCase ? Lower(id) : id;
        if (group.singles.find(match) == group.singles.end()) group.ids.push_back(id);
        ++group.singles[match][single.queryString];
        ++group.requests;
    }

    for (auto& entry : groups) {
        Group& group = entry.second;
        // One request alone gains nothing from sharing: it asks for itself.
        if (group.requests < 2) continue;
        if (FillCurrentServiceTime(group.carrier).IsError()) continue;
        const std::string keyId = GetAccessKey();
        for (const SharedDescribes::Page& page :
             SharedDescribes::Pages(group.form, group.ids, kMaxSharedQueryLength)) {
            group.carrier.endpointURL = group.endpoint;
            group.carrier.queryString = page.query;
            std::string answer;
            if (SendSignedQuery(group.carrier, "", answer, fn).IsError()) continue;
            const auto parts = SharedDescribes::SplitByItem(
                answer, group.form.itemsPath, group.form.idElement, group.form.idsIgnoreCase);
            for (const std::string& id : page.ids) {
                const std::string match = group.form.idsIgnoreCase ? Lower(id) : id;
                auto part = parts.find(match);
                if (part == parts.end()) continue;  // asks for itself
                for (const auto& [query, uses] : group.singles[match]) {
                    sharedDescribes.Keep(SharedDescribes::KeyOf(group.endpoint, query, keyId),
                                         part->second, uses);
                }
            }
        }
    }
}
