// Results (result): the result object's block storage, the result under
// construction on a connection and its hand-over, and the library's own
// notices. Builds on the records and the expandable buffer; calls no other
// layer. The parsers, query execution and everything above build and hand
// over results only through these functions.
#ifndef KL_RESULT_H
#define KL_RESULT_H

#include "kl_records.h"

#include <cstddef>
#include <memory>

// Space in the result's blocks, freed by KLclear; aligned for records. 0 bytes
// give &emptyValue; NULL for a NULL result or when memory runs out.
void *klResultAlloc(KXresult *res, size_t nBytes, bool aligned);

// klResultAlloc's first step for an aligned request: the head block's offset
// moves up to the alignment boundary.
inline void klResultAlignHead(KXresult *res) {
    const int32_t pad = -res->blockOffset & static_cast<int32_t>(kResultAlign - 1);
    // The head block's end is aligned, so the padding never exceeds the free space.
    res->blockOffset += pad;
    res->blockSpace -= pad;
}
// nBytes (more than 0) from the head block's free space, or NULL when they do
// not fit there; never a new block.
inline void *klResultCarveHead(KXresult *res, size_t nBytes) {
    if (nBytes > static_cast<size_t>(res->blockSpace)) return nullptr;
    char *space = res->blockHead + res->blockOffset;
    res->blockOffset += static_cast<int32_t>(nBytes);
    res->blockSpace -= static_cast<int32_t>(nBytes);
    return space;
}
// Hands the last nBytes of the piece klResultCarveHead just gave back to the
// head block, for a caller that asked for an upper bound.
inline void klResultUncarveHead(KXresult *res, size_t nBytes) {
    res->blockOffset -= static_cast<int32_t>(nBytes);
    res->blockSpace += static_cast<int32_t>(nBytes);
}
// A copy of str in the result's blocks, or NULL.
char *klResultStrdup(KXresult *res, const char *str);
// A copy of msg becomes the error text; NULL or "" clears it.
void klSetResultError(KXresult *res, const char *msg);
// Appends msg to the error text; NULL msg does nothing.
void klCatenateResultError(KXresult *res, const char *msg);
// Doubles the row pointer array (128 slots at first): 1, or 0 when it cannot
// grow (nothing changed).
int klGrowRows(KXresult *res);
// Appends a row: 1, or 0 when the pointer array cannot grow (nothing changed).
inline int klAddTuple(KXresult *res, KXcellValue *row) {
    if (res->rowCount >= res->rowCapacity && !klGrowRows(res)) return 0;
    res->rows[res->rowCount++] = row;
    return 1;
}
// Stores a field as the newest; dropped when memory runs out.
void klSaveMessageField(KXresult *res, char code, const char *value);

// Frees the pending result; pendingResult and pendingRow become NULL.
void klClearAsyncResult(KXconn *conn);
// A fatal result with a text, which an error found later joins.
inline bool klHoldsError(const KXresult *res) {
    return res != nullptr && res->execStatus == KXRES_FATAL_ERROR && res->resultError != nullptr;
}
// The connection's error text becomes (or joins) a pending fatal result.
void klSaveErrorResult(KXconn *conn);
// Hands over the pending result and sets the connection's error text to its
// text; with none pending, a new fatal result with the connection's text.
// A failed connection keeps saying why it failed: a result without a text
// leaves its text as it is.
KXresult *klPrepareAsyncResult(KXconn *conn);
// Empties the connection's error text, unless the connection has failed.
void klClearErrorText(KXconn *conn);

// Owns a result until it is handed on.
struct KLresultDeleter {
    void operator()(KXresult *res) const { KLclear(res); }
};
using ResultHandle = std::unique_ptr<KXresult, KLresultDeleter>;

// A notice of at most 1023 characters to the handlers' receiver, if any.
void klInternalNotice(const KXnoticeHandlers *hooks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// The same notice, made for delivery later; none when the handlers have no
// receiver or memory runs out.
ResultHandle klMakeNotice(const KXnoticeHandlers *hooks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Hands a notice to the receiver copied into it, then frees it; none does
// nothing. The receiver is application code: it may read and parse input,
// so the parsers deliver only between messages.
void klDeliverNotice(ResultHandle notice);

#endif  // KL_RESULT_H
