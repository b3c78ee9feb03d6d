// Buffered I/O and message framing (io): the connection's input and output
// buffers, the get and put functions the parsers and senders use, reading
// and sending through the secure transport, closing the socket, waiting on
// it, and the protocol trace. Calls the secure transport, the result layer
// for the notice of an unsupported integer size, and escaping's count of open
// connections when a socket closes.
//
// Get, put and framing functions return 0, or EOF when the buffered input ends
// too early or the output buffer cannot grow. The get functions move only
// the parse cursor (inParsePos), never inConsumed.
#ifndef KL_IO_H
#define KL_IO_H

#include "kl_records.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

// Largest size either buffer may grow to (the offsets are signed 32-bit).
constexpr int64_t kMaxConnBufferSize = INT32_MAX;

// ---------------------------------------------------------------------------
// The input buffer. Its bytes [inConsumed, inParsePos) belong to the message
// being read, [inParsePos, inFilled) have arrived behind the parse cursor.
// Outside this layer only these functions and the get functions move the
// positions. Offsets are valid until the input is read into again: a reader
// that hands control to the application (a notice receiver) first consumes
// its message and afterwards starts again from the positions.

// Offset of the parse cursor.
inline int32_t klInputPosition(const KXconn *conn) {
    return conn->inParsePos;
}
// Offset just past the last byte received: the end for readers of input
// that carries no lengths.
inline int32_t klInputEnd(const KXconn *conn) {
    return conn->inFilled;
}
// Bytes between the cursor and end; an end beyond what arrived counts as klInputEnd.
inline int32_t klInputLeft(const KXconn *conn, int32_t end) {
    const int32_t left = (end < conn->inFilled ? end : conn->inFilled) - conn->inParsePos;
    return left > 0 ? left : 0;
}
// Bytes of the message being read that the cursor has passed.
inline int32_t klInputParsed(const KXconn *conn) {
    return conn->inParsePos - conn->inConsumed;
}
// The bytes at the cursor, for readers that take them straight from the
// buffer (klInputLeft of them).
inline const char *klInputCursor(const KXconn *conn) {
    return conn->inBuf + conn->inParsePos;
}
// Moves the cursor forward to offset, never past what has arrived.
inline void klInputSkipTo(KXconn *conn, int32_t offset) {
    if (offset > conn->inFilled) offset = conn->inFilled;
    if (offset > conn->inParsePos) conn->inParsePos = offset;
}
// Puts the cursor back on the first unconsumed byte: the message is read again.
inline void klInputRewind(KXconn *conn) {
    conn->inParsePos = conn->inConsumed;
}
// The message up to the cursor is done with.
inline void klInputConsume(KXconn *conn) {
    conn->inConsumed = conn->inParsePos;
}
// Everything received so far is done with, unread.
inline void klInputDiscard(KXconn *conn) {
    conn->inConsumed = conn->inParsePos = conn->inFilled;
}
// Empties the input buffer: nothing received is read any more.
inline void klInputReset(KXconn *conn) {
    conn->inConsumed = conn->inParsePos = conn->inFilled = 0;
}
// Empties both buffers: nothing received is read, nothing queued is sent.
void klResetBuffers(KXconn *conn);

// Big-endian integers as the wire carries them: 2 bytes unsigned, 4 signed.
inline uint16_t klDecode16(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<uint16_t>((u[0] << 8) | u[1]);
}
inline int32_t klDecode32(const char *p) {
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return static_cast<int32_t>((uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) |
                                (uint32_t{u[2]} << 8) | u[3]);
}
inline void klEncode32(char *p, uint32_t value) {
    auto *u = reinterpret_cast<unsigned char *>(p);
    u[0] = static_cast<unsigned char>(value >> 24);
    u[1] = static_cast<unsigned char>(value >> 16);
    u[2] = static_cast<unsigned char>(value >> 8);
    u[3] = static_cast<unsigned char>(value);
}

// The trace lines of the get functions, also for readers that take bytes
// straight from the input buffer; callers test traceStream first.
void klTraceGetc(KXconn *conn, char c);
void klTraceGetInt(KXconn *conn, size_t bytes, int value);
void klTraceGetnchar(KXconn *conn, const char *s, size_t len);
// klGetInt's answer to a size other than 2 or 4: the notice, and EOF.
int klGetIntUnsupported(KXconn *conn, size_t bytes);

// The get functions take bytes from the cursor up to end (the end of a
// message body, or klInputEnd) and trace them; EOF when they are not all
// there, with the cursor unmoved. The two that read every message header
// are inline.
inline int klGetc(char *result, KXconn *conn, int32_t end) {
    if (klInputLeft(conn, end) < 1) return EOF;
    *result = conn->inBuf[conn->inParsePos++];
    if (conn->traceStream) klTraceGetc(conn, *result);
    return 0;
}
// A string with its NUL; the buffer's text becomes the string.
int klGets(KLExpBuffer buf, KXconn *conn, int32_t end);
// A string with its NUL, returned where it stands in the input buffer
// (valid until the input is read into again), or NULL.
const char *klGetsInPlace(KXconn *conn, int32_t end);
int klGetnchar(char *s, size_t len, KXconn *conn, int32_t end);
// Sizes 2 (unsigned) and 4. Another size is a fault of the caller: it raises
// a notice on the spot and gives EOF.
inline int klGetInt(int *result, size_t bytes, KXconn *conn, int32_t end) {
    if (bytes != 2 && bytes != 4) return klGetIntUnsupported(conn, bytes);
    if (klInputLeft(conn, end) < static_cast<int32_t>(bytes)) return EOF;
    const char *p = klInputCursor(conn);
    *result = bytes == 2 ? klDecode16(p) : klDecode32(p);
    conn->inParsePos += static_cast<int32_t>(bytes);
    if (conn->traceStream) klTraceGetInt(conn, bytes, *result);
    return 0;
}
// A 4-byte integer that the trace must not show: its line shows asterisks.
int klGetSecretInt(int *result, KXconn *conn, int32_t end);

// The same, up to the end of what has arrived.
inline int klGetc(char *result, KXconn *conn) {
    return klGetc(result, conn, klInputEnd(conn));
}
inline int klGets(KLExpBuffer buf, KXconn *conn) {
    return klGets(buf, conn, klInputEnd(conn));
}
inline int klGetnchar(char *s, size_t len, KXconn *conn) {
    return klGetnchar(s, len, conn, klInputEnd(conn));
}
inline int klGetInt(int *result, size_t bytes, KXconn *conn) {
    return klGetInt(result, bytes, conn, klInputEnd(conn));
}

// Bytes of complete messages waiting to be sent.
inline int32_t klOutputQueued(const KXconn *conn) {
    return conn->outCommitted;
}
// Room in the output buffer behind them, before it must grow.
inline int32_t klOutputRoom(const KXconn *conn) {
    return conn->outBufSize - conn->outCommitted;
}

// Complete messages go to the socket in whole chunks of this size as they
// fill; the rest waits for a flush.
constexpr int32_t kSendChunk = 8192;

// Starts a message (type 0: none); the length word follows under protocol 3
// or when forced.
int klPutMsgStart(char msg_type, bool force_len, KXconn *conn);
// Appends bytes without a trace line (the password message relies on it).
int klPutMsgBytes(const void *buf, size_t len, KXconn *conn);
int klPutc(char c, KXconn *conn);
int klPuts(const char *s, KXconn *conn);
int klPutnchar(const char *s, size_t len, KXconn *conn);
int klPutInt(int value, size_t bytes, KXconn *conn);
// Fills in the length word and commits the message; once sendFrom bytes are
// committed, whole 8192-byte chunks of them are sent.
int klPutMsgEnd(KXconn *conn, int32_t sendFrom = kSendChunk);
// The type byte (none for 0) and, under protocol 3, the length word that
// head a message.
constexpr int klMessageHeadSize(char msg_type, bool lengthWord) {
    return (msg_type != 0 ? 1 : 0) + (lengthWord ? 4 : 0);
}
// Writes the head of a message of len body bytes at p; returns where the
// body goes.
inline char *klWriteMessageHead(char *p, char msg_type, size_t len, bool lengthWord) {
    if (msg_type != 0) *p++ = msg_type;
    if (lengthWord) {
        klEncode32(p, static_cast<uint32_t>(len + 4));
        p += 4;
    }
    return p;
}
// klPutMessage for every message but one that only joins the queue: traced,
// or needing a larger buffer, or reaching sendFrom.
int klPutMessageSlow(char msg_type, const char *body, size_t len, KXconn *conn, int32_t sendFrom);
// A whole message of one body (klPutMsgStart, klPutnchar, klPutMsgEnd) in
// one step: the buffer is checked once per message, not once per piece. One
// that only joins the queue (untraced, with room for it, the queue short of
// sendFrom), as every row of a COPY IN does, costs no call.
inline int klPutMessage(char msg_type, const char *body, size_t len, KXconn *conn,
                        int32_t sendFrom = kSendChunk) {
    const bool lengthWord = klProtocolMajor(conn->protoVersion) > 2;
    const int64_t end = int64_t{conn->outCommitted} + klMessageHeadSize(msg_type, lengthWord) +
                        static_cast<int64_t>(len);
    if (conn->traceStream != nullptr || len > static_cast<size_t>(kMaxConnBufferSize) ||
        end > conn->outBufSize || end >= sendFrom)
        return klPutMessageSlow(msg_type, body, len, conn, sendFrom);
    char *p = klWriteMessageHead(conn->outBuf + conn->outCommitted, msg_type, len, lengthWord);
    if (len > 0) memcpy(p, body, len);
    conn->outLenPos = -1;
    conn->outMsgLimit = conn->outCommitted = static_cast<int32_t>(end);
    return 0;
}

// Make the buffer hold bytes_needed bytes in all; a negative need or one past
// kMaxConnBufferSize fails like an allocation failure.
int klCheckOutBufferSpace(int64_t bytes_needed, KXconn *conn);
int klCheckInBufferSpace(int64_t bytes_needed, KXconn *conn);

// 1 bytes read, 0 none available now, -1 failure (a lost connection is closed).
// While reads fill it, the input buffer grows up to 1 MiB. A failure met
// after bytes arrived in the same call is reported by the next call, so that
// the bytes before it are parsed first.
int klReadData(KXconn *conn);
// Reads, waiting first only when nothing has arrived: 1 bytes read, 0 none
// (the wait ended without data), -1 failure. The first wait after a loss
// that a call without a wait met fails with that loss's text.
int klAwaitInput(KXconn *conn);
// Gives the space a stream took back: the input buffer returns to its first
// size, unless the unread bytes need more.
void klShrinkInBuffer(KXconn *conn);
// The same for the output buffer, once what is queued fits its first size.
void klShrinkOutBuffer(KXconn *conn);
// Closes SSL and the socket, if open; from then on the connection no longer
// counts for escaping.
void klCloseSocket(KXconn *conn);
// klCloseSocket, and the connection is marked failed; the error text is the
// caller's.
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

#endif  // KL_IO_H
