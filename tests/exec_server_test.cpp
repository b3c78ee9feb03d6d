// Query execution end to end against the bundled test server, under both
// protocols, on connections opened by a minimal start-up of the test's own
// (trust authentication), including the protocol 2.0 set-up commands.
#include "kl_io.h"
#include "kl_records.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace kltest;

namespace {

// Each test gets its own server and one connection started under the protocol parameter. Conn_
// holds it for the whole test.
class ExecServer : public testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.ok()) << server_.error();
        conn_ = startUpOn(server_, GetParam());
        ASSERT_NE(conn_, nullptr);
    }
    KXconn *conn() { return conn_.get(); }
    ResultPtr exec(const char *query) { return ResultPtr(KLexec(conn(), query)); }

    TestServer server_;
    ConnPtr conn_;
};
INSTANTIATE_TEST_SUITE_P(Protocols, ExecServer, testing::Values(kProtocol3, kProtocol2),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             return p.param == kProtocol3 ? "v3" : "v2";
                         });

}  // namespace

TEST_P(ExecServer, ServerParametersAreKnownUnderBothProtocols) {
    // Under both protocols the same values must be known. For example 7.4.8 gives 7*10000 + 4*100
    // + 8 = 70408 as the number.
    EXPECT_STREQ(KLparameterStatus(conn(), "server_version"), "7.4.8");
    EXPECT_EQ(conn()->serverVersionNum, 70408);
    EXPECT_NE(KLparameterStatus(conn(), "client_encoding"), nullptr);
    EXPECT_EQ(KLtransactionStatus(conn()), KXTX_IDLE);
}

TEST_P(ExecServer, StatementsRowsErrorsAndTransactions) {
    // Four statements go in one string, and the result checked is the last one's: the select's two
    // rows.
    ResultPtr res = exec(
        "create table t (a integer, b text); insert into t values (1, 'one'); "
        "insert into t values (2, null); select a, b from t order by a");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLresultErrorMessage(res.get());
    EXPECT_STREQ(KLerrorMessage(conn()), "");
    ASSERT_EQ(KLntuples(res.get()), 2);
    EXPECT_STREQ(KLfname(res.get(), 1), "b");
    EXPECT_STREQ(KLgetvalue(res.get(), 0, 1), "one");
    // Row 1, column 1 is the null inserted by the second insert.
    EXPECT_EQ(KLgetisnull(res.get(), 1, 1), 1);

    res = exec("");
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_EMPTY_QUERY);

    res = exec("begin");
    EXPECT_EQ(KLtransactionStatus(conn()), KXTX_IN_BLOCK);
    // An error inside the block leaves the transaction failed. The connection's error message is
    // the same text as the result's.
    res = exec("select * from no_such_table");
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_STRNE(KLresultErrorMessage(res.get()), "");
    EXPECT_STREQ(KLerrorMessage(conn()), KLresultErrorMessage(res.get()));
    EXPECT_EQ(KLtransactionStatus(conn()), KXTX_IN_FAILED_BLOCK);
    res = exec("rollback");
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(KLtransactionStatus(conn()), KXTX_IDLE);
}

TEST_P(ExecServer, AStreamedAnswerUsesABoundedBufferAndGivesItBack) {
    // Some 6 MB of rows, read as they arrive.
    ASSERT_EQ(KLsendQuery(conn(), "select * from kx_generate(50000, 10, 8)"), 1);
    int32_t largest = 0;
    // Each round waits, reads what arrived and notes the input buffer size. The whole answer is
    // far larger than 1 << 20 (1,048,576 bytes), yet the buffer must never grow past that, and it
    // must be back at its initial size once the result is taken.
    while (KLisBusy(conn())) {
        ASSERT_EQ(klWait(true, false, conn()), 0);
        ASSERT_EQ(KLconsumeInput(conn()), 1);
        largest = std::max(largest, conn()->inBufSize);
    }
    ResultPtr res(KLgetResult(conn()));
    ASSERT_EQ(KLntuples(res.get()), 50000);
    // Row 49999 is the last row and column 9 the tenth column; its value shows numbering from 1.
    EXPECT_STREQ(KLgetvalue(res.get(), 49999, 9), "00050000");  // rows count from 1
    // The single statement yields one result, then null.
    EXPECT_EQ(KLgetResult(conn()), nullptr);
    EXPECT_LE(largest, 1 << 20);
    EXPECT_EQ(conn()->inBufSize, kInitialBufferSize);
}

namespace {

// Every value of every result, in order, as a line.
std::vector<std::string> drain(KXconn *conn, bool async) {
    std::vector<std::string> out;
    // At most 100 results are taken, so a connection that keeps yielding cannot loop forever. In
    // async mode input is consumed until the connection is no longer busy or the wait fails, so
    // KLgetResult then has its answer ready. Each line is the status name followed by the first
    // column of every row.
    for (int round = 0; round < 100; ++round) {
        while (async && KLisBusy(conn) && klWait(true, false, conn) == 0) KLconsumeInput(conn);
        ResultPtr res(KLgetResult(conn));
        if (res == nullptr) break;
        std::string line = KLresStatus(KLresultStatus(res.get()));
        for (int r = 0; r < KLntuples(res.get()); ++r)
            line += std::string(" ") + KLgetvalue(res.get(), r, 0);
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST_P(ExecServer, AsynchronousResultsMatchTheBlockingOnesWhateverTheDelivery) {
    const char *query =
        "select 1 as x union all select 2; select 'two' as y; select * from nowhere";
    const std::vector<std::string> expected = {"KXRES_TUPLES_OK 1 2", "KXRES_TUPLES_OK two",
                                               "KXRES_FATAL_ERROR"};
    // A second server with byteAtATime set. Each connection is drained blocking, then again after
    // switching to non-blocking, and every pass must give the same three results.
    TestServer slow({.byteAtATime = true});
    ASSERT_TRUE(slow.ok()) << slow.error();
    ConnPtr slowConn = startUpOn(slow, GetParam());
    ASSERT_NE(slowConn, nullptr);
    for (KXconn *c : {conn(), slowConn.get()}) {
        ASSERT_EQ(KLsendQuery(c, query), 1);
        EXPECT_EQ(drain(c, false), expected);
        ASSERT_EQ(KLsetnonblocking(c, 1), 0);
        ASSERT_EQ(KLsendQuery(c, query), 1);
        EXPECT_EQ(drain(c, true), expected);
    }
}

TEST_P(ExecServer, NoticesAndNotifications) {
    NoticeLog notices(conn());
    ResultPtr res = exec("select kx_raise('NOTICE', 'hello there')");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLresultErrorMessage(res.get());
    ASSERT_EQ(notices.texts().size(), 1u);
    EXPECT_NE(notices.texts()[0].find("hello there"), std::string::npos);

    res = exec("listen wake");
    // A second connection on the same server sends the notification. The first connection only
    // reads it while running its next command, the select 1.
    ConnPtr other = startUpOn(server_, GetParam());
    ASSERT_NE(other, nullptr);
    ResultPtr sent(KLexec(other.get(), "notify wake"));
    ASSERT_EQ(KLresultStatus(sent.get()), KXRES_COMMAND_OK) << KLresultErrorMessage(sent.get());
    res = exec("select 1");
    // KLnotifies hands over one notification, which the unique_ptr frees with KLfreeNotify.
    std::unique_ptr<KXnotification, decltype(&KLfreeNotify)> n(KLnotifies(conn()), KLfreeNotify);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "wake");
    EXPECT_NE(n->senderPid, 0);
}

namespace {

// Takes its time over each notice, then reads whatever has arrived meanwhile.
void slowReadingReceiver(void *arg, const KXresult *res) {
    // Arg is the connection given at registration. The 20 ms sleep lets more of the reply arrive,
    // and consuming input from inside the receiver must not lose any of it.
    auto *conn = static_cast<KXconn *>(arg);
    EXPECT_STREQ(KLresultErrorMessage(res), "NOTICE:  hello\n");
    usleep(20000);
    EXPECT_EQ(KLconsumeInput(conn), 1);
}

}  // namespace

TEST_P(ExecServer, ANoticeReceiverThatReadsLosesNothingOfASlowReply) {
    TestServer slow({.byteAtATime = true});
    ASSERT_TRUE(slow.ok()) << slow.error();
    ConnPtr c = startUpOn(slow, GetParam());
    ASSERT_NE(c, nullptr);
    KLsetNoticeReceiver(c.get(), slowReadingReceiver, c.get());
    // The notice comes from the first statement; the second must still deliver 42.
    ASSERT_EQ(KLsendQuery(c.get(), "select kx_raise('NOTICE', 'hello'); select 42"), 1);
    // Collected without blocking, so that a lost completion fails instead of hanging.
    std::string last;
    // Results are taken only when the connection is not busy. Otherwise the loop polls the socket
    // for up to 5 seconds and consumes input. The 100000-round bound keeps a stuck reply from
    // looping forever.
    for (int round = 0; round < 100000; ++round) {
        if (!KLisBusy(c.get())) {
            ResultPtr res(KLgetResult(c.get()));
            if (res == nullptr) break;
            ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK)
                << KLresultErrorMessage(res.get());
            last = KLgetvalue(res.get(), 0, 0);
            continue;
        }
        pollfd pfd{KLsocket(c.get()), POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << "the reply stopped arriving";
        ASSERT_EQ(KLconsumeInput(c.get()), 1) << KLerrorMessage(c.get());
    }
    // 42 as the last value shows the second result arrived after the notice, and the transaction
    // ends idle.
    EXPECT_EQ(last, "42");
    EXPECT_EQ(KLtransactionStatus(c.get()), KXTX_IDLE);
}

TEST(ExecServerV3, ParametersAndBinaryResults) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ConnPtr conn = startUpOn(server, kProtocol3);
    ASSERT_NE(conn, nullptr);
    // The second parameter is null, so $2 comes back as a SQL null.
    const char *values[] = {"abc", nullptr};
    ResultPtr res(
        KLexecParams(conn.get(), "select $1 || 'x', $2", 2, nullptr, values, nullptr, nullptr, 0));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK) << KLresultErrorMessage(res.get());
    EXPECT_STREQ(KLgetvalue(res.get(), 0, 0), "abcx");
    EXPECT_EQ(KLgetisnull(res.get(), 0, 1), 1);

    // Executing an unknown prepared statement fails, and the following select shows the connection
    // still works afterwards.
    res.reset(KLexecPrepared(conn.get(), "no_such_statement", 0, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    res.reset(KLexec(conn.get(), "select 1"));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK);
}
