// Secrets held by records are overwritten: by SecureWipe itself, and when an array record or a
// transient options record is destroyed; copies and moves still carry the whole value.

#include "common/secure_wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "common/records.h"

using AmazonCommonUtils::SecureWipe;

namespace {

bool Holds(const unsigned char* bytes, size_t size, const std::string& text) {
    return std::search(bytes, bytes + size, text.begin(), text.end()) != bytes + size;
}

// Short enough to live inside the record's own bytes, where they can be read after it dies.
constexpr const char* kShortSecret = "sEcReT-0123456";

}  // namespace

TEST(SecureWipe, OverwritesTheWholeBufferAndEmpties) {
    for (std::string secret : {std::string(kShortSecret), std::string(300, 'k')}) {
        // A shorter value assigned later leaves the longer one's tail in the buffer.
        const std::string before = secret;
        secret = "x";
        const unsigned char* buffer = reinterpret_cast<const unsigned char*>(secret.data());
        const size_t capacity = secret.capacity();
        SecureWipe(secret);
        EXPECT_TRUE(secret.empty());
        EXPECT_EQ(secret.capacity(), capacity);
        EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](unsigned char c) { return c == 0; }))
            << before.size();
    }
    std::string empty;
    SecureWipe(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(SecureWipe, DestroyedRecordsLeaveNoSecretBehind) {
    {
        alignas(AmazonArrayInfo) unsigned char storage[sizeof(AmazonArrayInfo)];
        auto* info = new (storage) AmazonArrayInfo();
        info->hostPassword = kShortSecret;
        info->secretKey = kShortSecret;
        info->sessionToken = kShortSecret;
        info->hostUserName = "AKIDVISIBLE";
        ASSERT_TRUE(Holds(storage, sizeof storage, kShortSecret));
        info->~AmazonArrayInfo();
        EXPECT_FALSE(Holds(storage, sizeof storage, kShortSecret));
    }
    {
        alignas(AmazonSnapTransMetaInfo) unsigned char storage[sizeof(AmazonSnapTransMetaInfo)];
        auto* meta = new (storage) AmazonSnapTransMetaInfo();
        meta->targetSecretKey = kShortSecret;
        ASSERT_TRUE(Holds(storage, sizeof storage, kShortSecret));
        meta->~AmazonSnapTransMetaInfo();
        EXPECT_FALSE(Holds(storage, sizeof storage, kShortSecret));
    }
}

TEST(SecureWipe, CopiesAndMovesStayMemberWise) {
    AmazonArrayInfo copy;
    AmazonArrayInfo moved;
    {
        ObjectRequestInfo r;
        r.arrayInfo.hostPassword = r.arrayInfo.secretKey = "a-secret-long-enough-for-the-heap";
        r.arrayInfo.sessionToken = "token";
        r.arrayInfo.hostId = 4;
        r.transMeta.targetSecretKey = "target-secret";
        copy = r.arrayInfo;
        ObjectRequestInfo other = r;  // destroyed first: the originals keep their values
        EXPECT_EQ(other.transMeta.targetSecretKey, "target-secret");
        moved = std::move(r.arrayInfo);
    }
    for (const AmazonArrayInfo* info : {&copy, &moved}) {
        EXPECT_EQ(info->hostPassword, "a-secret-long-enough-for-the-heap");
        EXPECT_EQ(info->secretKey, "a-secret-long-enough-for-the-heap");
        EXPECT_EQ(info->sessionToken, "token");
        EXPECT_EQ(info->hostId, 4);
    }
}
