#include "common/snap_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "common/regions.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

using namespace AmazonCommonUtils;

namespace {

AmazonSnapMetaInfo FullMeta() {
    AmazonSnapMetaInfo m;
    m.sourceRegion = "us-east-1";
    m.sourceInstance = "vol-0abc";
    m.targetRegion = "us-west-2";
    m.targetAvailibilityZone = "us-west-2a";
    m.snapUUID = "snap-0123";
    m.sourceEC2Instance = "i-0aa";
    m.sourceSDDevice = "/dev/sdf";
    m.description = "Snapshot_created_by_Quorvanta_for_job_42";
    m.encryptKey = "arn$aws$kms$us-east-1$111122223333$key/k1";
    m.dbClusterName = "cl";
    m.dbInstanceClass = "db.t3.micro";
    m.reservedStr1 = "name";
    m.reservedStr2 = "r2";
    m.volumeType = "gp3";
    m.adminArrayName = "admin";
    m.sourceArrayName = "src";
    m.securityGroup = "sg-1,sg-2";
    m.tags = "Name<$>web";
    m.contentId = 3;
    m.regionId = 2;
    m.isMultiAZ = 1;
    m.opType = 2;
    m.encrypt = 1;
    m.instanceType = 1;
    m.volumeIops = 3000;
    m.subclientId = 9;
    m.snapshotSize = 18446744073709551615ull;
    return m;
}

}  // namespace

TEST(SnapMetadata, FormatWritesEveryItemInOrderAndParsesBack) {
    AmazonSnapMetaInfo in = FullMeta();
    std::string text;
    FormatSnapMetaData(in, text);
    EXPECT_EQ(text.rfind("sourceRegion:us-east-1;sourceInstance:vol-0abc;targetRegion:us-west-2;", 0),
              0u);
    EXPECT_NE(text.find(";tags:Name<$>web;reservedStr1:name;reservedStr2:r2;snapshotSize:"
                        "18446744073709551615;contentId:3;regionId:2;isMultiAZ:1;opType:2;"
                        "encrypt:1;instanceType:1;subclientId:9;volumeIops:3000;"),
              std::string::npos);

    AmazonSnapMetaInfo out;
    ASSERT_TRUE(ParseSnapMetaData(text, out));
    std::string again;
    FormatSnapMetaData(out, again);
    EXPECT_EQ(again, text);
    EXPECT_EQ(out.snapshotSize, in.snapshotSize);
}

TEST(SnapMetadata, DefaultRecordFormatsEmptyItemsAndRegionIdOfEmptyName) {
    AmazonSnapMetaInfo m;
    std::string text;
    FormatSnapMetaData(m, text);
    EXPECT_EQ(text.rfind("sourceRegion:;sourceInstance:;", 0), 0u);
    EXPECT_NE(text.find(";regionId:" + std::to_string(GetAmazonRegionId("")) + ";"),
              std::string::npos);
    // regionId is filled from the source region when it is 0.
    AmazonSnapMetaInfo m2;
    m2.sourceRegion = "us-gov-west-1";
    FormatSnapMetaData(m2, text);
    EXPECT_EQ(m2.regionId, 13);
}

TEST(SnapMetadata, ParseAcceptsAndRejects) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"sourceRegion:a;targetRegion:b;snapUUID:c;", true},
        {"snapUUID:c;targetRegion:b;sourceRegion:a;", true},                 // any order
        {"sourceRegion:a;targetRegion:b;", false},                           // incomplete
        {"sourceRegion:a;targetRegion:b;snapUUID:;", false},                 // empty UUID
        {"sourceRegion:a;targetRegion:b;snapUUID:c;bogus:1;", false},        // unknown key
        {"sourceRegion:a;targetRegion:b;snapUUID:c;SnapUUID:d;", false},     // keys are case-sensitive
        {"sourceRegion:a;targetRegion:b;snapUUID:c;trailing", false},        // no ":" at the end
        {"sourceRegion:a;targetRegion:b;snapUUID:c;opType:2", false},        // no ";" at the end
        {"sourceRegion:a;targetRegion:b;snapUUID:c;snapshotSize:12x;", false},  // not a number
        {"sourceRegion:a;targetRegion:b;snapUUID:c;snapshotSize:-1;", false},
        {"sourceRegion:a;targetRegion:b;snapUUID:c;snapshotSize:99999999999999999999;", false},
        {"sourceRegion:a;targetRegion:b;snapUUID:c;opType:abc;", true},      // atoi: 0
        {"", false},
        {";;;", false},
    };
    for (const auto& c : cases) {
        AmazonSnapMetaInfo m;
        EXPECT_EQ(ParseSnapMetaData(c.text, m), c.ok) << c.text;
    }
}

TEST(SnapMetadata, ValuesKeepColonsButNotSemicolonsAndRepeatsOverwrite) {
    AmazonSnapMetaInfo m;
    ASSERT_TRUE(ParseSnapMetaData(
        "sourceRegion:a;targetRegion:b;snapUUID:c;description:arn:aws:iam::1:role/r;snapUUID:d;",
        m));
    EXPECT_EQ(m.description, "arn:aws:iam::1:role/r");
    EXPECT_EQ(m.snapUUID, "d");

    AmazonSnapMetaInfo withSemicolon = FullMeta();
    withSemicolon.description = "a;b";
    std::string text;
    FormatSnapMetaData(withSemicolon, text);
    AmazonSnapMetaInfo back;
    EXPECT_FALSE(ParseSnapMetaData(text, back));  // "b" becomes an unknown key
}

TEST(SnapMetadata, HugeOrBinaryInputNeverCrashes) {
    std::string big(1 << 20, 'x');
    AmazonSnapMetaInfo m;
    EXPECT_FALSE(ParseSnapMetaData(big, m));
    EXPECT_FALSE(ParseSnapMetaData(std::string("a\0b:c;", 6), m));
    AmazonSnapTransMetaInfo t;
    EXPECT_FALSE(ParseTransientSnapMetaData(big + ":", t));
}

TEST(TransientMetadata, DefaultsAndEmptyText) {
    AmazonSnapTransMetaInfo t;
    EXPECT_EQ(t.numberOfNodes, 1);
    EXPECT_EQ(t.appType + t.iops + t.targetPort + t.instanceType, 0);
    t.doAttachVol = 1;
    ASSERT_TRUE(ParseTransientSnapMetaData("", t));
    EXPECT_EQ(t.doAttachVol, 0);
}

TEST(TransientMetadata, ParsesFieldsAndClusterZonesInOrder) {
    AmazonSnapTransMetaInfo t;
    ASSERT_TRUE(ParseTransientSnapMetaData(
        "targetRegion:eu-west-1;instanceType:1;numberOfNodes:3;snapshotSize:1024;"
        "clusterTargetAvailibilityZone0:eu-west-1a;clusterTargetAvailibilityZone1:eu-west-1b;"
        "tagInfo:k<$>v;doAttachVol:1;",
        t));
    EXPECT_EQ(t.targetRegion, "eu-west-1");
    EXPECT_EQ(t.instanceType, 1);
    EXPECT_EQ(t.numberOfNodes, 3);
    EXPECT_EQ(t.snapshotSize, 1024u);
    EXPECT_EQ(t.clusterTargetAvailibilityZone,
              (std::vector<std::string>{"eu-west-1a", "eu-west-1b"}));
    EXPECT_EQ(t.doAttachVol, 1);

    AmazonSnapTransMetaInfo wrongOrder;
    EXPECT_FALSE(ParseTransientSnapMetaData(
        "clusterTargetAvailibilityZone1:b;clusterTargetAvailibilityZone0:a;", wrongOrder));
    AmazonSnapTransMetaInfo unknown;
    EXPECT_FALSE(ParseTransientSnapMetaData("targetRegion:x;nope:1;", unknown));
    EXPECT_EQ(unknown.targetRegion, "x");  // fields read before the bad item stay
}

TEST(TransientMetadata, RoleArnInTargetAccessKeyMovesToTargetRoleARN) {
    AmazonSnapTransMetaInfo t;
    ASSERT_TRUE(ParseTransientSnapMetaData(
        "targetAccessKey:arn:aws:iam::123456789012:role/copy;targetSecretKey:s3cr3t;", t));
    EXPECT_EQ(t.targetRoleARN, "arn:aws:iam::123456789012:role/copy");
    EXPECT_EQ(t.targetAccessKey, "");
    EXPECT_EQ(t.targetSecretKey, "");
}

TEST(Tags, RoundTripWithColonsAndSeparators) {
    std::map<std::string, std::string> tags{{"Name", "web"}, {"owner", "arn:aws:iam::1:user/x"}};
    std::string text = TagsToString(tags);
    EXPECT_EQ(text, "Name<$>web<,>owner<$>arn$aws$iam$$1$user/x");
    EXPECT_EQ(StringToTags(text), tags);
    EXPECT_EQ(TagsToString({}), "");
    EXPECT_TRUE(StringToTags("").empty());
}

TEST(Tags, ReadingOddLists) {
    using M = std::map<std::string, std::string>;
    EXPECT_EQ(StringToTags("k"), (M{{"k", ""}}));                        // value missing
    EXPECT_EQ(StringToTags("a<$>1<,>a<$>2"), (M{{"a", "1"}}));           // first pair stays
    EXPECT_EQ(StringToTags("a<$>x$y"), (M{{"a", "x:y"}}));               // "$" reads as ":"
    EXPECT_EQ(StringToTags("a<$>1<$>2"), (M{{"a", "1"}}));               // only the second piece
    EXPECT_EQ(StringToTags("<,>"), (M{{"", ""}}));
}

TEST(DeformatString, Escapes) {
    EXPECT_EQ(deformatString("a\\nb\\tc\\\\d\\,e"), "a\nb\tc\\d,e");
    EXPECT_EQ(deformatString("\\b\\f\\r"), "\b\f\r");
    EXPECT_EQ(deformatString("end\\"), "end");
    EXPECT_EQ(deformatString(""), "");
}

TEST(FindFirstValueFromXML, NamespacedAnswersAndFailures) {
    const std::string xml =
        "<?xml version=\"1.0\"?><ErrorResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
        "<Error><Code>Throttling</Code><Message>Rate exceeded</Message></Error>"
        "</ErrorResponse>";
    std::string value = "unchanged";
    ASSERT_TRUE(FindFirstValueFromXML(xml, "./ErrorResponse/Error/Code", value).Success());
    EXPECT_EQ(value, "Throttling");

    value = "unchanged";
    ASSERT_TRUE(FindFirstValueFromXML(xml, "./Response/Errors/Error/Code", value).Success());
    EXPECT_EQ(value, "unchanged");  // no node: value untouched

    ASSERT_TRUE(FindFirstValueFromXML("", "./A", value).Success());  // empty text: nothing found
    EXPECT_EQ(value, "unchanged");

    CNuError bad = FindFirstValueFromXML("<html><body>oops", "./A", value);
    ASSERT_TRUE(bad.IsError());
    EXPECT_NE(bad.AsString().find("LoadFromString failed, Metadata=[<html><body>oops]"),
              std::string::npos);
    EXPECT_TRUE(FindFirstValueFromXML("<A/>", "./A[", value).IsError());  // bad XPath
}

// Prefixes are dropped at every depth and in every sibling after a nested one; an answer
// nested 100,000 levels deep is read without exhausting the stack.
TEST(FindFirstValueFromXML, PrefixesGoAtAnyDepthAndDepthIsNoLimit) {
    const std::string mixed =
        "<p:R xmlns:p=\"urn:a\" xmlns:q=\"urn:b\"><p:A><q:B><p:C>deep</p:C></q:B>text"
        "<!--c--></p:A><q:D>after</q:D><E><p:F>plain</p:F></E></p:R>";
    const std::pair<const char*, const char*> cases[] = {
        {"./R/A/B/C", "deep"}, {"./R/D", "after"}, {"./R/E/F", "plain"}};
    for (const auto& [path, expected] : cases) {
        std::string value;
        ASSERT_TRUE(FindFirstValueFromXML(mixed, path, value).Success()) << path;
        EXPECT_EQ(value, expected) << path;
    }

    constexpr int kDepth = 100000;
    std::string deep = "<ns:Root xmlns:ns=\"urn:x\">";
    for (int i = 0; i < kDepth; ++i) deep += "<ns:a>";
    deep += "bottom";
    for (int i = 0; i < kDepth; ++i) deep += "</ns:a>";
    deep += "<ns:Code>Throttling</ns:Code></ns:Root>";
    std::string code;
    ASSERT_TRUE(FindFirstValueFromXML(deep, "./Root/Code", code).Success());
    EXPECT_EQ(code, "Throttling");
    std::string bottom;
    ASSERT_TRUE(FindFirstValueFromXML(deep, "//a[not(a)]", bottom).Success());
    EXPECT_EQ(bottom, "bottom");
}

TEST(DeviceReaders, SnapInfoReportsMissingAndUnparsableMetadata) {
    RecordingSnapInfo missing;
    AmazonSnapMetaInfo m;
    EXPECT_TRUE(GetAmazonSnapInfo(&missing, m, "tag").IsError());
    ASSERT_EQ(missing.errors.size(), 1u);
    EXPECT_EQ(missing.errors[0].code, ZRSO::SNAP_ERR_MAP);
    EXPECT_EQ(missing.errors[0].message, "Failed to retrieve Amazon Snap Metadata");

    RecordingSnapInfo bad;
    bad.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = "sourceRegion:a;";
    EXPECT_TRUE(GetAmazonSnapInfo(&bad, m, "tag").IsError());
    ASSERT_EQ(bad.errors.size(), 1u);
    EXPECT_EQ(bad.errors[0].message, "Failed to parse Snap Metadata [sourceRegion:a;]");

    RecordingSnapInfo good;
    good.textValues[ZRSO::GET_VALUE_SNAP_METADATA] = "sourceRegion:a;targetRegion:b;snapUUID:c;";
    EXPECT_TRUE(GetAmazonSnapInfo(&good, m, "tag").Success());
    EXPECT_EQ(m.snapUUID, "c");
    EXPECT_TRUE(good.errors.empty());
}

TEST(DeviceReaders, TransientMessagesNeverCarryTheTargetSecretKey) {
    struct Case {
        std::optional<std::string> text;
        std::string message;
    } cases[] = {
        {std::nullopt, "Failed to get Amazon Transient Metadata : Error []"},
        {std::string(""), "Amazon Transient Metadata is empty"},
        {std::string("targetSecretKey:TopSecret1;junk"),
         "Failed to parse Transient Metadata [targetSecretKey:****;junk]"},
    };
    for (const auto& c : cases) {
        RecordingSnapInfo d;
        if (c.text) d.textValues[ZRSO::GET_VALUE_TRANSIENT_METADATA] = *c.text;
        AmazonSnapTransMetaInfo t;
        EXPECT_TRUE(GetAmazonSnapTransMetadataOptions(&d, t, "tag").IsError());
        ASSERT_EQ(d.errors.size(), 1u);
        EXPECT_EQ(d.errors[0].code, ZRSO::SNAP_ERR_SNAP);
        EXPECT_EQ(d.errors[0].message, c.message);
        EXPECT_EQ(d.AllLogText().find("TopSecret1"), std::string::npos);
    }
}

TEST(DeviceReaders, SnapUUIDIsCutAt1023Characters) {
    RecordingSnapInfo d;
    std::string uuid;
    EXPECT_TRUE(GetSnapUUIDFromDevice(&d, uuid, "tag").IsError());
    EXPECT_EQ(d.errors.at(0).message, "Unable to get default snapshot UUID.");

    ASSERT_TRUE(SetSnapUUIDToDevice(&d, std::string(5000, 'u'), "tag").Success());
    EXPECT_EQ(d.snapUUID->size(), 1023u);

    d.setSnapUUIDResult = 1;
    EXPECT_TRUE(SetSnapUUIDToDevice(&d, "snap-1", "tag").IsError());
    EXPECT_EQ(d.errors.back().message, "Unable to set snapshot UUID.");
}

TEST(SnapshotMetadataString, BuiltFromTheRequest) {
    ObjectRequestInfo r;
    r.sourceId = "vol-1";
    r.sourceRegion = "us-east-1";
    r.snapshotId = "snap-1";
    r.targetRegion = "eu-west-1";
    r.availabilityZone = "eu-west-1b";
    r.attachDevice = "/dev/sdf";
    r.sourceInstanceId = "i-1";
    r.transMeta.nameTag = "nm";
    r.transMeta.encryptKey = "k";
    r.transMeta.snapshotSize = 77;
    r.snapMeta.tags = "a<$>b";
    r.snapMeta.securityGroup = "sg-9";
    std::string text;
    GetSnapshotMetaDataString(r, text);
    AmazonSnapMetaInfo m;
    ASSERT_TRUE(ParseSnapMetaData(text, m));
    EXPECT_EQ(m.sourceInstance, "vol-1");
    EXPECT_EQ(m.snapUUID, "snap-1");
    EXPECT_EQ(m.targetAvailibilityZone, "eu-west-1b");
    EXPECT_EQ(m.sourceSDDevice, "/dev/sdf");
    EXPECT_EQ(m.sourceEC2Instance, "i-1");
    EXPECT_EQ(m.regionId, 4);  // of the target region
    EXPECT_EQ(m.reservedStr1, "nm");
    EXPECT_EQ(m.encryptKey, "k");
    EXPECT_EQ(m.snapshotSize, 77u);
    EXPECT_EQ(m.tags, "a<$>b");
    EXPECT_EQ(m.securityGroup, "sg-9");
}
