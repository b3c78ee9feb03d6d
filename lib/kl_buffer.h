// Base: the expandable buffer's growth (the rest of the buffer is public)
// and the rule for error texts. Calls only the C library and the system's
// error texts of the portability layer.
#ifndef KL_BUFFER_H
#define KL_BUFFER_H

#include "libkl.h"

#include <cstdarg>

// Makes room for wanted more bytes and the NUL: 1, or 0 when it cannot grow.
int enlargeKLExpBuffer(KLExpBuffer buf, unsigned int wanted);

// A work buffer that releases its block whatever path its owner leaves by.
class KLlocalBuffer {
  public:
    KLlocalBuffer() { initKLExpBuffer(&data_); }
    ~KLlocalBuffer() { termKLExpBuffer(&data_); }
    KLlocalBuffer(const KLlocalBuffer &) = delete;
    KLlocalBuffer &operator=(const KLlocalBuffer &) = delete;
    KLExpBuffer get() { return &data_; }
    // The text, or "" when the buffer got no block.
    const char *text() const { return data_.text != nullptr ? data_.text : ""; }

  private:
    KLExpBufferData data_;
};

// Every error text of the library ends in a newline; these own that rule, so
// the messages given to them have none of their own.
// Replaces the text by the formatted message and its newline.
void klSetErrorText(KLExpBuffer buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void klVSetErrorText(KLExpBuffer buf, const char *fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
// The same with the system's text for errnum standing for the one "%s" of fmt.
void klSetErrnoText(KLExpBuffer buf, const char *fmt, int errnum);
// Ends a text taken from elsewhere (the server's) with a newline unless it
// already ends in one; an empty text becomes one newline.
void klEndErrorText(KLExpBuffer buf);

// A byte from the server as the texts show it, through "%s": the byte
// itself, or "\0" for NUL, which "%c" would turn into the end of the text.
struct KLbyteText {
    char text[3];
};
constexpr KLbyteText klByteText(char byte) {
    return byte == '\0' ? KLbyteText{{'\\', '0', '\0'}} : KLbyteText{{byte, '\0', '\0'}};
}

#endif  // KL_BUFFER_H
