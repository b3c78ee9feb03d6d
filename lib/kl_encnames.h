// Base: encoding names and numbers (encnames). Calls only the C library.
#ifndef KL_ENCNAMES_H
#define KL_ENCNAMES_H

#include <cstdint>

// An encoding number, 0 to kLastEncoding; -1 for a name not in the tables.
using KXencoding = int32_t;
constexpr KXencoding kLastServerEncoding = 27;  // 28 and up are client-only
constexpr KXencoding kLastEncoding = 33;

struct KXencodingName {
    const char *name;
    KXencoding encoding;
};

// Canonical names, indexed by encoding number.
extern const KXencodingName kx_enc2name_tbl[kLastEncoding + 1];
// Encoding number of the name (looked up in cleaned form), or -1.
KXencoding kx_char_to_encoding(const char *name);

#endif  // KL_ENCNAMES_H
