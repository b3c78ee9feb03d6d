// MD5 digest (RFC 1321) and the salted password hash the server's MD5
// authentication asks for.
#include "kl_connect.h"

#include "kl_testing.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr char hex[] = "0123456789abcdef";
constexpr size_t kBlockSize = 64;
constexpr size_t kDigestSize = 16;

// Shift amounts per step and the sine-derived constants of RFC 1321.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Callers pass only the amounts in kShift, 4 to 23; an n of 0 would shift x right by 32, which C++
// leaves undefined.
uint32_t rotateLeft(uint32_t x, uint32_t n) {
    return (x << n) | (x >> (32 - n));
}

// Reads the four bytes as a little-endian word whatever the host's byte order, as MD5 requires; p
// must have four readable bytes.
uint32_t loadLittle(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Lowest byte first: 4 bytes for a state word in the digest, 8 for the bit count at the end of the
// padding.
void storeLittle(uint8_t *p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The input, 0x80, zeros and the 64-bit bit count, in whole blocks. Sizes are
// computed in size_t, so the largest 32-bit length cannot overflow them.
uint8_t *createPaddedCopyWithLength(const uint8_t *input, uint32_t length, size_t *paddedLength) {
    // The 9 is the 0x80 byte plus the 8-byte count, rounded up to whole blocks: length 0 or 55
    // gives 64, and length 56 gives (56 + 9 + 63) / 64 * 64 = 128.
    const size_t padded = (size_t{length} + 9 + kBlockSize - 1) / kBlockSize * kBlockSize;
    // calloc zeroes the gap between the 0x80 byte and the count, so only those two need writing.
    auto *copy = static_cast<uint8_t *>(calloc(padded, 1));
    if (!copy) return nullptr;
    if (length > 0) memcpy(copy, input, length);
    // In bounds because padded is at least length + 9; for length 0 the 0x80 byte lands at index
    // 0.
    copy[length] = 0x80;
    storeLittle(copy + padded - 8, uint64_t{length} * 8, 8);
    *paddedLength = padded;
    return copy;
}

// Mixes one 64-byte block into state; the 16 words are read before the loop because every round
// reads them in its own order.
void doTheRounds(const uint8_t *block, uint32_t state[4]) {
    uint32_t words[16];
    for (size_t i = 0; i < 16; i++) words[i] = loadLittle(block + 4 * i);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (uint32_t i = 0; i < 64; i++) {
        uint32_t mixed;
        uint32_t word;
        if (i < 16) {
            mixed = (b & c) | (~b & d);
            word = i;
        } else if (i < 32) {
            mixed = (d & b) | (~d & c);
            // Each round walks the words in its own order: i = 16 gives (80 + 1) % 16 = 1, and i =
            // 17 gives 6.
            word = (5 * i + 1) % 16;
        } else if (i < 48) {
            mixed = b ^ c ^ d;
            // Starts at word 5: i = 32 gives 101 % 16 = 5, then steps by 3.
            word = (3 * i + 5) % 16;
        } else {
            mixed = c ^ (b | ~d);
            // Starts at word 0 for i = 48, then steps by 7.
            word = (7 * i) % 16;
        }
        const uint32_t next = b + rotateLeft(a + mixed + kSine[i] + words[word], kShift[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the state it started from, not stored over it; the next block
    // builds on that sum.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

bool calculateDigestFromBuffer(const uint8_t *input, uint32_t length, uint8_t digest[kDigestSize]) {
    size_t padded = 0;
    uint8_t *copy = createPaddedCopyWithLength(input, length, &padded);
    if (!copy) return false;

    // The standard MD5 starting state; the blocks are fed in order, each one's output the next
    // one's input.
    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    for (size_t offset = 0; offset < padded; offset += kBlockSize)
        doTheRounds(copy + offset, state);
    // The copy holds the whole input, which EncryptMD5 builds from a password, so it is wiped
    // before it is freed.
    klFreeSecret(copy, padded);

    for (size_t i = 0; i < 4; i++) storeLittle(digest + 4 * i, state[i], 4);
    return true;
}

void bytesToHex(const uint8_t digest[kDigestSize], char *out) {
    for (size_t i = 0; i < kDigestSize; i++) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 0x0f];
    }
    out[2 * kDigestSize] = '\0';
}

}  // namespace

// Takes null; the zeroing by explicit_bzero is kept by the compiler even though the block is freed
// next.
void klFreeSecret(void *block, size_t size) {
    if (!block) return;
    explicit_bzero(block, size);
    free(block);
}

bool md5_hash(const void *buff, uint32_t len, char *hexsum) {
    // A null buffer is hashed as empty input, whatever len says.
    if (!buff) len = 0;
    uint8_t digest[kDigestSize];
    if (!calculateDigestFromBuffer(static_cast<const uint8_t *>(buff), len, digest)) return false;
    bytesToHex(digest, hexsum);
    // The raw digest is wiped from the stack once its hex form is written.
    explicit_bzero(digest, sizeof digest);
    return true;
}

// buf gets "md5", 32 hex digits and a NUL, 36 bytes; salt is taken by length, so it may hold NUL
// bytes, while passwd ends at its first NUL.
bool EncryptMD5(const char *passwd, const char *salt, size_t salt_len, char *buf) {
    const size_t passwdLen = strlen(passwd);
    // The digest takes a 32-bit length; anything longer cannot be hashed.
    if (passwdLen > UINT32_MAX || salt_len > UINT32_MAX - passwdLen) return false;
    const size_t total = passwdLen + salt_len;

    auto *work = static_cast<char *>(malloc(total + 1));
    if (!work) return false;
    memcpy(work, passwd, passwdLen);
    if (salt_len > 0) memcpy(work + passwdLen, salt, salt_len);
    work[total] = '\0';

    memcpy(buf, "md5", 3);
    const bool done = md5_hash(work, static_cast<uint32_t>(total), buf + 3);
    klFreeSecret(work, total + 1);
    return done;
}
