// Protocol parsers (protocol3, protocol2, and protocol for what they share):
// the server's messages in the input buffer become results, notices,
// notifications, server parameters and transaction states. They read the
// input through buffered I/O, build results through the result layer, and
// never read the socket or wait.
#ifndef KL_PROTOCOL_H
#define KL_PROTOCOL_H

#include "kl_records.h"
#include "kl_result.h"

#include <cstdint>

// One message being read. Its readers take bytes only up to end: the end of
// the body under protocol 3.0, the end of what has arrived under 2.0, whose
// messages carry no length. A notice the message brings waits in notice
// until the message is consumed: the receiver may read or parse input, so it
// runs only between messages.
struct KLmessage {
    KXconn *conn;
    int32_t end;
    ResultHandle notice;
};

// ---------------------------------------------------------------------------
// Protocol 3.0

// Parses every complete message the query state permits; never reads the socket.
void klParseInput3(KXconn *conn);

// How the message at the first unconsumed byte stands.
enum class KLframe {
    kComplete,    // all there; the cursor stands at its body
    kIncomplete,  // not all there yet; the input buffer can take the rest
    kLost,        // synchronisation lost: reported as the pending error, connection dropped
};
// Frames the message at the first unconsumed byte, for the parser and for the
// exchanges that read their own replies (COPY OUT, the fast path). On
// kComplete *id is its type and *end the end of its body.
KLframe klFrameMessage3(KXconn *conn, char *id, int32_t *end);
// Notifications ('A'), notices ('N') and parameter reports ('S') may stand
// anywhere in the server's output and are read where they stand.
bool klIsAsyncMessage3(char id);
// Reads one of those bodies; a notice waits in msg.notice. 0, or EOF when
// the body ends first.
int klReadAsyncMessage3(KLmessage &msg, char id);
// Reads a ready-for-query body into the transaction status. 0, or EOF.
int klGetReadyForQuery3(KLmessage &msg);
// Reads an 'E' or 'N' body: an error becomes the pending result, a notice
// waits in msg.notice. 0, or EOF when the body ends first.
int klGetErrorNotice3(KLmessage &msg, bool isError);
// Records a server parameter (one node per name, newest first).
void klSaveParameterStatus(KXconn *conn, const char *name, const char *value);

// ---------------------------------------------------------------------------
// Protocol 2.0

// Parses every complete message the query state permits; never reads the socket.
void klParseInput2(KXconn *conn);
// Reads an 'E' or 'N' text: an error becomes the pending result, a notice
// waits in msg.notice. 0, or EOF when the text is not all there.
int klGetErrorNotice2(KLmessage &msg, bool isError);
// Reads a notification and queues it. 0, or EOF when it is not all there.
int klGetNotify2(KLmessage &msg);

// ---------------------------------------------------------------------------
// Both protocols (protocol)

// Reads the server process id and cancel key (the key is masked in the
// trace). 0, or EOF when they are not all there.
int klGetBackendKeyData(KLmessage &msg);

// COPY OUT begins: its readers start at the start of its first row.
void klStartCopyOut(KXconn *conn);
// Makes the pending result when there is none; false when out of memory.
bool klEnsurePendingResult(KXconn *conn, ExecStatusType status);
// Gives the result count zeroed column descriptors; false when out of memory.
bool klSetColumns(KXresult *res, int count);
// Stores a command tag in the result, cut to the 39 characters it holds.
void klSetCommandTag(KXresult *res, const char *tag);
// Queues a notification in one allocation; a NULL extra (protocol 2.0 sends
// none) reads as empty. One that cannot be allocated is dropped.
void klQueueNotification(KXconn *conn, int senderPid, const char *name, const char *extra);
// Sets the connection's error text (the newline is added) and turns it into
// the pending error result.
void klReportError(KXconn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The result under construction gives way to "out of memory for query result".
void klReportOutOfMemory(KXconn *conn);

#endif  // KL_PROTOCOL_H
