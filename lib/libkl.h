/*
 * libkl: the client library of the Orvane SQL server.
 *
 * Plain C interface. Every object the library hands out has exactly one
 * releasing function, named beside the function that makes it. Strings
 * returned by accessors point into the object they were read from and live
 * as long as it does, unless said otherwise.
 */
#ifndef LIBKL_H
#define LIBKL_H

#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Everything declared here is the library's interface; the library itself
 * is built with hidden visibility. */
#pragma GCC visibility push(default)

/* Unsigned 32-bit object identifier of the server; 0 means none. */
typedef unsigned int ObjectId;

/* Large-object access mode bits, combined with OR. */
#define LO_WRITE 0x00020000
#define LO_READ 0x00040000

typedef enum {
    KXCONN_READY,
    KXCONN_FAILED,
    KXCONN_CONNECTING,    /* waiting for the socket connect to finish */
    KXCONN_CONNECTED,     /* socket open: the start-up packet goes next */
    KXCONN_AWAIT_AUTH,    /* waiting for the server's authentication request */
    KXCONN_AUTH_DONE,     /* authenticated: collecting the start-up messages */
    KXCONN_ENV_SETUP,     /* protocol 2.0: sending the environment's settings */
    KXCONN_SSL_NEGOTIATE, /* waiting for the answer to the SSL request, then the handshake */
    KXCONN_OPEN_SOCKET    /* about to open a socket to the current address */
} KXconnStatus;

typedef enum { KXPOLL_FAILED, KXPOLL_READING, KXPOLL_WRITING, KXPOLL_OK } KXpollStatus;

typedef enum {
    KXRES_EMPTY_QUERY = 0,
    KXRES_COMMAND_OK,
    KXRES_TUPLES_OK,
    KXRES_COPY_OUT,
    KXRES_COPY_IN,
    KXRES_BAD_RESPONSE,
    KXRES_NONFATAL_ERROR,
    KXRES_FATAL_ERROR
} ExecStatusType;

typedef enum {
    KXTX_IDLE,
    KXTX_ACTIVE,
    KXTX_IN_BLOCK,
    KXTX_IN_FAILED_BLOCK,
    KXTX_UNKNOWN
} KXtransStatus;

typedef enum { KXVERB_TERSE, KXVERB_DEFAULT, KXVERB_VERBOSE } KXverbosity;

/* Opaque handles. */
typedef struct kx_conn KXconn;
typedef struct kx_result KXresult;

/* The SSL library's connection object, as returned by KLgetssl. */
struct ssl_st;

/* Notice callbacks: the receiver gets each notice as a KXRES_NONFATAL_ERROR
 * result, freed as soon as it returns; the default receiver hands the text to
 * the processor, whose default writes it to standard error.
 * A receiver or processor runs inside the library call that read the notice.
 * It may call KLconsumeInput, KLisBusy, KLnotifies (and free what it returns),
 * KLflush and the accessors of the connection and of results: nothing the
 * server sent is lost by that. It must not send a command, wait for a result
 * (KLgetResult, KLexec...), reset or finish the connection. */
typedef void (*KXnoticeReceiverFn)(void *arg, const KXresult *res);
typedef void (*KXnoticeProcessorFn)(void *arg, const char *message);

/* One asynchronous notification, one allocation; release with KLfreemem. */
typedef struct KXnotification {
    char *name;    /* condition name */
    int senderPid; /* process id of the notifying server process */
    char *extra;   /* extra text; empty under protocol 2.0 */
} KXnotification;

/* One connection option; arrays end with a row whose keyword is NULL. */
typedef struct KLconninfoOption {
    const char *keyword;
    const char *envVar;       /* environment variable that supplies a value, or NULL */
    const char *defaultValue; /* built-in default, or NULL */
    char *value;              /* NULL when no source supplied one */
    const char *label;
    const char *displayChar; /* "", "*" (secret) or "D" (debug) */
    int displaySize;
} KLconninfoOption;

/* One argument of a fast-path call. */
typedef struct KLfnArg {
    int argLength; /* bytes; -1 is a NULL argument (protocol 3.0 only) */
    int isInteger; /* non-zero: the value is u.intValue */
    union {
        int intValue;
        const char *argBytes;
    } u;
} KLfnArg;

/* Options of the result printer; a flag is off when its byte is 0. */
typedef struct KLprintOptions {
    char showHeadings;
    char alignColumns;
    char boxedFormat;
    char htmlFormat;
    char expandedFormat;
    char usePager;
    char *fieldSeparator;
    char *tableAttributes;
    char *caption;
    char **replacementNames;
} KLprintOptions;

/* Expandable NUL-terminated string buffer. */
typedef struct KLExpBufferData {
    char *text;            /* NULL when the buffer has no block */
    unsigned int length;   /* text bytes, not counting the NUL */
    unsigned int capacity; /* size of the block; 0 without one */
} KLExpBufferData;
typedef KLExpBufferData *KLExpBuffer;

/* Names of the execution statuses, indexed by ExecStatusType. */
extern const char *const kxresStatus[];

/* ---- Expandable string buffers (buf must not be NULL unless said) ---- */

/* Allocates a buffer with a 256-byte block; NULL only when the record itself cannot be had. */
KLExpBuffer createKLExpBuffer(void);
/* Gives the record a 256-byte block (or none when memory runs out). */
void initKLExpBuffer(KLExpBuffer buf);
/* Frees the block and the record made by createKLExpBuffer; NULL does nothing. */
void destroyKLExpBuffer(KLExpBuffer buf);
/* Frees the block; the record stays usable with no block. */
void termKLExpBuffer(KLExpBuffer buf);
/* Empties the text and keeps the block; NULL does nothing. */
void resetKLExpBuffer(KLExpBuffer buf);
/* Replaces the text by the formatted text; silent when memory runs out. */
void printfKLExpBuffer(KLExpBuffer buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends the formatted text; silent when memory runs out. */
void appendKLExpBuffer(KLExpBuffer buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends a NUL-terminated string. */
void appendKLExpBufferStr(KLExpBuffer buf, const char *str);
/* Appends one character. */
void appendKLExpBufferChar(KLExpBuffer buf, char ch);
/* Appends count bytes, which may contain NULs; a NUL always follows. */
void appendBinaryKLExpBuffer(KLExpBuffer buf, const char *data, unsigned int count);

/* ---- Connection accessors and settings (all accept NULL) ---- */

/* Database name, or NULL. */
char *KLdb(const KXconn *conn);
/* User name, or NULL. */
char *KLuser(const KXconn *conn);
/* Password, or NULL. */
char *KLpass(const KXconn *conn);
/* Host name, else the local socket directory, else NULL. */
char *KLhost(const KXconn *conn);
/* Port as text, or NULL. */
char *KLport(const KXconn *conn);
/* The "tty" option, or NULL. */
char *KLtty(const KXconn *conn);
/* Command-line options for the server, or NULL. */
char *KLoptions(const KXconn *conn);
/* Connection status; KXCONN_FAILED for NULL. */
KXconnStatus KLstatus(const KXconn *conn);
/* Transaction status; KXTX_UNKNOWN unless the connection is ready. */
KXtransStatus KLtransactionStatus(const KXconn *conn);
/* Value of a parameter the server reported (case-sensitive name), or NULL. */
const char *KLparameterStatus(const KXconn *conn, const char *paramName);
/* Major protocol version in use; 0 for NULL or a failed connection. */
int KLprotocolVersion(const KXconn *conn);
/* Text of the last error, ending in a newline; empty when there is none. */
char *KLerrorMessage(const KXconn *conn);
/* The socket descriptor, or -1. */
int KLsocket(const KXconn *conn);
/* Process id of the serving server process; 0 unless ready. */
int KLbackendPID(const KXconn *conn);
/* Client encoding number; -1 unless ready. */
int KLclientEncoding(const KXconn *conn);
/* Sets how much of an error texts show; returns the previous verbosity. */
KXverbosity KLsetErrorVerbosity(KXconn *conn, KXverbosity verbosity);
/* Writes a protocol trace to the stream (not closed by the library). */
void KLtrace(KXconn *conn, FILE *debug_port);
/* Flushes and stops the protocol trace. */
void KLuntrace(KXconn *conn);
/* Installs a notice receiver (NULL changes nothing); returns the previous one. */
KXnoticeReceiverFn KLsetNoticeReceiver(KXconn *conn, KXnoticeReceiverFn proc, void *arg);
/* Installs a notice processor (NULL changes nothing); returns the previous one. */
KXnoticeProcessorFn KLsetNoticeProcessor(KXconn *conn, KXnoticeProcessorFn proc, void *arg);

/* ---- Connection set-up, reset and teardown ---- */

/* Connects from a connection string (NULL counts as empty), blocking until ready or failed
 * (see KLstatus and KLerrorMessage); NULL only when no connection object can be had.
 * Release with KLfinish, also after a failure. */
KXconn *KLconnectdb(const char *conninfo);
/* KLconnectdb with these values in place of the string's; a NULL or empty argument keeps
 * the value of the service file, the environment or the default. */
KXconn *KLsetdbLogin(const char *host, const char *port, const char *options, const char *tty,
                     const char *dbName, const char *login, const char *pwd);
/* Begins a connect without waiting for the server; drive it with KLconnectPoll. NULL only
 * when no connection object can be had; a connect that failed at once has KXCONN_FAILED. */
KXconn *KLconnectStart(const char *conninfo);
/* One step of a connect: wait for KLsocket to be readable or writable as it says, then
 * call again; KXPOLL_OK ready, KXPOLL_FAILED failed (also for NULL). */
KXpollStatus KLconnectPoll(KXconn *conn);
/* Sends Terminate on a ready connection, closes it and frees it; NULL does nothing. */
void KLfinish(KXconn *conn);
/* Closes the connection and connects again with the same options, blocking; NULL does nothing. */
void KLreset(KXconn *conn);
/* Closes the connection and begins connecting again: 1 begun (drive with KLresetPoll), 0 failed. */
int KLresetStart(KXconn *conn);
/* One step of the reconnect begun by KLresetStart; the same as KLconnectPoll. */
KXpollStatus KLresetPoll(KXconn *conn);

/* ---- Connection options ---- */

/* A new array of every option with the value it would take from the service
 * file, the environment, the built-in defaults and the system's user name;
 * NULL when it cannot be built. Release with KLconninfoFree. */
KLconninfoOption *KLconndefaults(void);
/* Frees an option array and its values; NULL does nothing. */
void KLconninfoFree(KLconninfoOption *connOptions);

/* ---- Results and their accessors (all accept NULL) ---- */

/* A new empty result; with a connection it copies its handlers and, for an
 * error status, its error text. NULL when memory runs out. Release with KLclear. */
KXresult *KLmakeEmptyKXresult(KXconn *conn, ExecStatusType status);
/* Frees a result and everything in it; NULL does nothing. */
void KLclear(KXresult *res);
/* Status of the result; KXRES_FATAL_ERROR for NULL. */
ExecStatusType KLresultStatus(const KXresult *res);
/* Name of a status; "invalid ExecStatusType code" above 7. */
char *KLresStatus(ExecStatusType status);
/* Error text of the result, or "". */
char *KLresultErrorMessage(const KXresult *res);
/* Text of the newest error field with the code, or NULL. */
char *KLresultErrorField(const KXresult *res, int fieldcode);
/* Number of rows; 0 for NULL. */
int KLntuples(const KXresult *res);
/* Number of columns; 0 for NULL. */
int KLnfields(const KXresult *res);
/* 1 when the values are in binary form, else 0. */
int KLbinaryTuples(const KXresult *res);
/* Column name, or NULL (a bad index raises a notice). */
char *KLfname(const KXresult *res, int field_num);
/* Column number for a name (folded to lower case unless quoted), or -1. */
int KLfnumber(const KXresult *res, const char *field_name);
/* Table the column comes from, or 0. */
ObjectId KLftable(const KXresult *res, int field_num);
/* Column number within its table, or 0. */
int KLftablecol(const KXresult *res, int field_num);
/* Format code of the column: 0 text, 1 binary. */
int KLfformat(const KXresult *res, int field_num);
/* Type object id of the column, or 0. */
ObjectId KLftype(const KXresult *res, int field_num);
/* Type size as the server reports it; negative for variable size. */
int KLfsize(const KXresult *res, int field_num);
/* Type modifier of the column. */
int KLfmod(const KXresult *res, int field_num);
/* Command tag, or NULL for a NULL result. */
char *KLcmdStatus(KXresult *res);
/* Object id of an inserted row as text (a buffer of the calling thread, overwritten by its
   next call), or "". */
char *KLoidStatus(const KXresult *res);
/* Object id of an inserted row, or 0. */
ObjectId KLoidValue(const KXresult *res);
/* Number of rows affected as text, or "" (a tag without its count raises a notice). */
char *KLcmdTuples(KXresult *res);
/* The value's bytes ("" for NULL), or NULL for a bad index. */
char *KLgetvalue(const KXresult *res, int tup_num, int field_num);
/* Length of the value in bytes; 0 for NULL. */
int KLgetlength(const KXresult *res, int tup_num, int field_num);
/* 1 when the value is NULL (or the index is bad), else 0. */
int KLgetisnull(const KXresult *res, int tup_num, int field_num);

/* ---- Path functions (both '/' and '\\' separate) ---- */

/* 1 when the path starts with a separator or with an ASCII letter, ':' and a separator; else 0. */
int is_absolute_path(const char *filename);
/* The first separator in the path, or NULL when it has none. */
char *first_path_separator(const char *filename);
/* The last separator in the path, or NULL when it has none. */
char *last_path_separator(const char *filename);
/* The part of argv0 after its last separator (a pointer into argv0, no copy). */
const char *get_progname(const char *argv0);

/* ---- Encoding names ---- */

/* Canonical name of an encoding number; "" (never NULL) outside 0 to 33. Static text. */
const char *kx_encoding_to_char(int encoding);

/* ---- Secure transport ---- */

/* The connection's SSL object, for the SSL library's own functions; NULL for a
 * NULL or plain connection. It lives until the connection is closed or reset. */
struct ssl_st *KLgetssl(KXconn *conn);

/* ---- Query execution and asynchronous processing ---- */

/* Sends a query (several statements allowed): 1 queued and flushed, 0 failure
 * (see KLerrorMessage). */
int KLsendQuery(KXconn *conn, const char *query);
/* Sends a command with parameters (protocol 3.0 only; at most 65535; binary
 * values need lengths): 1 or 0. */
int KLsendQueryParams(KXconn *conn, const char *command, int nParams, const ObjectId *paramTypes,
                      const char *const *paramValues, const int *paramLengths,
                      const int *paramFormats, int resultFormat);
/* Runs the statement prepared under stmtName with parameters (protocol 3.0 only): 1 or 0. */
int KLsendQueryPrepared(KXconn *conn, const char *stmtName, int nParams,
                        const char *const *paramValues, const int *paramLengths,
                        const int *paramFormats, int resultFormat);
/* Reads what the socket has (flushing first when non-blocking) without
 * parsing: 1, or 0 on failure. */
int KLconsumeInput(KXconn *conn);
/* Parses buffered input; 1 while a result is still incomplete (KLgetResult would block), else 0. */
int KLisBusy(KXconn *conn);
/* The next result of the current command (blocks until complete), or NULL when there is none. */
KXresult *KLgetResult(KXconn *conn);
/* Runs a query and returns its last result (errors in a row joined), or NULL
 * when nothing was sent. */
KXresult *KLexec(KXconn *conn, const char *query);
/* KLsendQueryParams run to completion, as KLexec. */
KXresult *KLexecParams(KXconn *conn, const char *command, int nParams, const ObjectId *paramTypes,
                       const char *const *paramValues, const int *paramLengths,
                       const int *paramFormats, int resultFormat);
/* KLsendQueryPrepared run to completion, as KLexec. */
KXresult *KLexecPrepared(KXconn *conn, const char *stmtName, int nParams,
                         const char *const *paramValues, const int *paramLengths,
                         const int *paramFormats, int resultFormat);
/* The oldest queued notification, removed from the queue (free with KLfreemem), or NULL. */
KXnotification *KLnotifies(KXconn *conn);
/* Sets (1) or clears (0) non-blocking sends; 0, or -1 when queued output
 * cannot be flushed first. */
int KLsetnonblocking(KXconn *conn, int arg);
/* 1 when the connection is non-blocking, else 0 (also for NULL). */
int KLisnonblocking(const KXconn *conn);
/* Sends queued output: 0 all sent, 1 data left (non-blocking), -1 failure (also for NULL). */
int KLflush(KXconn *conn);
/* Frees memory the library handed out (notifications, COPY rows, escaped
 * text); NULL does nothing. */
void KLfreemem(void *ptr);
/* Frees a notification; the same as KLfreemem. */
void KLfreeNotify(KXnotification *notify);
/* Sets the client encoding by an ASCII name of at most 100 quoted characters: 0, or -1. */
int KLsetClientEncoding(KXconn *conn, const char *encoding);

/* ---- COPY (after a command answered KXRES_COPY_IN or KXRES_COPY_OUT) ----
 * A COPY that a call ends because of a failure (its data cannot go out, the connection
 * closed) is still the caller's to end: until KLputCopyEnd, KLendcopy, KLgetResult or a
 * new query, the COPY calls fail with that failure's text, and KLendcopy ends it as a
 * failed COPY. Rows that arrived before a connection closed are read all the same. */

/* Queues nbytes bytes of COPY IN data (a count of 0 or less sends nothing): 1 queued,
 * 0 no room yet on a non-blocking connection (KLflush and call again), -1 failure. A
 * server that failed the COPY or went away shows as -1 within 64 KiB of data; its error
 * stays for the command's result. */
int KLputCopyData(KXconn *conn, const char *buffer, int nbytes);
/* Ends COPY IN, failing it with the reason errormsg unless NULL (protocol 3.0 only):
 * 1 sent or queued, -1 failure; then KLgetResult until NULL for the command's result. */
int KLputCopyEnd(KXconn *conn, const char *errormsg);
/* Sets *buffer to the next COPY OUT row (new, NUL added, free with KLfreemem) or NULL: its
 * length, 0 none yet (async non-zero only), -1 the data ended (then KLgetResult), -2 failure. */
int KLgetCopyData(KXconn *conn, char **buffer, int async);
/* Reads a COPY OUT text line into string (length bytes, newline dropped, NUL added): 0 a
 * whole line (the line "\\." ends the data, and comes again on later calls), 1 more of it
 * follows next call, -1 failure (see KLerrorMessage). */
int KLgetline(KXconn *conn, char *string, int length);
/* Copies up to bufsize bytes of COPY OUT data without waiting (no NUL added; a line ends
 * with its newline): the count, 0 nothing complete yet, -1 the end of the data (also on
 * later calls), no COPY OUT, or a connection that closed before the end (with a text). */
int KLgetlineAsync(KXconn *conn, char *buffer, int bufsize);
/* KLputnbytes of the text without its NUL: 0, or -1 on failure. */
int KLputline(KXconn *conn, const char *string);
/* Queues nbytes bytes of COPY IN data, as KLputCopyData: 0, or -1 on failure or no room. */
int KLputnbytes(KXconn *conn, const char *buffer, int nbytes);
/* Ends COPY IN or OUT (under 2.0 the caller sent the line "\\.\n" first) and collects
 * the command's result: 0 succeeded (also for NULL), 1 failed (a 2.0 connection is reset).
 * Non-blocking it also returns 1, with an empty KLerrorMessage, while the end is unsent or
 * the result has not arrived; called again, it only finishes that end: 1 not yet, 0
 * succeeded, -1 failed. */
int KLendcopy(KXconn *conn);

/* ---- Fast-path calls ---- */

/* Calls server function fnid on an idle connection; the value goes to result_buf (as an int
 * with result_is_int, else its bytes: the buffer must hold the largest the function can
 * return) and its length to *result_len (-1 a NULL value). Free the result with KLclear;
 * NULL when nothing was sent (see KLerrorMessage). */
KXresult *KLfn(KXconn *conn, ObjectId fnid, int *result_buf, int *result_len, int result_is_int,
               const KLfnArg *args, int nargs);

/* ---- Large objects (a failure returns -1, or the object id 0; see KLerrorMessage) ---- */

/* Opens a large object with LO_READ and/or LO_WRITE: its descriptor, positioned at 0. */
int lo_open(KXconn *conn, ObjectId lobjId, int mode);
/* Closes a descriptor: 0, or -1. */
int lo_close(KXconn *conn, int fd);
/* Reads at most len bytes into buf: the count, 0 at the end of the object, or -1. */
int lo_read(KXconn *conn, int fd, char *buf, int len);
/* Writes len bytes: the count written, 0 for a length of 0, or -1. */
int lo_write(KXconn *conn, int fd, const char *buf, int len);
/* Moves the position (whence 0 start, 1 current, 2 end): the new position, or -1. */
int lo_lseek(KXconn *conn, int fd, int offset, int whence);
/* Creates an empty large object: its id, or 0. */
ObjectId lo_creat(KXconn *conn, int mode);
/* The position of a descriptor, or -1. */
int lo_tell(KXconn *conn, int fd);
/* Deletes a large object: 1, or -1. */
int lo_unlink(KXconn *conn, ObjectId lobjId);
/* Copies a local file into a new large object: its id, or 0 (what was created stays). */
ObjectId lo_import(KXconn *conn, const char *filename);
/* Copies a large object into a local file, created or truncated: 1, or -1. */
int lo_export(KXconn *conn, ObjectId lobjId, const char *filename);

/* ---- Cancel ---- */

/* Asks the server, over a second socket, to abandon the command the connection
 * runs: 1 delivered (the command's own result tells whether it stopped), 0 not
 * (see KLerrorMessage; nothing for NULL). Allocates nothing; errno is left as it
 * was, except after a failure to create the socket. */
int KLrequestCancel(KXconn *conn);

/* ---- Escaping ---- */

/* Writes the inside of a single-quoted SQL literal for at most length bytes of
 * from (a NUL ends it sooner) into to, which must hold 2 * length + 1 bytes,
 * such that read in the client encoding of any connection open in this
 * process the literal ends at its closing quote: quotes and backslashes
 * doubled, multibyte characters kept whole, a byte that begins a broken one
 * (or one the open encodings read apart) left out, a character cut short
 * ending the text. Returns the bytes written, the closing NUL not counted. */
size_t KLescapeString(char *to, const char *from, size_t length);
/* The escaped text form of bytea for length bytes, NUL-terminated; *to_length
 * gets its size with the NUL. NULL when memory runs out. Free with KLfreemem. */
unsigned char *KLescapeBytea(const unsigned char *from, size_t length, size_t *to_length);
/* The bytes of escaped bytea text (not NUL-terminated); *retbuflen gets their
 * number. NULL for NULL text or when memory runs out. Free with KLfreemem. */
unsigned char *KLunescapeBytea(const unsigned char *strtext, size_t *retbuflen);

/* ---- Character lengths ---- */

/* Bytes of the character that starts at s in the encoding (1 to 4); 1 for an
 * unknown encoding number. */
int KLmblen(const unsigned char *s, int encoding);
/* The encoding named by KXCLIENTENCODING: 0 (SQL_ASCII) when unset or empty,
 * -1 for a name not known. */
int KLenv2encoding(void);
/* Bytes of the UTF-8 character that starts at s (1 to 3). */
int kx_utf_mblen(const unsigned char *s);

/* ---- Printing ---- */

/* Writes the result to fout (NULL: standard output) in the layout the options
 * choose; through $PAGER when asked for, both standard input and output are
 * terminals and it would not fit 24 lines of 80 columns; a NULL separator
 * counts as empty. Nothing for a result without columns. Ends the process
 * with status 1 when memory runs out. */
void KLprint(FILE *fout, const KXresult *res, const KLprintOptions *po);
/* Writes names and values separated by fieldSep (NULL: one blank), filled out
 * to the column widths when fillAlign is set, with a heading when printHeader
 * is set and a row count unless quiet; then flushes fp (NULL: standard
 * output). */
void KLdisplayTuples(const KXresult *res, FILE *fp, int fillAlign, const char *fieldSep,
                     int printHeader, int quiet);
/* Writes every value as "|" (nothing when terse), a blank and the value, filled
 * to colWidth when above 0; bordered unless terse, names first when
 * printAttNames is set. fout must not be NULL. */
void KLprintTuples(const KXresult *res, FILE *fout, int printAttNames, int terseOutput,
                   int colWidth);

#pragma GCC visibility pop

#ifdef __cplusplus
}
#endif

#endif /* LIBKL_H */
