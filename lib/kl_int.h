// Internal declarations of libkl: the connection and result records and the
// functions the modules share. Nothing here is exported from the shared
// library; the version script decides that.
#ifndef KL_INT_H
#define KL_INT_H

#include "libkl.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <netdb.h>
#include <openssl/ssl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>

// ---------------------------------------------------------------------------
// Doubly linked list (dllist)

struct DLList;

struct DLElem {
    DLElem *next;
    DLElem *prev;
    void *value;
    DLList *owner;
};

struct DLList {
    DLElem *head;
    DLElem *tail;
};

DLList *DLNewList();
void DLInitList(DLList *list);
void DLFreeList(DLList *list);
DLElem *DLNewElem(void *value);
void DLInitElem(DLElem *elem, void *value);
void DLFreeElem(DLElem *elem);
void DLRemove(DLElem *elem);
void DLAddHead(DLList *list, DLElem *elem);
void DLAddTail(DLList *list, DLElem *elem);
DLElem *DLRemHead(DLList *list);
DLElem *DLRemTail(DLList *list);
void DLMoveToFront(DLElem *elem);

// ---------------------------------------------------------------------------
// Expandable buffer growth (klexpbuffer); the rest is public.

int enlargeKLExpBuffer(KLExpBuffer buf, unsigned int wanted);

// ---------------------------------------------------------------------------
// Connection record

enum KXqueryState { KXQUERY_IDLE, KXQUERY_BUSY, KXQUERY_READY, KXQUERY_COPY_IN, KXQUERY_COPY_OUT };

enum KXsetenvState {
    SETENV_SEND_OPTION,
    SETENV_WAIT_OPTION,
    SETENV_SEND_VERSION_QUERY,
    SETENV_WAIT_VERSION_QUERY,
    SETENV_SEND_ENCODING_QUERY,
    SETENV_WAIT_ENCODING_QUERY,
    SETENV_IDLE
};

// One row of the environment table: a variable whose value is sent to the
// server as a setting. The table ends with a row of two NULLs.
struct KXenvOption {
    const char *envName;
    const char *settingName;
};

struct KXnoticeHandlers {
    KXnoticeReceiverFn noticeReceiver;
    void *receiverArg;
    KXnoticeProcessorFn noticeProcessor;
    void *processorArg;
};

// One reported server parameter; name and value live in the same allocation.
struct KXserverParam {
    KXserverParam *nextParam;
    char *paramName;
    char *paramValue;
};

struct KLloFuncs;

constexpr int kInitialBufferSize = 16384;

struct kx_conn {
    char *hostName;
    char *hostAddress;
    char *portText;
    char *socketDir;
    char *ttyText;
    char *timeoutText;
    char *optionText;
    char *databaseName;
    char *userName;
    char *passwordText;
    char *sslModeText;
    FILE *traceStream;
    KXnoticeHandlers noticeHandlers;
    KXconnStatus connStatus;
    KXqueryState queryState;
    KXtransStatus transStatus;
    uint8_t nonBlocking;
    uint8_t extendedQuery;
    uint8_t copyBinary;
    int32_t copyRowOffset;
    DLList *notifyQueue;
    int32_t socketFd;
    sockaddr_storage localAddr;
    uint32_t localAddrLen;
    sockaddr_storage serverAddr;
    uint32_t serverAddrLen;
    uint32_t protoVersion;
    int32_t serverVersionNum;
    addrinfo *addrList;
    addrinfo *addrCurrent;
    int32_t addrListFamily;
    KXsetenvState setenvState;
    const KXenvOption *setenvNext;
    int32_t serverPid;
    int32_t cancelKey;
    char saltMd5[4];
    char saltCrypt[2];
    KXserverParam *serverParams;
    int32_t clientEncoding;
    KXverbosity errVerbosity;
    KLloFuncs *loFunctionIds;
    char *inBuf;
    int32_t inBufSize;
    int32_t inConsumed;
    int32_t inParsePos;
    int32_t inFilled;
    char *outBuf;
    int32_t outBufSize;
    int32_t outCommitted;
    int32_t outLenPos;
    int32_t outMsgLimit;
    KXresult *pendingResult;
    struct KXcellValue *pendingRow;
    uint8_t sslAllowed;
    uint8_t sslDeferred;
    SSL *sslHandle;
    X509 *peerCert;
    char peerSubject[257];
    char peerCommonName[33];
    KLExpBufferData errorText;
    KLExpBufferData scratchBuffer;
};

// Protocol version words: major in the upper 16 bits.
constexpr uint32_t kProtocol3 = 0x00030000;
constexpr uint32_t kProtocol2 = 0x00020000;
constexpr int klProtocolMajor(uint32_t version) {
    return static_cast<int>(version >> 16);
}

KXconn *makeEmptyKXconn();
void freeKXconn(KXconn *conn);

// ---------------------------------------------------------------------------
// Connection options (connect)

// Environment variables sent to the server as settings, ended by two NULLs.
extern const KXenvOption EnvironmentOptions[];
// One step of the protocol 2.0 set-up commands: reading, ok or failed (with
// a text); never asks to wait for writing.
KXpollStatus klSetenvPoll(KXconn *conn);

// A new option array from the string (NULL counts as empty) and every other
// source, or NULL with a text that replaces the buffer's content.
KLconninfoOption *conninfo_parse(const char *conninfo, KLExpBuffer errorMessage);
// Value of the row with exactly this keyword (may be NULL); NULL without one.
char *conninfo_getval(KLconninfoOption *connOptions, const char *keyword);
// Fills unset rows from the service file's group: 0 done, 1 file missing,
// 2 line too long, 3 syntax error, 4 out of memory (text in the buffer).
int parseServiceInfo(KLconninfoOption *options, KLExpBuffer errorMessage);
// Copies the string's options into the connection; false: failed, with text.
bool connectOptions1(KXconn *conn, const char *conninfo);
// Derives database, password, socket directory and SSL mode; false: failed.
bool connectOptions2(KXconn *conn);
// Password of the first matching line of $HOME/.kxpass as a heap string, or NULL.
char *PasswordFromFile(const char *hostname, const char *port, const char *dbname,
                       const char *username);
// Position after the ':' ending the field at buf when it matches token, or NULL.
const char *pwdfMatchesString(const char *buf, const char *token);

// ---------------------------------------------------------------------------
// Secure transport (secure)
//
// Read and write keep the system calls' convention: a byte count, 0 (SSL:
// nothing this time, wait and retry), or -1 with errno set; ECONNRESET means
// the server has gone. Failure texts replace the connection's errorText.

// Sets up the process-wide SSL context for one more SSL connection: 0, or -1.
int klsecure_initialize(KXconn *conn);
// One non-blocking handshake step on socketFd; KXPOLL_FAILED frees the SSL object.
KXpollStatus klsecure_open_client(KXconn *conn);
// Shuts down and frees the SSL object and the server certificate, if any.
void klsecure_close(KXconn *conn);
ssize_t klsecure_read(KXconn *conn, void *ptr, size_t len);
// A retry after 0 must offer at least the bytes offered before (the buffer may move).
ssize_t klsecure_write(KXconn *conn, const void *ptr, size_t len);
// Frees the process-wide SSL context; nothing in the library calls it.
void klsecure_destroy();

// Internals of secure, declared for its tests: the oldest queued OpenSSL
// error as text (static storage), the client certificate and temporary
// Diffie-Hellman callbacks, and the parameter loaders.
const char *SSLerrmessage();
int client_cert_cb(SSL *ssl, X509 **x509, EVP_PKEY **pkey);
DH *tmp_dh_cb(SSL *ssl, int is_export, int keylength);
DH *load_dh_file(int keylength);
DH *load_dh_buffer(const char *text, size_t size);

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
// 1 when addr is IPv4 and lies in the network netaddr/netmask, else 0.
int rangeSockAddr(const sockaddr_storage *addr, const sockaddr_storage *netaddr,
                  const sockaddr_storage *netmask);
// Builds the IPv4 mask of the given decimal bit count: 0, or -1 refused.
int SockAddr_cidr_mask(sockaddr_storage *mask, const char *numbits, int family);

// The library's own IPv4 resolver, its list release, texts and reverse.
int kx_getaddrinfo(const char *hostname, const char *service, const addrinfo *hints,
                   addrinfo **result);
void kx_freeaddrinfo(addrinfo *ai);
const char *kx_gai_strerror(int errcode);
int kx_getnameinfo(const sockaddr *addr, socklen_t addrLen, char *host, size_t hostLen,
                   char *service, size_t serviceLen, int flags);

// The hints' first four fields, or flags 0, the family, SOCK_STREAM and
// protocol 0 without hints; socket type 0 becomes SOCK_STREAM.
// A one-entry list holding a copy of the address; 0 or EAI_MEMORY.
int klNewAddrEntry(const addrinfo &wanted, const sockaddr *address, socklen_t length,
                   addrinfo **result);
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

// Message types of the authentication services.
constexpr int KXSVC_UNAUTH = 7;
constexpr int KXSVC_KRB4 = 10;
constexpr int KXSVC_KRB5 = 11;
constexpr int KXSVC_PASSWORD = 14;

// Message buffers below hold at most min(capacity, 1024) bytes with the NUL.

// Answers a request: 0 when none is needed or the answer went out; -1 with a
// text in the buffer. The text never contains the password.
int fe_sendauth(uint32_t areq, KXconn *conn, const char *hostname, const char *password,
                char *errorMessage, size_t capacity);
// Selects a service by exact name; an unknown name leaves a text.
void fe_setauthsvc(const char *name, char *errorMessage, size_t capacity);
// Message type of the selected service (selecting "unauth" first if none).
int fe_getauthsvc(char *errorMessage, size_t capacity);
// The effective user's login name as a new heap string, or NULL.
char *fe_getauthname(char *errorMessage, size_t capacity);

// 32 lower-case hex digits and a NUL into hexsum (33 bytes); false when
// memory runs out. A NULL input is digested as empty.
bool md5_hash(const void *buff, uint32_t len, char *hexsum);
// "md5" + hex MD5 of the password followed by the salt, NUL-terminated, into
// buf (36 bytes); false when memory runs out.
bool EncryptMD5(const char *passwd, const char *salt, size_t salt_len, char *buf);
// Clears a heap block that held a secret, then frees it; NULL does nothing.
void klFreeSecret(void *block, size_t size);

// ---------------------------------------------------------------------------
// Result record

struct KXcolumnDesc {
    char *columnName;
    ObjectId tableOid;
    int32_t tableColumn;
    int32_t columnFormat;
    ObjectId typeOid;
    int32_t typeSize;
    int32_t typeModifier;
};

struct KXcellValue {
    int32_t cellLength;  // -1 marks NULL
    char *cellData;      // always followed by a NUL
};

struct KXerrorField {
    KXerrorField *nextField;
    char fieldCode;
    char fieldText[1];  // inline, NUL-terminated; the allocation is sized for it
};

constexpr int kCommandTagSize = 40;
constexpr size_t kResultBlockSize = 2048;
constexpr size_t kResultOwnBlockThreshold = 1024;
// The link word and the alignment boundary follow the platform's pointers.
constexpr size_t kResultAlign = alignof(void *);

struct kx_result {
    int32_t rowCount;
    int32_t columnCount;
    KXcolumnDesc *columns;
    KXcellValue **rows;
    int32_t rowCapacity;
    ExecStatusType execStatus;
    char commandTag[kCommandTagSize];
    int32_t allBinary;
    KXnoticeHandlers resultHandlers;
    int32_t resultEncoding;
    char *resultError;
    KXerrorField *errorFields;
    char emptyValue;
    char *blockHead;
    int32_t blockOffset;
    int32_t blockSpace;
};

// Space in the result's blocks, freed by KLclear; aligned for records. 0 bytes
// give &emptyValue; NULL for a NULL result or when memory runs out.
void *klResultAlloc(KXresult *res, size_t nBytes, bool aligned);
// A copy of str in the result's blocks, or NULL.
char *klResultStrdup(KXresult *res, const char *str);
// A copy of msg becomes the error text; NULL or "" clears it.
void klSetResultError(KXresult *res, const char *msg);
// Appends msg to the error text; NULL msg does nothing.
void klCatenateResultError(KXresult *res, const char *msg);
// Appends a row: 1, or 0 when the pointer array cannot grow (nothing changed).
int klAddTuple(KXresult *res, KXcellValue *row);
// Stores a field as the newest; dropped when memory runs out.
void klSaveMessageField(KXresult *res, char code, const char *value);
// Frees the pending result; pendingResult and pendingRow become NULL.
void klClearAsyncResult(KXconn *conn);
// The connection's error text becomes (or joins) a pending fatal result.
void klSaveErrorResult(KXconn *conn);
// Hands over the pending result and sets the connection's error text to its
// text; with none pending, a new fatal result with the connection's text.
KXresult *klPrepareAsyncResult(KXconn *conn);

// Owning handles for what the library allocates in C style.
struct KLresultDeleter {
    void operator()(KXresult *res) const { KLclear(res); }
};
using ResultHandle = std::unique_ptr<KXresult, KLresultDeleter>;
struct KLfreeDeleter {
    void operator()(void *block) const { free(block); }
};
template <class T>
using MallocHandle = std::unique_ptr<T, KLfreeDeleter>;
struct KLfileCloser {
    void operator()(FILE *file) const { fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, KLfileCloser>;
// A notice of at most 1023 characters to the handlers' receiver, if any.
void klInternalNotice(const KXnoticeHandlers *hooks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---------------------------------------------------------------------------
// Portability (klsignal, thread); the path functions are public.

// ASCII only, whatever the process locale says.
constexpr bool klIsAsciiLetter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

using klsigfunc = void (*)(int);
// Installs the handler; returns the previous one, or SIG_ERR with errno set.
klsigfunc klsignal(int signo, klsigfunc func);

// The system's text for errnum, cut to buflen - 1 bytes; buflen 0 leaves buf
// untouched. Returns buf.
char *klStrerror(int errnum, char *strerrbuf, size_t buflen);
// 0 and *result set to the entry, which lives in resultbuf and buffer; -1 and
// *result NULL when there is none (or buffer is too small).
int klGetpwuid(uid_t user_id, passwd *resultbuf, char *buffer, size_t buflen, passwd **result);
// 0, *result set and *herrno the resolver's code; -1 and *result NULL with the
// code in h_errno (*herrno untouched). The entry lives in resultbuf and buffer.
int klGethostbyname(const char *name, hostent *resultbuf, char *buffer, size_t buflen,
                    hostent **result, int *herrno);

// ---------------------------------------------------------------------------
// Encoding names (encnames)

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

// ---------------------------------------------------------------------------
// Buffered I/O and message framing (io)
//
// Get, put and framing functions return 0, or EOF when the buffered input ends
// too early or the output buffer cannot grow. The get functions move only
// inParsePos, never inConsumed.

// Largest size either buffer may grow to (the offsets are signed 32-bit).
constexpr int64_t kMaxConnBufferSize = INT32_MAX;

int klGetc(char *result, KXconn *conn);
int klGets(KLExpBuffer buf, KXconn *conn);
int klGetnchar(char *s, size_t len, KXconn *conn);
// Sizes 2 (unsigned) and 4; another size gives a notice and EOF.
int klGetInt(int *result, size_t bytes, KXconn *conn);

// Starts a message (type 0: none); the length word follows under protocol 3
// or when forced.
int klPutMsgStart(char msg_type, bool force_len, KXconn *conn);
// Appends bytes without a trace line (the password message relies on it).
int klPutMsgBytes(const void *buf, size_t len, KXconn *conn);
int klPutc(char c, KXconn *conn);
int klPuts(const char *s, KXconn *conn);
int klPutnchar(const char *s, size_t len, KXconn *conn);
int klPutInt(int value, size_t bytes, KXconn *conn);
// Fills in the length word, commits the message and sends whole 8192-byte chunks.
int klPutMsgEnd(KXconn *conn);

// Make the buffer hold bytes_needed bytes in all; a negative need or one past
// kMaxConnBufferSize fails like an allocation failure.
int klCheckOutBufferSpace(int64_t bytes_needed, KXconn *conn);
int klCheckInBufferSpace(int64_t bytes_needed, KXconn *conn);

// 1 bytes read, 0 none available now, -1 failure (a lost connection is closed).
int klReadData(KXconn *conn);
// Closes SSL and the socket and marks the connection failed; the error text
// is the caller's.
void klDropConnection(KXconn *conn);
// 0 all sent, 1 data left on a non-blocking connection, -1 failure.
int klFlush(KXconn *conn);
// Builds one message with a length word and flushes it; 0 or EOF.
int klPacketSend(KXconn *conn, char pack_type, const void *buf, size_t buf_len);

// Finish time in whole seconds as time() gives it; -1 waits without limit.
int klWait(bool forRead, bool forWrite, KXconn *conn);
int klWaitTimed(bool forRead, bool forWrite, KXconn *conn, time_t finish_time);
// Without waiting: 1 ready, 0 not ready, -1 failure.
int klReadReady(KXconn *conn);
int klWriteReady(KXconn *conn);

// The trace lines of klGetInt and klGetnchar, for readers that take bytes
// straight from the input buffer; callers test traceStream first.
void klTraceGetInt(KXconn *conn, size_t bytes, int value);
void klTraceGetnchar(KXconn *conn, const char *s, size_t len);

// ---------------------------------------------------------------------------
// Protocol 3.0 messages (protocol3)

// Parses every complete message the query state permits; never reads the socket.
void klParseInput3(KXconn *conn);
// Reads an 'E' or 'N' body: an error becomes the pending result, a notice goes
// to the receiver. 0, or EOF when the body is not all there.
int klGetErrorNotice3(KXconn *conn, bool isError);
// Reads the server process id and cancel key (either protocol; the key is
// masked in the trace). 0, or EOF when they are not all there.
int klGetBackendKeyData(KXconn *conn);
// Records a server parameter (one node per name, newest first).
void klSaveParameterStatus(KXconn *conn, const char *name, const char *value);
// The protocol 3.0 start-up body in a new heap block (NULL when out of memory);
// its length goes to *packetlen either way.
char *klBuildStartupPacket3(KXconn *conn, int *packetlen, const KXenvOption *options);

// ---------------------------------------------------------------------------
// Protocol 2.0 messages and set-up (protocol2)

// Parses every complete message the query state permits; never reads the socket.
void klParseInput2(KXconn *conn);
// Reads an 'E' or 'N' text: an error becomes the pending result, a notice goes
// to the receiver. 0, or EOF when the text is not all there.
int klGetErrorNotice2(KXconn *conn, bool isError);
// The 292-byte protocol 2.0 start-up body in a new heap block (NULL when out
// of memory); 292 goes to *packetlen either way. The table is not used.
char *klBuildStartupPacket2(KXconn *conn, int *packetlen, const KXenvOption *options);

// ---------------------------------------------------------------------------
// Query execution (exec)

// After a failed send: reads what the server still sent and parses it.
void klHandleSendFailure(KXconn *conn);
// Writes text into dst with each single quote and backslash doubled, the
// inside of an SQL string literal; returns its length. NULL dst only counts.
size_t klQuoteLiteral(char *dst, const char *text, size_t textLen);

// ---------------------------------------------------------------------------
// SIGPIPE for the length of one call (klsignal)

// Ignores SIGPIPE while a write may meet a reader that has gone (a socket
// the server closed, a pager that quit); the action before it, flags and
// mask included, comes back when the guard ends.
class SigpipeIgnored {
  public:
    SigpipeIgnored();
    ~SigpipeIgnored();
    SigpipeIgnored(const SigpipeIgnored &) = delete;
    SigpipeIgnored &operator=(const SigpipeIgnored &) = delete;

  private:
    struct sigaction saved_ {};
    bool installed_ = false;
};

// ---------------------------------------------------------------------------
// Character length rules (wchar)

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

// ---------------------------------------------------------------------------
// Escaping (escape)

// Records the client encoding of the connection established or switched
// last; KLescapeString walks its input by that encoding's characters.
void klNoteClientEncoding(int encoding);

// ---------------------------------------------------------------------------
// Result printing (print)

// What KLprint's pager decision looks at besides the options.
struct KLpagerFacts {
    bool toStdout;      // the stream is standard output
    bool stdinIsTty;    // standard input is a terminal
    bool stdoutIsTty;   // standard output is a terminal
    const char *pager;  // PAGER, or NULL
};

// True when the output of rows x columns, lineWidth bytes a line, goes
// through the pager: wanted, possible, and estimated not to fit 24 x 80.
bool klWantPager(const KLprintOptions &po, int rows, int columns, int64_t lineWidth,
                 const KLpagerFacts &facts);

#endif  // KL_INT_H
