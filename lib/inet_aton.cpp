// The classic dotted-address parser: one to four parts, each decimal, octal
// or hexadecimal, with the shorthand forms "a", "a.b" and "a.b.c".
#include "kl_connect.h"

#include <arpa/inet.h>

namespace {

constexpr int kMaxStoredParts = 3;

bool isDecimalDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

bool isHexLetter(unsigned char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isBlank(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads one part from *pos and leaves *pos on the first character after it.
// Overflow wraps, as the notation has always allowed.
uint32_t parsePart(const char **pos) {
    const char *p = *pos;
    uint32_t base = 10;
    if (*p == '0') {
        if (p[1] == 'x' || p[1] == 'X') {
            base = 16;
            p += 2;
        } else {
            base = 8;
            p++;
        }
    }
    uint32_t value = 0;
    for (;; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (isDecimalDigit(c)) {
            value = value * base + (c - '0');
        } else if (base == 16 && isHexLetter(c)) {
            value = value * 16 + ((c | 0x20) - 'a' + 10);
        } else {
            break;
        }
    }
    *pos = p;
    return value;
}

}  // namespace

namespace kl {

int inet_aton(const char *text, in_addr *addr) {
    uint32_t stored[kMaxStoredParts];
    int count = 0;
    const char *p = text;
    uint32_t last = parsePart(&p);
    while (*p == '.') {
        if (count == kMaxStoredParts || last > 255) return 0;
        stored[count++] = last;
        p++;
        last = parsePart(&p);
    }
    for (; *p != '\0'; p++) {
        if (!isBlank(static_cast<unsigned char>(*p))) return 0;
    }

    // The last part fills whatever the stored parts leave of the 32 bits.
    static constexpr uint32_t kLastPartLimit[] = {0xffffffff, 0xffffff, 0xffff, 0xff};
    if (last > kLastPartLimit[count]) return 0;
    uint32_t value = last;
    for (int i = 0; i < count; i++) value |= stored[i] << (24 - 8 * i);

    if (addr) addr->s_addr = htonl(value);
    return 1;
}

}  // namespace kl
