// Escaping for SQL string literals and the escaped text form of bytea.
#include "kl_escape.h"
#include "kl_wchar.h"
#include "libkl.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

namespace {

constexpr int kEncodings = kLastEncoding + 1;
static_assert(kEncodings <= 64, "one bit per encoding in the set of open ones");

// Open connections per client encoding. Connections in other threads count
// theirs too; the lock guards the counts alone, and no other lock is taken
// while it is held. The set of encodings with any connection is published
// whole, so that escaping reads it without the lock and never sees half a
// move.
std::mutex countLock;
int openCount[kEncodings];  // guarded by countLock
std::atomic<uint64_t> openSet{0};

// An encoding number the tables lack counts as SQL_ASCII: its characters
// cannot be known, and it was escaped byte by byte before.
int countedAs(int encoding) {
    return encoding >= 0 && encoding < kEncodings ? encoding : 0;
}

void countLocked(int encoding, int delta) {
    openCount[encoding] += delta;
    const uint64_t bit = uint64_t{1} << encoding;
    const uint64_t set = openSet.load(std::memory_order_relaxed);
    openSet.store(openCount[encoding] > 0 ? set | bit : set & ~bit, std::memory_order_relaxed);
}

// The encodings whose readers the output must satisfy: every open one when
// any of them lets a byte below 0x80 continue a character; otherwise none,
// and every byte stands alone.
struct Readers {
    int encodings[kEncodings];
    int count;
};

// The encodings that let a byte below 0x80 continue a character, as a set;
// found once, not at every escape.
uint64_t asciiTrailSet() {
    static const uint64_t set = [] {
        uint64_t found = 0;
        for (int encoding = 0; encoding < kEncodings; ++encoding)
            if (klTrailMayBeAscii(encoding)) found |= uint64_t{1} << encoding;
        return found;
    }();
    return set;
}

Readers openReaders() {
    const uint64_t set = openSet.load(std::memory_order_relaxed);
    Readers readers{{}, 0};
    if ((set & asciiTrailSet()) == 0) return readers;
    for (int encoding = 0; encoding < kEncodings; ++encoding)
        if ((set >> encoding & 1) != 0) readers.encodings[readers.count++] = encoding;
    return readers;
}

constexpr bool endsOrEscapes(unsigned char c) {
    return c == '\'' || c == '\\';
}

enum class Step {
    Escape,  // every reader takes the first byte alone: write it, doubled if need be
    Copy,    // the run keeps every reader's characters whole: write it as it is
    Drop,    // no output keeps them whole: leave the first byte out
    Stop,    // a reader's character runs past the end: the source ends with it
};

struct Chunk {
    Step step;
    size_t size;
};

// A run longer than this is given up on, so that the walk stays linear.
constexpr size_t kLongestRun = 16;

// The shortest run of p at whose end every reader is at a character
// boundary, with only whole characters on the way and no quote or
// backslash standing alone; 0 when there is none.
size_t sharedRun(const Readers &readers, const unsigned char *p, size_t left) {
    size_t at[kEncodings] = {};
    size_t target = 1;
    for (;;) {
        size_t furthest = target;
        for (int i = 0; i < readers.count; ++i) {
            while (at[i] < target) {
                const KXcharCheck c =
                    klCheckCharacter(readers.encodings[i], p + at[i], left - at[i]);
                if (c.fit != KXcharFit::Whole || (c.length == 1 && endsOrEscapes(p[at[i]])))
                    return 0;
                at[i] += static_cast<size_t>(c.length);
            }
            furthest = std::max(furthest, at[i]);
        }
        if (furthest == target) return target;
        if (furthest > kLongestRun) return 0;
        target = furthest;
    }
}

// What to write for the text at p, every reader being at a character
// boundary there.
Chunk nextChunk(const Readers &readers, const unsigned char *p, size_t left) {
    bool alone = true;
    for (int i = 0; i < readers.count; ++i) {
        const KXcharCheck c = klCheckCharacter(readers.encodings[i], p, left);
        if (c.fit == KXcharFit::CutShort) return {Step::Stop, 0};
        alone = alone && c.length == 1;
    }
    if (alone) return {Step::Escape, 1};
    const size_t run = sharedRun(readers, p, left);
    return run > 0 ? Chunk{Step::Copy, run} : Chunk{Step::Drop, 1};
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

void klEncodingOpened(KXopenEncoding *entry, int encoding) {
    const std::lock_guard lock(countLock);
    if (entry->open) countLocked(entry->encoding, -1);
    entry->open = true;
    entry->encoding = countedAs(encoding);
    countLocked(entry->encoding, 1);
}

// An entry belongs to one connection, which one thread uses at a time: it
// is read without the lock.
void klEncodingChanged(KXopenEncoding *entry, int encoding) {
    if (entry->open) klEncodingOpened(entry, encoding);
}

void klEncodingClosed(KXopenEncoding *entry) {
    if (!entry->open) return;
    const std::lock_guard lock(countLock);
    countLocked(entry->encoding, -1);
    entry->open = false;
}

// The hook of the tests (kl_testing.h, a layer above this file's).

void klSetOpenEncodings(std::span<const int> encodings) {
    const std::lock_guard lock(countLock);
    std::fill(std::begin(openCount), std::end(openCount), 0);
    openSet.store(0, std::memory_order_relaxed);
    for (int encoding : encodings) countLocked(countedAs(encoding), 1);
}

size_t KLescapeString(char *to, const char *from, size_t length) {
    const Readers readers = openReaders();
    const auto *p = reinterpret_cast<const unsigned char *>(from);
    size_t left = strnlen(from, length);  // a NUL ends the source early
    char *out = to;
    while (left > 0) {
        const Chunk chunk = nextChunk(readers, p, left);
        if (chunk.step == Step::Stop) break;
        if (chunk.step == Step::Escape && endsOrEscapes(*p)) *out++ = static_cast<char>(*p);
        if (chunk.step != Step::Drop) {
            memcpy(out, p, chunk.size);
            out += chunk.size;
        }
        p += chunk.size;
        left -= chunk.size;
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
