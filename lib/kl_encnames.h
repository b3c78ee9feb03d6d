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
// Accepted names in cleaned form, in strcmp order; a NULL name ends it.
extern const KXencodingName kx_encname_tbl[];
// Rows of kx_encname_tbl before the terminator.
extern const uint32_t kx_encname_tbl_sz;

// The row of kx_encname_tbl for the cleaned name, or NULL. A name over 64
// bytes writes "encoding name too long\n" to standard error.
const KXencodingName *kx_char_to_encname_struct(const char *name);
// Encoding number of the name, or -1.
KXencoding kx_char_to_encoding(const char *name);
// The name's number when the client may use it (0 to 33), else -1.
KXencoding kx_valid_client_encoding(const char *name);
// The name's number when the server can store text in it (0 to 27), else -1.
KXencoding kx_valid_server_encoding(const char *name);

#endif  // KL_ENCNAMES_H
