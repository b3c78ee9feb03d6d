// Expandable NUL-terminated string buffer. Running out of memory is silent:
// the buffer simply stops growing and keeps the text it had.
#include "kl_buffer.h"

#include "kl_port.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned int kInitialCapacity = 256;
constexpr unsigned int kFirstBlockSize = 64;  // for a buffer that had no block
// Formatting is tried in place only when more than this many bytes are free.
constexpr unsigned int kMinFormatRoom = 16;
// The system's error texts are cut to this many bytes with the NUL.
constexpr size_t kErrnoTextSize = 256;

// Formats in place; when the output did not fit with a byte to spare, doubles
// the block and formats again from a fresh copy of the arguments.
__attribute__((format(printf, 2, 0))) void format_append(KLExpBuffer buf, const char *fmt,
                                                         va_list args) {
    for (;;) {
        if (buf->capacity > buf->length + kMinFormatRoom) {
            size_t room = buf->capacity - buf->length - 1;
            va_list attempt;
            va_copy(attempt, args);
            int n = vsnprintf(buf->text + buf->length, room, fmt, attempt);
            va_end(attempt);
            // A negative count is a real formatting error: growing cannot help.
            if (n < 0) return;
            if (static_cast<size_t>(n) < room - 1) {
                buf->length += static_cast<unsigned int>(n);
                return;
            }
        }
        if (!enlargeKLExpBuffer(buf, buf->capacity)) return;
    }
}

}  // namespace

KLExpBuffer createKLExpBuffer(void) {
    auto *buf = static_cast<KLExpBuffer>(malloc(sizeof(KLExpBufferData)));
    if (buf != nullptr) initKLExpBuffer(buf);
    return buf;
}

void initKLExpBuffer(KLExpBuffer buf) {
    buf->text = static_cast<char *>(malloc(kInitialCapacity));
    buf->length = 0;
    if (buf->text == nullptr) {
        buf->capacity = 0;
        return;
    }
    buf->capacity = kInitialCapacity;
    buf->text[0] = '\0';
}

void destroyKLExpBuffer(KLExpBuffer buf) {
    if (buf == nullptr) return;
    termKLExpBuffer(buf);
    free(buf);
}

void termKLExpBuffer(KLExpBuffer buf) {
    free(buf->text);
    buf->text = nullptr;
    buf->length = 0;
    buf->capacity = 0;
}

void resetKLExpBuffer(KLExpBuffer buf) {
    if (buf == nullptr) return;
    buf->length = 0;
    if (buf->text != nullptr) buf->text[0] = '\0';
}

int enlargeKLExpBuffer(KLExpBuffer buf, unsigned int wanted) {
    // The block never passes INT_MAX bytes; length < capacity <= INT_MAX, so
    // neither the subtraction nor the sum below can wrap.
    if (wanted >= INT_MAX - buf->length) return 0;
    size_t total = static_cast<size_t>(buf->length) + wanted + 1;
    if (total <= buf->capacity) return 1;

    size_t size = buf->capacity != 0 ? 2 * static_cast<size_t>(buf->capacity) : kFirstBlockSize;
    while (size < total) size *= 2;
    size = std::min<size_t>(size, INT_MAX);

    auto *grown = static_cast<char *>(realloc(buf->text, size));
    if (grown == nullptr) return 0;
    buf->text = grown;
    buf->capacity = static_cast<unsigned int>(size);
    return 1;
}

void printfKLExpBuffer(KLExpBuffer buf, const char *fmt, ...) {
    resetKLExpBuffer(buf);
    va_list args;
    va_start(args, fmt);
    format_append(buf, fmt, args);
    va_end(args);
}

void appendKLExpBuffer(KLExpBuffer buf, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_append(buf, fmt, args);
    va_end(args);
}

void klSetErrorText(KLExpBuffer buf, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    klVSetErrorText(buf, fmt, args);
    va_end(args);
}

void klVSetErrorText(KLExpBuffer buf, const char *fmt, va_list args) {
    resetKLExpBuffer(buf);
    format_append(buf, fmt, args);
    appendKLExpBufferChar(buf, '\n');
}

void klSetErrnoText(KLExpBuffer buf, const char *fmt, int errnum) {
    char reason[kErrnoTextSize];
    klSetErrorText(buf, fmt, klStrerror(errnum, reason, sizeof reason));
}

void klEndErrorText(KLExpBuffer buf) {
    if (buf->length == 0 || buf->text[buf->length - 1] != '\n') appendKLExpBufferChar(buf, '\n');
}

void appendKLExpBufferStr(KLExpBuffer buf, const char *str) {
    // A string past 4 GiB must not wrap to a short count: the clamped count is
    // still refused by the INT_MAX limit.
    size_t len = strlen(str);
    appendBinaryKLExpBuffer(buf, str, static_cast<unsigned int>(std::min<size_t>(len, UINT_MAX)));
}

void appendKLExpBufferChar(KLExpBuffer buf, char ch) {
    if (!enlargeKLExpBuffer(buf, 1)) return;
    buf->text[buf->length] = ch;
    buf->length++;
    buf->text[buf->length] = '\0';
}

void appendBinaryKLExpBuffer(KLExpBuffer buf, const char *data, unsigned int count) {
    if (!enlargeKLExpBuffer(buf, count)) return;
    if (count > 0) memcpy(buf->text + buf->length, data, count);
    buf->length += count;
    buf->text[buf->length] = '\0';
}
