// MD5 digests against RFC 1321's vectors and the padding boundaries, and the
// salted password hash.
#include "kl_connect.h"
#include "kl_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string digestOf(const std::string &input) {
    char hexsum[33];
    EXPECT_TRUE(md5_hash(input.data(), static_cast<uint32_t>(input.size()), hexsum));
    return hexsum;
}

// Lower-case letters repeated: lengths around the one/two-block padding edge.
std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>('a' + i % 26);
    return s;
}

// The characters from first to last, in order.
std::string span(char first, char last) {
    std::string s;
    for (char c = first; c <= last; c++) s += c;
    return s;
}

struct DigestCase {
    std::string input;
    const char *digest;
};

TEST(Md5Test, MatchesReferenceDigests) {
    const DigestCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {span('A', 'Z') + span('a', 'z') + span('0', '9'), "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // 55 bytes fit one padded block; 56, 63 and 64 need two.
        {letters(55), "0d7ae056b2f015cd7dc67494efd658f1"},
        {letters(56), "31fcfb5165169eb55898e7e4cf34d19a"},
        {letters(63), "1b30c0670c15e7da3c2ba7bce77ebe99"},
        {letters(64), "a2eaf6295c32adc403865fd96a2f182b"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(digestOf(c.input), c.digest) << "input length " << c.input.size();
    }
}

TEST(Md5Test, NullInputIsEmptyWhateverTheLength) {
    char hexsum[33];
    ASSERT_TRUE(md5_hash(nullptr, 12345, hexsum));
    EXPECT_STREQ(hexsum, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5Test, EncryptHashesPasswordThenSaltBytesIncludingZeros) {
    char out[36];
    const char salt[] = {'\0', '\x01'};
    ASSERT_TRUE(EncryptMD5("pw", salt, sizeof salt, out));
    EXPECT_STREQ(out, "md59a41e1529a4ce7d946d54604341c3f3c");
}

TEST(Md5Test, PasswordAnswerIsTheDoubleHash) {
    // Inner: password followed directly by the user name; outer: the inner
    // hex digits without "md5", then exactly four salt bytes.
    char inner[36];
    char answer[36];
    const char salt[4] = {'\x01', '\0', '\xff', '\x7f'};
    ASSERT_TRUE(EncryptMD5("secret", "alice", 5, inner));
    EXPECT_STREQ(inner, "md54a0a68b43b6cd5cf266fa02f196e2371");
    ASSERT_TRUE(EncryptMD5(inner + 3, salt, sizeof salt, answer));
    EXPECT_STREQ(answer, "md5aeaf1230699aaa2c67a947e7f8d8d040");
    EXPECT_EQ(strlen(answer), 35u);
}

}  // namespace
