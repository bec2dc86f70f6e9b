// What the EC2 client reads from AWS answers (namespaced, as AWS sends them).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ebs/amazon_api_ebs.h"

using namespace AmazonEngineDefines;

namespace {

// Namespace attribute put on every success answer's root element, so the verifier must find
// elements inside a namespaced document, as EC2 answers arrive.
const std::string NS = " xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\"";

// Wraps a body in an XML declaration and a namespaced root element; for example, Answer("X", "")
// gives the declaration, a newline, then an empty X element that carries NS.
std::string Answer(const std::string& root, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + root + NS + ">" + body + "</" + root +
           ">";
}

// Builds the error shape, which has no namespace: one Error with a Code and a Message. The
// verifier reads Code to decide between success (such as a not-found code on a lookup) and
// failure, and puts Message inside brackets in its error text.
std::string Error(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>" + code +
           "</Code><Message>" + message +
           "</Message></Error></Errors><RequestID>x</RequestID>"
           "</Response>";
}

// DescribeVolumes answer with one volume, vol-1. An empty attachment gives an empty attachmentSet;
// any other value gives one attachment item with that status. Type gp3 and iops 3000 are fixed,
// and IdsAndAttributesAreTaken reads them back.
std::string Volume(const std::string& status, const std::string& attachment) {
    std::string attach = attachment.empty() ? "<attachmentSet/>"
                                            : "<attachmentSet><item><status>" + attachment +
                                                  "</status></item></attachmentSet>";
    return Answer("DescribeVolumesResponse",
                  "<volumeSet><item><volumeId>vol-1</volumeId><status>" + status + "</status>" +
                      attach + "<volumeType>gp3</volumeType><iops>3000</iops></item></volumeSet>");
}

// DescribeSnapshots answer with one snapshot, snap-9. The extra elements go after status inside
// the item, which is how the encryption tests add encrypted and kmsKeyId.
std::string Snapshot(const std::string& status, const std::string& extra = "") {
    return Answer("DescribeSnapshotsResponse",
                  "<snapshotSet><item><snapshotId>snap-9</snapshotId><status>" + status +
                      "</status>" + extra + "</item></snapshotSet>");
}

// One table row: the operation the response is verified for and every outcome the verifier must
// produce.
struct VerifyCase {
    const char* name;
    AmazonOp op;
    std::string response;
    bool ok;  // success returned
    // Expected r.resultState after the call; 7 is the loop's preset, so a 7 here means the
    // verifier must leave the field alone.
    int state;
    // Expected r.responseOK, with 7 meaning untouched in the same way.
    int responseOK;
    std::string message;  // expected start of the error message
};

class EBSVerifierTest : public ::testing::Test {
  protected:
    // These ids show up in the expected error messages: vol-src when a volume cannot be snapped,
    // vol-tgt for snap, attach, detach and tag errors, snap-1, ami-1 and i-1 elsewhere. The
    // account id is the userId that DESCRIBE_SHARES looks for among the snapshot's permissions.
    void SetUp() override {
        // The verifier copies this region into r.targetRegion for SNAP and REMOTE_COPY answers;
        // nothing in the answers carries a region.
        ebs.SetServiceRegion("eu-west-1");
        r.sourceId = "vol-src";
        r.targetId = "vol-tgt";
        r.snapshotId = "snap-1";
        r.imageId = "ami-1";
        r.instanceId = "i-1";
        r.copyOptions.targetAccountId = "444455556666";
    }
    // The verifier under test; its service region is the only state of its own the tests rely on.
    AmazonAPIEBS ebs;
    // Request the verifier reads its response and ids from and writes its results into.
    ObjectRequestInfo r;
};

// Each row runs against the fixture request: it sets the response and preset values, calls the
// verifier once for the row's operation, then checks the result, the error text and both result
// fields before putting the request back.
TEST_F(EBSVerifierTest, StatesAndErrorsByOperation) {
    // Rows worth noting: a body that starts with a blank counts as empty. A not-found code
    // succeeds with state 0, with responseOK 0 for a volume and 1 for a snapshot. VolumeInUse on
    // delete and IncorrectState on detach succeed with state 1. DISCOVER_VOLUMES with no instance
    // state leaves both fields at 7. CREATE_SNAPSHOTS with no state fails and leaves both at 7. An
    // unsupported operation leaves the state at 7 but sets responseOK to 0.
    const std::vector<VerifyCase> cases = {
        {"blank-led body", AMAZON_OP_LIST_DEVICES, " " + Volume("in-use", ""), false, 0, 0,
         "Empty Response from AWS. Check request Limit or connectivity with AWS."},
        {"empty body", AMAZON_OP_VERIFY_SNAP, "", false, 0, 0, "Empty Response from AWS."},
        {"in use", AMAZON_OP_LIST_DEVICES, Volume("in-use", "attached"), true, 1, 1, ""},
        {"attaching beats in-use", AMAZON_OP_LIST_DEVICES, Volume("in-use", "attaching"), true, 3,
         1, ""},
        {"detaching", AMAZON_OP_DESCRIBE_DEVICE, Volume("in-use", "detaching"), true, 4, 1, ""},
        {"status words ignore case", AMAZON_OP_LIST_DEVICES, Volume("AVAILABLE", ""), true, 1, 1,
         ""},
        {"creating volume", AMAZON_OP_LIST_DEVICES, Volume("creating", ""), true, 0, 1, ""},
        {"no such volume", AMAZON_OP_LIST_DEVICES,
         Error("InvalidVolume.NotFound", "The volume 'vol-tgt' does not exist."), true, 0, 0, ""},
        {"volume error", AMAZON_OP_LIST_DEVICES, Error("UnauthorizedOperation", "denied"), false, 0,
         0, "Given EBS volume cannot be snapped [vol-src] [denied]"},
        {"snapshot started", AMAZON_OP_SNAP,
         Answer("CreateSnapshotResponse",
                "<snapshotId>snap-new</snapshotId><status>pending</status>"
                "<encrypted>true</encrypted>"),
         true, 0, 1, ""},
        {"snapshot refused", AMAZON_OP_SNAP, Error("IncorrectState", "busy"), false, 0, 0,
         "Could not create snap for Amazon EBS volume[vol-tgt][busy]"},
        {"volume created", AMAZON_OP_RESTORE,
         Answer("CreateVolumeResponse", "<volumeId>vol-new</volumeId><status>creating</status>"),
         true, 0, 1, ""},
        {"volume not created", AMAZON_OP_MAP, Error("SnapshotNotFound", "gone"), false, 0, 0,
         "Could not create Amazon EBS volume. Error:[gone]"},
        {"volume deleted", AMAZON_OP_UNMAP, Answer("DeleteVolumeResponse", "<return>true</return>"),
         true, 0, 1, ""},
        {"VolumeInUse on delete", AMAZON_OP_UNMAP,
         Error("VolumeInUse", "Volume vol-tgt is currently attached to i-1"), true, 1, 1, ""},
        {"delete refused", AMAZON_OP_UNMAP, Error("AuthFailure", "no"), false, 0, 0,
         "Could not delete Amazon EBS volume [no]"},
        {"snapshot deleted", AMAZON_OP_DELETE_SNAP,
         Answer("DeleteSnapshotResponse", "<return>true</return>"), true, 1, 1, ""},
        {"snapshot delete refused", AMAZON_OP_DELETE_SNAP, Error("InvalidSnapshot.InUse", "used"),
         false, 0, 0, "Could not delete Amazon EBS snapshot [snap-1][used]"},
        {"snapshot complete", AMAZON_OP_VERIFY_SNAP, Snapshot("completed"), true, 1, 1, ""},
        {"snapshot pending", AMAZON_OP_DESCRIBE_SNAP, Snapshot("pending"), true, 2, 1, ""},
        {"snapshot gone", AMAZON_OP_VERIFY_SNAP,
         Error("InvalidSnapshot.NotFound", "The snapshot 'snap-1' does not exist."), true, 0, 1,
         ""},
        {"snapshot check failed", AMAZON_OP_VERIFY_SNAP, Error("AuthFailure", "bad key"), false, 0,
         0, "Could not find Amazon EBS snapshot [snap-1][bad key]"},
        {"attached", AMAZON_OP_ATTACH_VOLUME,
         Answer("AttachVolumeResponse", "<status>attaching</status>"), true, 1, 1, ""},
        {"attach refused", AMAZON_OP_ATTACH_VOLUME, Error("InvalidParameterValue", "dev"), false, 0,
         0, "Could not attach Amazon EBS volume [vol-tgt] ec2instance [i-1] Error[dev]"},
        {"detaching", AMAZON_OP_DETACH_VOLUME,
         Answer("DetachVolumeResponse", "<status>detaching</status>"), true, 1, 1, ""},
        {"already detached", AMAZON_OP_DETACH_VOLUME,
         Error("IncorrectState", "Volume 'vol-tgt' is in the 'available' state."), true, 1, 1, ""},
        {"detach refused", AMAZON_OP_DETACH_VOLUME, Error("AuthFailure", "x"), false, 0, 0,
         "Could not detach Amazon EBS volume [vol-tgt] ec2instance [i-1] error[x]"},
        {"instance running", AMAZON_OP_DISCOVER_VOLUMES,
         Answer("DescribeInstancesResponse",
                "<reservationSet><item><instancesSet><item><instanceState><name>running</name>"
                "</instanceState></item></instancesSet></item></reservationSet>"),
         true, 1, 1, ""},
        {"op 14 without a state changes nothing", AMAZON_OP_DISCOVER_VOLUMES,
         Answer("DescribeInstancesResponse", "<reservationSet/>"), true, 7, 7, ""},
        {"tag created", AMAZON_OP_CREATE_TAG, Answer("CreateTagsResponse", "<return>true</return>"),
         true, 1, 1, ""},
        {"tags refused", AMAZON_OP_APPLY_TAGS, Error("TagLimitExceeded", "many"), false, 0, 0,
         "Could not create tags for volume [vol-tgt] description [] Error[many]"},
        {"copy made", AMAZON_OP_REMOTE_COPY,
         Answer("CopySnapshotResponse", "<snapshotId>snap-copy</snapshotId>"), true, 0, 1, ""},
        {"copy refused", AMAZON_OP_REMOTE_COPY, Error("InvalidParameter", "kms"), false, 0, 0,
         "Could not create remote snap for Amazon EBS volume[vol-tgt] message [kms]"},
        {"image made", AMAZON_OP_CREATE_IMAGE,
         Answer("CreateImageResponse", "<imageId>ami-9</imageId>"), true, 0, 1, ""},
        {"image pending", AMAZON_OP_DESCRIBE_IMAGE,
         Answer("DescribeImagesResponse",
                "<imagesSet><item><imageId>ami-1</imageId><imageState>pending</imageState>"
                "</item></imagesSet>"),
         true, 2, 1, ""},
        {"image failed", AMAZON_OP_DESCRIBE_IMAGE,
         Answer("DescribeImagesResponse",
                "<imagesSet><item><imageState>failed</imageState></item></imagesSet>"),
         false, 0, 0, "Could not describe the AMI [ami-1]"},
        {"image deregistered", AMAZON_OP_DEREGISTER_IMAGE,
         Answer("DeregisterImageResponse", "<return>true</return>"), true, 1, 1, ""},
        {"no image of that name", AMAZON_OP_DESCRIBE_IMAGE_BY_NAME,
         Answer("DescribeImagesResponse", "<imagesSet/>"), true, 0, 0, ""},
        {"shared", AMAZON_OP_SHARE_SNAP,
         Answer("ModifySnapshotAttributeResponse", "<return>true</return>"), true, 1, 1, ""},
        // Whether the snapshot is shared with the account already (a public snapshot is not
        // a share with it).
        {"already shared", AMAZON_OP_DESCRIBE_SHARES,
         Answer("DescribeSnapshotAttributeResponse",
                "<snapshotId>snap-1</snapshotId><createVolumePermission><item><group>all</group>"
                "</item><item><userId>444455556666</userId></item></createVolumePermission>"),
         true, 1, 1, ""},
        {"shared elsewhere", AMAZON_OP_DESCRIBE_SHARES,
         Answer("DescribeSnapshotAttributeResponse",
                "<snapshotId>snap-1</snapshotId><createVolumePermission><item><group>all</group>"
                "</item><item><userId>111122223333</userId></item></createVolumePermission>"),
         true, 0, 1, ""},
        {"shares unreadable", AMAZON_OP_DESCRIBE_SHARES,
         Error("InvalidSnapshot.NotFound", "no snap-1"), false, 0, 0,
         "Could not read the shares of Amazon EBS snapshot [snap-1] Error [no snap-1]"},
        {"multi-volume snapshot pending", AMAZON_OP_CREATE_SNAPSHOTS,
         Answer("CreateSnapshotsResponse",
                "<snapshotSet><item><snapshotId>snap-a</snapshotId><state>pending</state></item>"
                "</snapshotSet>"),
         true, 2, 1, ""},
        {"multi-volume snapshot without state", AMAZON_OP_CREATE_SNAPSHOTS,
         Answer("CreateSnapshotsResponse",
                "<snapshotSet><item><snapshotId>snap-a</snapshotId></item></snapshotSet>"),
         false, 7, 7, "Could not create snapshots Error["},
        {"unsupported", AMAZON_OP_DELETE_DB_CLUSTER, Answer("X", ""), false, 7, 0,
         "Operation not supported for Amazon EBS"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Copy restored after each row, so ids a row's answer rewrites (snapshotId after SNAP,
        // targetId after RESTORE) cannot change the ids named in later rows' messages.
        ObjectRequestInfo saved = r;
        // Preset to 7, a value no row gets from the verifier itself, so rows expecting 7 prove the
        // field was not written.
        r.resultState = 7;
        r.responseOK = 7;
        r.response = c.response;
        // Parses r.response for the given operation, fills resultState, responseOK and any taken
        // ids into r, and reports failure through the returned CNuError.
        CNuError err = ebs.VerifyRESTResponse(r, c.op);
        EXPECT_EQ(err.Success(), c.ok) << err.AsString();
        if (!c.ok) {
            // rfind with position 0 matches only at the start, so this checks a prefix; rows
            // ending in "Error[" stop where the rest of the message is not fixed.
            EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
        }
        EXPECT_EQ(r.resultState, c.state);
        EXPECT_EQ(r.responseOK, c.responseOK);
        r = saved;
    }
}

// A successful answer's values are copied into the request: volume attributes, the new snapshot id
// with region and encryption, the new volume id, the image id, and the copied snapshot id with the
// current region.
TEST_F(EBSVerifierTest, IdsAndAttributesAreTaken) {
    r.response = Volume("in-use", "attached");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_LIST_DEVICES).Success());
    // Volume attributes land in transMeta, not in the request's top-level fields.
    EXPECT_EQ(r.transMeta.volumeType, "gp3");
    EXPECT_EQ(r.transMeta.iops, 3000);

    r.response = Answer("CreateSnapshotResponse",
                        "<snapshotId>snap-new</snapshotId><status>pending</status>"
                        "<encrypted>true</encrypted>");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_SNAP).Success());
    EXPECT_EQ(r.snapshotId, "snap-new");
    // Comes from the region set in SetUp, since CreateSnapshotResponse has no region element.
    EXPECT_EQ(r.targetRegion, "eu-west-1");
    // encrypted "true" is stored as 1.
    EXPECT_EQ(r.transMeta.encrypt, 1);

    r.response =
        Answer("CreateVolumeResponse", "<volumeId>vol-new</volumeId><status>creating</status>");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_RESTORE).Success());
    EXPECT_EQ(r.targetId, "vol-new");

    r.response = Answer("CreateImageResponse", "<imageId>ami-9</imageId>");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_CREATE_IMAGE).Success());
    EXPECT_EQ(r.imageId, "ami-9");

    r.response = Answer("CopySnapshotResponse", "<snapshotId>snap-copy</snapshotId>");
    // The region is changed before the copy is verified, so "us-west-2" shows the region is read
    // at verification time rather than kept from the SNAP call.
    ebs.SetServiceRegion("us-west-2");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_REMOTE_COPY).Success());
    EXPECT_EQ(r.snapshotId, "snap-copy");
    EXPECT_EQ(r.targetRegion, "us-west-2");
}

// A completed snapshot's encryption state and key are taken from the describe answer.
TEST_F(EBSVerifierTest, EncryptedSnapshotKeyIsStoredWithDollars) {
    // Cleared first, so a 1 afterwards can only have come from the answer.
    r.transMeta.encrypt = 0;
    r.response = Snapshot("completed",
                          "<encrypted>true</encrypted>"
                          "<kmsKeyId>arn:aws:kms:us-east-1:111122223333:key/k</kmsKeyId>");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_VERIFY_SNAP).Success());
    EXPECT_EQ(r.transMeta.encrypt, 1);
    // Every colon of the key becomes a dollar sign and the slash stays; for example,
    // "arn:aws:kms:us-east-1:111122223333:key/k" becomes
    // "arn$aws$kms$us-east-1$111122223333$key/k".
    EXPECT_EQ(r.transMeta.encryptKey, "arn$aws$kms$us-east-1$111122223333$key/k");

    // "false" brings encrypt back to 0 even though the previous call set it to 1.
    r.response = Snapshot("completed", "<encrypted>false</encrypted>");
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_VERIFY_SNAP).Success());
    EXPECT_EQ(r.transMeta.encrypt, 0);
}

TEST_F(EBSVerifierTest, SnapshotFoundByDescriptionReplacesTheId) {
    r.response = Snapshot("completed");
    // The first listed snapshot's id (snap-9 from Snapshot) replaces the request's snapshotId.
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_LIST_SNAP_BY_NAME_TAG).Success());
    EXPECT_EQ(r.snapshotId, "snap-9");

    r.snapshotId = "snap-1";
    // With no snapshot listed, the earlier id stays; only the id is checked here, not whether the
    // call succeeded.
    r.response = Answer("DescribeSnapshotsResponse", "<snapshotSet/>");
    ebs.VerifyRESTResponse(r, AMAZON_OP_LIST_SNAP_BY_NAME_TAG);
    EXPECT_EQ(r.snapshotId, "snap-1");
}

TEST_F(EBSVerifierTest, TagListKeepsTheFirstValueOfAKey) {
    r.response = Answer("DescribeTagsResponse",
                        "<tagSet><item><resourceId>vol-src</resourceId><key>Name</key>"
                        "<value>web</value></item><item><key>Owner</key><value></value></item>"
                        "<item><key>Name</key><value>second</value></item></tagSet>");
    // Each key and value of the tagSet goes into r.tags; resourceId is not part of the map.
    ASSERT_TRUE(ebs.VerifyRESTResponse(r, AMAZON_OP_GET_TAGS).Success());
    // The second Name ("second") is dropped, so the first value wins, and Owner's empty value is
    // kept as an empty string.
    EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"Name", "web"}, {"Owner", ""}}));

    // Cleared so that the empty-set call below cannot pass on tags left by the previous call.
    r.tags.clear();
    r.response = Answer("DescribeTagsResponse", "<tagSet/>");
    CNuError err = ebs.VerifyRESTResponse(r, AMAZON_OP_GET_TAGS);
    // An empty tagSet is an error, not an empty map.
    ASSERT_TRUE(err.IsError());
    EXPECT_EQ(err.Message().rfind("No tags found. Error[", 0), 0u);

    // A truncated document fails to load; the error string carries the loader's text with the key
    // list it was asked for.
    r.response = "<DescribeTagsResponse><tagSet>";
    err = ebs.VerifyRESTResponse(r, AMAZON_OP_GET_TAGS);
    ASSERT_TRUE(err.IsError());
    EXPECT_NE(err.AsString().find("LoadFromString failed, key List=["), std::string::npos);
}

}  // namespace
