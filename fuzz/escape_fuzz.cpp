// Escaping: bytea text as the server sends it (KLunescapeBytea), and what an
// application escapes for a literal (KLescapeString under every set of open
// client encodings the input names, KLescapeBytea and back).
//
// Input: a byte whose value modulo 34 names a client encoding and whose
// value divided by 34, modulo 4, counts the bytes that follow it naming
// one more encoding each (modulo 34); then the text. Every subset of the
// encodings named is escaped for, the empty one too.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "kl_encnames.h"
#include "kl_testing.h"
#include "kl_wchar.h"

namespace {

constexpr int64_t kBytesPerByte = 16;
constexpr int64_t kConstantBytes = 64 << 10;
constexpr int kEncodings = kLastEncoding + 1;

// Where a server reads a quote or backslash inside a multibyte character.
bool trailMayBeAscii(int encoding) {
    const std::string_view name = kx_encoding_to_char(encoding);
    return name == "JOHAB" || name == "SJIS" || name == "BIG5" || name == "GBK" || name == "UHC" ||
           name == "GB18030";
}

// Never a quote or a NUL after a character's first byte; a backslash only
// where the encoding allows one there.
bool mayContinue(int encoding, char c) {
    if (c == '\'' || c == '\0') return false;
    return c != '\\' ||
           (trailMayBeAscii(encoding) && kx_encoding_to_char(encoding) != std::string_view("UHC"));
}

// Reads the body of a literal as a server of this encoding reads it: each
// character as long as the encoding's rule measures it, whatever its bytes.
// Every quote or backslash standing alone comes doubled, so nothing ends the
// literal early, and no character runs past its end or holds a byte that
// may not continue it. Returns what the literal holds.
std::string readLiteralBody(int encoding, std::string_view body) {
    std::string value;
    for (size_t i = 0; i < body.size();) {
        const auto *p = reinterpret_cast<const unsigned char *>(body.data() + i);
        const size_t n = static_cast<size_t>(kx_encoding_mblen(encoding, p));
        KLFUZZ_CHECK(n >= 1 && n <= body.size() - i, "a character cut short in the output");
        for (size_t k = 1; k < n; ++k)
            KLFUZZ_CHECK(mayContinue(encoding, body[i + k]),
                         "a character holding a quote, backslash or NUL");
        value.append(body.substr(i, n));
        if (n == 1 && (body[i] == '\'' || body[i] == '\\')) {
            KLFUZZ_CHECK(i + 1 < body.size() && body[i + 1] == body[i],
                         "a lone quote or backslash");
            ++i;
        }
        i += n;
    }
    return value;
}

bool isSubsequence(std::string_view part, std::string_view whole) {
    size_t at = 0;
    for (char c : whole)
        if (at < part.size() && part[at] == c) ++at;
    return at == part.size();
}

// With an encoding whose characters may hold ASCII bytes open, every open
// encoding's reader finds the literal whole and reads the same text: the
// source less dropped bytes. With none, the source byte by byte.
void escapeString(const std::vector<int> &open, std::string_view text) {
    klSetOpenEncodings(open);
    std::string to(2 * text.size() + 1, '\x7f');
    const size_t written = KLescapeString(to.data(), text.data(), text.size());
    klSetOpenEncodings({});
    KLFUZZ_CHECK(written <= 2 * text.size() && to[written] == '\0' && strlen(to.c_str()) == written,
                 "the escaped length");
    const std::string_view body(to.data(), written);
    const std::string_view source = text.substr(0, text.find('\0'));
    bool byteWise = true;
    for (int encoding : open) byteWise = byteWise && !trailMayBeAscii(encoding);
    if (byteWise) {
        KLFUZZ_CHECK(readLiteralBody(0, body) == source, "a byte-wise walk that changed the text");
        return;
    }
    const std::string value = readLiteralBody(open.front(), body);
    KLFUZZ_CHECK(isSubsequence(value, source), "bytes the source does not hold");
    for (int encoding : open)
        KLFUZZ_CHECK(readLiteralBody(encoding, body) == value, "encodings that read apart");
}

// Each subset of the encodings named.
void escapeForEverySet(const std::vector<int> &named, std::string_view text) {
    for (unsigned subset = 0; subset < 1u << named.size(); ++subset) {
        std::vector<int> open;
        for (size_t i = 0; i < named.size(); ++i)
            if (subset >> i & 1) open.push_back(named[i]);
        escapeString(open, text);
    }
}

// What the server's literal parser makes of an escaped text: a backslash
// takes the next byte as it stands.
std::string literalValue(const unsigned char *escaped) {
    std::string value;
    for (const unsigned char *p = escaped; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') ++p;
        value += static_cast<char>(*p);
    }
    return value;
}

// Escaped for a literal, read back by the literal parser and then as bytea
// text: the same bytes.
void byteaRoundTrip(std::string_view bytes) {
    size_t escapedSize = 0;
    unsigned char *escaped = KLescapeBytea(reinterpret_cast<const unsigned char *>(bytes.data()),
                                           bytes.size(), &escapedSize);
    KLFUZZ_CHECK(escaped != nullptr && escapedSize >= 1 &&
                     strlen(reinterpret_cast<char *>(escaped)) == escapedSize - 1,
                 "the escaped bytea size");
    size_t back = 0;
    const std::string value = literalValue(escaped);
    unsigned char *unescaped =
        KLunescapeBytea(reinterpret_cast<const unsigned char *>(value.c_str()), &back);
    KLFUZZ_CHECK(
        unescaped != nullptr && back == bytes.size() && memcmp(unescaped, bytes.data(), back) == 0,
        "bytea that did not come back");
    KLfreemem(unescaped);
    KLfreemem(escaped);
}

// Text from the server: never more bytes than it has.
void unescapeBytea(std::string_view text) {
    const std::string terminated(text);
    size_t length = 0;
    unsigned char *bytes =
        KLunescapeBytea(reinterpret_cast<const unsigned char *>(terminated.c_str()), &length);
    KLFUZZ_CHECK(bytes != nullptr && length <= strlen(terminated.c_str()), "unescaped size");
    KLfreemem(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const uint8_t first = in.byte();
        std::vector<int> named = {first % kEncodings};
        for (int more = first / kEncodings % 4; more > 0; --more)
            named.push_back(in.byte() % kEncodings);
        const std::string_view text = in.rest();
        escapeForEverySet(named, text);
        byteaRoundTrip(text);
        unescapeBytea(text);
    }
    scope.finish();
    return 0;
}
