// Text that must leave as valid UTF-8: replacement of what is not, and cuts that never split
// a character.

#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/snap_metadata.h"
#include "host/snap_constants.h"
#include "tests/support/recording_snap_info.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8Text, EveryByteOutsideAWellFormedCharacterIsReplaced) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ASCII", "snap-0123 [403]", "snap-0123 [403]"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a Latin-1 proxy page", "<h1>Acc\xE8s refus\xE9</h1>",
         "<h1>Acc" + kFffd + "s refus" + kFffd + "</h1>"},
        {"a lone continuation byte", "a\x80z", "a" + kFffd + "z"},
        {"a character cut at the end", "id-\xE2\x82", "id-" + kFffd + kFffd},
        {"an overlong slash", "\xC0\xAF", kFffd + kFffd},
        {"an overlong three-byte form", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
        {"a surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
        {"bytes never used", "\xFE\xFF", kFffd + kFffd},
        {"a zero byte is a character", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8Text::Valid(c.in), c.out) << c.name;
    }
}

TEST(Utf8Text, PrefixEndsOnACharacterBoundary) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    };
    const std::string euro = "\xE2\x82\xAC";
    const Case cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 10, "abc"},
        {"ab" + euro, 4, "ab"},  // the limit falls inside the euro sign
        {"ab" + euro, 5, "ab" + euro},
        {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
        {"a\xE9z", 2, "a\xE9"},  // an invalid byte is one unit of its own
        {euro, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf8Text::Prefix(c.in, c.max), c.out) << c.in << " at " << c.max;
    }
}

// A snapshot id longer than the host's field is cut before the character that would cross
// the field's end, never inside it.
TEST(Utf8Text, SnapUUIDHandedToTheHostIsCutOnACharacterBoundary) {
    RecordingSnapInfo d;
    const std::string uuid = std::string(ZRSO::UUID_BUFFER_SIZE - 2, 'u') + "\xC3\xA9" + "tail";
    ASSERT_TRUE(AmazonCommonUtils::SetSnapUUIDToDevice(&d, uuid, "tag").Success());
    EXPECT_EQ(*d.snapUUID, std::string(ZRSO::UUID_BUFFER_SIZE - 2, 'u'));
}

}  // namespace
