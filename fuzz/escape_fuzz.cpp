// Escaping: bytea text as the server sends it (KLunescapeBytea), and what an
// application escapes for a literal (KLescapeString in every client
// encoding, KLescapeBytea and back).
//
// Input: an encoding number byte, then the text.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "harness.h"
#include "kl_encnames.h"
#include "kl_escape.h"
#include "kl_wchar.h"

namespace {

constexpr int64_t kBytesPerByte = 16;
constexpr int64_t kConstantBytes = 64 << 10;

// Where a server reads a quote or backslash inside a multibyte character.
bool trailMayBeAscii(int encoding) {
    const std::string_view name = kx_encoding_to_char(encoding);
    return name == "JOHAB" || name == "SJIS" || name == "BIG5" || name == "GBK" || name == "UHC" ||
           name == "GB18030";
}

// Read as the server reads a literal's body, every quote and backslash
// outside a multibyte character comes doubled: nothing can end the literal.
void checkLiteralBody(int encoding, std::string_view body) {
    const bool multibyte = trailMayBeAscii(encoding);
    for (size_t i = 0; i < body.size();) {
        const auto *p = reinterpret_cast<const unsigned char *>(body.data() + i);
        const size_t n = multibyte ? static_cast<size_t>(kx_encoding_mblen(encoding, p)) : 1;
        KLFUZZ_CHECK(n >= 1 && n <= body.size() - i, "a character cut short in the output");
        if (n == 1 && (body[i] == '\'' || body[i] == '\\')) {
            KLFUZZ_CHECK(i + 1 < body.size() && body[i + 1] == body[i],
                         "a lone quote or backslash");
            i += 2;
            continue;
        }
        i += n;
    }
}

void escapeString(int encoding, std::string_view text) {
    klNoteClientEncoding(encoding);
    std::string to(2 * text.size() + 1, '\x7f');
    const size_t written = KLescapeString(to.data(), text.data(), text.size());
    klNoteClientEncoding(0);
    KLFUZZ_CHECK(written <= 2 * text.size() && to[written] == '\0' && strlen(to.c_str()) == written,
                 "the escaped length");
    const std::string_view body(to.data(), written);
    checkLiteralBody(encoding, body);
    if (!trailMayBeAscii(encoding)) {
        std::string doubled;
        for (char c : text.substr(0, text.find('\0'))) {
            if (c == '\'' || c == '\\') doubled += c;
            doubled += c;
        }
        KLFUZZ_CHECK(body == doubled, "a single-byte walk that changed the text");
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
        const int encoding = in.byte() % (kLastEncoding + 1);
        const std::string_view text = in.rest();
        escapeString(encoding, text);
        byteaRoundTrip(text);
        unescapeBytea(text);
    }
    scope.finish();
    return 0;
}
