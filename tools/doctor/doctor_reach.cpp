// The reach check: every regional endpoint the job needs answers, through the HTTP proxy and
// with the CA bundle the plug-in uses. Any HTTP answer counts: it shows DNS, the route, the
// proxy and TLS all work. A region the plug-in's tables do not know fails with its name.

#include <set>
#include <utility>

#include "tools/doctor/doctor_context.h"

namespace zrsohost {
namespace {

// Case-sensitive substring test, so "proxy" and "Proxy" are checked separately.
bool Has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Chooses advice from the transport error text, first match wins. A proxy error mentioning "SSL"
// therefore gets the CA bundle advice rather than the proxy advice.
std::string ReachFix(const std::string& error, const std::string& host, const std::string& route) {
    if (Has(error, "SSL") || Has(error, "certificate")) {
        return "the TLS certificate of " + host +
               " was not accepted: when a proxy inspects TLS, point AWS_CA_BUNDLE at its CA file";
    }
    if (Has(error, "proxy") || Has(error, "Proxy")) {
        return "check the HTTP proxy (" + route +
               "): host, port, authentication, and that it "
               "allows " +
               host;
    }
    if (Has(error, "resolve")) {
        return "the host name " + host + " does not resolve: check DNS and any endpoint override";
    }
    return "allow outbound HTTPS to " + host + " (security groups, network ACLs, proxy allow-list)";
}

}  // namespace

void CheckReach(DoctorContext& c) {
    // (service, region) in the order first needed; the device kind's table decides whether a
    // region is known.
    std::vector<std::pair<std::string, std::string>> needed;
    std::set<std::pair<std::string, std::string>> seen;
    // Drops empty regions and repeats; `seen` keeps `needed` in first-need order.
    auto need = [&](const std::string& service, const std::string& region) {
        if (region.empty() || !seen.insert({service, region}).second) return;
        needed.emplace_back(service, region);
    };
    std::set<std::string> unknown;
    // A device whose kind has no endpoint for its region gets one FAIL row per service and region,
    // deduplicated through `unknown`, and is never probed.
    for (const DoctorDevice& d : c.devices) {
        if (d.region.empty()) continue;
        if (c.aws.Endpoint(ServiceOf(d.kind), d.region).empty()) {
            if (unknown.insert(std::string(ServiceOf(d.kind)) + " " + d.region).second) {
                c.Add(Family::REACH, std::string(ServiceOf(d.kind)) + " " + d.region,
                      CheckResult::Fail,
                      "unknown region \"" + d.region + "\" (device " + d.source +
                          "): the plug-in has no " + KindName(d.kind) + " endpoint for it",
                      "write the device as /REGION/NAME with a region the plug-in serves, for "
                      "example us-east-1");
            }
            continue;
        }
        need(ServiceOf(d.kind), d.region);
    }
    need("sts", c.homeRegion);
    // Each copy target needs the device's service in the target region, KMS in both regions, STS
    // in the target region only for another account, and IAM once in the home region.
    for (const CopyTarget& t : c.copies) {
        const DoctorDevice& d = c.devices[t.device];
        if (c.aws.Endpoint(ServiceOf(d.kind), t.region).empty()) {
            c.Add(Family::REACH, std::string(ServiceOf(d.kind)) + " " + t.region, CheckResult::Fail,
                  "unknown copy target region \"" + t.region + "\": the plug-in has no " +
                      KindName(d.kind) + " endpoint for it",
                  "map the storage copy to a region the plug-in serves");
            continue;
        }
        need(ServiceOf(d.kind), t.region);
        need("kms", d.region);
        need("kms", t.region);
        if (t.otherAccount) need("sts", t.region);
        need("iam", c.homeRegion);
    }

    for (const auto& [service, region] : needed) {
        const std::string endpoint = c.aws.Endpoint(service, region);
        const std::string destination = AwsCaller::Destination(endpoint);
        const std::string host = destination.substr(destination.find("://") + 3);
        const std::string where =
            destination == endpoint ? endpoint : destination + " (override of " + endpoint + ")";
        // IAM is probed in the home region but labelled global.
        const std::string target = service + " " + (service == "iam" ? "global" : region);
        const std::string route = c.aws.Route(destination);
        AwsAnswer a = c.aws.Probe(endpoint);
        // Any delivered answer passes, whatever its status code.
        if (a.delivered) {
            c.Add(Family::REACH, target, CheckResult::Pass,
                  where + " answered HTTP " + std::to_string(a.status) + " in " +
                      std::to_string(a.millis) + " ms, " + route);
        } else {
            // CheckPermissions skips service and region pairs recorded here, so it only sees them
            // when this check has run first.
            c.unreachable.insert({service, region});
            c.Add(Family::REACH, target, CheckResult::Fail,
                  where + " gave no answer, " + route + ": " + a.transportError,
                  ReachFix(a.transportError, host, route));
        }
    }
}

}  // namespace zrsohost
