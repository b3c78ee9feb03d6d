// Query execution against a scripted peer under both protocols: the simple
// and extended senders with their exact bytes, the blocking and asynchronous
// ways of collecting results, notices, notifications and the settings.
#include "kl_encnames.h"
#include "kl_exec.h"
#include "kl_io.h"
#include "kl_result.h"
#include "peer_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace kltest;

namespace {

// One line per result, so that two ways of collecting can be compared whole.
std::string describe(const KXresult *res) {
    if (res == nullptr) return "none";
    std::string out = KLresStatus(KLresultStatus(res));
    out += " tag=" + std::string(KLcmdStatus(const_cast<KXresult *>(res)));
    for (int c = 0; c < KLnfields(res); ++c) out += std::string(" col=") + KLfname(res, c);
    for (int r = 0; r < KLntuples(res); ++r)
        for (int c = 0; c < KLnfields(res); ++c)
            out += KLgetisnull(res, r, c)
                       ? " null"
                       : " '" + std::string(KLgetvalue(res, r, c), KLgetlength(res, r, c)) + "'";
    if (*KLresultErrorMessage(res)) out += " error=" + std::string(KLresultErrorMessage(res));
    return out;
}

std::vector<std::string> collectAll(KXconn *conn) {
    std::vector<std::string> out;
    while (KXresult *res = KLgetResult(conn)) {
        out.push_back(describe(res));
        // A result without error leaves no error text behind.
        if (*KLresultErrorMessage(res) == '\0') {
            EXPECT_STREQ(KLerrorMessage(conn), "");
        }
        KLclear(res);
        if (out.size() > 20) break;
    }
    return out;
}

// A ready, idle connection of either protocol.
struct Session : PeerSession {
    explicit Session(bool v3,
                     ScriptedPeer::Transport transport = ScriptedPeer::Transport::kSocketPair,
                     int bufferBytes = 0)
        : PeerSession(v3 ? kProtocol3 : kProtocol2, KXQUERY_IDLE, transport, bufferBytes) {}
};

class ExecBoth : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Protocols, ExecBoth, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "v3" : "v2";
                         });

// The reply to "select a; insert; bad; worse; update" in either framing.
std::string multiStatementReply(const Wire &w) {
    return w.rowDesc({"a", "b"}) + w.dataRow({"1", std::nullopt}) + w.dataRow({"2", "x"}) +
           w.complete("SELECT") + w.complete("INSERT 0 1") + w.error("bad") + w.error("worse") +
           w.complete("UPDATE 3") + w.ready();
}

const std::vector<std::string> kMultiStatementResults = {
    "KXRES_TUPLES_OK tag=SELECT col=a col=b '1' null '2' 'x'",
    "KXRES_COMMAND_OK tag=INSERT 0 1",
    "KXRES_FATAL_ERROR tag= error=ERROR:  bad\n",
    "KXRES_FATAL_ERROR tag= error=ERROR:  worse\n",
    "KXRES_COMMAND_OK tag=UPDATE 3",
};

}  // namespace

// ---------------------------------------------------------------------------
// Simple queries

TEST_P(ExecBoth, MultiStatementQueryYieldsEveryResultInOrder) {
    Session s(GetParam());
    s.peer.send(multiStatementReply(s.wire));
    ASSERT_EQ(KLsendQuery(s.get(), "select a; insert; bad; worse; update"), 1);
    EXPECT_EQ(s.peer.receiveAvailable(), s.wire.query("select a; insert; bad; worse; update"));
    EXPECT_EQ(collectAll(s.get()), kMultiStatementResults);
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    EXPECT_EQ(s->extendedQuery, 0);
}

TEST_P(ExecBoth, ExecKeepsTheLastResultAndJoinsErrorsInARow) {
    const Wire w{GetParam()};
    struct Case {
        std::string reply;
        std::string expected;
    } cases[] = {
        // An error followed by a success yields the success.
        {multiStatementReply(w), kMultiStatementResults.back()},
        {w.complete("SELECT") + w.error("one") + w.error("two") + w.ready(),
         "KXRES_FATAL_ERROR tag= error=ERROR:  one\nERROR:  two\n"},
        {w.empty() + w.ready(), "KXRES_EMPTY_QUERY tag="},
    };
    for (const Case &c : cases) {
        Session s(GetParam());
        s.peer.send(c.reply);
        ResultPtr res(KLexec(s.get(), "q"));
        EXPECT_EQ(describe(res.get()), c.expected);
        EXPECT_STREQ(KLerrorMessage(s.get()), KLresultErrorMessage(res.get()));
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    }
}

TEST_P(ExecBoth, NoticesAndNotificationsWhileBusyAndWhileIdle) {
    Session s(GetParam());
    // Idle: a notification and a notice arrive before any command.
    s.peer.send(s.wire.notify(11, "early") + s.wire.notice("hello"));
    pollfd pfd{s->socketFd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    ASSERT_EQ(KLconsumeInput(s.get()), 1);
    std::unique_ptr<KXnotification, decltype(&KLfreeNotify)> early(KLnotifies(s.get()),
                                                                   KLfreeNotify);
    ASSERT_NE(early, nullptr);
    EXPECT_STREQ(early->name, "early");
    EXPECT_EQ(early->senderPid, 11);
    EXPECT_STREQ(early->extra, GetParam() ? "payload" : "");
    EXPECT_EQ(KLnotifies(s.get()), nullptr);

    // Busy: both in the middle of a result's rows.
    const Wire &w = s.wire;
    s.peer.send(w.rowDesc({"a"}) + w.dataRow({"1"}) + w.notice("between") + w.notify(12, "late") +
                w.dataRow({"2"}) + w.complete("SELECT") + w.ready());
    ResultPtr res(KLexec(s.get(), "select"));
    EXPECT_EQ(describe(res.get()), "KXRES_TUPLES_OK tag=SELECT col=a '1' '2'");
    EXPECT_EQ(s.notices.texts(),
              (std::vector<std::string>{"NOTICE:  hello\n", "NOTICE:  between\n"}));
    KXnotification *late = KLnotifies(s.get());
    ASSERT_NE(late, nullptr);
    EXPECT_STREQ(late->name, "late");
    KLfreemem(late);
}

namespace {

// A notice receiver that works the connection while its notice is delivered:
// the first time, the peer sends the rest of the reply and the receiver makes
// the calls of its case. A receiver entered again only records.
struct WorkingReceiver {
    enum Call { kConsumeInput, kIsBusy, kNotifies };

    KXconn *conn;
    ScriptedPeer *peer;
    std::string rest;
    std::vector<Call> calls;
    int depth = 0;
    std::vector<std::string> notices{};
    std::vector<std::string> notifications{};

    static void receive(void *arg, const KXresult *res) {
        auto *self = static_cast<WorkingReceiver *>(arg);
        self->notices.emplace_back(KLresultErrorMessage(res));
        if (++self->depth == 1 && !self->rest.empty()) {
            self->peer->send(self->rest);
            self->rest.clear();
            for (Call call : self->calls) self->make(call);
        }
        --self->depth;
    }
    void make(Call call) {
        switch (call) {
            case kConsumeInput:
                EXPECT_EQ(KLconsumeInput(conn), 1);
                break;
            case kIsBusy:
                KLisBusy(conn);
                break;
            case kNotifies:
                takeNotifications();
                break;
        }
    }
    void takeNotifications() {
        while (KXnotification *n = KLnotifies(conn)) {
            notifications.emplace_back(n->name);
            KLfreemem(n);
        }
    }
};

// Every result until the command ends, without ever blocking: a completion
// that was lost fails the test instead of hanging it.
std::vector<std::string> collectWithoutBlocking(KXconn *conn) {
    std::vector<std::string> out;
    for (int round = 0; round < 1000; ++round) {
        while (!KLisBusy(conn)) {
            ResultPtr res(KLgetResult(conn));
            if (res == nullptr) return out;
            out.push_back(describe(res.get()));
        }
        pollfd pfd{KLsocket(conn), POLLIN, 0};
        if (poll(&pfd, 1, 2000) != 1) break;
        if (KLconsumeInput(conn) != 1) break;
    }
    ADD_FAILURE() << "the command never ended: " << KLerrorMessage(conn);
    return out;
}

}  // namespace

TEST_P(ExecBoth, ANoticeReceiverThatReadsOrParsesLosesNothing) {
    using Call = WorkingReceiver::Call;
    const struct {
        const char *name;
        std::vector<Call> calls;
    } cases[] = {
        {"consume input", {Call::kConsumeInput}},
        {"is busy", {Call::kIsBusy}},
        {"notifies", {Call::kNotifies}},
        {"all three", {Call::kConsumeInput, Call::kIsBusy, Call::kNotifies}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Session s(GetParam());
        const Wire &w = s.wire;
        WorkingReceiver receiver{s.get(), &s.peer,
                                 w.dataRow({"2"}) + w.complete("SELECT") + w.ready(), c.calls};
        KLsetNoticeReceiver(s.get(), WorkingReceiver::receive, &receiver);
        // The notice arrives with more messages behind it in the same buffer.
        s.peer.send(w.notify(1, "before") + w.notice("hello") + w.notify(2, "after") +
                    w.rowDesc({"a"}) + w.dataRow({"1"}));
        ASSERT_EQ(KLsendQuery(s.get(), "select"), 1);
        EXPECT_EQ(collectWithoutBlocking(s.get()),
                  std::vector<std::string>{"KXRES_TUPLES_OK tag=SELECT col=a '1' '2'"});
        EXPECT_EQ(receiver.notices, std::vector<std::string>{"NOTICE:  hello\n"});
        receiver.takeNotifications();
        EXPECT_EQ(receiver.notifications, (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    }
}

TEST(Exec, TransactionStatusReportedAndDerived) {
    // Protocol 3.0: as the server reports it.
    for (auto [status, expected] :
         {std::pair{'T', KXTX_IN_BLOCK}, std::pair{'E', KXTX_IN_FAILED_BLOCK},
          std::pair{'I', KXTX_IDLE}}) {
        Session s(true);
        s.peer.send(s.wire.complete("X") + s.wire.ready(status));
        ResultPtr res(KLexec(s.get(), "x"));
        EXPECT_EQ(KLtransactionStatus(s.get()), expected);
    }
    // Protocol 2.0: from the command tags and errors.
    Session s(false);
    const Wire &w = s.wire;
    struct Step {
        std::string reply;
        KXtransStatus expected;
    } steps[] = {{w.complete("BEGIN") + w.ready(), KXTX_IN_BLOCK},
                 {w.error("oops") + w.ready(), KXTX_IN_FAILED_BLOCK},
                 {w.complete("ROLLBACK") + w.ready(), KXTX_IDLE}};
    for (const Step &step : steps) {
        s.peer.send(step.reply);
        ResultPtr res(KLexec(s.get(), "x"));
        EXPECT_EQ(KLtransactionStatus(s.get()), step.expected);
    }
    // A command in progress reads as active whatever the last status was.
    ASSERT_EQ(KLsendQuery(s.get(), "y"), 1);
    EXPECT_EQ(KLtransactionStatus(s.get()), KXTX_ACTIVE);
}

// ---------------------------------------------------------------------------
// Extended queries

TEST(ExecExtended, ParseBindDescribeExecuteSyncBytes) {
    Session s(true);
    s.peer.send(msg3('1') + msg3('2') + s.wire.rowDesc({"a"}) + s.wire.dataRow({"v"}) +
                s.wire.complete("SELECT 1") + s.wire.ready());
    const ObjectId types[] = {23, 17, 25};
    const char *values[] = {"42", "\x01\x00\x02", nullptr};
    const int lengths[] = {99, 3, 5};
    const int formats[] = {0, 1, 0};
    ResultPtr res(
        KLexecParams(s.get(), "select $1, $2, $3", 3, types, values, lengths, formats, 1));
    EXPECT_EQ(describe(res.get()), "KXRES_TUPLES_OK tag=SELECT 1 col=a 'v'");
    EXPECT_EQ(s->extendedQuery, 1);
    const std::string expected =
        msg3('P', cstr("") + cstr("select $1, $2, $3") + be16(3) + be32(23) + be32(17) + be32(25)) +
        // Text values go by their C length (the 99 is ignored), binary by the array.
        msg3('B', cstr("") + cstr("") + be16(3) + be16(0) + be16(1) + be16(0) + be16(3) + be32(2) +
                      "42" + be32(3) + std::string("\x01\x00\x02", 3) + be32(-1) + be16(1) +
                      be16(1)) +
        msg3('D', "P" + cstr("")) + msg3('E', cstr("") + be32(0)) + msg3('S');
    EXPECT_EQ(s.peer.receiveAvailable(), expected);
}

TEST(ExecExtended, OptionalArraysAndThePreparedForm) {
    Session s(true);
    const Wire &w = s.wire;
    // No types, formats or lengths; a NULL second value.
    const char *values[] = {"42", nullptr};
    s.peer.send(w.complete("INSERT 0 1") + w.ready());
    ResultPtr res(KLexecParams(s.get(), "insert", 2, nullptr, values, nullptr, nullptr, 0));
    EXPECT_EQ(describe(res.get()), "KXRES_COMMAND_OK tag=INSERT 0 1");
    const std::string tail = msg3('D', "P" + cstr("")) + msg3('E', cstr("") + be32(0)) + msg3('S');
    EXPECT_EQ(s.peer.receiveAvailable(),
              msg3('P', cstr("") + cstr("insert") + be16(0)) +
                  msg3('B', cstr("") + cstr("") + be16(0) + be16(2) + be32(2) + "42" + be32(-1) +
                                be16(1) + be16(0)) +
                  tail);
    // A NULL value array sends every parameter as NULL, binary ones too, and
    // needs no lengths; prepared: no Parse.
    const int formats[] = {1, 0};
    s.peer.send(w.complete("UPDATE 1") + w.ready());
    res.reset(KLexecPrepared(s.get(), "stmt7", 2, nullptr, nullptr, formats, 0));
    EXPECT_EQ(describe(res.get()), "KXRES_COMMAND_OK tag=UPDATE 1");
    EXPECT_EQ(s.peer.receiveAvailable(),
              msg3('B', cstr("") + cstr("stmt7") + be16(2) + be16(1) + be16(0) + be16(2) +
                            be32(-1) + be32(-1) + be16(1) + be16(0)) +
                  tail);
    // A NULL binary value in a value array needs no length either.
    const char *nullFirst[] = {nullptr, "t"};
    ASSERT_EQ(KLsendQueryPrepared(s.get(), "stmt8", 2, nullFirst, nullptr, formats, 0), 1);
    EXPECT_EQ(s.peer.receiveAvailable(),
              msg3('B', cstr("") + cstr("stmt8") + be16(2) + be16(1) + be16(0) + be16(2) +
                            be32(-1) + be32(1) + "t" + be16(1) + be16(0)) +
                  tail);
}

TEST(ExecExtended, RefusedBeforeAnythingIsSent) {
    const char *values[] = {"abc"};
    const int binary[] = {1};
    const int negative[] = {-1};
    struct Case {
        const char *name;
        bool v3;
        int nParams;
        const int *lengths;
        const int *formats;
        const char *error;
    } cases[] = {
        {"protocol 2.0", false, 0, nullptr, nullptr,
         "function requires at least protocol version 3.0\n"},
        {"negative count", true, -1, nullptr, nullptr,
         "number of parameters must be between 0 and 65535\n"},
        {"count beyond int16", true, 65536, nullptr, nullptr,
         "number of parameters must be between 0 and 65535\n"},
        {"binary without lengths", true, 1, nullptr, binary,
         "parameter 1 is binary but no parameter lengths were given\n"},
        {"negative binary length", true, 1, negative, binary,
         "parameter 1 has a negative length\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.v3);
        const char *const *vals = c.nParams == 1 ? values : nullptr;
        EXPECT_EQ(
            KLsendQueryParams(s.get(), "q", c.nParams, nullptr, vals, c.lengths, c.formats, 0), 0);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error);
        EXPECT_EQ(KLexecPrepared(s.get(), "s", c.nParams, vals, c.lengths, c.formats, 0), nullptr);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error);
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        EXPECT_EQ(s->outCommitted, 0);
        EXPECT_EQ(s.peer.receiveAvailable(), "");
        // The connection stays usable.
        s.peer.send(s.wire.complete("OK") + s.wire.ready());
        ResultPtr res(KLexec(s.get(), "ok"));
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    }
}

TEST(ExecSend, Preconditions) {
    Session s(true);
    EXPECT_EQ(KLsendQuery(nullptr, "q"), 0);
    EXPECT_EQ(KLsendQuery(s.get(), nullptr), 0);
    EXPECT_STREQ(KLerrorMessage(s.get()), "command string is a null pointer\n");
    EXPECT_EQ(KLsendQueryParams(s.get(), nullptr, 0, nullptr, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(KLerrorMessage(s.get()), "command string is a null pointer\n");
    EXPECT_EQ(KLsendQueryPrepared(s.get(), nullptr, 0, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_STREQ(KLerrorMessage(s.get()), "statement name is a null pointer\n");
    ASSERT_EQ(KLsendQuery(s.get(), "first"), 1);
    EXPECT_EQ(KLsendQuery(s.get(), "second"), 0);
    EXPECT_STREQ(KLerrorMessage(s.get()), "another command is already in progress\n");
    s->connStatus = KXCONN_FAILED;
    s->queryState = KXQUERY_IDLE;
    EXPECT_EQ(KLsendQuery(s.get(), "third"), 0);
    EXPECT_STREQ(KLerrorMessage(s.get()), "no connection to the server\n");
    EXPECT_EQ(s.peer.receiveAvailable(), s.wire.query("first"));
}

TEST(ExecSend, AFailedSendStillDeliversTheServersLastWords) {
    Session s(false);
    s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
    s.peer.reset();
    EXPECT_EQ(KLsendQuery(s.get(), "select 1"), 0);
    EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"FATAL:  terminating connection\n"});
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    EXPECT_NE(std::string(KLerrorMessage(s.get())).find("server closed the connection"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Collecting results

TEST_P(ExecBoth, AsynchronousOneByteAtATimeMatchesTheBlockingPath) {
    Session s(GetParam());
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    EXPECT_EQ(KLisnonblocking(s.get()), 1);
    ASSERT_EQ(KLsendQuery(s.get(), "select a; insert; bad; worse; update"), 1);
    std::vector<std::string> results;
    for (char byte : multiStatementReply(s.wire)) {
        s.peer.send(std::string(1, byte));
        pollfd pfd{s->socketFd, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        ASSERT_EQ(KLconsumeInput(s.get()), 1);
        while (!KLisBusy(s.get())) {
            ResultPtr res(KLgetResult(s.get()));
            if (res == nullptr) break;
            results.push_back(describe(res.get()));
        }
    }
    EXPECT_EQ(results, kMultiStatementResults);
    EXPECT_EQ(KLgetResult(s.get()), nullptr);
}

TEST_P(ExecBoth, ALongAnswerGrowsTheInputBufferUntilTheCommandEnds) {
    Session s(GetParam());
    std::string reply = s.wire.rowDesc({"a", "b"});
    const int rows = 3000;
    for (int r = 0; r < rows; ++r)
        reply += s.wire.dataRow({std::to_string(r), "twenty bytes of text"});
    reply += s.wire.complete("SELECT") + s.wire.ready();
    ASSERT_LT(reply.size(), 150000u);  // the socket holds it all before the first read
    s.peer.send(reply);
    ASSERT_EQ(KLsendQuery(s.get(), "select"), 1);

    // Reads that fill the buffer make it grow, so one call takes all there is.
    ASSERT_EQ(KLconsumeInput(s.get()), 1);
    EXPECT_EQ(s->inFilled, static_cast<int32_t>(reply.size()));
    EXPECT_GT(s->inBufSize, static_cast<int32_t>(reply.size()));
    ResultPtr res(KLgetResult(s.get()));
    ASSERT_EQ(KLntuples(res.get()), rows);
    EXPECT_STREQ(KLgetvalue(res.get(), rows - 1, 0), std::to_string(rows - 1).c_str());
    // The end of the command gives the space back.
    EXPECT_EQ(KLgetResult(s.get()), nullptr);
    EXPECT_EQ(s->inBufSize, kInitialBufferSize);
}

TEST_P(ExecBoth, BackPressureOnALargeQuery) {
    const std::string query = "select '" + std::string(1 << 20, 'q') + "'";
    // Non-blocking: the send queues what the peer does not take yet.
    {
        Session s(GetParam(), ScriptedPeer::Transport::kSocketPair, 4096);
        ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
        ASSERT_EQ(KLsendQuery(s.get(), query.c_str()), 1);
        EXPECT_EQ(KLflush(s.get()), 1);
        EXPECT_GT(s->outCommitted, 0);
        // Switching to blocking needs an empty queue.
        EXPECT_EQ(KLsetnonblocking(s.get(), 0), -1);
        EXPECT_EQ(KLisnonblocking(s.get()), 1);
        std::string received;
        const std::string expected = s.wire.query(query);
        for (int round = 0; round < 100000 && received.size() < expected.size(); ++round) {
            received += s.peer.receiveAvailable();
            ASSERT_GE(KLconsumeInput(s.get()), 1);  // flushes on a non-blocking connection
        }
        EXPECT_TRUE(received == expected);
        EXPECT_EQ(KLflush(s.get()), 0);
        s.peer.send(s.wire.complete("SELECT") + s.wire.ready());
        EXPECT_EQ(collectAll(s.get()), std::vector<std::string>{"KXRES_COMMAND_OK tag=SELECT"});
    }
    // Blocking: the send waits until a slow peer has taken it all.
    Session s(GetParam(), ScriptedPeer::Transport::kSocketPair, 4096);
    std::string received;
    const std::string expected = s.wire.query(query);
    std::thread reader([&] {
        received = s.peer.receive(expected.size(), 10000);
        s.peer.send(s.wire.complete("SELECT") + s.wire.ready());
    });
    ResultPtr res(KLexec(s.get(), query.c_str()));
    reader.join();
    EXPECT_EQ(describe(res.get()), "KXRES_COMMAND_OK tag=SELECT");
    EXPECT_TRUE(received == expected);
}

TEST_P(ExecBoth, ALostConnectionEndsTheWaitWithAnError) {
    Session s(GetParam());
    s.peer.send(s.wire.rowDesc({"a"}));
    ASSERT_EQ(KLsendQuery(s.get(), "q"), 1);
    s.peer.closeWrite();
    ResultPtr res(KLgetResult(s.get()));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_NE(std::string(KLresultErrorMessage(res.get())).find("server closed the connection"),
              std::string::npos);
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    EXPECT_EQ(KLgetResult(s.get()), nullptr);
    EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
}

TEST_P(ExecBoth, TheServersLastWordsBeforeAResetReachTheCaller) {
    // Rows and a FATAL error, then a reset: at any size of the answer, whether
    // it takes one read, fills several in one call or streams for megabytes,
    // the error arrives first and the loss follows, and nothing is left over
    // to arrive "while idle".
    const std::string lost =
        "server closed the connection unexpectedly\n"
        "\tThis probably means the server terminated abnormally\n"
        "\tbefore or while processing the request.\n";
    const std::vector<std::string> expected = {
        "KXRES_FATAL_ERROR tag= error=FATAL:  terminating connection\n",
        "KXRES_FATAL_ERROR tag= error=" + lost};
    for (size_t size : {1000, 16384, 100000, 131072, 4 << 20}) {
        SCOPED_TRACE(size);
        Session s(GetParam(), ScriptedPeer::Transport::kTcp);
        const int receiveBuffer = 1 << 20;
        setsockopt(s->socketFd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        ASSERT_EQ(KLsendQuery(s.get(), "select"), 1);
        ASSERT_EQ(s.peer.receive(s.wire.query("select").size()), s.wire.query("select"));

        const std::string fatal = s.wire.error("terminating connection", 'E', "FATAL");
        const size_t rowOverhead = s.wire.dataRow({""}).size();
        const std::string row = s.wire.dataRow({std::string(100, 'r')});
        std::string answer = s.wire.rowDesc({"v"});
        while (answer.size() + row.size() + rowOverhead + fatal.size() <= size) answer += row;
        answer +=
            s.wire.dataRow({std::string(size - answer.size() - rowOverhead - fatal.size(), 'r')});
        answer += fatal;
        ASSERT_EQ(answer.size(), size);

        auto serve = [&] {
            s.peer.send(answer);
            s.peer.awaitDelivery();
            s.peer.reset();
        };
        // Up to a few reads the answer and the reset are all there before
        // the first read; a longer answer streams while the library reads.
        std::thread server;
        if (size <= 131072)
            serve();
        else
            server = std::thread(serve);
        EXPECT_EQ(collectAll(s.get()), expected);
        if (server.joinable()) server.join();
        EXPECT_EQ(s.notices.texts(), std::vector<std::string>{});
        EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
    }
}

TEST_P(ExecBoth, ResultsBufferedBeforeTheLossKeepTheConnectionsText) {
    Session s(GetParam());
    ASSERT_EQ(KLsendQuery(s.get(), "q"), 1);
    s.peer.send(s.wire.complete("SELECT") + s.wire.ready());
    s.peer.closeWrite();
    // The first read takes the reply, the second meets the end of the stream.
    for (int i = 0; i < 10 && KLconsumeInput(s.get()) == 1; ++i) {
    }
    ASSERT_EQ(KLstatus(s.get()), KXCONN_FAILED);
    const std::string lost = KLerrorMessage(s.get());
    EXPECT_NE(lost.find("server closed the connection"), std::string::npos);
    ResultPtr res(KLgetResult(s.get()));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(KLgetResult(s.get()), nullptr);
    EXPECT_EQ(KLerrorMessage(s.get()), lost);
}

namespace {

// Sends, on a non-blocking connection, a query larger than the sockets
// take, so that most of it stays queued; its text.
std::string sendLongQuery(Session &s) {
    EXPECT_EQ(KLsetnonblocking(s.get(), 1), 0);
    std::string query = "select '" + std::string(256 * 1024, 'q') + "'";
    EXPECT_EQ(KLsendQuery(s.get(), query.c_str()), 1);
    EXPECT_GT(klOutputQueued(s.get()), 0);
    return query;
}

}  // namespace

TEST_P(ExecBoth, NonBlockingQueryToAServerThatWritesBeforeItReads) {
    // The query is larger than the sockets take, and the server sends a
    // flood of notices before it reads any of it. Collecting the result
    // takes the notices in while the query goes out: neither side waits
    // for ever (the peer's send would give up after 5 s).
    Session s(GetParam(), ScriptedPeer::Transport::kSocketPair, 4096);
    const std::string query = sendLongQuery(s);
    std::string received;
    std::thread server([&] {
        std::string flood;
        for (int i = 0; i < 4000; ++i) flood += s.wire.notice("the server speaks first");
        s.peer.send(flood);
        received = s.peer.receive(s.wire.query(query).size());
        s.peer.send(s.wire.complete("SELECT") + s.wire.ready());
    });
    ResultPtr res(KLgetResult(s.get()));
    server.join();
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK) << KLerrorMessage(s.get());
    EXPECT_TRUE(received == s.wire.query(query)) << received.size() << " bytes";
    EXPECT_EQ(s.notices.texts().size(), 4000u);
    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
}

TEST_P(ExecBoth, NonBlockingQueryAnsweredBeforeTheServerReadsIt) {
    // The server refuses the query before it has read it all, then reads
    // the rest and closes its side. The answer came while the query went
    // out: it is the result, not the end of the stream that follows.
    Session s(GetParam(), ScriptedPeer::Transport::kSocketPair, 4096);
    const std::string query = sendLongQuery(s);
    std::thread server([&] {
        s.peer.send(s.wire.error("query too long") + s.wire.ready());
        s.peer.receive(s.wire.query(query).size());
        s.peer.closeWrite();
    });
    ResultPtr res(KLgetResult(s.get()));
    server.join();
    EXPECT_STREQ(KLresultErrorMessage(res.get()), "ERROR:  query too long\n");
    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
}

TEST_P(ExecBoth, AnUnexpectedMessageAmongTheRowsFailsTheCommand) {
    // Between the rows and the command tag: the command's result is the
    // error, not a success; under 3.0 the rest of the rows are dropped and
    // the tag closes the error.
    const Wire w{GetParam()};
    const std::string unexpected = w.v3 ? msg3('x', "junk") : "x";
    const std::string reply = w.rowDesc({"a"}) + w.dataRow({"1"}) + unexpected + w.dataRow({"2"}) +
                              w.complete("SELECT") + w.ready();
    const std::string error =
        "KXRES_FATAL_ERROR tag=" + std::string(w.v3 ? "SELECT" : "") +
        " error=unexpected response from server; first received character was \"x\"\n";
    Session s(GetParam());
    s.peer.send(reply);
    ResultPtr res(KLexec(s.get(), "select a"));
    EXPECT_EQ(describe(res.get()), error);
    EXPECT_STREQ(KLerrorMessage(s.get()), KLresultErrorMessage(res.get()));

    Session t(GetParam());
    t.peer.send(reply);
    ASSERT_EQ(KLsendQuery(t.get(), "select a"), 1);
    const std::vector<std::string> results = collectAll(t.get());
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results.front(), error);
    EXPECT_EQ(results.size(), 1u);
}

TEST_P(ExecBoth, AConnectionTheLibraryGaveUpSaysWhyOnce) {
    // Input that cannot be framed (3.0: a length below 4; 2.0: an unknown
    // type while a command runs) makes the library drop the connection: the
    // error that says why is the command's last result, and it stays the
    // connection's text.
    const Wire w{GetParam()};
    const std::string garbage = w.v3 ? std::string("C") + be32(3) : "X";
    const std::string reason =
        w.v3 ? "lost synchronization with server: got message type \"C\", length 3\n"
             : "unexpected response from server; first received character was \"X\"\n";
    for (bool rowsFirst : {false, true}) {
        SCOPED_TRACE(rowsFirst ? "after rows" : "at once");
        Session s(GetParam());
        ASSERT_EQ(KLsendQuery(s.get(), "select a"), 1);
        s.peer.send((rowsFirst ? w.rowDesc({"a"}) + w.dataRow({"1"}) : "") + garbage);
        ResultPtr res(KLgetResult(s.get()));
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(KLresultErrorMessage(res.get()), reason);
        EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
        EXPECT_EQ(KLerrorMessage(s.get()), reason);
        EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
        EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    }
}

TEST_P(ExecBoth, ALostConnectionIsNotBusy) {
    // Once reading has met the loss, KLisBusy says 0, and KLgetResult
    // returns at once: the loss, then NULL.
    Session s(GetParam());
    ASSERT_EQ(KLsendQuery(s.get(), "q"), 1);
    s.peer.send(s.wire.rowDesc({"a"}) + s.wire.dataRow({"1"}));
    s.peer.closeWrite();
    int consumed = 1;
    for (int i = 0; i < 10 && consumed == 1; ++i) consumed = KLconsumeInput(s.get());
    ASSERT_EQ(consumed, 0);
    EXPECT_EQ(KLisBusy(s.get()), 0);
    const std::vector<std::string> results = collectAll(s.get());
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].find("server closed the connection unexpectedly"), std::string::npos)
        << results[0];
    EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
}

TEST(Exec, ProtocolTwoInputDroppedWithTheCommandsEndDoesNotHang) {
    Session s(false);
    const Wire &w = s.wire;
    s.peer.send(w.dataRow({"1"}) + w.complete("SELECT") + w.ready());
    ResultPtr res(KLexec(s.get(), "select 1"));
    ASSERT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
    EXPECT_EQ(s.notices.texts().size(), 1u);
}

TEST(ExecCopy, GetResultInCopyStates) {
    Session s(true);
    EXPECT_EQ(KLgetResult(s.get()), nullptr);  // idle
    s.peer.send(msg3('H', std::string(1, '\0') + be16(1) + be16(0)) + msg3('d', "row\n"));
    ResultPtr res(KLexec(s.get(), "copy t to stdout"));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT);
    EXPECT_EQ(KLnfields(res.get()), 1);
    ResultPtr again(KLgetResult(s.get()));
    EXPECT_EQ(KLresultStatus(again.get()), KXRES_COPY_OUT);
    EXPECT_EQ(KLnfields(again.get()), 0);  // a new, empty one
    EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
    // The next command abandons the COPY OUT: the rest is skipped up to the end.
    s.peer.send(msg3('d', "more\n") + msg3('c') + s.wire.complete("COPY 2") + s.wire.ready());
    s.peer.receiveAvailable();
    std::thread server([&] {
        EXPECT_EQ(s.peer.receive(s.wire.query("next").size()), s.wire.query("next"));
        s.peer.send(s.wire.complete("SELECT") + s.wire.ready());
    });
    res.reset(KLexec(s.get(), "next"));
    server.join();
    EXPECT_EQ(describe(res.get()), "KXRES_COMMAND_OK tag=SELECT");
    EXPECT_TRUE(s.notices.texts().empty());
}

TEST(ExecCopy, ProtocolTwoCopyMustBeEndedFirst) {
    for (auto [start, text] : {std::pair{'G', "COPY IN state must be terminated first\n"},
                               std::pair{'H', "COPY OUT state must be terminated first\n"}}) {
        Session s(false);
        s.peer.send(std::string(1, start));
        ResultPtr res(KLexec(s.get(), "copy"));
        EXPECT_EQ(KLresultStatus(res.get()), start == 'G' ? KXRES_COPY_IN : KXRES_COPY_OUT);
        EXPECT_EQ(KLexec(s.get(), "next"), nullptr);
        EXPECT_STREQ(KLerrorMessage(s.get()), text);
        EXPECT_EQ(s.peer.receiveAvailable(), s.wire.query("copy"));
    }
}

// ---------------------------------------------------------------------------
// Settings

TEST(ExecSettings, NonBlockingSwitch) {
    Session s(true);
    EXPECT_EQ(KLsetnonblocking(nullptr, 1), -1);
    EXPECT_EQ(KLisnonblocking(nullptr), 0);
    EXPECT_EQ(KLflush(nullptr), -1);
    // The current mode again: no flush, the queued message stays.
    ASSERT_EQ(klPutMsgStart('Q', false, s.get()), 0);
    ASSERT_EQ(klPuts("queued", s.get()), 0);
    ASSERT_EQ(klPutMsgEnd(s.get()), 0);
    EXPECT_EQ(KLsetnonblocking(s.get(), 0), 0);
    EXPECT_GT(s->outCommitted, 0);
    EXPECT_EQ(KLsetnonblocking(s.get(), 7), 0);  // any non-zero flag is 1
    EXPECT_EQ(s->nonBlocking, 1);
    EXPECT_EQ(s->outCommitted, 0);  // flushed on the switch
    EXPECT_EQ(s.peer.receiveAvailable(), s.wire.query("queued"));
    s->connStatus = KXCONN_FAILED;
    EXPECT_EQ(KLsetnonblocking(s.get(), 0), -1);
}

TEST(ExecSettings, SwitchThatCannotFlushKeepsTheMode) {
    Session s(true);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    // More than the socket takes while the peer reads nothing.
    const std::string big(4000000, 'q');
    ASSERT_EQ(klPutMsgStart('Q', false, s.get()), 0);
    ASSERT_EQ(klPuts(big.c_str(), s.get()), 0);
    ASSERT_EQ(klPutMsgEnd(s.get()), 0);
    ASSERT_EQ(KLflush(s.get()), 1);
    const int32_t queued = s->outCommitted;
    EXPECT_EQ(KLsetnonblocking(s.get(), 0), -1);
    EXPECT_EQ(KLisnonblocking(s.get()), 1);
    EXPECT_LE(s->outCommitted, queued);
    EXPECT_GT(s->outCommitted, 0);
}

TEST(ExecSettings, ClientEncoding) {
    const std::string name100(100, 'a');
    const std::string quoted99 = std::string(99, 'a') + "'";  // 101 once doubled
    struct Case {
        std::string name;
        std::string reply;  // empty: nothing may be sent
        int expected;
        int encodingAfter;
        std::string command;
    } cases[] = {
        {"LATIN1", "C", 0, kx_char_to_encoding("LATIN1"), "set client_encoding to 'LATIN1'"},
        {"no_such", "E", -1, 6, "set client_encoding to 'no_such'"},
        {"o'dd\\", "C", 0, -1, "set client_encoding to 'o''dd\\\\'"},
        {name100, "C", 0, -1, "set client_encoding to '" + name100 + "'"},
        {quoted99, "", -1, 6, ""},
        {"UTF8\xc3\xa9", "", -1, 6, ""},  // not ASCII: never quoted byte by byte
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s(true);
        s->clientEncoding = 6;
        if (c.reply == "C") s.peer.send(s.wire.complete("SET") + s.wire.ready());
        if (c.reply == "E") s.peer.send(s.wire.error("invalid value") + s.wire.ready());
        EXPECT_EQ(KLsetClientEncoding(s.get(), c.name.c_str()), c.expected);
        EXPECT_EQ(s->clientEncoding, c.encodingAfter);
        EXPECT_EQ(s.peer.receiveAvailable(), c.command.empty() ? "" : s.wire.query(c.command));
    }
    Session s(true);
    EXPECT_EQ(KLsetClientEncoding(s.get(), nullptr), -1);
    EXPECT_EQ(KLsetClientEncoding(nullptr, "UTF8"), -1);
    s->connStatus = KXCONN_FAILED;
    EXPECT_EQ(KLsetClientEncoding(s.get(), "UTF8"), -1);
}
