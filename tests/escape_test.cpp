// Escaping for string literals, byte-wise and in the multibyte client
// encodings whose characters can hold quote or backslash bytes; bytea text
// both ways; and end to end, a literal the server reads back unchanged.
#include "kl_escape.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using kltest::TestServer;

struct Finish {
    void operator()(KXconn *conn) const { KLfinish(conn); }
};
using Conn = std::unique_ptr<KXconn, Finish>;

// Each test starts and ends with the encoding of a process that has not
// connected yet.
class Escape : public ::testing::Test {
  protected:
    void SetUp() override { klNoteClientEncoding(0); }
    void TearDown() override { klNoteClientEncoding(0); }
};

// KLescapeString over the first length bytes of source, in a destination
// of exactly 2 * length + 1 bytes; the count must match what was written.
std::string escape(const std::string &source, size_t length) {
    std::string to(2 * length + 1, '\x7F');
    const size_t n = KLescapeString(to.data(), source.data(), length);
    EXPECT_EQ(to[n], '\0');
    EXPECT_EQ(strlen(to.c_str()), n);
    return to.substr(0, n);
}

std::string escape(const std::string &source) {
    return escape(source, source.size());
}

TEST_F(Escape, StringDoublesQuotesAndBackslashesByte_wise) {
    const std::string nul(1, '\0');
    const struct {
        std::string source;
        size_t length;
        std::string escaped;
    } cases[] = {
        {"", 0, ""},
        {"abc", 0, ""},
        {"'", 1, "''"},
        {"\\", 1, "\\\\"},
        {"it's a \\ test", 13, "it''s a \\\\ test"},
        {"ab" + nul + "c'", 5, "ab"},  // a NUL ends the source
        {"a'b'c", 3, "a''b"},          // so does the length
        {"\xE9'\xC3\\", 4, "\xE9''\xC3\\\\"},
    };
    for (const auto &c : cases) EXPECT_EQ(escape(c.source, c.length), c.escaped) << c.source;
}

// In these encodings a high-bit byte never hides an ASCII byte behind it
// (UTF-8, EUC, MULE) or stands alone (single-byte), so escaping stays
// byte-wise.
TEST_F(Escape, StringStaysByte_wiseWhereTrailBytesAreNeverAscii) {
    const std::string source = "\x95\\\x95'\xC3";
    const std::string byteWise = "\x95\\\\\x95''\xC3";
    for (int encoding : {0, 1, 2, 3, 4, 6, 7, 8, 22, 32, 34, -1}) {
        klNoteClientEncoding(encoding);
        EXPECT_EQ(escape(source), byteWise) << encoding;
    }
}

TEST_F(Escape, StringKeepsMultibyteCharactersWhole) {
    const std::string nul(1, '\0');
    const struct {
        int encoding;
        std::string source;
        std::string escaped;
    } cases[] = {
        // The backslash and quote are second bytes: doubling one would
        // leave the other half of a broken pair to close the literal.
        {28, "\x95\\'", "\x95\\''"},                      // SJIS
        {28, "\xB1'", "\xB1''"},                          // SJIS katakana is one byte
        {29, "\xA5\\\\", "\xA5\\\\\\"},                   // BIG5
        {30, "\x81'x", "\x81'x"},                         // GBK
        {31, "\x81\\a", "\x81\\a"},                       // UHC
        {5, "\x89\\'", "\x89\\''"},                       // JOHAB
        {33, "\x81\x30\x81\x30'", "\x81\x30\x81\x30''"},  // GB18030, four bytes
        {33, "\x81\\'", "\x81\\''"},                      // GB18030, two bytes
        // A character cut off by the end or by a NUL is dropped, and the
        // source ends there.
        {28, "ab\x95", "ab"},
        {33, "\x81\x30\x81", ""},
        {28, "a\x95" + nul + "'", "a"},
        {33, "x\x81\x30" + nul + "\x30", "x"},
    };
    for (const auto &c : cases) {
        klNoteClientEncoding(c.encoding);
        EXPECT_EQ(escape(c.source), c.escaped) << kx_encoding_to_char(c.encoding);
    }
}

TEST_F(Escape, LengthEndsASourceWithoutANul) {
    klNoteClientEncoding(33);
    // The last byte is a GB18030 lead whose second byte lies past the
    // length: it must not be read (the sanitizers see a read past the end).
    auto source = std::make_unique<char[]>(3);
    memcpy(source.get(), "a'\x81", 3);
    char to[7];
    EXPECT_EQ(KLescapeString(to, source.get(), 3), 3u);
    EXPECT_STREQ(to, "a''");
}

// ---------------------------------------------------------------------------
// bytea

std::string escapeBytea(const std::string &bytes) {
    size_t length = 0;
    unsigned char *text =
        KLescapeBytea(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &length);
    EXPECT_NE(text, nullptr);
    if (text == nullptr) return {};
    EXPECT_EQ(length, strlen(reinterpret_cast<char *>(text)) + 1);
    std::string result(reinterpret_cast<char *>(text));
    KLfreemem(text);
    return result;
}

std::string unescapeBytea(const std::string &text) {
    size_t length = 12345;
    unsigned char *bytes =
        KLunescapeBytea(reinterpret_cast<const unsigned char *>(text.c_str()), &length);
    EXPECT_NE(bytes, nullptr);
    if (bytes == nullptr) return {};
    std::string result(reinterpret_cast<char *>(bytes), length);
    KLfreemem(bytes);
    return result;
}

TEST_F(Escape, ByteaEscapesEachByteByItsClass) {
    const struct {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"", ""},
        {std::string(1, '\0'), "\\\\000"},
        {"\xFF", "\\\\377"},
        {"\x7F", "\\\\177"},
        {"\n", "\\\\012"},
        {"\x1F ~", "\\\\037 ~"},
        {"'", "\\'"},
        {"\\", "\\\\\\\\"},
        {"A", "A"},
    };
    for (const auto &c : cases) EXPECT_EQ(escapeBytea(c.bytes), c.text);
}

TEST_F(Escape, ByteaUnescapesOctalAndDoubledBackslashes) {
    const struct {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},          {"\\\\", "\\"},       {"\\000", std::string(1, '\0')},
        {"\\377", "\xFF"}, {"\\400", "400"},  // out of octal byte range: the backslash is dropped
        {"\\38", "38"},    {"\\37", "37"},       {"\\'", "'"},
        {"ab\\", "ab"},    {"\\\\000", "\\000"},
    };
    for (const auto &c : cases) EXPECT_EQ(unescapeBytea(c.text), c.bytes) << c.text;
    size_t length = 7;
    EXPECT_EQ(KLunescapeBytea(nullptr, &length), nullptr);
    EXPECT_EQ(length, 7u);
}

std::string allBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes + bytes;
}

// What the server's string-literal reading makes of a literal's inside:
// a backslash takes the next character as it is.
std::string readLiteral(const std::string &inside) {
    std::string value;
    for (size_t i = 0; i < inside.size(); ++i) {
        if (inside[i] == '\\' && i + 1 < inside.size()) ++i;
        value += inside[i];
    }
    return value;
}

TEST_F(Escape, ByteaRoundTrips) {
    const std::string bytes = allBytes();
    // Through a string literal, as a statement carries it.
    EXPECT_EQ(unescapeBytea(readLiteral(escapeBytea(bytes))), bytes);
    // The server's output form: octal for unprintable bytes, doubled
    // backslashes, everything else as it is.
    std::string output;
    for (unsigned char b : bytes) {
        char octal[5];
        if (b < 0x20 || b > 0x7E) {
            snprintf(octal, sizeof octal, "\\%03o", b);
            output += octal;
        } else {
            output += b == '\\' ? "\\\\" : std::string(1, static_cast<char>(b));
        }
    }
    EXPECT_EQ(unescapeBytea(output), bytes);
}

// ---------------------------------------------------------------------------
// End to end

class EscapeServer : public Escape {
  protected:
    void SetUp() override {
        Escape::SetUp();
        kltest::clearConnectionEnvironment();
    }
    void TearDown() override {
        unsetenv("KXCLIENTENCODING");
        Escape::TearDown();
    }
    static Conn connect(const TestServer &server) {
        return Conn(KLconnectdb(
            ("host=127.0.0.1 dbname=db port=" + std::to_string(server.port())).c_str()));
    }
};

TEST_F(EscapeServer, TheServerReadsTheEscapedLiteralBack) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Conn conn = connect(server);
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
    const std::string value = "it's \\ a ''quoted\\' text";
    const std::string query = "select '" + escape(value) + "'";
    kltest::ResultPtr res(KLexec(conn.get(), query.c_str()));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn.get());
    EXPECT_EQ(KLgetvalue(res.get(), 0, 0), value);
}

TEST_F(EscapeServer, FollowsTheEncodingOfTheLastConnection) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string sjis = "\x95\\'";
    setenv("KXCLIENTENCODING", "SJIS", 1);
    Conn conn = connect(server);
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
    ASSERT_EQ(KLclientEncoding(conn.get()), 28);
    EXPECT_EQ(escape(sjis), "\x95\\''");

    ASSERT_EQ(KLsetClientEncoding(conn.get(), "LATIN1"), 0) << KLerrorMessage(conn.get());
    EXPECT_EQ(escape(sjis), "\x95\\\\''");

    kltest::ResultPtr res(KLexec(conn.get(), "set client_encoding to 'BIG5'"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn.get());
    EXPECT_EQ(escape(sjis), "\x95\\''");
}

}  // namespace
