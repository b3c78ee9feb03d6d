// Base: character length rules, the bytes that may continue a character,
// and conversions of every encoding (wchar).
// Calls only the encoding numbers.
#ifndef KL_WCHAR_H
#define KL_WCHAR_H

#include "kl_encnames.h"

#include <cstddef>
#include <cstdint>

// A character code made by the conversions; arrays of them end with code 0.
using kx_wchar = uint32_t;

struct KXwcharInfo {
    // Converts len bytes (a NUL where a character would begin ends them) to
    // codes and a closing 0; room for one code per byte plus the 0. Returns
    // the codes stored. NULL for the client-only multibyte encodings.
    int (*toWide)(const unsigned char *from, kx_wchar *to, int len);
    // Bytes of the character that starts at s, 1 to 4; reads s[1] only when
    // s[0] has its high bit set.
    int (*lengthRule)(const unsigned char *s);
    int maxLength;  // the table's own figure, not always the rule's largest
};

// Indexed by encoding number.
extern const KXwcharInfo kx_wchar_table[kLastEncoding + 1];
// The rule or maximum of the encoding's row; a number outside 0 to 33 takes
// SQL_ASCII's.
int kx_encoding_mblen(int encoding, const unsigned char *s);
int kx_encoding_max_length(int encoding);
int kx_mule_mblen(const unsigned char *s);
int kx_mic_mblen(const unsigned char *s);

// How the character at a byte stands in the bytes left of its text.
enum class KXcharFit {
    Whole,     // each byte after the first is one the encoding allows there
    Broken,    // a byte the encoding does not allow there comes first
    CutShort,  // the text ends inside it, no such byte before
};
struct KXcharCheck {
    int length;  // by the length rule
    KXcharFit fit;
};
// The character at s, with left bytes (at least 1) up to the end of its text;
// reads nothing past them. Where every byte of a multibyte character has the
// high bit set, any such byte is allowed after the first.
KXcharCheck klCheckCharacter(int encoding, const unsigned char *s, size_t left);
// Whether a byte below 0x80 may follow the first of a character: true for
// JOHAB, SJIS, BIG5, GBK, UHC and GB18030.
bool klTrailMayBeAscii(int encoding);

#endif  // KL_WCHAR_H
