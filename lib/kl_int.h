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
#include <netdb.h>
#include <openssl/ssl.h>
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
constexpr int klProtocolMajor(uint32_t version) { return static_cast<int>(version >> 16); }

KXconn *makeEmptyKXconn();
void freeKXconn(KXconn *conn);

// ---------------------------------------------------------------------------
// Secure transport (secure)

void klsecure_close(KXconn *conn);

// ---------------------------------------------------------------------------
// Address resolution (ip)

void freeaddrinfo_all(int hint_ai_family, addrinfo *ai);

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

void *klResultAlloc(KXresult *res, size_t nBytes, bool aligned);
char *klResultStrdup(KXresult *res, const char *str);
void klSetResultError(KXresult *res, const char *msg);
void klCatenateResultError(KXresult *res, const char *msg);
int klAddTuple(KXresult *res, KXcellValue *row);
void klSaveMessageField(KXresult *res, char code, const char *value);
void klClearAsyncResult(KXconn *conn);
void klSaveErrorResult(KXconn *conn);
KXresult *klPrepareAsyncResult(KXconn *conn);
void klInternalNotice(const KXnoticeHandlers *hooks, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // KL_INT_H
