// Base: character length rules and conversions of every encoding (wchar).
// Calls only the encoding numbers.
#ifndef KL_WCHAR_H
#define KL_WCHAR_H

#include "kl_encnames.h"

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

#endif  // KL_WCHAR_H
