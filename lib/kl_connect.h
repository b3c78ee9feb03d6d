// The connection layer: the connection object (connection), its options
// (options), address resolution (ip, getaddrinfo, inet_aton), start-up
// packets (startup), authentication and MD5 (auth, md5), the protocol 2.0
// environment set-up (envsetup) and the connect state machine (connect).
// The top of the library: it may call every layer below, and nothing below
// calls it.
#ifndef KL_CONNECT_H
#define KL_CONNECT_H

#include "kl_records.h"

#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <netinet/in.h>

// ---------------------------------------------------------------------------
// Connection object (connection)

// A connection with its start values, or NULL when memory runs out.
KXconn *makeEmptyKXconn();
// Frees the connection and everything it owns; NULL does nothing.
void freeKXconn(KXconn *conn);

// ---------------------------------------------------------------------------
// Connection options (options)

// Environment variables sent to the server as settings, ended by two NULLs.
extern const KXenvOption EnvironmentOptions[];
// Copies the string's options into the connection; false: failed, with text.
bool connectOptions1(KXconn *conn, const char *conninfo);
// Derives database, password, socket directory and SSL mode; false: failed.
bool connectOptions2(KXconn *conn);
// True for the SSL modes the library knows: "disable", "allow", "prefer", "require".
bool klKnownSslMode(const char *mode);
// Replaces an option of the connection by a copy of value; false when memory
// runs out, with the connection failed and its text set.
bool klSetConnOption(KXconn *conn, char *KXconn::*field, const char *value);
// The port when no option names one.
constexpr char kDefaultPortText[] = "5432";

// ---------------------------------------------------------------------------
// Connect state machine (connect)

// The time limit of a blocking connect in whole seconds, from the
// connect_timeout option; 0 for none.
int klConnectTimeout(const KXconn *conn);

// ---------------------------------------------------------------------------
// Protocol 2.0 environment set-up (envsetup)

// One step of the protocol 2.0 set-up commands: reading, ok or failed (with
// a text); never asks to wait for writing.
KXpollStatus klSetenvPoll(KXconn *conn);

// ---------------------------------------------------------------------------
// Start-up packets (startup)

// The protocol 3.0 start-up body in a new heap block (NULL when out of memory);
// its length goes to *packetlen either way.
char *klBuildStartupPacket3(KXconn *conn, int *packetlen, const KXenvOption *options);
// The 292-byte protocol 2.0 start-up body in a new heap block (NULL when out
// of memory); 292 goes to *packetlen either way. The table is not used.
char *klBuildStartupPacket2(KXconn *conn, int *packetlen, const KXenvOption *options);

// ---------------------------------------------------------------------------
// Address resolution (ip, getaddrinfo, inet_aton)
//
// Resolver codes are the standard EAI_* values of <netdb.h>; 0 is success.
// Lists made here hold exactly one entry.

// Local socket when the hints say AF_UNIX (service is the path), else IPv4.
int getaddrinfo_all(const char *hostname, const char *service, const addrinfo *hints,
                    addrinfo **result);
// Frees a list of getaddrinfo_all; the family is the one its hints carried.
void freeaddrinfo_all(int hint_ai_family, addrinfo *ai);
// Numeric host and service texts; on failure each given buffer holds "???".
int getnameinfo_all(const sockaddr_storage *addr, socklen_t addrLen, char *host, size_t hostLen,
                    char *service, size_t serviceLen, int flags);

// The library's own IPv4 resolver, its list release, texts and reverse.
int kx_getaddrinfo(const char *hostname, const char *service, const addrinfo *hints,
                   addrinfo **result);
void kx_freeaddrinfo(addrinfo *ai);
const char *kx_gai_strerror(int errcode);
int kx_getnameinfo(const sockaddr *addr, socklen_t addrLen, char *host, size_t hostLen,
                   char *service, size_t serviceLen, int flags);

// A one-entry list holding a copy of the address; 0 or EAI_MEMORY.
int klNewAddrEntry(const addrinfo &wanted, const sockaddr *address, socklen_t length,
                   addrinfo **result);
// The hints' first four fields, or flags 0, the family, SOCK_STREAM and
// protocol 0 without hints; socket type 0 becomes SOCK_STREAM.
addrinfo klHintsOrDefaults(const addrinfo *hints, int family);
// The argument checks and writing shared by the name-to-text functions; a
// NULL text (none for this address) or one that does not fit is EAI_MEMORY.
int klWriteNameInfo(const char *hostText, const char *serviceText, char *host, size_t hostLen,
                    char *service, size_t serviceLen, int flags);

namespace kl {
// Dotted address of one to four parts (hex, octal, shorthand): 1 valid, 0
// not. Namespaced so that the C library's function stays what it is.
int inet_aton(const char *text, in_addr *addr);
}  // namespace kl

// ---------------------------------------------------------------------------
// Authentication (auth) and MD5 (md5)

// Request codes of the server's authentication request.
enum KXauthRequest : uint32_t {
    KXAUTH_OK,
    KXAUTH_KRB4,
    KXAUTH_KRB5,
    KXAUTH_PASSWORD,
    KXAUTH_CRYPT,
    KXAUTH_MD5,
    KXAUTH_SCM_CREDS
};

// Message buffers below hold at most min(capacity, 1024) bytes with the NUL.

// Answers a request: 0 when none is needed or the answer went out; -1 with a
// text in the buffer. The text never contains the password.
int fe_sendauth(uint32_t areq, KXconn *conn, const char *hostname, const char *password,
                char *errorMessage, size_t capacity);
// The effective user's login name as a new heap string, or NULL.
char *fe_getauthname(char *errorMessage, size_t capacity);

// "md5" + hex MD5 of the password followed by the salt, NUL-terminated, into
// buf (36 bytes); false when memory runs out.
bool EncryptMD5(const char *passwd, const char *salt, size_t salt_len, char *buf);
// Clears a heap block that held a secret, then frees it; NULL does nothing.
void klFreeSecret(void *block, size_t size);

#endif  // KL_CONNECT_H
