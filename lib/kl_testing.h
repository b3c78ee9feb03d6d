// Functions private to their module, or called nowhere in the library,
// declared so that the tests can reach them. The modules that define them
// include this header only to keep definition and declaration in step; no
// other library file may use it.
#ifndef KL_TESTING_H
#define KL_TESTING_H

#include "kl_records.h"

#include <cstddef>
#include <cstdint>
#include <span>

struct evp_pkey_st;
struct dh_st;

// ---------------------------------------------------------------------------
// Secure transport (secure)

// The oldest queued SSL error as text (static or per-thread storage, valid
// until the thread's next call).
const char *SSLerrmessage();
// The client certificate and temporary Diffie-Hellman callbacks, and the
// parameter loaders behind the latter.
int client_cert_cb(ssl_st *ssl, x509_st **x509, evp_pkey_st **pkey);
dh_st *tmp_dh_cb(ssl_st *ssl, int is_export, int keylength);
dh_st *load_dh_file(int keylength);
dh_st *load_dh_buffer(const char *text, size_t size);

// ---------------------------------------------------------------------------
// Escaping (escape)

// Escapes as if one connection per entry were open, in the entry's client
// encoding, and no other (none for an empty list). Only while the process
// has no connection open: the counts of those would be lost.
void klSetOpenEncodings(std::span<const int> encodings);

// ---------------------------------------------------------------------------
// Buffered I/O (io)

// Without waiting: 1 writable, 0 not, -1 failure.
int klWriteReady(KXconn *conn);

// ---------------------------------------------------------------------------
// Connection options (options)

// A new option array from the string (NULL counts as empty) and every other
// source, or NULL with a text that replaces the buffer's content.
KLconninfoOption *conninfo_parse(const char *conninfo, KLExpBuffer errorMessage);
// Value of the row with exactly this keyword (may be NULL); NULL without one.
char *conninfo_getval(KLconninfoOption *connOptions, const char *keyword);
// Fills unset rows from the service file's group: 0 done, 1 file missing,
// 2 line too long, 3 syntax error, 4 out of memory (text in the buffer).
int parseServiceInfo(KLconninfoOption *options, KLExpBuffer errorMessage);
// Password of the first matching line of $HOME/.kxpass as a heap string, or NULL.
char *PasswordFromFile(const char *hostname, const char *port, const char *dbname,
                       const char *username);
// Position after the ':' ending the field at buf when it matches token, or NULL.
const char *pwdfMatchesString(const char *buf, const char *token);

// ---------------------------------------------------------------------------
// Address resolution (ip)

// 1 when addr is IPv4 and lies in the network netaddr/netmask, else 0.
int rangeSockAddr(const sockaddr_storage *addr, const sockaddr_storage *netaddr,
                  const sockaddr_storage *netmask);
// Builds the IPv4 mask of the given decimal bit count: 0, or -1 refused.
int SockAddr_cidr_mask(sockaddr_storage *mask, const char *numbits, int family);

// ---------------------------------------------------------------------------
// Authentication (auth) and MD5 (md5)

// Message types of the authentication services.
constexpr int KXSVC_UNAUTH = 7;
constexpr int KXSVC_KRB4 = 10;
constexpr int KXSVC_KRB5 = 11;
constexpr int KXSVC_PASSWORD = 14;

// Selects a service by exact name; an unknown name leaves a text.
void fe_setauthsvc(const char *name, char *errorMessage, size_t capacity);
// Message type of the selected service (selecting "unauth" first if none).
int fe_getauthsvc(char *errorMessage, size_t capacity);
// 32 lower-case hex digits and a NUL into hexsum (33 bytes); false when
// memory runs out. A NULL input is digested as empty.
bool md5_hash(const void *buff, uint32_t len, char *hexsum);

#endif  // KL_TESTING_H
