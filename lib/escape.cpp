// Escaping for SQL string literals and the escaped text form of bytea.
#include "kl_escape.h"
#include "kl_wchar.h"
#include "libkl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// SQL_ASCII until a connection says otherwise. Atomic so that connections
// in other threads may record theirs; no order with other data is needed.
std::atomic<int> lastClientEncoding{0};

// Encodings whose multibyte characters may hold a quote or backslash byte
// after the first; in all others those bytes stand for themselves.
constexpr bool trailMayBeAscii(int encoding) {
    switch (encoding) {
        case 5:   // JOHAB
        case 28:  // SJIS
        case 29:  // BIG5
        case 30:  // GBK
        case 31:  // UHC
        case 33:  // GB18030
            return true;
        default:
            return false;
    }
}

// Bytes of the character at p, reading nothing at or past p + left: a last
// byte is measured as if a NUL followed it.
size_t charLength(int encoding, const char *p, size_t left) {
    const auto *s = reinterpret_cast<const unsigned char *>(p);
    if (left >= 2) return static_cast<size_t>(kx_encoding_mblen(encoding, s));
    const unsigned char last[2] = {s[0], 0};
    return static_cast<size_t>(kx_encoding_mblen(encoding, last));
}

constexpr bool isOctalDigit(unsigned char c) {
    return c >= '0' && c <= '7';
}

constexpr bool needsOctal(unsigned char c) {
    return c < 0x20 || c > 0x7E;
}

// Escaped size of one byte.
constexpr size_t escapedSize(unsigned char c) {
    if (needsOctal(c)) return 5;
    if (c == '\'') return 2;
    if (c == '\\') return 4;
    return 1;
}

}  // namespace

void klNoteClientEncoding(int encoding) {
    lastClientEncoding.store(encoding, std::memory_order_relaxed);
}

size_t KLescapeString(char *to, const char *from, size_t length) {
    const int encoding = lastClientEncoding.load(std::memory_order_relaxed);
    const bool multibyte = trailMayBeAscii(encoding);
    char *out = to;
    size_t left = length;
    while (left > 0 && *from != '\0') {
        const size_t n = multibyte ? charLength(encoding, from, left) : 1;
        if (n == 1) {
            if (*from == '\'' || *from == '\\') *out++ = *from;
            *out++ = *from++;
            --left;
            continue;
        }
        // A character cut short by the end or by a NUL is dropped, and the
        // source ends with it: its lead byte must not swallow the quote
        // that closes the literal.
        if (n > left || memchr(from + 1, '\0', n - 1) != nullptr) break;
        memcpy(out, from, n);
        out += n;
        from += n;
        left -= n;
    }
    *out = '\0';
    return static_cast<size_t>(out - to);
}

unsigned char *KLescapeBytea(const unsigned char *from, size_t length, size_t *to_length) {
    size_t size = 1;
    for (size_t i = 0; i < length; ++i) {
        if (__builtin_add_overflow(size, escapedSize(from[i]), &size)) return nullptr;
    }
    auto *result = static_cast<unsigned char *>(malloc(size));
    if (result == nullptr) return nullptr;
    *to_length = size;

    unsigned char *out = result;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = from[i];
        if (needsOctal(c)) {
            *out++ = '\\';
            *out++ = '\\';
            *out++ = static_cast<unsigned char>('0' + (c >> 6));
            *out++ = static_cast<unsigned char>('0' + ((c >> 3) & 7));
            *out++ = static_cast<unsigned char>('0' + (c & 7));
        } else if (c == '\'') {
            *out++ = '\\';
            *out++ = '\'';
        } else if (c == '\\') {
            memset(out, '\\', 4);
            out += 4;
        } else {
            *out++ = c;
        }
    }
    *out = '\0';
    return result;
}

unsigned char *KLunescapeBytea(const unsigned char *strtext, size_t *retbuflen) {
    if (strtext == nullptr) return nullptr;
    const size_t textLength = strlen(reinterpret_cast<const char *>(strtext));
    auto *buffer = static_cast<unsigned char *>(malloc(textLength + 1));
    if (buffer == nullptr) return nullptr;

    size_t out = 0;
    // The text ends in a NUL, which fails every test below, so looking up to
    // three bytes ahead never passes it.
    for (const unsigned char *p = strtext; *p != '\0';) {
        if (p[0] != '\\') {
            buffer[out++] = *p++;
        } else if (p[1] == '\\') {
            buffer[out++] = '\\';
            p += 2;
        } else if (p[1] >= '0' && p[1] <= '3' && isOctalDigit(p[2]) && isOctalDigit(p[3])) {
            buffer[out++] =
                static_cast<unsigned char>((p[1] - '0') << 6 | (p[2] - '0') << 3 | (p[3] - '0'));
            p += 4;
        } else {
            ++p;  // a lone backslash is dropped; what follows stands alone
        }
    }

    auto *shrunk = static_cast<unsigned char *>(realloc(buffer, out + 1));
    if (shrunk == nullptr) {
        free(buffer);
        return nullptr;
    }
    *retbuflen = out;
    return shrunk;
}
