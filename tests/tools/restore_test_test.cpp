// The pieces of `zrso-host restore-test` that need no AWS: the disk signatures, the report
// and its percentiles, the command line, the names and options of a restore, and the local
// disk check over files standing in for block devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "common/snap_metadata.h"
#include "host/snap_constants.h"
#include "tools/restore_test/block_signature.h"
#include "tools/restore_test/cluster_removal.h"
#include "tools/restore_test/restore_checks.h"
#include "tools/restore_test/restore_plan.h"
#include "tools/restore_test/restore_report.h"
#include "tools/restore_test/restore_test_options.h"

using namespace zrsohost;

namespace {

using Bytes = std::vector<unsigned char>;

// Copies text into the buffer at offset without its terminating NUL; the caller keeps offset plus
// length inside the buffer.
void Put(Bytes& b, size_t offset, const std::string& text) {
    std::memcpy(b.data() + offset, text.data(), text.size());
}
// Stores v little-endian: 0x40 becomes the bytes 40 00 00 00 starting at offset.
void Put32(Bytes& b, size_t offset, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Builds a zero buffer of kSignatureReadBytes holding only an ext superblock at 1024: the magic
// bytes at 0x38 and the compat and incompat feature words at 0x5C and 0x60. The cases below show
// how the words pick the name: compat 0x4 with incompat 0x40 or 0x200 gives ext4, compat 0x4 with
// incompat 0x2 gives ext3, and compat 0 gives ext2.
Bytes Ext(uint32_t compat, uint32_t incompat) {
    Bytes b(kSignatureReadBytes, 0);
    b[1024 + 0x38] = 0x53;
    b[1024 + 0x39] = 0xEF;
    Put32(b, 1024 + 0x5C, compat);
    Put32(b, 1024 + 0x60, incompat);
    return b;
}

// A zero buffer with a single marker string at offset, for signatures that are one string.
Bytes With(size_t offset, const std::string& text) {
    Bytes b(kSignatureReadBytes, 0);
    Put(b, offset, text);
    return b;
}

// A zero buffer whose first sector ends in 0x55 0xAA. On its own it reads as an MBR; the GPT, NTFS
// and FAT32 cases build on it, so the more specific name must win over MBR.
Bytes Mbr() {
    Bytes b(kSignatureReadBytes, 0);
    b[510] = 0x55;
    b[511] = 0xAA;
    return b;
}

TEST(BlockSignature, NamesWhatTheFirstMiBHolds) {
    Bytes gpt = Mbr();  // a GPT disk carries a protective MBR too
    Put(gpt, 512, "EFI PART");
    Bytes ntfs = Mbr();  // as does an NTFS boot sector
    Put(ntfs, 3, "NTFS    ");
    Bytes fat = Mbr();
    Put(fat, 82, "FAT32   ");
    Bytes lvm = With(512, "LABELONE");
    Put(lvm, 512 + 24, "LVM2 001");
    // LVM needs both the LABELONE label and the LVM2 type 24 bytes after it; the label alone names
    // nothing.
    Bytes lvmLabelOnly = With(512, "LABELONE");
    const struct {
        const char* name;
        Bytes data;
        std::string expected;
    } cases[] = {
        {"ext4 (extents)", Ext(0x4, 0x40), "ext4 filesystem"},
        {"ext4 (flex_bg only)", Ext(0x4, 0x200), "ext4 filesystem"},
        {"ext3 (journal)", Ext(0x4, 0x2), "ext3 filesystem"},
        {"ext2", Ext(0, 0x2), "ext2 filesystem"},
        {"xfs", With(0, "XFSB"), "XFS filesystem"},
        {"gpt", gpt, "GPT partition table"},
        {"mbr", Mbr(), "MBR partition table"},
        {"ntfs", ntfs, "NTFS filesystem"},
        {"fat32", fat, "FAT32 filesystem"},
        {"lvm", lvm, "LVM physical volume"},
        {"lvm label without LVM2 type", lvmLabelOnly, ""},
        {"swap", With(4096 - 10, "SWAPSPACE2"), "swap area"},
        {"btrfs", With(0x10040, "_BHRfS_M"), "Btrfs filesystem"},
        {"luks", With(0, std::string("LUKS\xba\xbe", 6)), "LUKS encrypted volume"},
        {"blank", Bytes(kSignatureReadBytes, 0), ""},
        {"xfs magic one byte off", With(1, "XFSB"), ""},
    };
    // Each buffer is passed whole; an empty expected name means no signature was recognised.
    for (const auto& c : cases) {
        EXPECT_EQ(DetectBlockSignature(c.data.data(), c.data.size()), c.expected) << c.name;
    }
}

TEST(BlockSignature, ShortReadsNeverLookPastTheEnd) {
    Bytes ext = Ext(0x4, 0x40);
    // The ext magic lies beyond 1 KiB: a device of 1 KiB cannot carry it.
    EXPECT_EQ(DetectBlockSignature(ext.data(), 1024), "");
    // A zero length must also yield no name rather than read from the buffer.
    EXPECT_EQ(DetectBlockSignature(ext.data(), 0), "");
}

TEST(RestorePercentile, NearestRank) {
    // Nearest rank over the values in ascending order: rank = ceil(p/100 × n). For {4,1,3,2},
    // ordered 1,2,3,4, p50 gives rank 2 and so 2, and p95 gives ceil(3.8) = 4 and so 4. An empty
    // list gives no value.
    EXPECT_FALSE(Percentile({}, 50));
    EXPECT_DOUBLE_EQ(*Percentile({7}, 50), 7);
    EXPECT_DOUBLE_EQ(*Percentile({7}, 95), 7);
    EXPECT_DOUBLE_EQ(*Percentile({4, 1, 3, 2}, 50), 2);
    EXPECT_DOUBLE_EQ(*Percentile({4, 1, 3, 2}, 95), 4);
    std::vector<double> hundred;
    // Filled in descending order so the result cannot depend on input order; ranks 50 and 95 of
    // 1..100 are 50 and 95.
    for (int i = 100; i >= 1; --i) hundred.push_back(i);
    EXPECT_DOUBLE_EQ(*Percentile(hundred, 50), 50);
    EXPECT_DOUBLE_EQ(*Percentile(hundred, 95), 95);
}

// Opens a log in the temp directory and registers each secret with it, so the report functions can
// mask those secrets through the log they are given.
std::unique_ptr<LogWriter> Redactor(const std::vector<std::string>& secrets) {
    std::string error;
    auto log = LogWriter::Open(::testing::TempDir() + "/restore_report_test.log", error);
    for (const auto& s : secrets) log->AddSecret(s);
    return log;
}

// One passing device with a warning, and one failing device that has no restore time and whose
// check detail holds the secret s3cr3t and a newline.
std::vector<RestoreResult> TwoResults() {
    RestoreResult pass;
    pass.device = "/us-east-1/xvdf";
    pass.snapshot = "snap-1";
    pass.resource = "vol-1";
    pass.restoreSeconds = 12.34;
    pass.checks = {{"volume available", Outcome::Pass, "vol-1 in-use, 1 GiB"},
                   {"connect", Outcome::Warn, "not reachable"}};
    RestoreResult fail;
    fail.device = "/us-east-1/db";
    fail.snapshot = "db-snap";
    fail.checks = {{"restore", Outcome::Fail, "Snapshot gone s3cr3t\nsecond line"}};
    fail.detail = "restore: Snapshot gone";
    return {pass, fail};
}

TEST(RestoreReport, JsonCarriesEveryFieldAndTheSummary) {
    auto log = Redactor({"s3cr3t"});
    Json doc = RestoreJson(TwoResults(), *log);
    const Json& a = doc["results"][0];
    EXPECT_EQ(a["device"], "/us-east-1/xvdf");
    EXPECT_EQ(a["snapshot"], "snap-1");
    EXPECT_EQ(a["resource"], "vol-1");
    EXPECT_EQ(a["result"], "pass");  // a warning does not fail a device
    // 12.34 seconds is reported as 12.3, rounded to one decimal place.
    EXPECT_DOUBLE_EQ(a["restore_seconds"].get<double>(), 12.3);
    EXPECT_EQ(a["checks"][1],
              (Json{{"check", "connect"}, {"result", "warn"}, {"detail", "not reachable"}}));
    const Json& b = doc["results"][1];
    EXPECT_EQ(b["result"], "fail");
    EXPECT_TRUE(b["restore_seconds"].is_null());
    // The six-letter secret becomes eight asterisks, so its length does not show; the JSON keeps
    // the newline.
    EXPECT_EQ(b["checks"][0]["detail"], "Snapshot gone ********\nsecond line");
    // Both percentiles are 12.3 because only the passing device has a restore time.
    EXPECT_EQ(doc["summary"],
              (Json{{"passed", 1}, {"failed", 1}, {"p50_seconds", 12.3}, {"p95_seconds", 12.3}}));
}

TEST(RestoreReport, TableShowsEachDeviceItsChecksAndTheSummary) {
    auto log = Redactor({"s3cr3t"});
    // Columns are padded to their widest cell plus two spaces, missing values print as -, each
    // check is an indented line under its device, and the newline inside a detail becomes a space.
    EXPECT_EQ(RestoreTable(TwoResults(), *log),
              "DEVICE           SNAPSHOT  RESOURCE  RESULT  RESTORE_S  DETAIL\n"
              "/us-east-1/xvdf  snap-1    vol-1     PASS    12.3       -\n"
              "    PASS  volume available: vol-1 in-use, 1 GiB\n"
              "    WARN  connect: not reachable\n"
              "/us-east-1/db    db-snap   -         FAIL    -          restore: Snapshot gone\n"
              "    FAIL  restore: Snapshot gone ******** second line\n"
              "restore-test: 1 passed, 1 failed; restore seconds p50 12.3, p95 12.3\n");
}

TEST(RestoreReport, ExitStatusPassesOnlyWhenEveryDevicePassed) {
    auto results = TwoResults();
    // Returns 1 while any device failed, and 0 once only the passing one remains.
    EXPECT_EQ(RestoreExitStatus(results), 1);
    results.pop_back();
    EXPECT_EQ(RestoreExitStatus(results), 0);
    // A device that was never checked did not pass, and neither does an empty run.
    results.push_back(RestoreResult{});
    EXPECT_EQ(RestoreExitStatus(results), 1);
    EXPECT_EQ(RestoreExitStatus({}), 1);
}

TEST(RestoreTestOptions, ParsesEveryOption) {
    RestoreTestOptions o;
    std::string error;
    // Mixes both option forms, --devices=value and --name value, with the flags --keep-failed and
    // --json, which take no value.
    ASSERT_TRUE(ParseRestoreTestArgs(
        {"state.json", "--plugin", "lib.so", "--devices=/r/a,/r/b", "--sample", "1", "--rto",
         "90.5", "--keep-failed", "--device-dir", "/tmp/d", "--hook", "true", "--json"},
        o, error))
        << error;
    EXPECT_EQ(o.statePath, "state.json");
    EXPECT_EQ(o.pluginPath, "lib.so");
    EXPECT_EQ(o.devices, (std::vector<std::string>{"/r/a", "/r/b"}));
    EXPECT_EQ(o.sample, 1);
    EXPECT_DOUBLE_EQ(*o.rtoSeconds, 90.5);
    EXPECT_TRUE(o.keepFailed);
    EXPECT_EQ(o.deviceDir, "/tmp/d");
    EXPECT_EQ(o.hook, "true");
    EXPECT_TRUE(o.json);
}

TEST(RestoreTestOptions, RefusesBadCommandLines) {
    const struct {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{}, "restore-test needs a STATE file (the state a snap or postsnap left)"},
        {{"a.json", "b.json"}, "unexpected argument b.json"},
        {{"a.json", "--sample", "0"},
         "--sample needs a whole number of devices above 0, not \"0\""},
        {{"a.json", "--sample", "2x"},
         "--sample needs a whole number of devices above 0, not \"2x\""},
        {{"a.json", "--rto", "-1"}, "--rto needs a number of seconds above 0, not \"-1\""},
        {{"a.json", "--rto", "fast"}, "--rto needs a number of seconds above 0, not \"fast\""},
        {{"a.json", "--hook"}, "--hook needs a value"},
        {{"a.json", "--device-dir="}, "--device-dir needs a non-empty value"},
        {{"a.json", "--devices", ",,"}, "--devices needs a comma-separated list of source devices"},
        {{"a.json", "--state", "x"}, "unknown option --state"},
    };
    // Each bad line must fail with exactly this message, compared word for word.
    for (const auto& c : cases) {
        RestoreTestOptions o;
        std::string error;
        EXPECT_FALSE(ParseRestoreTestArgs(c.args, o, error)) << c.error;
        EXPECT_EQ(error, c.error);
    }
}

TEST(RestorePlan, ResourceNamesAreValidIdentifiersThatShowTheTest) {
    EXPECT_EQ(RestoreResourceName("0a1b2c3d", "demodb"), "restore-test-0a1b2c3d-demodb");
    // The name is lowercased, underscores and runs of dots or hyphens each become one hyphen, and
    // the trailing hyphen is dropped: My_DB..prod- becomes my-db-prod.
    EXPECT_EQ(RestoreResourceName("0a1b2c3d", "My_DB..prod-"), "restore-test-0a1b2c3d-my-db-prod");
    const std::string longName = RestoreResourceName("0a1b2c3d", std::string(100, 'x'));
    // Names are cut to 63 characters and keep the prefix carrying the run id.
    EXPECT_EQ(longName.size(), 63u);
    EXPECT_EQ(longName.rfind("restore-test-0a1b2c3d-x", 0), 0u);
    // Cut right after a hyphen, a name must not end in one.
    const std::string cut = RestoreResourceName("0a1b2c3d", std::string(40, 'y') + "-z");
    EXPECT_NE(cut.back(), '-');
}

TEST(RestorePlan, KeepsTheRestoreOptionsAndReplacesTheSnapshotJobsItems) {
    // From the old transient text only targetDBInstanceClass and targetSubnetGroupName survive.
    // snapUUID, opType, instanceType, dbClusterName and the old targetInstance are dropped, and
    // the replacements are appended in the order given.
    EXPECT_EQ(TransientOptions("snapUUID:s1;opType:1;targetDBInstanceClass:db.t3.medium;"
                               "targetSubnetGroupName:sg;instanceType:1;dbClusterName:c;"
                               "targetInstance:old;",
                               {{"targetInstance", "restore-test-x"}, {"opType", "2"}}),
              "targetDBInstanceClass:db.t3.medium;targetSubnetGroupName:sg;"
              "targetInstance:restore-test-x;opType:2;");
}

// Builds the record a snapshot run would leave for a database. It holds snap metadata naming the
// snapshot with class db.t3.micro, a snapDevice, a nonzero status, and transient options asking
// for db.t3.medium; cluster sets instanceType to 1.
JobDevice RdsDevice(bool cluster) {
    AmazonSnapMetaInfo meta;
    meta.sourceRegion = meta.targetRegion = "us-east-1";
    meta.snapUUID = "demodb-snap-1";
    meta.dbInstanceClass = "db.t3.micro";
    meta.instanceType = cluster ? 1 : 0;
    std::string text;
    AmazonCommonUtils::FormatSnapMetaData(meta, text);
    JobDevice d;
    d.sourceDevice = "/us-east-1/demodb";
    d.snapFlags = ZRSO::SNAP_FLAG_RDS;
    d.snapUUID = "demodb-snap-1";
    d.snapDevice = "/us-east-1/old";
    d.status = 12;
    d.texts[ZRSO::GET_VALUE_SNAP_METADATA] = text;
    d.texts[ZRSO::GET_VALUE_TRANSIENT_METADATA] =
        "snapUUID:demodb-snap-1;opType:2;targetDBInstanceClass:db.t3.medium;";
    return d;
}

TEST(RestorePlan, DatabasesAreRestoredUnderTheTestsNameAndAwaited) {
    // The plan copies the record but clears snapDevice and status, and rewrites the transient text
    // so the restore targets the test's own name.
    RestorePlan plan = PlanRestore(3, RdsDevice(false), "0a1b2c3d");
    EXPECT_TRUE(plan.problem.empty()) << plan.problem;
    EXPECT_EQ(plan.kind, RestoreKind::DbInstance);
    EXPECT_EQ(plan.name, "restore-test-0a1b2c3d-demodb");
    EXPECT_EQ(plan.region, "us-east-1");
    EXPECT_EQ(plan.expectedClass, "db.t3.medium");  // the restore's class, not the source's
    EXPECT_FALSE(plan.record.snapDevice);           // a mounted device is not mounted again
    EXPECT_EQ(plan.record.status, 0);
    AmazonSnapTransMetaInfo t;
    ASSERT_TRUE(AmazonCommonUtils::ParseTransientSnapMetaData(
        plan.record.texts[ZRSO::GET_VALUE_TRANSIENT_METADATA], t));
    EXPECT_EQ(t.targetInstance, plan.name);
    EXPECT_EQ(t.opType, 2);
    EXPECT_EQ(t.targetDBInstanceClass, "db.t3.medium");

    // instanceType 1 in the snap metadata makes this a DB cluster restore.
    EXPECT_EQ(PlanRestore(0, RdsDevice(true), "0a1b2c3d").kind, RestoreKind::DbCluster);
    // Redshift and DocumentDB clusters are restored the same way, under the test's name.
    const std::pair<int64_t, RestoreKind> clusters[] = {
        {ZRSO::SNAP_FLAG_REDSHIFT, RestoreKind::Redshift},
        {ZRSO::SNAP_FLAG_DOCUMENTDB, RestoreKind::DocumentDb}};
    // Only snapFlags differs from the cluster record, so the kind follows the flags.
    for (const auto& [flags, kind] : clusters) {
        JobDevice cluster = RdsDevice(true);
        cluster.snapFlags = flags;
        RestorePlan c = PlanRestore(0, cluster, "0a1b2c3d");
        EXPECT_TRUE(c.problem.empty()) << c.problem;
        EXPECT_EQ(c.kind, kind) << flags;
        EXPECT_EQ(c.name, "restore-test-0a1b2c3d-demodb") << flags;
        AmazonSnapTransMetaInfo ct;
        ASSERT_TRUE(AmazonCommonUtils::ParseTransientSnapMetaData(
            c.record.texts[ZRSO::GET_VALUE_TRANSIENT_METADATA], ct));
        EXPECT_EQ(ct.targetInstance, c.name) << flags;
        EXPECT_EQ(ct.opType, 2) << flags;
    }
    JobDevice none = RdsDevice(false);
    // Without snap metadata there is nothing to restore from, and the plan reports a problem.
    none.texts.erase(ZRSO::GET_VALUE_SNAP_METADATA);
    EXPECT_FALSE(PlanRestore(0, none, "0a1b2c3d").problem.empty());
}

// A restored cluster is removed only when it is this run's: tagged for the run, or, for
// Redshift (whose restore takes no tags), untagged with its name free before the restore.
TEST(ClusterRemoval, RemovesOnlyWhatThisRunRestored) {
    struct Case {
        RestoreKind kind;
        bool tagged;
        const char* tag;
        bool absentBefore;
        bool owned;
    };
    const Case cases[] = {
        {RestoreKind::DocumentDb, true, "0a1b2c3d", true, true},
        {RestoreKind::DocumentDb, true, "ffffffff", true, false},
        {RestoreKind::DocumentDb, false, "", true, false},
        {RestoreKind::Redshift, true, "0a1b2c3d", false, true},
        {RestoreKind::Redshift, true, "ffffffff", true, false},
        {RestoreKind::Redshift, false, "", true, true},
        {RestoreKind::Redshift, false, "", false, false},
    };
    // Each case is a known, existing cluster under the run's name; only the tag and whether the
    // name was free before the restore vary. DocumentDB is owned only with this run's tag.
    // Redshift is owned with this run's tag even if the name was taken before, and untagged only
    // if the name was free. why must explain every refusal and stay empty when the cluster is
    // owned.
    for (const Case& c : cases) {
        RestorePlan plan;
        plan.kind = c.kind;
        plan.name = "restore-test-0a1b2c3d-demo";
        ClusterFound found;
        found.known = found.exists = true;
        found.tagged = c.tagged;
        found.restoreTestTag = c.tag;
        std::string why;
        EXPECT_EQ(OwnedByRun(found, plan, "0a1b2c3d", c.absentBefore, why), c.owned)
            << RestoreKindName(c.kind) << " tag [" << c.tag << "] absentBefore " << c.absentBefore;
        EXPECT_EQ(why.empty(), c.owned) << why;
    }
}

class LocalDiskTest : public ::testing::Test {
  protected:
    // Creates a file of size bytes with head written at offset 0; ftruncate leaves the rest as
    // holes, so a 1 GiB disk takes little space.
    std::string MakeDisk(const std::string& name, off_t size, const Bytes& head) {
        std::string path = ::testing::TempDir() + "/" + name;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, size), 0);
        EXPECT_EQ(pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
        close(fd);
        return path;
    }
    // Stop flag handed to CheckLocalDisk; the tests never set it, so every check runs.
    std::atomic<bool> stop_{false};
};

TEST_F(LocalDiskTest, AFileOfTheVolumesSizeWithExt4Passes) {
    const std::string path = MakeDisk("disk_ext4", 1LL << 30, Ext(0x4, 0x40));
    // The size matches, so both a size check and a signature check run, and the second names the
    // filesystem.
    auto checks = CheckLocalDisk(path, 1ULL << 30, 0, stop_);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0].outcome, Outcome::Pass);
    EXPECT_EQ(checks[1].outcome, Outcome::Pass);
    EXPECT_EQ(checks[1].detail, "ext4 filesystem");
}

TEST_F(LocalDiskTest, ABlankDiskPassesWithANote) {
    // A head of 16 zero bytes leaves no signature; the disk still passes, with a note in the
    // detail.
    const std::string path = MakeDisk("disk_blank", 4 << 20, Bytes(16, 0));
    auto checks = CheckLocalDisk(path, 4 << 20, 0, stop_);
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[1].outcome, Outcome::Pass);
    EXPECT_NE(checks[1].detail.find("no partition table"), std::string::npos);
}

TEST_F(LocalDiskTest, AnotherSizeOrNoDiskFails) {
    const std::string path = MakeDisk("disk_small", 2 << 20, Ext(0x4, 0x40));
    // A 2 MiB file checked against an expected 1 GiB fails on size alone, with no signature check
    // after it; a missing path fails the same way.
    auto wrong = CheckLocalDisk(path, 1ULL << 30, 0, stop_);
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].outcome, Outcome::Fail);
    auto missing = CheckLocalDisk(::testing::TempDir() + "/no_such_disk", 1ULL << 30, 0, stop_);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].outcome, Outcome::Fail);
}

}  // namespace
