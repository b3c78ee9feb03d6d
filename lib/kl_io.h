// Buffered I/O and message framing (io): the connection's input and output
// buffers, the get and put functions the parsers and senders use, reading
// and sending through the secure transport, closing the socket, waiting on
// it, and the protocol trace. Calls the secure transport and, for the
// notice of an unsupported integer size, the result layer.
//
// Get, put and framing functions return 0, or EOF when the buffered input ends
// too early or the output buffer cannot grow. The get functions move only
// inParsePos, never inConsumed.
#ifndef KL_IO_H
#define KL_IO_H

#include "kl_records.h"

#include <cstddef>
#include <cstdint>
#include <ctime>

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

// The trace lines of klGetInt and klGetnchar, for readers that take bytes
// straight from the input buffer; callers test traceStream first.
void klTraceGetInt(KXconn *conn, size_t bytes, int value);
void klTraceGetnchar(KXconn *conn, const char *s, size_t len);

#endif  // KL_IO_H
