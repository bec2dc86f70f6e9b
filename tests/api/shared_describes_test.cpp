// The store and text work behind shared describes: one answer about many resources split into
// the answers of single describes, the pages of a shared request, and parts taken once.
#include "api/shared_describes.h"

#include <gtest/gtest.h>

#include "common/snap_metadata.h"

namespace {

const std::string kVolumes =
    "<DescribeVolumesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">"
    "<requestId>r-1</requestId><volumeSet>"
    "<item><volumeId>vol-a</volumeId><status>in-use</status><attachmentSet><item>"
    "<volumeId>vol-a</volumeId><status>attaching</status></item></attachmentSet>"
    "<tagSet><item><key>k</key><value>v</value></item></tagSet></item>"
    "<item><volumeId>vol-b</volumeId><status>creating</status><attachmentSet/></item>"
    "</volumeSet></DescribeVolumesResponse>";

std::string First(const std::string& xml, const std::string& path) {
    std::string value;
    AmazonCommonUtils::FindFirstValueFromXML(xml, path, value);
    return value;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(SharedDescribes, EachItemBecomesTheAnswerOfItsOwnDescribe) {
    auto parts = SharedDescribes::SplitByItem(kVolumes, "./DescribeVolumesResponse/volumeSet/item",
                                              "volumeId");
    ASSERT_EQ(parts.size(), 2u);
    // Read the way a verifier reads a single describe: the first item is the resource's.
    const std::string& a = parts.at("vol-a");
    EXPECT_EQ(First(a, "./DescribeVolumesResponse/volumeSet/item/status"), "in-use");
    EXPECT_EQ(First(a, "./DescribeVolumesResponse/volumeSet/item/attachmentSet/item/status"),
              "attaching");
    EXPECT_EQ(First(a, "./DescribeVolumesResponse/volumeSet/item/tagSet/item/key"), "k");
    EXPECT_EQ(Count(a, "vol-b"), 0u);
    EXPECT_NE(a.find("xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\""), std::string::npos);
    const std::string& b = parts.at("vol-b");
    EXPECT_EQ(First(b, "./DescribeVolumesResponse/volumeSet/item/status"), "creating");
    EXPECT_EQ(First(b, "./DescribeVolumesResponse/volumeSet/item/attachmentSet/item/status"), "");

    // RDS answers keep identifiers in lower case; they are matched ignoring case.
    const std::string rds =
        "<DescribeDBInstancesResponse><DescribeDBInstancesResult><DBInstances><DBInstance>"
        "<DBInstanceIdentifier>MyDb</DBInstanceIdentifier><DBInstanceStatus>available"
        "</DBInstanceStatus></DBInstance></DBInstances></DescribeDBInstancesResult>"
        "</DescribeDBInstancesResponse>";
    auto rdsParts = SharedDescribes::SplitByItem(
        rds, "./DescribeDBInstancesResponse/DescribeDBInstancesResult/DBInstances/DBInstance",
        "DBInstanceIdentifier", true);
    ASSERT_EQ(rdsParts.count("mydb"), 1u);

    // Nothing to split: no part, so every request asks for itself.
    for (const std::string& answer :
         {std::string("not xml"),
          std::string("<Response><Errors><Error><Code>InvalidVolume.NotFound</Code></Error>"
                      "</Errors></Response>")}) {
        EXPECT_TRUE(SharedDescribes::SplitByItem(answer, "./DescribeVolumesResponse/volumeSet/item",
                                                 "volumeId")
                        .empty())
            << answer;
    }
}

TEST(SharedDescribes, PagesAreSortedForTheSignatureAndBoundedInCountAndLength) {
    SharedDescribeForm form;
    form.fixed = {{"Version", "2016-11-15"}, {"Action", "DescribeVolumes"}};
    form.idParameter = "VolumeId.%d";
    form.pageSize = 11;
    std::vector<std::string> ids;
    for (int i = 1; i <= 12; ++i) ids.push_back("vol-" + std::to_string(i));

    auto pages = SharedDescribes::Pages(form, ids, 100000);
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].ids.size(), 11u);
    EXPECT_EQ(pages[1].ids, std::vector<std::string>{"vol-12"});
    // Names in byte order: VolumeId.10 and .11 come between .1 and .2; numbering restarts on
    // every page, which carries the fixed parameters too.
    EXPECT_EQ(pages[0].query,
              "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-1&VolumeId.10=vol-10&"
              "VolumeId.11=vol-11&VolumeId.2=vol-2&VolumeId.3=vol-3&VolumeId.4=vol-4&"
              "VolumeId.5=vol-5&VolumeId.6=vol-6&VolumeId.7=vol-7&VolumeId.8=vol-8&"
              "VolumeId.9=vol-9");
    EXPECT_EQ(pages[1].query, "Action=DescribeVolumes&Version=2016-11-15&VolumeId.1=vol-12");

    // A length bound splits earlier; every page stays within it.
    const size_t bound = 120;
    pages = SharedDescribes::Pages(form, ids, bound);
    size_t listed = 0;
    for (const auto& page : pages) {
        EXPECT_LE(page.query.size(), bound) << page.query;
        listed += page.ids.size();
    }
    EXPECT_GT(pages.size(), 2u);
    EXPECT_EQ(listed, ids.size());
}

TEST(SharedDescribes, APartIsTakenAsOftenAsItWasAskedFor) {
    SharedDescribes store;
    const std::string once = SharedDescribes::KeyOf("https://ec2", "Action=A&VolumeId.1=v", "AK");
    const std::string twice =
        SharedDescribes::KeyOf("https://ec2", "Action=B&InstanceId.1=i", "AK");
    store.Keep(once, "answer-v");
    store.Keep(twice, "answer-i", 2);
    std::string answer;
    EXPECT_TRUE(store.Take(once, answer));
    EXPECT_EQ(answer, "answer-v");
    EXPECT_FALSE(store.Take(once, answer));
    EXPECT_TRUE(store.Take(twice, answer));
    EXPECT_TRUE(store.Take(twice, answer));
    EXPECT_FALSE(store.Take(twice, answer));
    // Another endpoint or signing key is another request.
    store.Keep(once, "answer-v");
    EXPECT_FALSE(store.Take(SharedDescribes::KeyOf("https://ec2.eu", "Action=A&VolumeId.1=v", "AK"),
                            answer));
    EXPECT_FALSE(
        store.Take(SharedDescribes::KeyOf("https://ec2", "Action=A&VolumeId.1=v", "AK2"), answer));
    store.Clear();
    EXPECT_FALSE(store.Take(once, answer));
}
