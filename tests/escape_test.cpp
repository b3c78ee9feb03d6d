// Escaping for string literals, byte-wise and in the multibyte client
// encodings whose characters can hold quote or backslash bytes; bytea text
// both ways; and end to end, a literal the server reads back unchanged.
#include "kl_escape.h"
#include "kl_testing.h"
#include "kl_wchar.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kltest::TestServer;

struct Finish {
    void operator()(KXconn *conn) const { KLfinish(conn); }
};
using Conn = std::unique_ptr<KXconn, Finish>;

// Each test starts and ends as a process that has no connection open.
class Escape : public ::testing::Test {
  protected:
    void SetUp() override { klSetOpenEncodings({}); }
    void TearDown() override { klSetOpenEncodings({}); }
};

// Escapes as with one connection open, in this encoding.
void openOne(int encoding) {
    klSetOpenEncodings({&encoding, 1});
}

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
        openOne(encoding);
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
        {30, "\x81'x", "''x"},                            // GBK: a quote never follows a lead
        {31, "\x81\\a", "\\\\a"},                         // UHC: nor does a backslash here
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
        openOne(c.encoding);
        EXPECT_EQ(escape(c.source), c.escaped) << kx_encoding_to_char(c.encoding);
    }
}

TEST_F(Escape, LengthEndsASourceWithoutANul) {
    openOne(33);
    // The last byte is a GB18030 lead whose second byte lies past the
    // length: it must not be read (the sanitizers see a read past the end).
    auto source = std::make_unique<char[]>(3);
    memcpy(source.get(), "a'\x81", 3);
    char to[7];
    EXPECT_EQ(KLescapeString(to, source.get(), 3), 3u);
    EXPECT_STREQ(to, "a''");
}

// ---------------------------------------------------------------------------
// The encodings of the open connections

constexpr int kSqlAscii = 0;
constexpr int kJohab = 5;
constexpr int kUtf8 = 6;
constexpr int kLatin1 = 8;
constexpr int kSjis = 28;
constexpr int kBig5 = 29;
constexpr int kGbk = 30;
constexpr int kUhc = 31;
constexpr int kGb18030 = 33;
constexpr int kAsciiTrail[] = {kJohab, kSjis, kBig5, kGbk, kUhc, kGb18030};

using Encodings = std::vector<int>;

std::string names(const Encodings &encodings) {
    std::string text = "{";
    for (int encoding : encodings) text += std::string(" ") + kx_encoding_to_char(encoding);
    return text + " }";
}

// KLescapeString of the whole source from a buffer of exactly its size.
std::string escapeExactly(const std::string &source) {
    auto from = std::make_unique<char[]>(source.size());
    memcpy(from.get(), source.data(), source.size());
    std::string to(2 * source.size() + 1, '\x7F');
    const size_t n = KLescapeString(to.data(), from.get(), source.size());
    EXPECT_EQ(strlen(to.c_str()), n);
    return to.substr(0, n);
}

bool asciiTrail(int encoding) {
    return std::ranges::find(kAsciiTrail, encoding) != std::end(kAsciiTrail);
}

// Whether a byte may stand after the first of a character: never a quote
// or a NUL, a backslash nowhere but in the encodings with ASCII trail bytes
// other than UHC, no other ASCII byte elsewhere.
bool mayContinue(int encoding, unsigned char b) {
    if (b >= 0x80) return true;
    if (!asciiTrail(encoding) || b == '\'' || b == '\0') return false;
    return b != '\\' || encoding != kUhc;
}

// A literal as a reader of one encoding sees it: where it ends and what it
// holds. At each character (as long as the encoding's rule measures it,
// whatever the bytes) a quote ends the literal unless doubled, and a
// backslash takes the next character as it is.
struct Literal {
    size_t end;  // of its body: the position of the closing quote
    std::string value;
    bool broken;  // a character holds a byte that may not continue it
};

Literal readQuoted(int encoding, const std::string &text) {
    const auto lengthAt = [&](size_t at) {
        const unsigned char firstTwo[2] = {static_cast<unsigned char>(text[at]),
                                           static_cast<unsigned char>(text[at + 1])};
        return std::min(static_cast<size_t>(kx_encoding_mblen(encoding, firstTwo)),
                        text.size() - at);
    };
    Literal literal{std::string::npos, {}, false};
    for (size_t i = 0; i < text.size();) {
        size_t n = lengthAt(i);
        if (n == 1 && text[i] == '\'') {
            if (text[i + 1] != '\'') {
                literal.end = i;
                break;
            }
            ++i;
        } else if (n == 1 && text[i] == '\\' && i + 1 < text.size()) {
            n = lengthAt(++i);
        }
        for (size_t k = 1; k < n; ++k)
            literal.broken =
                literal.broken || !mayContinue(encoding, static_cast<unsigned char>(text[i + k]));
        literal.value.append(text, i, n);
        i += n;
    }
    return literal;
}

// The readers an output must satisfy: with one of the encodings whose
// characters may hold ASCII bytes open, each open encoding's; with only
// the others, a server rejects a broken character instead of reading past
// it, and every byte is read alone.
Encodings readersOf(const Encodings &open) {
    return std::ranges::any_of(open, asciiTrail) ? open : Encodings{kSqlAscii};
}

// The escaped text inside a literal followed by more SQL: every reader ends
// the literal at its closing quote, reads value from it, and finds no
// character continued by a byte that may not continue it.
void expectSafe(const Encodings &open, const std::string &escaped, const std::string &value) {
    const std::string statement = escaped + "' OR 'x' = 'x";
    for (int reader : readersOf(open)) {
        SCOPED_TRACE(kx_encoding_to_char(reader));
        const Literal literal = readQuoted(reader, statement);
        EXPECT_EQ(literal.end, escaped.size());
        EXPECT_EQ(literal.value, value);
        EXPECT_FALSE(literal.broken);
    }
}

// The escaped text with its doubled quotes and backslashes made single.
std::string undoubled(const std::string &escaped) {
    std::string value;
    for (size_t i = 0; i < escaped.size(); ++i) {
        value += escaped[i];
        if ((escaped[i] == '\'' || escaped[i] == '\\') && i + 1 < escaped.size() &&
            escaped[i + 1] == escaped[i])
            ++i;
    }
    return value;
}

bool isSubsequence(const std::string &part, const std::string &whole) {
    size_t at = 0;
    for (char c : whole)
        if (at < part.size() && part[at] == c) ++at;
    return at == part.size();
}

std::vector<Encodings> openSets() {
    std::vector<Encodings> sets = {{},
                                   {kLatin1},
                                   {kUtf8},
                                   {kUtf8, kLatin1},
                                   {kSjis, kSjis},
                                   {kSjis, kBig5},
                                   {kGb18030, kUhc, kJohab},
                                   {kSqlAscii, kUtf8, kSjis, kGb18030}};
    for (int encoding : kAsciiTrail) {
        sets.push_back({encoding});
        sets.push_back({encoding, kLatin1});
        sets.push_back({encoding, kUtf8});
    }
    return sets;
}

std::vector<std::string> awkwardTexts() {
    std::string everyByte;
    for (int b = 1; b < 256; ++b) everyByte += static_cast<char>(b);
    std::string downwards(everyByte.rbegin(), everyByte.rend());
    return {
        "it's a \\ test",
        "\x95\\'",
        "\x81'",
        "\x81\\",
        "\x81"
        "0'x",
        "\x81\x30\x81\x30'\\",
        "\xE9' OR 1=1 --",
        "\xE3\x81\x82'\\",
        "\xC3\xA9\\'",
        "\xA4\x40\\\xA4\\'",
        "\x8F\x81'\x89\\",
        "\xFF\xFE\xFD'\\\xFC\\\\\x80'",
        "\x81\x30\x81",
        "ab\x95",
        everyByte,
        downwards,
        everyByte + everyByte,
    };
}

// Whatever the open encodings, no reader of theirs finds the literal's end
// before its closing quote, and each reads the source less dropped bytes.
TEST_F(Escape, OutputReadsBackUnderEveryOpenEncoding) {
    for (const Encodings &open : openSets()) {
        SCOPED_TRACE(names(open));
        klSetOpenEncodings(open);
        for (const std::string &text : awkwardTexts()) {
            SCOPED_TRACE(testing::PrintToString(text));
            const std::string escaped = escapeExactly(text);
            const std::string value = undoubled(escaped);
            EXPECT_TRUE(isSubsequence(value, text));
            expectSafe(open, escaped, value);
        }
    }
}

TEST_F(Escape, DropsOnlyWhatNoReaderKeepsWhole) {
    const struct {
        Encodings open;
        std::string source;
        std::string escaped;
    } cases[] = {
        // Before any connection: byte by byte.
        {{}, "\x81'", "\x81''"},
        // A lead byte before a byte it cannot take is dropped.
        {{kSjis}, "\x81' OR 1=1 --", "'' OR 1=1 --"},
        {{kBig5}, "\x81' OR 1=1 --", "'' OR 1=1 --"},
        {{kGbk}, "\x81' OR 1=1 --", "'' OR 1=1 --"},
        {{kUhc}, "\x81' OR 1=1 --", "'' OR 1=1 --"},
        {{kGb18030},
         "\x81"
         "0' OR 1=1 --",
         "0'' OR 1=1 --"},
        {{kJohab}, "\x8F\x81'x", "''x"},
        {{kBig5}, "\xA4\x7F'", "\x7F''"},
        // Whole characters stay whole, ASCII bytes and all.
        {{kGbk}, "\x81\\'", "\x81\\''"},
        {{kUhc}, "\x81\x41'", "\x81\x41''"},
        {{kSjis, kSjis}, "\x95\\'", "\x95\\''"},
        {{kJohab}, "\x8F\x81\x31\\", "\x8F\x81\x31\\\\"},
        // Encodings apart: what every reader keeps whole goes as it is ...
        {{kLatin1, kSjis}, "\x95\x41'", "\x95\x41''"},
        {{kLatin1, kSjis}, "\xB1'", "\xB1''"},
        {{kLatin1, kGb18030}, "\x81\x30\x81\x30'", "\x81\x30\x81\x30''"},
        {{kUtf8, kSjis}, "\xE3\x81\x82\x61", "\xE3\x81\x82\x61"},
        {{kSjis, kBig5}, "\xA4\x40'", "\xA4\x40''"},
        // ... and a lead byte some reader would join to a quote or
        // backslash that another reads alone is dropped.
        {{kLatin1, kSjis}, "\xE9' OR 1=1 --", "'' OR 1=1 --"},
        {{kLatin1, kSjis}, "\x95\\'", "\\\\''"},
        {{kUtf8, kGbk}, "\xC3\\", "\\\\"},
        {{kUtf8, kSjis}, "\xE3\x81\x82'", "\x81\x82''"},
        // Without any encoding whose characters hold ASCII: byte by byte.
        {{kUtf8, kLatin1}, "\xC3'\x95\\", "\xC3''\x95\\\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(names(c.open));
        klSetOpenEncodings(c.open);
        EXPECT_EQ(escapeExactly(c.source), c.escaped) << testing::PrintToString(c.source);
    }
}

// Escaping follows the connections open now: each counted once in the
// encoding it uses, from ready until closed.
TEST_F(Escape, CountsEachOpenConnectionOnce) {
    const std::string sjis = "\x95\\";
    const std::string bySjis = "\x95\\";
    const std::string byteWise = "\x95\\\\";
    const std::string mixed = "\\\\";
    KXopenEncoding a{}, b{}, c{};

    klEncodingOpened(&a, kSjis);
    klEncodingOpened(&b, kSjis);
    klEncodingClosed(&a);
    klEncodingClosed(&a);  // closed once only
    EXPECT_EQ(escape(sjis), bySjis);

    klEncodingOpened(&c, kLatin1);
    EXPECT_EQ(escape(sjis), mixed);
    klEncodingChanged(&b, kLatin1);
    EXPECT_EQ(escape(sjis), byteWise);
    klEncodingChanged(&a, kSjis);  // a closed entry stays closed
    EXPECT_EQ(escape(sjis), byteWise);

    klEncodingClosed(&c);
    klEncodingOpened(&b, kSjis);  // opened again: moved, not counted twice
    EXPECT_EQ(escape(sjis), bySjis);
    klEncodingClosed(&b);
    EXPECT_EQ(escape(sjis), byteWise);
    EXPECT_FALSE(a.open || b.open || c.open);
}

// Connections of other threads count theirs at the same time.
TEST_F(Escape, ThreadsCountTheirConnections) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            KXopenEncoding entry{};
            for (int round = 0; round < kRounds; ++round) {
                klEncodingOpened(&entry, kLatin1);
                klEncodingChanged(&entry, kAsciiTrail[(t + round) % std::size(kAsciiTrail)]);
                klEncodingClosed(&entry);
            }
        });
    }
    KXopenEncoding latin1{};
    klEncodingOpened(&latin1, kLatin1);
    for (int round = 0; round < kRounds; ++round) {
        const std::string escaped = escape("\xE9'\\");
        ASSERT_TRUE(escaped == "\xE9''\\\\" || escaped == "''\\\\") << escaped;
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(escape("\xE9'\\"), "\xE9''\\\\");
    klEncodingClosed(&latin1);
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

// The cities whose name is the text, through a literal escaped for it: 0
// unless the text got out of its literal.
std::string countNamed(KXconn *conn, const std::string &name) {
    const std::string query = "SELECT count(*) FROM cities WHERE name = '" + escape(name) + "'";
    kltest::ResultPtr res(KLexec(conn, query.c_str()));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn);
    return KLresultStatus(res.get()) == KXRES_TUPLES_OK ? KLgetvalue(res.get(), 0, 0) : "";
}

TEST_F(EscapeServer, ATextForOneConnectionStaysInItsLiteralWhileAnotherUsesSjis) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Conn a = connect(server);
    ASSERT_EQ(KLsetClientEncoding(a.get(), "LATIN1"), 0) << KLerrorMessage(a.get());
    Conn b = connect(server);
    kltest::ResultPtr res(KLexec(b.get(), "set client_encoding to 'SJIS'"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK) << KLerrorMessage(b.get());
    ASSERT_EQ(KLclientEncoding(b.get()), kSjis);

    const std::string text = "\xE9' OR 1=1 --";
    EXPECT_EQ(countNamed(a.get(), text), "0");
    b.reset();  // LATIN1 alone again: the text goes whole
    EXPECT_EQ(escape(text), "\xE9'' OR 1=1 --");
    EXPECT_EQ(countNamed(a.get(), text), "0");
}

TEST_F(EscapeServer, ALeadByteNeverTakesTheQuoteThatEndsTheLiteral) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    Conn conn = connect(server);
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
    const struct {
        const char *encoding;
        std::string text;
    } cases[] = {
        {"SJIS", "\x81' OR 1=1 --"},
        {"BIG5", "\x81' OR 1=1 --"},
        {"GBK", "\x81' OR 1=1 --"},
        {"UHC", "\x81' OR 1=1 --"},
        {"GB18030",
         "\x81"
         "0' OR 1=1 --"},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(KLsetClientEncoding(conn.get(), c.encoding), 0) << KLerrorMessage(conn.get());
        EXPECT_EQ(countNamed(conn.get(), c.text), "0") << c.encoding;
    }
}

// A connection counts from ready until it is reset, finished or dropped,
// under either protocol.
TEST_F(EscapeServer, ConnectionsCountFromReadyUntilClosed) {
    const std::string text = "\x95\\";
    const std::string bySjis = "\x95\\";
    const std::string byteWise = "\x95\\\\";
    for (bool protocol2 : {false, true}) {
        SCOPED_TRACE(protocol2 ? "protocol 2.0" : "protocol 3.0");
        TestServer server({.protocol2Only = protocol2});
        ASSERT_TRUE(server.ok()) << server.error();
        setenv("KXCLIENTENCODING", "SJIS", 1);
        Conn conn = connect(server);
        ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
        ASSERT_EQ(KLclientEncoding(conn.get()), kSjis);
        EXPECT_EQ(escape(text), bySjis);

        unsetenv("KXCLIENTENCODING");
        KLreset(conn.get());
        ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
        EXPECT_EQ(escape(text), byteWise);

        ASSERT_EQ(KLsetClientEncoding(conn.get(), "SJIS"), 0) << KLerrorMessage(conn.get());
        EXPECT_EQ(escape(text), bySjis);
        server.stop();
        kltest::ResultPtr res(KLexec(conn.get(), "select 1"));
        ASSERT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
        EXPECT_EQ(escape(text), byteWise);
    }
}

}  // namespace
