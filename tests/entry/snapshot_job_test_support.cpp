/*
 * Answers the snapshot job tests' HTTP requests the way EC2, RDS and the instance metadata service
 * would, from the tables in FakeAws, and records each action asked for. ActionOf sorts a request
 * by its Action query parameter, and a request without one counts as a metadata call.
 * FakeAws::Answer branches on that name, reads parameters with QueryValue and FilterValues, and
 * wraps its XML bodies with the Ec2 and Rds helpers. Scripted state lists are used up one entry
 * per describe through Next, so a test can script a sequence such as pending and then completed.
 * Job owns the device records handed to the exports, and Harness routes the transport to Answer,
 * records sleeps instead of sleeping, and resets platform settings at both ends of a test.
 */
#include "tests/entry/snapshot_job_test_support.h"

namespace snapjob {

namespace {

// Namespace attributes put on the root element of every EC2 reply and on every RDS Response
// element built below.
const std::string kEc2Ns = " xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"";
const std::string kRdsNs = " xmlns=\"http://rds.amazonaws.com/doc/2014-10-31/\"";

// Wraps an EC2 body in its root element: Ec2("DescribeTagsResponse", "<tagSet/>") gives the tagSet
// inside a DescribeTagsResponse element that carries the EC2 namespace.
std::string Ec2(const std::string& root, const std::string& body) {
    return "<" + root + kEc2Ns + ">" + body + "</" + root + ">";
}

// Wraps an RDS body twice, the way RDS query replies nest it: Rds("DeleteDBSnapshot", b) puts b
// inside DeleteDBSnapshotResult, inside DeleteDBSnapshotResponse, and only the outer element
// carries the RDS namespace.
std::string Rds(const std::string& action, const std::string& body) {
    return "<" + action + "Response" + kRdsNs + "><" + action + "Result>" + body + "</" + action +
           "Result></" + action + "Response>";
}

// An RDS error reply with status 400, in the ErrorResponse/Error shape, carrying the given Code
// and a fixed message.
ScriptedTransport::Reply RdsError(const std::string& code) {
    return ScriptedTransport::Body("<ErrorResponse><Error><Type>Sender</Type><Code>" + code +
                                       "</Code><Message>refused</Message></Error></ErrorResponse>",
                                   400);
}

// An EC2 error reply with status 400, in the Response/Errors/Error shape, carrying the given Code.
ScriptedTransport::Reply Ec2Error(const std::string& code) {
    return ScriptedTransport::Body("<Response><Errors><Error><Code>" + code +
                                       "</Code><Message>refused</Message></Error></Errors>"
                                       "</Response>",
                                   400);
}

// The next state of a scripted sequence; the last one repeats.
std::string Next(std::vector<std::string>& states, const std::string& fallback) {
    if (states.empty()) return fallback;
    std::string state = states.front();
    // The last state is never removed, so {"creating", "available"} answers creating once and then
    // available on every later call.
    if (states.size() > 1) states.erase(states.begin());
    return state;
}

}  // namespace

// Looks for the name after '&' first and then after '?', so a parameter is found whether or not it
// comes first in the query. An absent parameter and one with an empty value both give an empty
// string, and the callers here treat empty as absent.
std::string QueryValue(const std::string& url, const std::string& name) {
    size_t at = url.find("&" + name + "=");
    if (at == std::string::npos) at = url.find("?" + name + "=");
    if (at == std::string::npos) return std::string();
    // Skips the separator, the name and '=': for "VolumeId.1" the value starts 12 characters past
    // the match.
    at += name.size() + 2;
    return url.substr(at, url.find('&', at) - at);
}

// Counts N up from 1 and stops at the first missing value, so any value after a gap in the
// numbering is never read.
std::vector<std::string> FilterValues(const std::string& url) {
    std::vector<std::string> values;
    for (int n = 1;; ++n) {
        std::string value = QueryValue(url, "Filters.Filter.1.Values.Value." + std::to_string(n));
        if (value.empty()) return values;
        values.push_back(value);
    }
}

std::string ActionOf(const HttpRequest& request) {
    std::string action = QueryValue(request.url, "Action");
    return action.empty() ? "imds" : action;
}

// The action is recorded first, even for requests answered with an error or with no answer, so
// tests can check the order and count of calls from actions alone.
ScriptedTransport::Reply FakeAws::Answer(const HttpRequest& q) {
    const std::string action = ActionOf(q);
    actions.push_back(action);
    if (action == "imds") {
        if (metadataDown) return ScriptedTransport::NoAnswer();
        if (q.method == "PUT") return ScriptedTransport::Body("imds-token");
        if (q.url.find("/instance-id") != std::string::npos) {
            return ScriptedTransport::Body(proxyInstance);
        }
        return ScriptedTransport::Body(zone);
    }
    const std::string& url = q.url;
    if (action == "DescribeInstances") {
        std::string items;
        for (const auto& [device, volume] : attached) {
            items += "<item><deviceName>" + device + "</deviceName><ebs><volumeId>" + volume +
                     "</volumeId><status>attached</status></ebs></item>";
        }
        return ScriptedTransport::Body(
            Ec2("DescribeInstancesResponse",
                "<reservationSet><item><instancesSet><item><instanceId>" +
                    QueryValue(url, "InstanceId.1") +
                    "</instanceId><rootDeviceName>/dev/sda1</rootDeviceName><blockDeviceMapping>" +
                    items + "</blockDeviceMapping></item></instancesSet></item></reservationSet>"));
    }
    if (action == "DescribeVolumes") {
        if (describeVolumesFails) return Ec2Error("UnauthorizedOperation");
        return ScriptedTransport::Body(
            Ec2("DescribeVolumesResponse",
                "<volumeSet><item><volumeId>" + QueryValue(url, "VolumeId.1") +
                    "</volumeId><status>in-use</status><volumeType>gp3</volumeType></item>"
                    "</volumeSet>"));
    }
    if (action == "CreateSnapshots") {
        // Every attached volume is snapped, whatever instance the request names, and every call is
        // counted.
        ++createSnapshotsCalls;
        std::string items;
        for (const auto& [device, volume] : attached) {
            // Snapshot ids follow the volume ids with the first four characters dropped: "vol-f"
            // becomes "snap-f" and "vol-root" becomes "snap-root".
            items += "<item><snapshotId>snap-" + volume.substr(4) + "</snapshotId><volumeId>" +
                     volume +
                     "</volumeId><state>pending</state><encrypted>false</encrypted>"
                     "</item>";
        }
        return ScriptedTransport::Body(
            Ec2("CreateSnapshotsResponse", "<snapshotSet>" + items + "</snapshotSet>"));
    }
    if (action == "CreateTags" || action == "DeregisterImage") {
        // The image id is recorded so that a later DescribeImages that names it lists nothing for
        // it.
        if (action == "DeregisterImage") deregistered.insert(QueryValue(url, "ImageId"));
        return ScriptedTransport::Body(Ec2(action + "Response", "<return>true</return>"));
    }
    if (action == "DescribeTags") {
        return ScriptedTransport::Body(Ec2("DescribeTagsResponse", "<tagSet/>"));
    }
    if (action == "DescribeSnapshots") {
        // SnapshotId, or SnapshotId.1, .2, ...; EC2 refuses the whole list when one is gone.
        std::vector<std::string> ids;
        for (int n = 1; !QueryValue(url, "SnapshotId." + std::to_string(n)).empty(); ++n) {
            ids.push_back(QueryValue(url, "SnapshotId." + std::to_string(n)));
        }
        if (ids.empty()) ids.push_back(QueryValue(url, "SnapshotId"));
        // All ids are checked before any item is built, so one missing id fails the whole call,
        // and the states of ids after it are not used up.
        for (const std::string& id : ids) {
            auto& states = snapshotStates[id];
            // A gone state is never popped, so every describe that names this id fails.
            if (!states.empty() && states.front() == "gone") {
                return Ec2Error("InvalidSnapshot.NotFound");
            }
            // Each describe uses up one leading unseen: {"unseen", "pending", "completed"} fails
            // once, then answers pending, then completed.
            if (!states.empty() && states.front() == "unseen") {
                states.erase(states.begin());  // not visible to this describe yet
                return Ec2Error("InvalidSnapshot.NotFound");
            }
        }
        std::string items;
        for (const std::string& id : ids) {
            std::string state = Next(snapshotStates[id], "completed");
            // The volume comes from the text after the first '-': "snap-f" gives "vol-f", and a
            // copy id "copy-snap-f2" gives "vol-snap-f2".
            std::string volume = "vol-" + id.substr(id.find('-') + 1);
            items += "<item><snapshotId>" + id + "</snapshotId><volumeId>" + volume +
                     "</volumeId><status>" + state + "</status></item>";
        }
        return ScriptedTransport::Body(
            Ec2("DescribeSnapshotsResponse", "<snapshotSet>" + items + "</snapshotSet>"));
    }
    if (action == "DeleteSnapshot") {
        std::string id = QueryValue(url, "SnapshotId.1");
        // The id is recorded before the failure check, so deletedSnapshots lists every attempted
        // deletion, refused ones included.
        deletedSnapshots.push_back(id);
        if (failingDeletes.count(id)) return Ec2Error("InvalidSnapshot.InUse");
        return ScriptedTransport::Body(Ec2("DeleteSnapshotResponse", "<return>true</return>"));
    }
    if (action == "CreateImage") {
        const std::string instance = QueryValue(url, "InstanceId");
        if (refusedImages.count(instance)) return Ec2Error("InvalidInstanceID.Malformed");
        return ScriptedTransport::Body(
            Ec2("CreateImageResponse", "<imageId>ami-" + instance + "</imageId>"));
    }
    if (action == "DescribeImages") {
        // The images asked for (ImageId.1, .2, ...); one deregistered is not listed.
        std::string items;
        for (int n = 1;; ++n) {
            const std::string image = QueryValue(url, "ImageId." + std::to_string(n));
            if (image.empty()) break;
            // A deregistered image is left out, so describing only that image gives an empty
            // imagesSet rather than an error.
            if (deregistered.count(image)) continue;
            // Dropping "ami-" gives back the instance: "ami-i-2" gives "i-2", whose scripted
            // states and volumes are then used.
            const std::string instance = image.substr(4);
            std::string state = Next(imageStates[instance], "available");
            std::string mappings;
            // Each of the instance's volumes maps to a snapshot named the way CreateSnapshots
            // names them, so "vol-g" maps to "snap-g" and tests can predict which snapshots an
            // image made.
            for (const auto& [device, volume] : instanceVolumes[instance]) {
                mappings += "<item><deviceName>" + device + "</deviceName><ebs><snapshotId>snap-" +
                            volume.substr(4) + "</snapshotId></ebs></item>";
            }
            items += "<item><imageId>" + image + "</imageId><imageState>" + state +
                     "</imageState><blockDeviceMapping>" + mappings +
                     "</blockDeviceMapping></item>";
        }
        return ScriptedTransport::Body(
            Ec2("DescribeImagesResponse", "<imagesSet>" + items + "</imagesSet>"));
    }
    if (action == "CreateDBSnapshot") {
        if (refusedDbSnapshots.count(QueryValue(url, "DBSnapshotIdentifier")))
            return RdsError("SnapshotQuotaExceeded");
        return ScriptedTransport::Body(
            Rds("CreateDBSnapshot",
                "<DBSnapshot><DBSnapshotIdentifier>" + QueryValue(url, "DBSnapshotIdentifier") +
                    "</DBSnapshotIdentifier><Status>creating</Status><AvailabilityZone>"
                    "us-east-1b</AvailabilityZone></DBSnapshot>"));
    }
    if (action == "DescribeDBSnapshots") {
        // One snapshot by identifier, or several by the identifier filter.
        std::vector<std::string> ids = FilterValues(url);
        if (ids.empty()) ids.push_back(QueryValue(url, "DBSnapshotIdentifier"));
        std::string items;
        for (const std::string& id : ids) {
            auto& states = dbSnapshotStates[id];
            if (!states.empty() && states.front() == "unseen") {
                // Not visible to this describe yet: a filter leaves it out, a name is not found.
                states.erase(states.begin());
                // Only a lookup of a single identifier by name fails; a filter with one value
                // still just leaves the snapshot out.
                if (ids.size() == 1 && FilterValues(url).empty()) {
                    return RdsError("DBSnapshotNotFound");
                }
                continue;
            }
            items += "<DBSnapshot><DBSnapshotIdentifier>" + id + "</DBSnapshotIdentifier><Status>" +
                     Next(states, "available") + "</Status></DBSnapshot>";
        }
        return ScriptedTransport::Body(
            Rds("DescribeDBSnapshots", "<DBSnapshots>" + items + "</DBSnapshots>"));
    }
    if (action == "DeleteDBSnapshot") {
        deletedSnapshots.push_back(QueryValue(url, "DBSnapshotIdentifier"));
        return ScriptedTransport::Body(
            Rds("DeleteDBSnapshot", "<DBSnapshot><Status>deleted</Status></DBSnapshot>"));
    }
    if (action == "DescribeDBInstances") {
        if (dbDetailsRefused) return RdsError("DBInstanceNotFound");
        return ScriptedTransport::Body(
            Rds("DescribeDBInstances",
                "<DBInstances><DBInstance><DBInstanceIdentifier>" +
                    QueryValue(url, "DBInstanceIdentifier") +
                    "</DBInstanceIdentifier><DBInstanceStatus>available</DBInstanceStatus>"
                    "<DBInstanceClass>db.t3.micro</DBInstanceClass></DBInstance></DBInstances>"));
    }
    // Any action not handled above gets an empty 500 reply. CopySnapshot is one such action unless
    // a test installs its own responder.
    return ScriptedTransport::Body("", 500);
}

// Each record is allocated on the heap, so the returned reference and the pointer in ptrs stay
// valid as more devices are added. owned keeps the records alive, and ptrs is the array the
// exports receive.
RecordingSnapInfo& Job::Add(const std::string& source, int appType, int64_t flags) {
    auto d = std::make_unique<RecordingSnapInfo>();
    d->sourceDevice = source;
    d->intValues[ZRSO::GET_VALUE_APP_TYPE] = appType;
    d->flags = flags;
    // Every device starts with the same UUID text. Tests build expected descriptions and the job
    // id 1234 from it, and may overwrite it.
    d->snapUUID = "SP_7_1234_55_1700000000";
    d->arrayProperties = ArrayPropertiesText("AKIDJOBTEST", "jobTestSecret");
    ptrs.push_back(d.get());
    owned.push_back(std::move(d));
    return *owned.back();
}

Harness::Harness() {
    // Settings are reset here and again in the destructor, so a value a test sets, such as the
    // batch limit, does not reach the next test.
    ZRPlatformInfo::Instance().Reset();
    // Sleeps are recorded instead of slept, so waits take no time and their lengths can be
    // checked. The sleeper installed before is kept so the destructor can restore it.
    previous_ = SetSleeper([this](unsigned int ms) { sleeps.push_back(ms); });
    http.SetResponder([this](const HttpRequest& q) { return aws.Answer(q); });
}

Harness::~Harness() {
    SetSleeper(previous_);
    ZRPlatformInfo::Instance().Reset();
}

}  // namespace snapjob
