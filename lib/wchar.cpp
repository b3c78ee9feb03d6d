// Character length rules and conversions to character codes, per encoding.
// Text that breaks an encoding's rules is still measured and converted by
// them: nothing here fails.
#include "kl_wchar.h"
#include "libkl.h"

#include <cstdlib>

namespace {

constexpr unsigned char kSS2 = 0x8E;  // EUC single shift 2
constexpr unsigned char kSS3 = 0x8F;  // EUC single shift 3

constexpr bool highBit(unsigned char b) {
    return b >= 0x80;
}

// ---------------------------------------------------------------------------
// Length rules: bytes of the character that starts at s

int kx_ascii_mblen(const unsigned char *) {
    return 1;
}

// SS2 leads a two-byte character, or in EUC_TW a four-byte one.
template <int AfterSS2>
int eucLength(const unsigned char *s) {
    if (*s == kSS2) return AfterSS2;
    if (*s == kSS3) return 3;
    return highBit(*s) ? 2 : 1;
}

// Any high-bit byte leads a two-byte character.
int kx_dbcs_mblen(const unsigned char *s) {
    return highBit(*s) ? 2 : 1;
}

int kx_sjis_mblen(const unsigned char *s) {
    // Half-width katakana take one byte.
    if (*s >= 0xA1 && *s <= 0xDF) return 1;
    return kx_dbcs_mblen(s);
}

int kx_gb18030_mblen(const unsigned char *s) {
    if (!highBit(*s)) return 1;
    // Four-byte sequences have a digit second; at worst s[1] is the NUL.
    return s[1] >= '0' && s[1] <= '9' ? 4 : 2;
}

constexpr auto kx_latin1_mblen = kx_ascii_mblen;
constexpr auto kx_euc_mblen = eucLength<2>;
constexpr auto kx_eucjp_mblen = kx_euc_mblen;
constexpr auto kx_euckr_mblen = kx_euc_mblen;
constexpr auto kx_johab_mblen = kx_euc_mblen;
constexpr auto kx_euctw_mblen = eucLength<4>;
constexpr auto kx_euccn_mblen = kx_dbcs_mblen;
constexpr auto kx_big5_mblen = kx_dbcs_mblen;
constexpr auto kx_gbk_mblen = kx_dbcs_mblen;
constexpr auto kx_uhc_mblen = kx_dbcs_mblen;

// ---------------------------------------------------------------------------
// The bytes each encoding allows after a character's first

// Encodings whose characters may hold bytes below 0x80 after the first.
constexpr int kJohab = 5;
constexpr int kSjis = 28;
constexpr int kBig5 = 29;
constexpr int kGbk = 30;
constexpr int kUhc = 31;
constexpr int kGb18030 = 33;

struct ByteRange {
    unsigned char low, high;
};

// The bytes allowed at one place after the first: ranges in rising order.
struct TrailBytes {
    ByteRange ranges[3];
    int count;

    constexpr bool allows(unsigned char b) const {
        for (int i = 0; i < count; ++i)
            if (b >= ranges[i].low && b <= ranges[i].high) return true;
        return false;
    }
};

constexpr TrailBytes kHighBytes{{{0x80, 0xFF}}, 1};
constexpr TrailBytes kJohabTrail{{{0x31, 0x7E}, {0x81, 0xFE}}, 2};
constexpr TrailBytes kSjisTrail{{{0x40, 0x7E}, {0x80, 0xFC}}, 2};
constexpr TrailBytes kBig5Trail{{{0x40, 0x7E}, {0xA1, 0xFE}}, 2};
constexpr TrailBytes kGbkTrail{{{0x40, 0x7E}, {0x80, 0xFE}}, 2};  // and GB18030's two-byte
constexpr TrailBytes kUhcTrail{{{0x41, 0x5A}, {0x61, 0x7A}, {0x81, 0xFE}}, 3};
constexpr TrailBytes kDigits{{{0x30, 0x39}}, 1};
constexpr TrailBytes kGb18030Third{{{0x81, 0xFE}}, 1};

// Bytes allowed at place index (1 to length - 1) of a character of length
// bytes, the length as the encoding's rule measures it.
constexpr const TrailBytes &trailBytes(int encoding, int length, int index) {
    switch (encoding) {
        case kJohab:
            return kJohabTrail;
        case kSjis:
            return kSjisTrail;
        case kBig5:
            return kBig5Trail;
        case kGbk:
            return kGbkTrail;
        case kUhc:
            return kUhcTrail;
        case kGb18030:
            if (length == 2) return kGbkTrail;
            return index == 2 ? kGb18030Third : kDigits;  // lead, digit, 0x81-0xFE, digit
        default:
            return kHighBytes;
    }
}

// ---------------------------------------------------------------------------
// Conversions to character codes

// One decoded character: its code and the input bytes it took.
struct Decoded {
    kx_wchar code;
    int used;
};

using Decoder = Decoded (*)(const unsigned char *p, int left);

// The frame every conversion shares: characters up to len bytes or a NUL
// where one would begin, each decoded by D, then a closing code 0.
template <Decoder D>
int convert(const unsigned char *from, kx_wchar *to, int len) {
    int count = 0;
    while (len > 0 && *from != '\0') {
        const Decoded ch = D(from, len);
        *to++ = ch.code;
        from += ch.used;
        len -= ch.used;
        ++count;
    }
    *to = 0;
    return count;
}

Decoded single(const unsigned char *p, int) {
    return {p[0], 1};
}

// The tests after a lead byte's own: SS3, then any high-bit lead byte as a
// two-byte character, else the byte alone.
Decoded eucTail(const unsigned char *p, int left) {
    if (p[0] == kSS3 && left >= 3) return {kx_wchar{p[1]} << 8 | (p[2] & 0x3Fu), 3};
    if (highBit(p[0]) && left >= 2) return {kx_wchar{p[0]} << 8 | p[1], 2};
    return single(p, left);
}

Decoded euc(const unsigned char *p, int left) {
    if (p[0] == kSS2 && left >= 2) return {p[1], 2};
    return eucTail(p, left);
}

Decoded euccn(const unsigned char *p, int left) {
    if (p[0] == kSS2 && left >= 3) return {(kx_wchar{p[1]} << 8 & 0x3F00u) | p[2], 3};
    return eucTail(p, left);
}

Decoded euctw(const unsigned char *p, int left) {
    if (p[0] == kSS2 && left >= 4) return {kx_wchar{p[1]} << 16 | kx_wchar{p[2]} << 8 | p[3], 4};
    return eucTail(p, left);
}

Decoded utf8(const unsigned char *p, int left) {
    if ((p[0] & 0xE0) == 0xC0 && left >= 2) return {(p[0] & 0x1Fu) << 6 | (p[1] & 0x3Fu), 2};
    if ((p[0] & 0xE0) == 0xE0 && left >= 3)
        return {(p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu), 3};
    return single(p, left);
}

Decoded mule(const unsigned char *p, int left) {
    const unsigned char b = p[0];
    if (b >= 0x81 && b <= 0x8D && left >= 2) return {kx_wchar{b} << 16 | p[1], 2};
    if ((b == 0x9A || b == 0x9B) && left >= 3) return {kx_wchar{p[1]} << 16 | p[2], 3};
    if (b >= 0x90 && b <= 0x99 && left >= 3)
        return {kx_wchar{b} << 16 | kx_wchar{p[1]} << 8 | p[2], 3};
    if ((b == 0x9C || b == 0x9D) && left >= 4)
        return {kx_wchar{p[1]} << 16 | kx_wchar{p[2]} << 8 | p[3], 4};
    return single(p, left);
}

constexpr auto kx_ascii2wchar_with_len = convert<single>;
constexpr auto kx_latin12wchar_with_len = convert<single>;
constexpr auto kx_euc2wchar_with_len = convert<euc>;
constexpr auto kx_eucjp2wchar_with_len = kx_euc2wchar_with_len;
constexpr auto kx_euckr2wchar_with_len = kx_euc2wchar_with_len;
constexpr auto kx_johab2wchar_with_len = kx_euc2wchar_with_len;
constexpr auto kx_euccn2wchar_with_len = convert<euccn>;
constexpr auto kx_euctw2wchar_with_len = convert<euctw>;
constexpr auto kx_utf2wchar_with_len = convert<utf8>;
constexpr auto kx_mule2wchar_with_len = convert<mule>;

}  // namespace

int kx_utf_mblen(const unsigned char *s) {
    if (*s < 0xC0) return 1;  // ASCII, or a continuation byte met on its own
    return *s < 0xE0 ? 2 : 3;
}

int kx_mule_mblen(const unsigned char *s) {
    if (*s >= 0x81 && *s <= 0x8D) return 2;  // one-byte charsets
    if (*s >= 0x90 && *s <= 0x9B) return 3;  // two-byte charsets and private one-byte
    if (*s == 0x9C || *s == 0x9D) return 4;  // private two-byte charsets
    return 1;
}

int kx_mic_mblen(const unsigned char *s) {
    return kx_mule_mblen(s);
}

namespace {

// Every single-byte encoding: each byte a character of its own.
constexpr KXwcharInfo kSingleByte{kx_latin12wchar_with_len, kx_latin1_mblen, 1};

}  // namespace

// The maximum lengths are the table's own: EUC_TW and MULE_INTERNAL can
// measure 4 bytes, GB18030 too.
constexpr KXwcharInfo kx_wchar_table[kLastEncoding + 1] = {
    {kx_ascii2wchar_with_len, kx_ascii_mblen, 1},  // SQL_ASCII
    {kx_eucjp2wchar_with_len, kx_eucjp_mblen, 3},  // EUC_JP
    {kx_euccn2wchar_with_len, kx_euccn_mblen, 3},  // EUC_CN
    {kx_euckr2wchar_with_len, kx_euckr_mblen, 3},  // EUC_KR
    {kx_euctw2wchar_with_len, kx_euctw_mblen, 3},  // EUC_TW
    {kx_johab2wchar_with_len, kx_johab_mblen, 3},  // JOHAB
    {kx_utf2wchar_with_len, kx_utf_mblen, 3},      // UNICODE
    {kx_mule2wchar_with_len, kx_mule_mblen, 3},    // MULE_INTERNAL
    kSingleByte,                                   // LATIN1
    kSingleByte,                                   // LATIN2
    kSingleByte,                                   // LATIN3
    kSingleByte,                                   // LATIN4
    kSingleByte,                                   // LATIN5
    kSingleByte,                                   // LATIN6
    kSingleByte,                                   // LATIN7
    kSingleByte,                                   // LATIN8
    kSingleByte,                                   // LATIN9
    kSingleByte,                                   // LATIN10
    kSingleByte,                                   // WIN1256
    kSingleByte,                                   // TCVN
    kSingleByte,                                   // WIN874
    kSingleByte,                                   // KOI8
    kSingleByte,                                   // WIN
    kSingleByte,                                   // ALT
    kSingleByte,                                   // ISO_8859_5
    kSingleByte,                                   // ISO_8859_6
    kSingleByte,                                   // ISO_8859_7
    kSingleByte,                                   // ISO_8859_8
    {nullptr, kx_sjis_mblen, 2},                   // SJIS
    {nullptr, kx_big5_mblen, 2},                   // BIG5
    {nullptr, kx_gbk_mblen, 2},                    // GBK
    {nullptr, kx_uhc_mblen, 2},                    // UHC
    kSingleByte,                                   // WIN1250
    {nullptr, kx_gb18030_mblen, 2},                // GB18030
};

namespace {

// A number outside the table takes row 0: one unsigned comparison catches
// negative numbers too.
const KXwcharInfo &rowOf(int encoding) {
    const bool known = static_cast<uint32_t>(encoding) <= static_cast<uint32_t>(kLastEncoding);
    return kx_wchar_table[known ? encoding : 0];
}

}  // namespace

int kx_encoding_mblen(int encoding, const unsigned char *s) {
    return rowOf(encoding).lengthRule(s);
}

int kx_encoding_max_length(int encoding) {
    return rowOf(encoding).maxLength;
}

KXcharCheck klCheckCharacter(int encoding, const unsigned char *s, size_t left) {
    // A second byte past the end is measured as a NUL.
    const unsigned char firstTwo[2] = {s[0], left >= 2 ? s[1] : static_cast<unsigned char>(0)};
    const int length = kx_encoding_mblen(encoding, firstTwo);
    for (int i = 1; i < length; ++i) {
        if (static_cast<size_t>(i) >= left) return {length, KXcharFit::CutShort};
        if (!trailBytes(encoding, length, i).allows(s[i])) return {length, KXcharFit::Broken};
    }
    return {length, KXcharFit::Whole};
}

bool klTrailMayBeAscii(int encoding) {
    for (int length = 2; length <= 4; ++length) {
        for (int index = 1; index < length; ++index)
            if (trailBytes(encoding, length, index).ranges[0].low < 0x80) return true;
    }
    return false;
}

int KLmblen(const unsigned char *s, int encoding) {
    return kx_encoding_mblen(encoding, s);
}

int KLenv2encoding(void) {
    const char *name = getenv("KXCLIENTENCODING");
    if (name == nullptr || *name == '\0') return 0;
    return kx_char_to_encoding(name);
}
