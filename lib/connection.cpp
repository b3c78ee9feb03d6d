// The connection object: its construction and release, and the accessors
// and settings applications call on it.
#include "kl_connect.h"

#include "kl_io.h"
#include "kl_list.h"
#include "kl_result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// Hands the notice text to the processor copied into the notice itself, so a
// processor installed later does not see notices of older results.
void defaultNoticeReceiver(void * /*arg*/, const KXresult *res) {
    // A notice whose copied processor is NULL is dropped without output.
    if (res->resultHandlers.noticeProcessor != nullptr)
        res->resultHandlers.noticeProcessor(res->resultHandlers.processorArg,
                                            KLresultErrorMessage(res));
}

void defaultNoticeProcessor(void * /*arg*/, const char *message) {
    // The message is printed exactly as given, so any trailing newline must already be part of it.
    fprintf(stderr, "%s", message);
}

void freeNotifyQueue(DLList *queue) {
    // Each queued value is owned by the queue and freed before the list nodes are released.
    for (DLElem *elem = queue->head; elem != nullptr; elem = elem->next) free(elem->value);
    DLFreeList(queue);
}

void freeServerParams(KXserverParam *param) {
    while (param != nullptr) {
        // The next pointer is read before the node is freed, since the node cannot be touched
        // afterwards.
        KXserverParam *next = param->nextParam;
        free(param);
        param = next;
    }
}

// Stores a non-NULL handler with its argument; NULL only reads the current one.
template <typename Fn>
Fn swapHandler(Fn &slot, void *&slotArg, Fn proc, void *arg) {
    // The previous handler is returned whether or not a new one is stored, so a NULL proc serves
    // as a query.
    Fn previous = slot;
    if (proc != nullptr) {
        slot = proc;
        slotArg = arg;
    }
    return previous;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and release

KXconn *makeEmptyKXconn() {
    // calloc zeroes every field, so any pointer not set below starts as NULL; freeKXconn relies on
    // this when it releases a partly built object.
    auto *conn = static_cast<KXconn *>(calloc(1, sizeof(KXconn)));
    if (conn == nullptr) return nullptr;

    conn->noticeHandlers.noticeReceiver = defaultNoticeReceiver;
    conn->noticeHandlers.noticeProcessor = defaultNoticeProcessor;
    // A fresh object reports KXCONN_FAILED, so the status-guarded accessors (protocol version,
    // backend PID, encoding, transaction status) give their fallback values until the status
    // changes.
    conn->connStatus = KXCONN_FAILED;
    conn->queryState = KXQUERY_IDLE;
    conn->transStatus = KXTX_IDLE;
    conn->setenvState = SETENV_IDLE;
    conn->clientEncoding = 0;
    conn->errVerbosity = KXVERB_DEFAULT;
    conn->notifyQueue = DLNewList();
    // -1 means no socket; KLsocket hands this value back unchanged.
    conn->socketFd = -1;
    conn->sslAllowed = 1;
    conn->sslDeferred = 0;
    conn->inBufSize = kInitialBufferSize;
    conn->inBuf = static_cast<char *>(malloc(kInitialBufferSize));
    conn->outBufSize = kInitialBufferSize;
    conn->outBuf = static_cast<char *>(malloc(kInitialBufferSize));
    conn->nonBlocking = 0;
    initKLExpBuffer(&conn->errorText);
    initKLExpBuffer(&conn->scratchBuffer);
    initKLExpBuffer(&conn->copyFailure);

    // If any allocation failed, the partly built object goes to freeKXconn, where free on the NULL
    // fields does nothing.
    if (conn->inBuf == nullptr || conn->outBuf == nullptr || conn->errorText.text == nullptr ||
        conn->scratchBuffer.text == nullptr || conn->copyFailure.text == nullptr) {
        freeKXconn(conn);
        return nullptr;
    }
    return conn;
}

void freeKXconn(KXconn *conn) {
    if (conn == nullptr) return;

    klClearAsyncResult(conn);
    klCloseSocket(conn);
    // Any of these strings may still be NULL from calloc; free ignores NULL.
    for (char *text : {conn->hostName, conn->hostAddress, conn->portText, conn->socketDir,
                       conn->ttyText, conn->timeoutText, conn->optionText, conn->databaseName,
                       conn->userName, conn->passwordText, conn->sslModeText})
        free(text);
    // The notify queue is checked for NULL because makeEmptyKXconn does not check what DLNewList
    // returned.
    if (conn->notifyQueue != nullptr) freeNotifyQueue(conn->notifyQueue);
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    freeServerParams(conn->serverParams);
    free(conn->loFunctionIds);
    free(conn->inBuf);
    free(conn->outBuf);
    termKLExpBuffer(&conn->errorText);
    termKLExpBuffer(&conn->scratchBuffer);
    termKLExpBuffer(&conn->copyFailure);
    free(conn);
}

// ---------------------------------------------------------------------------
// Accessors

char *KLdb(const KXconn *conn) {
    return conn != nullptr ? conn->databaseName : nullptr;
}

char *KLuser(const KXconn *conn) {
    return conn != nullptr ? conn->userName : nullptr;
}

char *KLpass(const KXconn *conn) {
    return conn != nullptr ? conn->passwordText : nullptr;
}

char *KLhost(const KXconn *conn) {
    if (conn == nullptr) return nullptr;
    // Without a host name the socket directory is reported instead; the result is NULL when both
    // are unset.
    return conn->hostName != nullptr ? conn->hostName : conn->socketDir;
}

char *KLport(const KXconn *conn) {
    return conn != nullptr ? conn->portText : nullptr;
}

char *KLtty(const KXconn *conn) {
    return conn != nullptr ? conn->ttyText : nullptr;
}

char *KLoptions(const KXconn *conn) {
    return conn != nullptr ? conn->optionText : nullptr;
}

KXconnStatus KLstatus(const KXconn *conn) {
    return conn != nullptr ? conn->connStatus : KXCONN_FAILED;
}

KXtransStatus KLtransactionStatus(const KXconn *conn) {
    // A transaction status is reported only on a ready connection; while a query is not idle it is
    // KXTX_ACTIVE whatever transStatus holds.
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return KXTX_UNKNOWN;
    if (conn->queryState != KXQUERY_IDLE) return KXTX_ACTIVE;
    return conn->transStatus;
}

const char *KLparameterStatus(const KXconn *conn, const char *paramName) {
    if (conn == nullptr || paramName == nullptr) return nullptr;
    // A linear scan in which the first entry with an equal name wins; an unknown name gives NULL.
    for (const KXserverParam *param = conn->serverParams; param != nullptr;
         param = param->nextParam)
        if (strcmp(param->paramName, paramName) == 0) return param->paramValue;
    return nullptr;
}

int KLprotocolVersion(const KXconn *conn) {
    // Only the major number of protoVersion is returned, and 0 before a connection exists or after
    // it fails.
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return 0;
    return klProtocolMajor(conn->protoVersion);
}

char *KLerrorMessage(const KXconn *conn) {
    // The caller must not write to the returned text.
    if (conn == nullptr) return const_cast<char *>("connection pointer is NULL\n");
    return conn->errorText.text;
}

int KLsocket(const KXconn *conn) {
    return conn != nullptr ? conn->socketFd : -1;
}

int KLbackendPID(const KXconn *conn) {
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return 0;
    return conn->serverPid;
}

int KLclientEncoding(const KXconn *conn) {
    // -1 stands for an encoding that is not known yet, on any connection that is not ready.
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return -1;
    return conn->clientEncoding;
}

// ---------------------------------------------------------------------------
// Settings

KXverbosity KLsetErrorVerbosity(KXconn *conn, KXverbosity verbosity) {
    // With no connection nothing is stored, and the default is returned as the previous value.
    if (conn == nullptr) return KXVERB_DEFAULT;
    KXverbosity previous = conn->errVerbosity;
    conn->errVerbosity = verbosity;
    return previous;
}

void KLtrace(KXconn *conn, FILE *debug_port) {
    if (conn == nullptr) return;
    // Stopping the old trace first flushes its stream; passing NULL here simply turns tracing off.
    KLuntrace(conn);
    conn->traceStream = debug_port;
}

void KLuntrace(KXconn *conn) {
    if (conn == nullptr || conn->traceStream == nullptr) return;
    // The stream is flushed, not closed: it stays the caller's to close.
    fflush(conn->traceStream);
    conn->traceStream = nullptr;
}

KXnoticeReceiverFn KLsetNoticeReceiver(KXconn *conn, KXnoticeReceiverFn proc, void *arg) {
    // With no connection there is no handler to read or replace, so NULL is returned.
    if (conn == nullptr) return nullptr;
    return swapHandler(conn->noticeHandlers.noticeReceiver, conn->noticeHandlers.receiverArg, proc,
                       arg);
}

KXnoticeProcessorFn KLsetNoticeProcessor(KXconn *conn, KXnoticeProcessorFn proc, void *arg) {
    // As with the receiver, a NULL proc leaves the processor and its argument unchanged and only
    // reports the current one.
    if (conn == nullptr) return nullptr;
    return swapHandler(conn->noticeHandlers.noticeProcessor, conn->noticeHandlers.processorArg,
                       proc, arg);
}
