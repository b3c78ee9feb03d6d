// Query execution: sending commands and collecting their results (exec),
// COPY (copy), fast-path calls (fastpath) and large objects (lobj). Calls the
// parsers of the connection's protocol, buffered I/O and the result layer;
// the public functions are in libkl.h, these are shared within the layer and
// with the layer above. The one call upward: a failed protocol 2.0 COPY
// resets the connection through the public KLreset and KLresetStart.
#ifndef KL_EXEC_H
#define KL_EXEC_H

#include "kl_records.h"

#include <cstddef>

// The connection is in a COPY, either way.
inline bool klInCopy(const KXconn *conn) {
    return conn->queryState == KXQUERY_COPY_IN || conn->queryState == KXQUERY_COPY_OUT;
}
// The COPY is over: the command goes on (busy), and a COPY result that was
// never collected goes with the COPY, so that it cannot pass for a later result.
void klLeaveCopy(KXconn *conn);
// The library has ended the caller's COPY on a failure, whose text is the
// connection's: until the caller ends the COPY too, the COPY calls report it.
void klCopyEndedByFailure(KXconn *conn);
// The caller has ended its COPY, or the command or connection it belonged to
// is over: no non-blocking end is left to finish and no failure to report.
void klCopyEndTaken(KXconn *conn);
// On a closed connection, a COPY OUT whose buffered input holds no row and no
// end of its data can never end: it is over, and those bytes go (the
// command goes on, busy). True when it ended.
bool klEndStalledCopyOut(KXconn *conn);
// After a failed send or read: reads what the server still sent, while the
// socket is open, and parses it.
void klHandleSendFailure(KXconn *conn);
// Parses what is buffered with the parser of the connection's protocol.
void klParseInput(KXconn *conn);
// Flushes, waiting for the socket to take more while a non-blocking
// connection leaves data queued, and reading what the server sends
// meanwhile. False on failure.
bool klFlushAll(KXconn *conn);
// Writes text into dst with each single quote and backslash doubled, the
// inside of an SQL string literal; returns its length. NULL dst only counts.
size_t klQuoteLiteral(char *dst, const char *text, size_t textLen);

// KLfn with the size of the result buffer known: a byte result longer than
// capacity fails instead of being stored. capacity -1: the caller vouches
// for the buffer (KLfn's own contract).
KXresult *klFunctionCall(KXconn *conn, ObjectId fnid, void *resultBuf, int capacity, int *resultLen,
                         bool resultIsInt, const KLfnArg *args, int nargs);

#endif  // KL_EXEC_H
