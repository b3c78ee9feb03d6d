// The records every layer works on: the connection (KXconn) and the result
// (KXresult) with their parts. Data only: the functions that make, change
// and free them live in other layers, each named in its own header. The
// SSL library's types are only declared here; the secure transport alone
// sees their insides.
#ifndef KL_RECORDS_H
#define KL_RECORDS_H

#include "kl_escape.h"
#include "libkl.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/socket.h>

struct DLList;
struct addrinfo;
struct ssl_st;
struct x509_st;
struct KLloFuncs;

// ---------------------------------------------------------------------------
// Connection record

enum KXqueryState { KXQUERY_IDLE, KXQUERY_BUSY, KXQUERY_READY, KXQUERY_COPY_IN, KXQUERY_COPY_OUT };

// Where the protocol 2.0 COPY OUT readers stand in the data, whose lines
// carry no framing: the end marker counts only at the start of a line.
enum class KXcopyLine : uint8_t {
    kStart,   // at the start of a line
    kMiddle,  // part of a line has been handed out
    kEnded,   // past the end marker: what follows is the command's, not data
};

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

constexpr int kInitialBufferSize = 16384;

// The input buffer positions (inConsumed, inParsePos, inFilled) and the
// output offsets belong to buffered I/O: other layers move them only
// through the functions of kl_io.h.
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
    // A non-blocking KLendcopy returned before its command ended: the next
    // call finishes it.
    uint8_t endcopyPending;
    // Set when COPY OUT starts and read only in it: the bytes of the current
    // 3.0 row already handed out in pieces, and where the 2.0 readers stand.
    // The line readers leave the state at COPY OUT after the end of the data,
    // until KLendcopy.
    int32_t copyRowOffset;
    KXcopyLine copyLine;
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
    KXopenEncoding openEncoding;  // counted for escaping from ready until closed
    KXverbosity errVerbosity;
    KLloFuncs *loFunctionIds;
    char *inBuf;
    int32_t inBufSize;
    int32_t inConsumed;
    int32_t inParsePos;
    int32_t inFilled;
    // The errno of a read that failed after bytes had arrived in the same
    // call; the next read reports it. 0: none.
    int32_t readFailure;
    // The connection was lost in a call that does not wait for input (reading
    // what arrived, sending COPY data): the next wait for input says so, so
    // that the command running then ends with that failure.
    uint8_t lossUnreported;
    char *outBuf;
    int32_t outBufSize;
    int32_t outCommitted;
    int32_t outLenPos;
    int32_t outMsgLimit;
    KXresult *pendingResult;
    struct KXcellValue *pendingRow;
    uint8_t sslAllowed;
    uint8_t sslDeferred;
    ssl_st *sslHandle;
    x509_st *peerCert;
    char peerSubject[257];
    char peerCommonName[33];
    KLExpBufferData errorText;
    KLExpBufferData scratchBuffer;
    // The text of the failure for which the library ended a COPY that the
    // caller has not ended yet; empty otherwise. Until the caller's end, the
    // COPY calls report it.
    KLExpBufferData copyFailure;
};

// Protocol version words: major in the upper 16 bits.
constexpr uint32_t kProtocol3 = 0x00030000;
constexpr uint32_t kProtocol2 = 0x00020000;
constexpr int klProtocolMajor(uint32_t version) {
    return static_cast<int>(version >> 16);
}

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

#endif  // KL_RECORDS_H
