// Character length rules over every encoding, the conversions to character
// codes, and the encoding named by the environment.
#include "kl_wchar.h"
#include "libkl.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// First bytes probed, each followed by 'A' (not a digit, so GB18030 gives 2).
constexpr unsigned char kProbes[] = {'a',  0x00, 0x80, 0x81, 0x8E, 0x8F, 0x9B, 0x9D,
                                     0x9E, 0xA4, 0xB1, 0xC3, 0xE3, 0xF0, 0xFF};

// Expected lengths for the probes, one digit each.
constexpr const char *kSingle = "111111111111111";
// Each digit is the expected length for the probe at the same position in kProbes. In kEuc, 0x80,
// 0x81 and 0x8E give 2 and only 0x8F gives 3. kEucCn gives 2 for 0x8F as well, and kEucTw gives 4
// for 0x8E.
constexpr const char *kEuc = "112223222222222";
constexpr const char *kEucCn = "112222222222222";
constexpr const char *kEucTw = "112243222222222";
// Bytes up to 0xB1 give 1, 0xC3 gives 2, and 0xE3, 0xF0 and 0xFF all give 3, so no lead byte here
// measures 4.
constexpr const char *kUtf = "111111111112333";
// Only 0x81 (2), 0x9B (3) and 0x9D (4) lead multi-byte characters; 0x8E, 0x8F and 0x9E measure 1.
constexpr const char *kMule = "111211341111111";
// Bytes 0xA4 to 0xC3 measure 1, the stand-alone range, while 0x80 and bytes from 0xE3 up measure
// 2.
constexpr const char *kSjis = "112222222111222";
constexpr const char *kDoubleByte = "112222222222222";  // BIG5, GBK, UHC, GB18030 here

// One expected row: the encoding number, its digit string for kProbes, its kx_encoding_max_length,
// and whether kx_wchar_table gives it a toWide conversion.
struct EncodingRow {
    int encoding;
    const char *lengths;
    int maxLength;
    bool converts;
};

// Fourteen rows are written out and the loop adds 8 to 27 as single-byte, giving 34 rows that
// cover each number from 0 to 33 once.
std::vector<EncodingRow> everyEncoding() {
    std::vector<EncodingRow> rows = {
        {0, kSingle, 1, true},       {1, kEuc, 3, true},          {2, kEucCn, 3, true},
        {3, kEuc, 3, true},          {4, kEucTw, 3, true},        {5, kEuc, 3, true},
        {6, kUtf, 3, true},          {7, kMule, 3, true},         {28, kSjis, 2, false},
        {29, kDoubleByte, 2, false}, {30, kDoubleByte, 2, false}, {31, kDoubleByte, 2, false},
        {32, kSingle, 1, true},      {33, kDoubleByte, 2, false},
    };
    for (int latin = 8; latin <= 27; ++latin) rows.push_back({latin, kSingle, 1, true});
    return rows;
}

// Measures each probe followed by 'A' and a closing 0. Adding '0' turns a length from 0 to 9 into
// one digit, so the result compares directly with the expected strings.
std::string lengthsOf(int encoding) {
    std::string got;
    for (unsigned char probe : kProbes) {
        const unsigned char bytes[] = {probe, 'A', 0};
        got += static_cast<char>('0' + KLmblen(bytes, encoding));
    }
    return got;
}

TEST(LengthRules, EveryEncodingMeasuresEveryLeadByte) {
    const auto rows = everyEncoding();
    // Guards the table: without this check, a row added or dropped would silently change which
    // encodings the loop tests.
    ASSERT_EQ(rows.size(), 34u);
    for (const EncodingRow &row : rows) {
        SCOPED_TRACE(kx_encoding_to_char(row.encoding));
        EXPECT_EQ(lengthsOf(row.encoding), row.lengths);
        EXPECT_EQ(kx_encoding_max_length(row.encoding), row.maxLength);
        // Rows with converts false (28 to 31 and 33) must have a null toWide, and the conversion
        // test below uses none of them.
        EXPECT_EQ(kx_wchar_table[row.encoding].toWide != nullptr, row.converts);
    }
}

// Numbers just past 33, and extremes on both sides, must give the single-byte result: every probe
// 1 and a maximum of 1.
TEST(LengthRules, NumbersOutsideTheTableMeasureAsSqlAscii) {
    for (int encoding : {34, 35, 1000, INT_MAX, -1, INT_MIN}) {
        SCOPED_TRACE(encoding);
        EXPECT_EQ(lengthsOf(encoding), kSingle);
        EXPECT_EQ(kx_encoding_max_length(encoding), 1);
    }
}

// After lead 0x81, only a second byte from '0' to '9' makes four bytes. '/' and ':' just outside
// that range, 0x40 and a NUL all give 2. An ASCII first byte stays 1 even when a digit follows it.
TEST(LengthRules, Gb18030LooksAtTheSecondByte) {
    const struct {
        unsigned char second;
        int length;
    } cases[] = {{'0', 4}, {'9', 4}, {'/', 2}, {':', 2}, {0x40, 2}, {0x00, 2}};
    for (const auto &c : cases) {
        const unsigned char bytes[] = {0x81, c.second, 0};
        // The byte is printed as a number, so unprintable values stay readable in the failure
        // message.
        EXPECT_EQ(KLmblen(bytes, 33), c.length) << int{c.second};
    }
    const unsigned char ascii[] = {'7', '0', 0};
    EXPECT_EQ(KLmblen(ascii, 33), 1);
}

// Walks all 256 byte values. The break at 0xFF ends the loop, because an unsigned char counter
// wraps to 0 and a test such as b <= 0xFF would never fail.
TEST(LengthRules, NamedRulesAgreeWithTheTable) {
    for (unsigned char b = 0;; ++b) {
        const unsigned char bytes[] = {b, 0};
        EXPECT_EQ(kx_utf_mblen(bytes), KLmblen(bytes, 6));
        EXPECT_EQ(kx_mule_mblen(bytes), KLmblen(bytes, 7));
        // The two rules must agree on every first byte.
        EXPECT_EQ(kx_mic_mblen(bytes), kx_mule_mblen(bytes));
        if (b == 0xFF) break;
    }
}

// ---------------------------------------------------------------------------
// The bytes allowed after a character's first

struct CharacterCase {
    int encoding;
    // Because no byte past the text may be read, the text is passed with its exact size and no
    // terminator.
    std::string bytes;  // all of the text left: nothing past it may be read
    // The length the first byte calls for, reported even when the character is broken or cut
    // short.
    int length;
    // Whole when every byte is allowed, Broken when some byte is not, and CutShort when the text
    // ends before length bytes.
    KXcharFit fit;
};

TEST(TrailBytes, EachEncodingAllowsItsOwnRanges) {
    using enum KXcharFit;
    // A one-byte string holding 0, since a \0 written inside a string literal would end the
    // std::string there.
    const std::string nul(1, '\0');
    // Each range is probed at its edges, one byte in and one out; for GBK, 0x3F is Broken and 0x40
    // is Whole. A lead byte shown with one byte gives the character's full length with CutShort.
    const CharacterCase cases[] = {
        // SJIS: 0x40-0x7E, 0x80-0xFC; katakana stand alone
        {28, "\x81\x3F", 2, Broken},
        {28, "\x81\x40", 2, Whole},
        {28, "\x95\\", 2, Whole},
        {28, "\x81\x7E", 2, Whole},
        {28, "\x81\x7F", 2, Broken},
        {28, "\x81\x80", 2, Whole},
        {28, "\xFC\xFC", 2, Whole},
        {28, "\x81\xFD", 2, Broken},
        {28, "\xB1'", 1, Whole},
        // BIG5: 0x40-0x7E, 0xA1-0xFE
        {29, "\xA4\x3F", 2, Broken},
        {29, "\xA4\x40", 2, Whole},
        {29, "\xA4\x7F", 2, Broken},
        {29, "\xA4\xA0", 2, Broken},
        {29, "\xA4\xA1", 2, Whole},
        {29, "\xA4\xFE", 2, Whole},
        {29, "\xA4\xFF", 2, Broken},
        // GBK: 0x40-0x7E, 0x80-0xFE
        {30, "\x81\x3F", 2, Broken},
        {30, "\x81\x40", 2, Whole},
        {30, "\x81\x7F", 2, Broken},
        {30, "\x81\x80", 2, Whole},
        {30, "\x81\xFE", 2, Whole},
        {30, "\x81\xFF", 2, Broken},
        // UHC: 0x41-0x5A, 0x61-0x7A, 0x81-0xFE; no backslash
        {31, "\x81\x40", 2, Broken},
        {31, "\x81\x41", 2, Whole},
        {31, "\x81\x5A", 2, Whole},
        {31, "\x81\\", 2, Broken},
        {31, "\x81\x60", 2, Broken},
        {31, "\x81\x61", 2, Whole},
        {31, "\x81\x7A", 2, Whole},
        {31, "\x81\x7B", 2, Broken},
        {31, "\x81\x80", 2, Broken},
        {31, "\x81\x81", 2, Whole},
        {31, "\x81\xFE", 2, Whole},
        {31, "\x81\xFF", 2, Broken},
        // JOHAB: 0x31-0x7E, 0x81-0xFE; 0x8F leads three bytes
        {5, "\x89\x30", 2, Broken},
        {5, "\x89\x31", 2, Whole},
        {5, "\x89\x7E", 2, Whole},
        {5, "\x89\x80", 2, Broken},
        {5, "\x89\x81", 2, Whole},
        {5, "\x89\xFF", 2, Broken},
        {5, "\x8F\x81\x31", 3, Whole},
        {5, "\x8F\x81'", 3, Broken},
        // GB18030: two bytes as GBK; four: lead, digit, 0x81-0xFE, digit
        {33, "\x81\x40", 2, Whole},
        {33, "\x81\x7F", 2, Broken},
        {33, "\x81\x30\x81\x30", 4, Whole},
        {33, "\xFE\x39\xFE\x39", 4, Whole},
        {33, "\x81\x30\x80\x30", 4, Broken},
        {33, "\x81\x30\xFF\x30", 4, Broken},
        {33, "\x81\x30\x81\x3A", 4, Broken},
        {33, "\x81\x30'x", 4, Broken},
        // Elsewhere any high-bit byte may follow the first
        {6, "\xC3\xA9", 2, Whole},
        {6, "\xC3'", 2, Broken},
        {1, "\xA4\x80", 2, Whole},
        {1, "\xA4\x7F", 2, Broken},
        {4, "\x8E\xA1\xA2\xA3", 4, Whole},
        {8, "\xE9'", 1, Whole},
        {-1, "\xE9'", 1, Whole},
        // A NUL never continues a character
        {28, "\x81" + nul, 2, Broken},
        {33, "\x81\x30" + nul + "\x30", 4, Broken},
        // The text ends first
        {28, "\x81", 2, CutShort},
        {33, "\x81", 2, CutShort},
        {33, "\x81\x30\x81", 4, CutShort},
        {5, "\x8F\x81", 3, CutShort},
        {33, "\x81\x30'", 4, Broken},  // a broken byte before the end decides
    };
    for (const CharacterCase &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << kx_encoding_to_char(c.encoding) << " " << testing::PrintToString(c.bytes));
        // The vector holds exactly the text with no terminator, so reading past size would go
        // beyond the allocation instead of finding a 0.
        const std::vector<unsigned char> text(c.bytes.begin(), c.bytes.end());
        const KXcharCheck got = klCheckCharacter(c.encoding, text.data(), text.size());
        EXPECT_EQ(got.length, c.length);
        EXPECT_EQ(got.fit, c.fit);
    }
}

// Scans from -1 to one past kLastEncoding, so numbers outside the table are checked too. Only the
// six encodings whose trail ranges above start below 0x80 may answer true.
TEST(TrailBytes, AsciiMayFollowInSixEncodings) {
    std::vector<int> asciiTrail;
    for (int encoding = -1; encoding <= kLastEncoding + 1; ++encoding)
        if (klTrailMayBeAscii(encoding)) asciiTrail.push_back(encoding);
    EXPECT_EQ(asciiTrail, (std::vector<int>{5, 28, 29, 30, 31, 33}));
}

// ---------------------------------------------------------------------------
// Conversions

struct Conversion {
    int encoding;
    std::string bytes;
    // The byte count handed to toWide, which may be shorter than bytes, zero or negative.
    int count;
    // The expected codes, without the closing 0.
    std::vector<kx_wchar> codes;
};

// Runs the encoding's conversion over count bytes; checks the closing 0
// and that nothing past it was written.
std::vector<kx_wchar> convert(int encoding, const std::string &bytes, int count) {
    // Sentinel fill: a slot the conversion did not write keeps this value.
    constexpr kx_wchar kUntouched = 0xDEADBEEF;
    // Room for one code per byte, the closing 0 and one spare slot. A negative count is clamped to
    // 0, so only two slots are made.
    std::vector<kx_wchar> out(static_cast<size_t>(std::max(count, 0)) + 2, kUntouched);
    // c_str adds a terminator, so the bytes end with a 0 even when count covers them all.
    const auto *from = reinterpret_cast<const unsigned char *>(bytes.c_str());
    const int n = kx_wchar_table[encoding].toWide(from, out.data(), count);
    EXPECT_GE(n, 0);
    EXPECT_EQ(out[static_cast<size_t>(n)], 0u);
    // If the spare slot still holds the sentinel, nothing was written past the closing 0.
    EXPECT_EQ(out[static_cast<size_t>(n) + 1], kUntouched);
    // Trims to the n codes so the comparison ignores the terminator and the spare slot.
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST(Conversions, DecodeByEachEncodingsTests) {
    const std::string nul(1, '\0');
    // The UTF cases trace as follows. E3 81 82 gives 0x3000 + (0x01 << 6) + 0x02 = 0x3042. F0 9F
    // 98 gives 0x1F << 6 plus 0x18 = 0x07D8, because the lead adds nothing. Where count is shorter
    // than a character needs, the bytes fall back to shorter forms; for example, 8E A1 A2 under 4
    // gives 0x8EA1 then 0xA2.
    const Conversion cases[] = {
        {0,
         "\xFF"
         "a",
         2,
         {0xFF, 0x61}},
        {8,
         "\xE9"
         "a",
         2,
         {0xE9, 0x61}},
        {32, "\x8A", 1, {0x8A}},
        {6, "a\xC3\xA9", 3, {0x61, 0xE9}},
        {6, "a\xC3\xA9", 2, {0x61, 0xC3}},  // the count cuts the character
        {6, "\xE3\x81\x82", 3, {0x3042}},
        {6, "\xF0\x9F\x98", 3, {0x07D8}},  // four-byte leads take the three-byte form
        {6,
         "\x80"
         "a",
         2,
         {0x80, 0x61}},  // a lone continuation byte
        {1, "\xA4\xA2", 2, {0xA4A2}},
        {1, "\x8E\xB1", 2, {0xB1}},
        {1, "\x8F\xB0\xA1", 3, {0xB021}},
        {1, "\x8F\xB0", 2, {0x8FB0}},  // too short for SS3: a two-byte character
        {3, "\xB0\xA1", 2, {0xB0A1}},
        {5, "\x8E\xB1", 2, {0xB1}},
        {2, "\x8E\xA1\xA2", 3, {0x21A2}},
        {2, "\x8E\xA1", 2, {0x8EA1}},
        {2, "\x8F\xB0\xA1", 3, {0xB021}},
        {4, "\x8E\xA1\xA2\xA3", 4, {0xA1A2A3}},
        {4, "\x8E\xA1\xA2", 3, {0x8EA1, 0xA2}},
        {4, "\x8E\xA1", 2, {0x8EA1}},
        {7, "\x9A\xA1\xA2", 3, {0xA100A2}},  // private charset: the lead byte dropped
        {7, "\x92\xA1\xA2", 3, {0x92A1A2}},
        {7, "\x81\xE9", 2, {0x8100E9}},
        {7, "\x9C\xA1\xA2\xA3", 4, {0xA1A2A3}},
        {7, "\x9C\xA1", 2, {0x9C, 0xA1}},
        {7,
         "\x8E"
         "a",
         2,
         {0x8E, 0x61}},
        {1, "\xA4" + nul, 2, {0xA400}},   // a NUL trailing byte belongs to the character
        {6, "a" + nul + "b", 3, {0x61}},  // a NUL where a character begins ends it
        {6, nul + "a", 2, {}},
        {6, "abc", 0, {}},
        {6, "abc", -5, {}},
    };
    for (const Conversion &c : cases) {
        // The count and the size of the expected codes are included because several cases share an
        // encoding and a byte string.
        SCOPED_TRACE(testing::Message() << kx_encoding_to_char(c.encoding) << " count " << c.count
                                        << " codes " << c.codes.size());
        EXPECT_EQ(convert(c.encoding, c.bytes, c.count), c.codes);
    }
}

// ---------------------------------------------------------------------------
// The encoding named by the environment

class EnvEncoding : public ::testing::Test {
  protected:
    // Saves the value only if the variable is set, so TearDown can tell "unset" apart from "set to
    // empty".
    void SetUp() override {
        if (const char *value = getenv("KXCLIENTENCODING")) saved_ = value;
    }
    // Restores the variable as it was, so later tests in the same process see the original
    // environment.
    void TearDown() override {
        if (saved_)
            setenv("KXCLIENTENCODING", saved_->c_str(), 1);
        else
            unsetenv("KXCLIENTENCODING");
    }

  private:
    std::optional<std::string> saved_;
};

TEST_F(EnvEncoding, NamesTheClientEncoding) {
    // Unset and empty values both give 0, while an unknown name gives -1.
    unsetenv("KXCLIENTENCODING");
    EXPECT_EQ(KLenv2encoding(), 0);
    const struct {
        const char *value;
        int encoding;
    } cases[] = {{"", 0}, {"LATIN1", 8}, {"UTF-8", 6}, {"sjis", 28}, {"klingon", -1}};
    for (const auto &c : cases) {
        setenv("KXCLIENTENCODING", c.value, 1);
        EXPECT_EQ(KLenv2encoding(), c.encoding) << c.value;
    }
}

TEST_F(EnvEncoding, OverLongNameIsUnknownWithTheMessage) {
    // "utf8" plus 61 underscores makes 65 characters. The valid prefix does not help; the result
    // is -1 together with the message.
    setenv("KXCLIENTENCODING", ("utf8" + std::string(61, '_')).c_str(), 1);
    // Capture starts before the call, so its message is collected instead of reaching the
    // terminal.
    testing::internal::CaptureStderr();
    EXPECT_EQ(KLenv2encoding(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "encoding name too long\n");
}

}  // namespace
