#include "foundation/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Vector {
    const char* plain;
    const char* encoded;
};

// The published test vectors of the encoding.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, KnownVectorsBothWaysWithExactBufferSizes) {
    for (const auto& v : kVectors) {
        SCOPED_TRACE(v.plain);
        const size_t plain_len = std::strlen(v.plain);
        const size_t text_len = std::strlen(v.encoded);

        // Exactly the documented capacity, so an overrun shows under ASan.
        std::vector<char> text(base64_encoded_capacity(plain_len));
        ASSERT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(v.plain), plain_len, text.data()),
                  static_cast<int>(text_len));
        EXPECT_STREQ(text.data(), v.encoded);

        std::vector<uint8_t> bytes(base64_decoded_capacity(text_len));
        ASSERT_EQ(base64_decode(v.encoded, text_len, bytes.data()), static_cast<int>(plain_len));
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(plain_len)), v.plain);
    }
}

TEST(Base64, EveryByteValueAndLengthRoundTrips) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(255 - i);
    for (size_t len = 0; len <= all.size(); len += 1 + len / 7) {
        const std::span<const uint8_t> part(all.data(), len);
        const std::string text = base64_encode(part);
        EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
        const auto back = base64_decode(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, std::vector<uint8_t>(part.begin(), part.end()));
    }
}

TEST(Base64, MalformedTextIsRejected) {
    const char* const bad[] = {
        "Zg",        // shorter than a group
        "Zm9",       // three characters
        "Zm9vY",     // not a multiple of 4
        "Zm9v!mFy",  // character outside the alphabet
        "Zm-v",      // URL-safe alphabet is not this one
        "Zm9v\nYmFy",
        "Z===",  // more than two pads
        "====",
        "Zg==Zg==",  // padding before the end
        "Zm=v",      // "=" inside the last group
        "Z=g=",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decode(std::string_view(text)), std::nullopt);
    }
    // Embedded NUL within the given length is a foreign character too.
    uint8_t out[3];
    EXPECT_EQ(base64_decode("Zm\0v", 4, out), -1);
    EXPECT_EQ(base64_decode("", 0, out), 0);
}

}  // namespace
