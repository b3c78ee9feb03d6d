// What the two protocol parsers share: building the result under
// construction, reporting errors into it, queueing notifications, and the
// messages both protocols carry alike (key data, server parameters).
#include "kl_protocol.h"

#include "kl_buffer.h"
#include "kl_encnames.h"
#include "kl_escape.h"
#include "kl_io.h"
#include "kl_list.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Holds the steps both protocol parsers share: entering COPY OUT with its row offset and line
// state reset, creating the pending result only when none exists, sizing its column array, storing
// a length-capped command tag, queueing notifications, turning formatted text into an error
// result, and recording key data and server parameters. Each notification and each parameter is
// one malloc block holding the struct followed by its strings, and a replaced parameter is
// released with one free. A parameter status message also updates the client encoding or the
// numeric server version.
void klStartCopyOut(KXconn *conn) {
    conn->queryState = KXQUERY_COPY_OUT;
    conn->copyRowOffset = 0;
    conn->copyLine = KXcopyLine::kStart;
}

// An existing pending result is kept with its own status; false only when none existed and
// creating one failed.
bool klEnsurePendingResult(KXconn *conn, ExecStatusType status) {
    if (conn->pendingResult == nullptr) conn->pendingResult = KLmakeEmptyKXresult(conn, status);
    return conn->pendingResult != nullptr;
}

// The count is stored even when allocation fails. Zero columns allocate nothing and leave the
// columns pointer as it was.
bool klSetColumns(KXresult *res, int count) {
    res->columnCount = count;
    if (count == 0) return true;
    size_t bytes = static_cast<size_t>(count) * sizeof(KXcolumnDesc);
    res->columns = static_cast<KXcolumnDesc *>(klResultAlloc(res, bytes, true));
    if (res->columns == nullptr) return false;
    memset(res->columns, 0, bytes);
    return true;
}

void klSetCommandTag(KXresult *res, const char *tag) {
    // At most kCommandTagSize - 1 bytes are copied, so the NUL always fits and a longer tag is cut
    // short.
    const size_t len = strnlen(tag, kCommandTagSize - 1);
    memcpy(res->commandTag, tag, len);
    res->commandTag[len] = '\0';
}

void klQueueNotification(KXconn *conn, int senderPid, const char *name, const char *extra) {
    const size_t nameSize = strlen(name) + 1;
    const size_t extraSize = extra != nullptr ? strlen(extra) + 1 : 0;
    // Layout: the struct, then the name with its NUL, then the extra text with its NUL when one is
    // given.
    auto *notify =
        static_cast<KXnotification *>(malloc(sizeof(KXnotification) + nameSize + extraSize));
    if (notify == nullptr) return;  // dropped; the message still counts as read
    notify->name = reinterpret_cast<char *>(notify + 1);
    memcpy(notify->name, name, nameSize);
    notify->senderPid = senderPid;
    if (extra != nullptr) {
        notify->extra = notify->name + nameSize;
        memcpy(notify->extra, extra, extraSize);
    } else {
        notify->extra = notify->name + nameSize - 1;  // the name's own NUL
    }
    DLAddTail(conn->notifyQueue, DLNewElem(notify));
}

void klReportError(KXconn *conn, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    klVSetErrorText(&conn->errorText, fmt, args);
    va_end(args);
    klSaveErrorResult(conn);
}

void klReportOutOfMemory(KXconn *conn) {
    klClearAsyncResult(conn);
    klReportError(conn, "out of memory for query result");
}

int klGetBackendKeyData(KLmessage &msg) {
    int pid, key;
    // The cancel key is a secret: the trace shows only that it arrived.
    if (klGetInt(&pid, 4, msg.conn, msg.end) != 0 || klGetSecretInt(&key, msg.conn, msg.end) != 0)
        return EOF;
    msg.conn->serverPid = pid;
    msg.conn->cancelKey = key;
    return 0;
}

void klSaveParameterStatus(KXconn *conn, const char *name, const char *value) {
    if (conn->traceStream != nullptr)
        fprintf(conn->traceStream, "klSaveParameterStatus: '%s' = '%s'\n", name, value);

    // Walking by link pointer unlinks the head and inner nodes alike. Only the first match is
    // removed, and the new entry is then pushed at the head.
    for (KXserverParam **link = &conn->serverParams; *link != nullptr; link = &(*link)->nextParam) {
        if (strcmp((*link)->paramName, name) == 0) {
            KXserverParam *old = *link;
            *link = old->nextParam;
            free(old);
            break;
        }
    }
    size_t nameSize = strlen(name) + 1;
    size_t valueSize = strlen(value) + 1;
    auto *param =
        static_cast<KXserverParam *>(malloc(sizeof(KXserverParam) + nameSize + valueSize));
    // If this allocation fails, the old entry is already gone, so the name drops out of the list
    // while the encoding or version below is still updated.
    if (param != nullptr) {
        param->paramName = reinterpret_cast<char *>(param + 1);
        memcpy(param->paramName, name, nameSize);
        param->paramValue = param->paramName + nameSize;
        memcpy(param->paramValue, value, valueSize);
        param->nextParam = conn->serverParams;
        conn->serverParams = param;
    }

    if (strcmp(name, "client_encoding") == 0) {
        conn->clientEncoding = kx_char_to_encoding(value);
        klEncodingChanged(&conn->openEncoding, conn->clientEncoding);
    } else if (strcmp(name, "server_version") == 0) {
        // "%d.%d.%d" read without overflow: a number out of range ends the read.
        long parts[3] = {0, 0, 0};
        int count = 0;
        const char *p = value;
        // Example: "9.6" reads 9, then 6, and stops at the NUL with count 2, giving 90600. "10"
        // stops with count 1, giving 0.
        while (count < 3) {
            char *endp;
            errno = 0;
            long number = strtol(p, &endp, 10);
            if (endp == p || errno == ERANGE || number < INT_MIN || number > INT_MAX) break;
            parts[count++] = number;
            p = endp;
            if (count < 3 && *p++ != '.') break;
        }
        // A count below 2, or a sum outside the int32 range, sets the version to 0.
        int64_t version = int64_t{parts[0]} * 10000 + int64_t{parts[1]} * 100 + parts[2];
        conn->serverVersionNum = count >= 2 && version >= INT32_MIN && version <= INT32_MAX
                                     ? static_cast<int32_t>(version)
                                     : 0;
    }
}
