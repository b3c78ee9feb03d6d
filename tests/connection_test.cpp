// The connection object: construction, release and the accessors and
// settings applications call on it.
#include "kl_connect.h"
#include "kl_list.h"
#include "kl_result.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using kltest::ConnPtr;

// A never-connected object that ConnPtr releases at scope end. EXPECT rather than ASSERT, because
// a function that returns a value cannot use ASSERT.
ConnPtr newConn() {
    ConnPtr conn(makeEmptyKXconn());
    EXPECT_NE(conn, nullptr);
    return conn;
}

// Pushes a server parameter node the way the parser keeps them: newest first,
// name and value in the node's own allocation.
void pushParam(KXconn *conn, const char *name, const char *value) {
    size_t nameSize = strlen(name) + 1;
    size_t valueSize = strlen(value) + 1;
    // One block holds the node, then the name, then the value, starting at node + 1; freeing the
    // node frees both strings, which the release test relies on.
    auto *node = static_cast<KXserverParam *>(malloc(sizeof(KXserverParam) + nameSize + valueSize));
    ASSERT_NE(node, nullptr);
    node->paramName = reinterpret_cast<char *>(node + 1);
    node->paramValue = node->paramName + nameSize;
    memcpy(node->paramName, name, nameSize);
    memcpy(node->paramValue, value, valueSize);
    // Pushed at the head, so the last call is the first node.
    node->nextParam = conn->serverParams;
    conn->serverParams = node;
}

void queueNotification(KXconn *conn, const char *name) {
    size_t nameSize = strlen(name) + 1;
    // Same single-block layout: the struct, the name with its NUL, then one more byte for an empty
    // extra string.
    auto *note = static_cast<KXnotification *>(malloc(sizeof(KXnotification) + nameSize + 1));
    ASSERT_NE(note, nullptr);
    note->name = reinterpret_cast<char *>(note + 1);
    memcpy(note->name, name, nameSize);
    note->extra = note->name + nameSize;
    note->extra[0] = '\0';
    note->senderPid = 42;
    // Appended at the tail of notifyQueue, so notifications stay in arrival order.
    DLAddTail(conn->notifyQueue, DLNewElem(note));
}

// Collects every notice text, in order, for the processor tests.
struct NoticeLog {
    std::vector<std::string> texts;
};

void logProcessor(void *arg, const char *message) {
    static_cast<NoticeLog *>(arg)->texts.emplace_back(message);
}

// Does nothing; the tests compare only its address.
void otherProcessor(void *, const char *) {}

// Counts the results it is handed; arg points to an int.
void countingReceiver(void *arg, const KXresult *) {
    ++*static_cast<int *>(arg);
}

// Each accessor given a null connection returns its failure value instead of dereferencing it; the
// trace, untrace and free calls must simply return.
TEST(ConnectionObject, NullConnectionAccessors) {
    EXPECT_EQ(KLdb(nullptr), nullptr);
    EXPECT_EQ(KLuser(nullptr), nullptr);
    EXPECT_EQ(KLpass(nullptr), nullptr);
    EXPECT_EQ(KLhost(nullptr), nullptr);
    EXPECT_EQ(KLport(nullptr), nullptr);
    EXPECT_EQ(KLtty(nullptr), nullptr);
    EXPECT_EQ(KLoptions(nullptr), nullptr);
    EXPECT_EQ(KLstatus(nullptr), KXCONN_FAILED);
    EXPECT_EQ(KLtransactionStatus(nullptr), KXTX_UNKNOWN);
    EXPECT_EQ(KLparameterStatus(nullptr, "server_version"), nullptr);
    EXPECT_EQ(KLprotocolVersion(nullptr), 0);
    EXPECT_STREQ(KLerrorMessage(nullptr), "connection pointer is NULL\n");
    EXPECT_EQ(KLsocket(nullptr), -1);
    EXPECT_EQ(KLbackendPID(nullptr), 0);
    EXPECT_EQ(KLclientEncoding(nullptr), -1);
    EXPECT_EQ(KLsetErrorVerbosity(nullptr, KXVERB_VERBOSE), KXVERB_DEFAULT);
    EXPECT_EQ(KLsetNoticeReceiver(nullptr, countingReceiver, nullptr), nullptr);
    EXPECT_EQ(KLsetNoticeProcessor(nullptr, otherProcessor, nullptr), nullptr);
    KLtrace(nullptr, stderr);
    KLuntrace(nullptr);
    freeKXconn(nullptr);
}

// A fresh object counts as failed with no socket and empty error text, yet its 16384-byte buffers,
// scratch buffer and notify queue are already allocated.
TEST(ConnectionObject, NewConnectionIsFailedAndEmpty) {
    ConnPtr conn = newConn();
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
    EXPECT_EQ(KLsocket(conn.get()), -1);
    EXPECT_STREQ(KLerrorMessage(conn.get()), "");
    EXPECT_EQ(KLprotocolVersion(conn.get()), 0);
    EXPECT_EQ(KLtransactionStatus(conn.get()), KXTX_UNKNOWN);
    EXPECT_EQ(KLclientEncoding(conn.get()), -1);
    EXPECT_EQ(KLhost(conn.get()), nullptr);
    EXPECT_EQ(conn->inBufSize, 16384);
    EXPECT_EQ(conn->outBufSize, 16384);
    EXPECT_NE(conn->inBuf, nullptr);
    EXPECT_NE(conn->outBuf, nullptr);
    EXPECT_NE(conn->scratchBuffer.text, nullptr);
    EXPECT_NE(conn->notifyQueue, nullptr);
    EXPECT_EQ(conn->sslAllowed, 1);
    EXPECT_EQ(conn->setenvState, SETENV_IDLE);
    EXPECT_EQ(conn->errVerbosity, KXVERB_DEFAULT);
}

// Per the table, transaction status is the stored one only when the connection is ready and idle.
// Busy or COPY OUT gives ACTIVE, for example stored IDLE while busy, and any status other than
// ready gives UNKNOWN. The PID and encoding show only when ready.
TEST(ConnectionObject, StatusDependentAccessors) {
    struct Case {
        KXconnStatus status;
        KXqueryState query;
        KXtransStatus trans;
        KXtransStatus wantTrans;
        int wantPid;
        int wantEncoding;
    };
    const Case cases[] = {
        {KXCONN_READY, KXQUERY_IDLE, KXTX_IN_BLOCK, KXTX_IN_BLOCK, 77, 6},
        {KXCONN_READY, KXQUERY_IDLE, KXTX_IN_FAILED_BLOCK, KXTX_IN_FAILED_BLOCK, 77, 6},
        {KXCONN_READY, KXQUERY_BUSY, KXTX_IDLE, KXTX_ACTIVE, 77, 6},
        {KXCONN_READY, KXQUERY_COPY_OUT, KXTX_IN_BLOCK, KXTX_ACTIVE, 77, 6},
        {KXCONN_AUTH_DONE, KXQUERY_IDLE, KXTX_IDLE, KXTX_UNKNOWN, 0, -1},
        {KXCONN_FAILED, KXQUERY_IDLE, KXTX_IDLE, KXTX_UNKNOWN, 0, -1},
    };
    for (const Case &c : cases) {
        ConnPtr conn = newConn();
        // Fields are set directly so that each status and query-state pair is reached without a
        // server.
        conn->connStatus = c.status;
        conn->queryState = c.query;
        conn->transStatus = c.trans;
        conn->serverPid = 77;
        conn->clientEncoding = 6;
        SCOPED_TRACE(testing::Message() << "status " << c.status << " query " << c.query);
        EXPECT_EQ(KLtransactionStatus(conn.get()), c.wantTrans);
        EXPECT_EQ(KLbackendPID(conn.get()), c.wantPid);
        EXPECT_EQ(KLclientEncoding(conn.get()), c.wantEncoding);
    }
}

// Returns 0 while the status is failed, otherwise the upper 16 bits of protoVersion; for example
// 0xFFFF0001 gives 0xFFFF.
TEST(ConnectionObject, ProtocolVersionIsMajorUnlessFailed) {
    ConnPtr conn = newConn();
    conn->protoVersion = kProtocol3;
    EXPECT_EQ(KLprotocolVersion(conn.get()), 0);  // still failed
    conn->connStatus = KXCONN_AWAIT_AUTH;
    EXPECT_EQ(KLprotocolVersion(conn.get()), 3);
    conn->protoVersion = kProtocol2;  // after a fallback, while connecting
    EXPECT_EQ(KLprotocolVersion(conn.get()), 2);
    conn->connStatus = KXCONN_READY;
    conn->protoVersion = 0xFFFF0001;
    EXPECT_EQ(KLprotocolVersion(conn.get()), 0xFFFF);
}

// KLhost prefers hostName, then socketDir, and never returns hostAddress. The strdup'd fields are
// released with the connection.
TEST(ConnectionObject, HostFallsBackToSocketDirectoryNeverAddress) {
    ConnPtr conn = newConn();
    conn->hostAddress = strdup("10.0.0.1");
    EXPECT_EQ(KLhost(conn.get()), nullptr);
    conn->socketDir = strdup("/var/run/kx");
    EXPECT_STREQ(KLhost(conn.get()), "/var/run/kx");
    conn->hostName = strdup("db.example");
    EXPECT_STREQ(KLhost(conn.get()), "db.example");
}

// The lookup needs the exact, case-sensitive name, with no trimming; a null name gives null.
TEST(ConnectionObject, ParameterStatusIsExactAndNewestFirst) {
    ConnPtr conn = newConn();
    pushParam(conn.get(), "client_encoding", "UTF8");
    pushParam(conn.get(), "server_version", "8.0.1");
    pushParam(conn.get(), "DateStyle", "ISO, MDY");
    EXPECT_STREQ(KLparameterStatus(conn.get(), "server_version"), "8.0.1");
    EXPECT_STREQ(KLparameterStatus(conn.get(), "DateStyle"), "ISO, MDY");
    EXPECT_EQ(KLparameterStatus(conn.get(), "datestyle"), nullptr);
    EXPECT_EQ(KLparameterStatus(conn.get(), "SERVER_VERSION"), nullptr);
    EXPECT_EQ(KLparameterStatus(conn.get(), "server_version "), nullptr);
    EXPECT_EQ(KLparameterStatus(conn.get(), nullptr), nullptr);
}

TEST(ConnectionObject, ErrorVerbosityReturnsPrevious) {
    ConnPtr conn = newConn();
    EXPECT_EQ(KLsetErrorVerbosity(conn.get(), KXVERB_TERSE), KXVERB_DEFAULT);
    EXPECT_EQ(KLsetErrorVerbosity(conn.get(), KXVERB_VERBOSE), KXVERB_TERSE);
    EXPECT_EQ(conn->errVerbosity, KXVERB_VERBOSE);
}

// A null function argument only returns the current handler; the handler and its argument stay as
// they were.
TEST(ConnectionObject, NullHandlerOnlyReadsTheCurrentOne) {
    ConnPtr conn = newConn();
    int count = 0;
    KXnoticeReceiverFn defaultReceiver = KLsetNoticeReceiver(conn.get(), countingReceiver, &count);
    ASSERT_NE(defaultReceiver, nullptr);
    EXPECT_EQ(KLsetNoticeReceiver(conn.get(), nullptr, nullptr), countingReceiver);
    EXPECT_EQ(conn->noticeHandlers.noticeReceiver, countingReceiver);
    EXPECT_EQ(conn->noticeHandlers.receiverArg, &count);

    NoticeLog log;
    KXnoticeProcessorFn defaultProcessor = KLsetNoticeProcessor(conn.get(), logProcessor, &log);
    ASSERT_NE(defaultProcessor, nullptr);
    EXPECT_EQ(KLsetNoticeProcessor(conn.get(), nullptr, nullptr), logProcessor);
    EXPECT_EQ(conn->noticeHandlers.processorArg, &log);
    // Restoring the returned default with a null argument replaces processorArg too.
    EXPECT_EQ(KLsetNoticeProcessor(conn.get(), defaultProcessor, nullptr), logProcessor);
    EXPECT_EQ(conn->noticeHandlers.processorArg, nullptr);
}

// The default processor ignores its null argument and writes the text as is; "%s" is not taken as
// a format.
TEST(ConnectionObject, DefaultProcessorWritesTextUnchangedToStderr) {
    ConnPtr conn = newConn();
    testing::internal::CaptureStderr();
    conn->noticeHandlers.noticeProcessor(nullptr, "NOTICE:  50%s done\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "NOTICE:  50%s done\n");
}

// The default receiver hands a notice to the processor the result copied, so
// a processor installed afterwards does not see older results' notices.
TEST(ConnectionObject, ResultKeepsProcessorItWasMadeWith) {
    ConnPtr conn = newConn();
    NoticeLog oldLog, newLog;
    KLsetNoticeProcessor(conn.get(), logProcessor, &oldLog);
    KXresult *res = KLmakeEmptyKXresult(conn.get(), KXRES_TUPLES_OK);
    ASSERT_NE(res, nullptr);
    KLsetNoticeProcessor(conn.get(), logProcessor, &newLog);

    // A result with no columns has no column 3, so KLfname returns null and emits an "out of
    // range" notice ending in a newline.
    EXPECT_EQ(KLfname(res, 3), nullptr);  // no columns: a notice
    KLclear(res);
    ASSERT_EQ(oldLog.texts.size(), 1u);
    EXPECT_NE(oldLog.texts[0].find("out of range"), std::string::npos);
    EXPECT_EQ(oldLog.texts[0].back(), '\n');
    EXPECT_TRUE(newLog.texts.empty());

    // A result made after the switch uses newLog's processor.
    res = KLmakeEmptyKXresult(conn.get(), KXRES_TUPLES_OK);
    ASSERT_NE(res, nullptr);
    KLfname(res, 3);
    KLclear(res);
    EXPECT_EQ(newLog.texts.size(), 1u);
}

TEST(ConnectionObject, TraceSwitchFlushesWithoutClosing) {
    ConnPtr conn = newConn();
    char *firstText = nullptr, *secondText = nullptr;
    size_t firstSize = 0, secondSize = 0;
    FILE *first = open_memstream(&firstText, &firstSize);
    FILE *second = open_memstream(&secondText, &secondSize);
    ASSERT_TRUE(first != nullptr && second != nullptr);

    // open_memstream updates the size variables only on flush, so the sizes checked below show
    // what KLtrace and KLuntrace flushed.
    KLtrace(conn.get(), first);
    EXPECT_EQ(conn->traceStream, first);
    fputs("one", first);
    KLtrace(conn.get(), second);  // flushes the first stream
    EXPECT_EQ(conn->traceStream, second);
    EXPECT_EQ(firstSize, 3u);
    // The write succeeds, so switching streams did not close the first one.
    EXPECT_GE(fputs("+", first), 0);  // still open
    fputs("two", second);
    KLuntrace(conn.get());
    EXPECT_EQ(conn->traceStream, nullptr);
    EXPECT_EQ(secondSize, 3u);
    KLuntrace(conn.get());  // nothing set: no effect

    // The test owns both streams; after fclose their buffers are freed with free.
    fclose(first);
    fclose(second);
    EXPECT_STREQ(firstText, "one+");
    free(firstText);
    free(secondText);
}

// Everything the connection owns goes with it; the sanitizer build checks
// for leaks, and the peer of the socket sees it closed.
TEST(ConnectionObject, FreeReleasesEverythingItOwns) {
    // freeKXconn must close fds[0], so reading the other end then returns 0 for end of file.
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    KXconn *conn = makeEmptyKXconn();
    ASSERT_NE(conn, nullptr);
    conn->socketFd = fds[0];
    // Every owned string field is filled, so the sanitizer build catches a leak of any one of
    // them.
    for (char **field : {&conn->hostName, &conn->hostAddress, &conn->portText, &conn->socketDir,
                         &conn->ttyText, &conn->timeoutText, &conn->optionText, &conn->databaseName,
                         &conn->userName, &conn->passwordText, &conn->sslModeText})
        *field = strdup("value");
    queueNotification(conn, "first");
    queueNotification(conn, "second");
    pushParam(conn, "server_version", "8.0");
    pushParam(conn, "client_encoding", "UTF8");
    conn->pendingResult = KLmakeEmptyKXresult(conn, KXRES_TUPLES_OK);
    // A raw 32-byte block that freeKXconn must release along with the rest.
    conn->loFunctionIds = static_cast<KLloFuncs *>(malloc(32));
    printfKLExpBuffer(&conn->errorText, "some error\n");
    appendKLExpBufferStr(&conn->scratchBuffer, "scratch");

    freeKXconn(conn);
    char byte;
    EXPECT_EQ(read(fds[1], &byte, 1), 0);
    close(fds[1]);
}

}  // namespace
