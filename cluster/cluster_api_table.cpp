/*
 * Interprets a service's request table. FieldOf maps a Field to the request member holding its
 * value. Find and FindAction return the first Request whose row lists an operation or sends an
 * Action, so row order decides which row wins when two match. BuildQuery writes the query string
 * that row's QueryForm describes.
 */
#include "cluster/cluster_api_table.h"

#include <algorithm>

#include "cluster/cluster_service_support.h"

namespace AmazonClusterApi {

const std::string& FieldOf(const ObjectRequestInfo& r, Field field) {
    switch (field) {
        case Field::Snapshot:
            return r.transMeta.snapUUID;
        case Field::Cluster:
            return r.transMeta.dbClusterName;
        case Field::Instance:
            return r.transMeta.targetInstance;
        case Field::InstanceClass:
            return r.transMeta.targetDBInstanceClass;
        case Field::Engine:
            return r.transMeta.targetEngine;
        case Field::TargetId:
            break;
    }
    // Field::TargetId breaks out of the switch and ends here, as would any value no case names.
    return r.targetId;
}

const Request* ServiceApi::Find(AmazonOp op) const {
    for (const Request& request : requests) {
        if (std::find(request.ops.begin(), request.ops.end(), op) != request.ops.end()) {
            return &request;
        }
    }
    return nullptr;
}

const Request* ServiceApi::FindAction(const std::string& action) const {
    for (const Request& request : requests) {
        // Rows without an action (queries written by a custom function) are skipped rather than
        // compared.
        if (request.query.action != nullptr && action == request.query.action) return &request;
    }
    return nullptr;
}

std::string BuildQuery(const QueryForm& form, const ObjectRequestInfo& r, const char* apiVersion) {
    using namespace AmazonClusterSupport;
    // A custom function replaces the whole form, so parameters, tags and fixed text are then
    // ignored.
    if (form.custom != nullptr) return form.custom(r, apiVersion);
    std::string q = std::string("Action=") + form.action;
    for (const QueryParameter& p : form.parameters) {
        q += std::string("&") + p.name + "=" + QueryValue(FieldOf(r, p.field));
    }
    if (form.tags == CreateTags::Snapshot) q += SnapshotTags(r.transMeta, r.device);
    if (form.tags == CreateTags::Restored) q += TagParameters(RestoredTags(r));
    return q + form.fixed + VersionParameter(apiVersion);
}

}  // namespace AmazonClusterApi
