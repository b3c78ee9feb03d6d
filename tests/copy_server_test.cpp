// COPY end to end against the test server under both protocols: a table of
// several megabytes in and out again, byte for byte, on blocking and
// non-blocking connections, the line-oriented calls, failed COPYs, COPYs
// cancelled as they end, and COPY OUTs that an error or a cancel ends in the
// middle of their data.
#include "kl_io.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace kltest;

namespace {

// Rows of the table copy_t (an integer and a text), as COPY text.
std::string tableText(int rows) {
    std::string out;
    for (int i = 0; i < rows; ++i)
        out += std::to_string(i) + "\t" + std::string(90, static_cast<char>('a' + i % 26)) + "\n";
    return out;
}

std::string versionName(uint32_t version) {
    return version == kProtocol3 ? "v3" : "v2";
}

ResultPtr exec(KXconn *conn, const char *query) {
    return ResultPtr(KLexec(conn, query));
}

// Waits until the socket is ready as asked; false when it failed.
bool await(KXconn *conn, bool forRead) {
    return klWait(forRead, !forRead, conn) == 0;
}

// Sends the data in pieces; a non-blocking connection that has no room yet
// is flushed and asked again.
void copyIn(KXconn *conn, const std::string &data) {
    constexpr size_t kPiece = 65536;
    for (size_t at = 0; at < data.size();) {
        const size_t n = std::min(kPiece, data.size() - at);
        const int rc = KLputCopyData(conn, data.data() + at, static_cast<int>(n));
        ASSERT_GE(rc, 0) << KLerrorMessage(conn);
        if (rc == 0) {
            ASSERT_TRUE(await(conn, false));
            ASSERT_GE(KLflush(conn), 0);
            continue;
        }
        at += n;
    }
    ASSERT_EQ(KLputCopyEnd(conn, nullptr), 1) << KLerrorMessage(conn);
    int flushed;
    while ((flushed = KLflush(conn)) == 1) ASSERT_TRUE(await(conn, false));
    ASSERT_EQ(flushed, 0);
}

// Every row until the end of the data; a non-blocking connection is asked
// without waiting and waits itself when nothing is there.
std::string copyOut(KXconn *conn) {
    const bool async = KLisnonblocking(conn) != 0;
    std::string out;
    for (;;) {
        char *row;
        const int n = KLgetCopyData(conn, &row, async ? 1 : 0);
        if (n > 0) {
            out.append(row, static_cast<size_t>(n));
            KLfreemem(row);
        } else if (n == 0) {
            EXPECT_TRUE(async);
            if (!await(conn, true) || KLconsumeInput(conn) == 0) break;
        } else {
            EXPECT_EQ(n, -1) << KLerrorMessage(conn);
            break;
        }
    }
    return out;
}

// Reads a COPY OUT to the end of its data, handing each row with its number
// (from 1) to onRow. A row that is an error message shows a 2.0 COPY whose
// data the server did not end: a fatal failure, as the next read would wait
// for the end line forever.
void readToEnd(KXconn *conn, const std::function<void(int64_t, const std::string &)> &onRow) {
    for (int64_t rows = 1;; ++rows) {
        char *buffer;
        const int n = KLgetCopyData(conn, &buffer, 0);
        ASSERT_NE(n, 0);
        if (n < 0) {
            ASSERT_EQ(n, -1) << KLerrorMessage(conn);
            return;
        }
        const std::string row(buffer, static_cast<size_t>(n));
        KLfreemem(buffer);
        ASSERT_NE(row.rfind("EERROR:", 0), 0u) << "row " << rows << " is the error: " << row;
        onRow(rows, row);
    }
}

// After a COPY OUT whose data ended early: the command's error, no more
// results, and a connection that takes the next query.
void expectErrorThenReady(KXconn *conn, const std::string &message, const char *code) {
    ResultPtr res(KLgetResult(conn));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_EQ(std::string(KLresultErrorMessage(res.get())), "ERROR:  " + message + "\n");
    if (KLprotocolVersion(conn) == 3) {
        EXPECT_STREQ(KLresultErrorField(res.get(), 'C'), code);
    }
    EXPECT_EQ(KLgetResult(conn), nullptr);
    ResultPtr next(KLexec(conn, "select 1"));
    ASSERT_EQ(KLresultStatus(next.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn);
    EXPECT_STREQ(KLgetvalue(next.get(), 0, 0), "1");
}

// The command's own result after its data, and nothing after it.
std::string commandEnd(KXconn *conn) {
    ResultPtr res(KLgetResult(conn));
    EXPECT_EQ(KLgetResult(conn), nullptr);
    if (KLresultStatus(res.get()) != KXRES_COMMAND_OK) return KLresultErrorMessage(res.get());
    return KLcmdStatus(res.get());
}

// A connection to the test server with the table copy_t.
struct CopyServerBase {
    void open(uint32_t version, bool nonBlocking) {
        ASSERT_TRUE(server_.ok()) << server_.error();
        conn_ = startUpOn(server_, version);
        ASSERT_NE(conn_, nullptr);
        ResultPtr made = exec(conn(), "create table copy_t (id integer, payload text)");
        ASSERT_EQ(KLresultStatus(made.get()), KXRES_COMMAND_OK);
        ASSERT_EQ(KLsetnonblocking(conn(), nonBlocking ? 1 : 0), 0);
    }
    KXconn *conn() { return conn_.get(); }
    std::string rowCount() {
        ResultPtr res = exec(conn(), "select count(*) from copy_t");
        return KLgetvalue(res.get(), 0, 0) != nullptr ? KLgetvalue(res.get(), 0, 0) : "?";
    }

    TestServer server_;
    ConnPtr conn_;
};

class CopyServer : public CopyServerBase,
                   public testing::TestWithParam<std::tuple<uint32_t, bool>> {
  protected:
    void SetUp() override { open(std::get<0>(GetParam()), std::get<1>(GetParam())); }
};
INSTANTIATE_TEST_SUITE_P(ProtocolsAndModes, CopyServer,
                         testing::Combine(testing::Values(kProtocol3, kProtocol2), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<uint32_t, bool>> &p) {
                             return versionName(std::get<0>(p.param)) +
                                    (std::get<1>(p.param) ? "_nonblocking" : "_blocking");
                         });

// The older calls wait on the socket: blocking connections.
class CopyServerLines : public CopyServerBase, public testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override { open(GetParam(), false); }
};
INSTANTIATE_TEST_SUITE_P(Protocols, CopyServerLines, testing::Values(kProtocol3, kProtocol2),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             return versionName(p.param);
                         });

}  // namespace

TEST_P(CopyServer, SeveralMegabytesInAndOutByteForByte) {
    const std::string data = tableText(50000);
    ResultPtr res = exec(conn(), "copy copy_t from stdin");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_IN) << KLerrorMessage(conn());
    copyIn(conn(), data);
    EXPECT_EQ(commandEnd(conn()), "COPY");

    res = exec(conn(), "copy copy_t to stdout");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT) << KLerrorMessage(conn());
    EXPECT_TRUE(copyOut(conn()) == data);
    EXPECT_EQ(commandEnd(conn()), "COPY");
    ASSERT_EQ(KLsetnonblocking(conn(), 0), 0);
    EXPECT_EQ(rowCount(), "50000");
}

TEST_P(CopyServerLines, LineOrientedCallsEndedByEndcopy) {
    const bool v3 = GetParam() == kProtocol3;
    ResultPtr res = exec(conn(), "copy copy_t from stdin");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_IN);
    EXPECT_EQ(KLputline(conn(), "1\tone\n"), 0);
    EXPECT_EQ(KLputnbytes(conn(), "2\ttwo\n", 6), 0);
    // Under 2.0 the caller ends the data itself.
    if (!v3) {
        EXPECT_EQ(KLputline(conn(), "\\.\n"), 0);
    }
    EXPECT_EQ(KLendcopy(conn()), 0) << KLerrorMessage(conn());
    EXPECT_EQ(KLgetResult(conn()), nullptr);

    res = exec(conn(), "copy copy_t to stdout");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT);
    std::vector<std::string> lines;
    char line[64];
    do {
        ASSERT_EQ(KLgetline(conn(), line, sizeof line), 0) << KLerrorMessage(conn());
        lines.emplace_back(line);
    } while (lines.back() != "\\.");
    EXPECT_EQ(lines, (std::vector<std::string>{"1\tone", "2\ttwo", "\\."}));
    EXPECT_EQ(KLendcopy(conn()), 0) << KLerrorMessage(conn());
    EXPECT_EQ(KLgetResult(conn()), nullptr);
}

TEST(CopyServerFail, ReasonGivenByTheClientFailsTheCopy) {
    CopyServerBase f;
    f.open(kProtocol3, false);
    ResultPtr res = exec(f.conn(), "copy copy_t from stdin");
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_IN);
    ASSERT_EQ(KLputCopyData(f.conn(), "1\tone\n", 6), 1);
    ASSERT_EQ(KLputCopyEnd(f.conn(), "changed my mind"), 1);
    EXPECT_NE(commandEnd(f.conn()).find("changed my mind"), std::string::npos);
    EXPECT_EQ(f.rowCount(), "0");
}

namespace {

// A connection opened the way applications open one, so that it can be reset.
class CopyFailure : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        clearConnectionEnvironment();
        server_ = std::make_unique<TestServer>(TestServerOptions{.protocol2Only = !GetParam()});
        ASSERT_TRUE(server_->ok()) << server_->error();
        conn_.reset(KLconnectdb(
            ("host=127.0.0.1 dbname=orvane port=" + std::to_string(server_->port())).c_str()));
        ASSERT_EQ(KLstatus(conn_.get()), KXCONN_READY) << KLerrorMessage(conn_.get());
        ASSERT_EQ(KLprotocolVersion(conn_.get()), GetParam() ? 3 : 2);
        KLsetNoticeReceiver(conn_.get(), record, &notices_);
        ResultPtr made(KLexec(conn_.get(), "create table copy_t (id integer, payload text)"));
        ASSERT_EQ(KLresultStatus(made.get()), KXRES_COMMAND_OK);
    }
    static void record(void *arg, const KXresult *res) {
        static_cast<std::vector<std::string> *>(arg)->emplace_back(KLresultErrorMessage(res));
    }

    std::unique_ptr<TestServer> server_;
    AppConnPtr conn_;
    std::vector<std::string> notices_;
};
INSTANTIATE_TEST_SUITE_P(Protocols, CopyFailure, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "v3" : "v2";
                         });

}  // namespace

TEST_P(CopyFailure, EndcopyReportsTheErrorAndUnder2ResetsTheConnection) {
    KXconn *conn = conn_.get();
    ResultPtr res(KLexec(conn, "copy copy_t from stdin"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_IN);
    const int pid = KLbackendPID(conn);
    // A row with one column too few abandons the COPY.
    EXPECT_EQ(KLputline(conn, "1\n"), 0);
    if (!GetParam()) {
        EXPECT_EQ(KLputline(conn, "\\.\n"), 0);
    }
    EXPECT_EQ(KLendcopy(conn), 1);
    ASSERT_GE(notices_.size(), 1u);
    EXPECT_EQ(notices_[0].rfind("ERROR:  ", 0), 0u) << notices_[0];
    if (GetParam()) {
        EXPECT_EQ(notices_.size(), 1u);
        EXPECT_EQ(KLbackendPID(conn), pid);
    } else {
        ASSERT_EQ(notices_.size(), 2u);
        EXPECT_EQ(notices_[1], "lost synchronization with server, resetting connection\n");
        EXPECT_NE(KLbackendPID(conn), pid);  // a new server process
    }
    EXPECT_EQ(KLstatus(conn), KXCONN_READY);
    res.reset(KLexec(conn, "select count(*) from copy_t"));
    EXPECT_STREQ(KLgetvalue(res.get(), 0, 0), "0");
}

TEST_P(CopyFailure, AFailureReadingTheTableEndsTheDataBeforeTheError) {
    // The view fails at its third row, after the COPY has begun.
    KXconn *conn = conn_.get();
    ResultPtr made(KLexec(conn,
                          "insert into copy_t values (1, 'one'), (2, 'two'), (3, 'three'); "
                          "create view copy_v as select id, case when id = 3 then "
                          "kx_raise('ERROR', 'row 3 is broken') else payload end from copy_t"));
    ASSERT_EQ(KLresultStatus(made.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn);
    ResultPtr res(KLexec(conn, "copy copy_v to stdout"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT) << KLerrorMessage(conn);
    std::vector<std::string> rows;
    ASSERT_NO_FATAL_FAILURE(
        readToEnd(conn, [&](int64_t, const std::string &row) { rows.push_back(row); }));
    EXPECT_EQ(rows, (std::vector<std::string>{"1\tone\n", "2\ttwo\n"}));
    expectErrorThenReady(conn, "row 3 is broken", "P0001");
    EXPECT_TRUE(notices_.empty());
}

TEST(CopyServerTwice, TwoCopiesInOneQueryEndedWithoutBlocking) {
    // Each KLendcopy may return 1 before its result, which KLgetResult then
    // takes; both COPYs store their rows.
    CopyServerBase f;
    f.open(kProtocol3, true);
    ASSERT_EQ(KLsendQuery(f.conn(), "copy copy_t from stdin; copy copy_t from stdin"), 1);
    for (const char *row : {"1\tone\n", "2\ttwo\n"}) {
        ResultPtr copy(KLgetResult(f.conn()));
        ASSERT_EQ(KLresultStatus(copy.get()), KXRES_COPY_IN) << KLerrorMessage(f.conn());
        ASSERT_EQ(KLputCopyData(f.conn(), row, 6), 1);
        if (KLendcopy(f.conn()) == 0) continue;
        ResultPtr done(KLgetResult(f.conn()));
        EXPECT_EQ(KLresultStatus(done.get()), KXRES_COMMAND_OK) << KLerrorMessage(f.conn());
    }
    EXPECT_EQ(KLgetResult(f.conn()), nullptr);
    EXPECT_EQ(f.rowCount(), "2");
}

TEST(CopyServerStopped, AServerStoppedInTheMiddleOfACopyIn) {
    // Every call returns, every failure says why, collecting the results
    // ends, and the connection shows as failed.
    for (uint32_t version : {kProtocol3, kProtocol2}) {
        SCOPED_TRACE(versionName(version));
        CopyServerBase f;
        f.open(version, false);
        ResultPtr copy = exec(f.conn(), "copy copy_t from stdin");
        ASSERT_EQ(KLresultStatus(copy.get()), KXRES_COPY_IN);
        const std::string rows = tableText(1000);
        ASSERT_EQ(KLputCopyData(f.conn(), rows.data(), static_cast<int>(rows.size())), 1);
        f.server_.stop();
        int rc = 1;
        for (int i = 0; i < 1000 && rc == 1; ++i)
            rc = KLputCopyData(f.conn(), rows.data(), static_cast<int>(rows.size()));
        EXPECT_EQ(rc, -1);
        const std::string why = KLerrorMessage(f.conn());
        EXPECT_TRUE(!why.empty() && why.back() == '\n') << why;
        EXPECT_EQ(KLputCopyEnd(f.conn(), nullptr), -1);
        int results = 0;
        while (ResultPtr res{KLgetResult(f.conn())}) {
            ASSERT_LT(++results, 10) << "KLgetResult never returned NULL";
            EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
            EXPECT_NE(std::string(KLresultErrorMessage(res.get())).find("server closed"),
                      std::string::npos)
                << KLresultErrorMessage(res.get());
        }
        EXPECT_EQ(results, 1);
        EXPECT_EQ(KLstatus(f.conn()), KXCONN_FAILED);
    }
}

namespace {

// A COPY cancelled as it ends: the cancel may land on the COMMIT of the
// transaction the server runs the COPY in. A second connection writes, so
// that a transaction left open shows as a lock held.
class CopyCancel : public testing::TestWithParam<bool> {
  protected:
    void open(std::vector<std::string> serverArgs = {}) {
        clearConnectionEnvironment();
        server_ = std::make_unique<TestServer>(
            TestServerOptions{.protocol2Only = !GetParam(), .extraArgs = std::move(serverArgs)});
        ASSERT_TRUE(server_->ok()) << server_->error();
        const std::string conninfo =
            "host=127.0.0.1 dbname=orvane port=" + std::to_string(server_->port());
        for (AppConnPtr *c : {&conn_, &other_}) {
            c->reset(KLconnectdb(conninfo.c_str()));
            ASSERT_EQ(KLstatus(c->get()), KXCONN_READY) << KLerrorMessage(c->get());
        }
        ResultPtr made(KLexec(conn(),
                              "create table copy_t (id integer, payload text); "
                              "create table other_t (id integer)"));
        ASSERT_EQ(KLresultStatus(made.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn());
    }
    // A server that crashed, or failed a sanitizer check, does not exit with 0.
    void TearDown() override {
        if (server_) {
            EXPECT_EQ(server_->stop(), 0);
        }
    }
    KXconn *conn() { return conn_.get(); }

    // Copies one row, with a cancel request set off delayUs before the end
    // of the data; the COPY's result.
    ResultPtr cancelledCopy(int delayUs) {
        ResultPtr res(KLexec(conn(), "copy copy_t from stdin"));
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_COPY_IN) << KLerrorMessage(conn());
        EXPECT_EQ(KLputCopyData(conn(), "1\tone\n", 6), 1);
        std::thread cancel(
            [this] { EXPECT_EQ(KLrequestCancel(conn()), 1) << KLerrorMessage(conn()); });
        if (delayUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        EXPECT_EQ(KLputCopyEnd(conn(), nullptr), 1) << KLerrorMessage(conn());
        cancel.join();
        res.reset(KLgetResult(conn()));
        EXPECT_EQ(KLgetResult(conn()), nullptr);
        return res;
    }

    static bool isCancelError(const KXresult *res) {
        return KLresultStatus(res) == KXRES_FATAL_ERROR &&
               std::string(KLresultErrorMessage(res))
                       .find("canceling statement due to user request") != std::string::npos;
    }

    // After the COPY, whatever its result: no transaction is left open on
    // the server, and the table holds the rows of the COPYs that succeeded.
    void expectNoTransactionLeft(int rowsCopied) {
        if (GetParam()) {
            EXPECT_EQ(KLtransactionStatus(conn()), KXTX_IDLE);
        }
        ResultPtr begin(KLexec(conn(), "begin"));
        ASSERT_EQ(KLresultStatus(begin.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn());
        ResultPtr end(KLexec(conn(), "rollback"));
        ASSERT_EQ(KLresultStatus(end.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn());
        ResultPtr write(KLexec(other_.get(), "insert into other_t values (1)"));
        ASSERT_EQ(KLresultStatus(write.get()), KXRES_COMMAND_OK) << KLerrorMessage(other_.get());
        ResultPtr count(KLexec(conn(), "select count(*) from copy_t"));
        ASSERT_EQ(KLresultStatus(count.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn());
        EXPECT_EQ(std::string(KLgetvalue(count.get(), 0, 0)), std::to_string(rowsCopied));
    }

    std::unique_ptr<TestServer> server_;
    AppConnPtr conn_;
    AppConnPtr other_;
};
INSTANTIATE_TEST_SUITE_P(Protocols, CopyCancel, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "v3" : "v2";
                         });

}  // namespace

TEST_P(CopyCancel, CancelThatLandsOnTheCommitRollsTheCopyBack) {
    // The server waits at the COMMIT for the cancel, and the cancel then
    // interrupts the COMMIT: every round hits it.
    open({"--cancel-commit-wait", "10000"});
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ResultPtr res = cancelledCopy(0);
        EXPECT_TRUE(isCancelError(res.get())) << KLresultErrorMessage(res.get());
        if (GetParam()) {
            EXPECT_STREQ(KLresultErrorField(res.get(), 'C'), "57014");
        }
        expectNoTransactionLeft(0);
        if (HasFatalFailure()) return;
    }
}

TEST_P(CopyCancel, CancelsAtTheEndOfACopyLeaveNoTransactionOpen) {
    // Without the hook, the cancel lands now before the COMMIT, now after it,
    // and rarely on it; whatever it hit, the server says what happened.
    open();
    int copied = 0;
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ResultPtr res = cancelledCopy(round % 40 * 10);
        if (KLresultStatus(res.get()) == KXRES_COMMAND_OK) {
            ++copied;
        } else {
            EXPECT_TRUE(isCancelError(res.get())) << KLresultErrorMessage(res.get());
        }
        expectNoTransactionLeft(copied);
        if (HasFailure()) return;
    }
}

TEST_P(CopyCancel, CancelInTheMiddleOfACopyOutEndsTheDataThenFails) {
    // The client reads a few rows and stops: the server fills the socket and
    // blocks, far from the end of the data, and the cancel is there when it
    // can send again. It checks for a cancel every 1024 rows.
    open();
    constexpr int64_t kTableRows = 500000;  // 49 MB, more than the socket buffers hold
    const std::string fill =
        "insert into copy_t with recursive n(i) as (select 1 union all select i + 1 from n "
        "where i < " +
        std::to_string(kTableRows) + ") select i, printf('%090d', i) from n";
    ResultPtr filled(KLexec(conn(), fill.c_str()));
    ASSERT_EQ(KLresultStatus(filled.get()), KXRES_COMMAND_OK) << KLerrorMessage(conn());
    const auto padded = [](int64_t i, int width) {
        const std::string digits = std::to_string(i);
        return std::string(static_cast<size_t>(width) - digits.size(), '0') + digits;
    };
    const struct {
        const char *query;
        int64_t rows;
        std::function<std::string(int64_t)> row;
    } cases[] = {
        {"copy kx_generate(3000000, 3, 8) to stdout", 3000000,
         [&](int64_t i) {
             const std::string v = padded(i, 8);
             return v + "\t" + v + "\t" + v + "\n";
         }},
        {"copy copy_t to stdout", kTableRows,
         [&](int64_t i) { return std::to_string(i) + "\t" + padded(i, 90) + "\n"; }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.query);
        ResultPtr res(KLexec(conn(), k.query));
        ASSERT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT) << KLerrorMessage(conn());
        int64_t rows = 0, firstWrong = 0;
        std::string wrong;
        const auto check = [&](int64_t i, const std::string &row) {
            rows = i;
            if (i == 10) {
                EXPECT_EQ(KLrequestCancel(conn()), 1) << KLerrorMessage(conn());
            }
            if (firstWrong == 0 && row != k.row(i)) {
                firstWrong = i;
                wrong = row;
            }
        };
        ASSERT_NO_FATAL_FAILURE(readToEnd(conn(), check));
        EXPECT_EQ(firstWrong, 0) << "row " << firstWrong << ": " << wrong;
        EXPECT_GE(rows, 10);
        EXPECT_LT(rows, k.rows);
        expectErrorThenReady(conn(), "canceling statement due to user request", "57014");
        if (HasFatalFailure()) return;
    }
}
