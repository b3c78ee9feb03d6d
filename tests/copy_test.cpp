// COPY against a scripted peer under both protocols: the exact bytes of
// COPY IN and of its ends, COPY OUT rows and lines through every call, also
// split across reads, what may stand between rows, and the end of a COPY.
#include "kl_io.h"
#include "peer_session.h"
#include "responder.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace kltest;

namespace {

struct FreeDeleter {
    void operator()(char *p) const { KLfreemem(p); }
};
using Row = std::unique_ptr<char, FreeDeleter>;

class CopyBoth : public testing::TestWithParam<bool> {
  protected:
    uint32_t version() const { return GetParam() ? kProtocol3 : kProtocol2; }
};
INSTANTIATE_TEST_SUITE_P(Protocols, CopyBoth, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "v3" : "v2";
                         });

// Every row KLgetCopyData hands out without waiting, as one text per row;
// "<end>" and "<fail>" mark its other answers.
std::vector<std::string> drainRows(KXconn *conn) {
    std::vector<std::string> rows;
    for (;;) {
        char *raw;
        const int n = KLgetCopyData(conn, &raw, 1);
        Row row(raw);
        if (n == 0) return rows;
        if (n < 0) {
            rows.push_back(n == -1 ? "<end>" : "<fail>");
            return rows;
        }
        EXPECT_EQ(row.get()[n], '\0');
        rows.emplace_back(row.get(), static_cast<size_t>(n));
    }
}

const char kLost[] =
    "server closed the connection unexpectedly\n"
    "\tThis probably means the server terminated abnormally\n"
    "\tbefore or while processing the request.\n";

// A failure's text: something, ending in a newline.
testing::AssertionResult saysWhy(const char *text) {
    const std::string_view why(text);
    if (!why.empty() && why.back() == '\n') return testing::AssertionSuccess();
    return testing::AssertionFailure() << "failure text \"" << why << "\"";
}

// The texts of the results KLgetResult gives until NULL (at most 10), and
// checks that each is an error that says why.
std::vector<std::string> resultTexts(KXconn *conn) {
    std::vector<std::string> texts;
    while (texts.size() < 10) {
        ResultPtr res(KLgetResult(conn));
        if (res == nullptr) return texts;
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_TRUE(saysWhy(KLresultErrorMessage(res.get())));
        texts.emplace_back(KLresultErrorMessage(res.get()));
    }
    ADD_FAILURE() << "KLgetResult never returned NULL";
    return texts;
}

// Points a reset of the connection at the test server, as a reset reaches
// the server an application's connection was made to.
void resetReaches(KXconn *conn, const TestServer &server) {
    conn->hostName = strdup("127.0.0.1");
    conn->portText = strdup(std::to_string(server.port()).c_str());
    conn->userName = strdup("tester");
    conn->databaseName = strdup("main");
    conn->sslModeText = strdup("disable");
}

// The COPY OUT readers: KLgetCopyData waiting or not, KLgetline into 64
// bytes or into 3, and KLgetlineAsync.
enum class Reader { kCopyData, kCopyDataAsync, kGetline, kGetlineSmall, kGetlineAsync };

// One call of the reader: its answer; got holds the row, line or piece it
// gave (KLgetline's text whatever it answered).
int readOnce(KXconn *conn, Reader reader, std::string &got) {
    char line[64];
    char *raw = nullptr;
    int rc = -3;
    got.clear();
    switch (reader) {
        case Reader::kCopyData:
        case Reader::kCopyDataAsync:
            rc = KLgetCopyData(conn, &raw, reader == Reader::kCopyDataAsync ? 1 : 0);
            if (rc > 0) got.assign(raw, static_cast<size_t>(rc));
            KLfreemem(raw);
            break;
        case Reader::kGetline:
        case Reader::kGetlineSmall:
            rc = KLgetline(conn, line, reader == Reader::kGetline ? sizeof line : 3);
            got = line;
            break;
        case Reader::kGetlineAsync:
            rc = KLgetlineAsync(conn, line, sizeof line);
            if (rc > 0) got.assign(line, static_cast<size_t>(rc));
            break;
    }
    return rc;
}

// The COPY OUT data of rows "a\n", "" (3.0 only), "bc\n", then the end.
std::string copyOutData(const Wire &w) {
    if (w.v3) return msg3('d', "a\n") + msg3('d') + msg3('d', "bc\n") + msg3('c');
    return "a\nbc\n\\.\n";
}

}  // namespace

// ---------------------------------------------------------------------------
// COPY IN

TEST(CopyIn, ExactBytesOfTheDataAndOfEachEnd) {
    const std::string data = "1\tx\n";
    struct Case {
        bool v3;
        bool extended;
        const char *reason;
        std::string sent;  // after the data
        int rc;
        KXqueryState after;
        const char *error;
    } cases[] = {
        {true, false, nullptr, msg3('c'), 1, KXQUERY_BUSY, ""},
        {true, true, nullptr, msg3('c') + msg3('S'), 1, KXQUERY_BUSY, ""},
        {true, false, "bad row", msg3('f', cstr("bad row")), 1, KXQUERY_BUSY, ""},
        {true, true, "bad row", msg3('f', cstr("bad row")) + msg3('S'), 1, KXQUERY_BUSY, ""},
        {false, false, nullptr, "\\.\n", 1, KXQUERY_BUSY, ""},
        // A reason has no 2.0 form: refused, the COPY goes on.
        {false, false, "bad row", "", -1, KXQUERY_COPY_IN,
         "function requires at least protocol version 3.0\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.v3 ? "v3 " : "v2 ") + (c.reason ? c.reason : "end"));
        PeerSession s(c.v3 ? kProtocol3 : kProtocol2, KXQUERY_COPY_IN);
        s->extendedQuery = c.extended ? 1 : 0;
        // What the server says meanwhile is read even when nothing is sent.
        s.peer.send(s.wire.notice("meanwhile"));
        EXPECT_EQ(KLputCopyData(s.get(), "ignored", 0), 1);
        EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"NOTICE:  meanwhile\n"});
        EXPECT_EQ(s.peer.receiveAvailable(), "");
        EXPECT_EQ(KLputnbytes(s.get(), data.data(), 2), 0);
        EXPECT_EQ(KLputline(s.get(), data.c_str() + 2), 0);
        EXPECT_EQ(KLputCopyEnd(s.get(), c.reason), c.rc);
        EXPECT_EQ(s->queryState, c.after);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error);
        if (c.rc < 0) continue;
        const std::string dataSent = c.v3 ? msg3('d', "1\t") + msg3('d', "x\n") : data;
        EXPECT_EQ(s.peer.receiveAvailable(), dataSent + c.sent);
    }
}

TEST_P(CopyBoth, LongCopyInArrivesWholeInOrderAndGivesItsBufferBack) {
    // Rows gather into batches; every byte arrives in order, what the server
    // said meanwhile is taken while the data goes, and the output buffer is
    // back to its first size afterwards.
    PeerSession s(version(), KXQUERY_COPY_IN);
    std::string expected;
    std::vector<std::string> rows;
    for (int i = 0; i < 30000; ++i) {
        std::string row = std::to_string(i) + '\t' + std::string(90, 'a' + i % 26) + '\n';
        expected += s.wire.v3 ? msg3('d', row) : row;
        rows.push_back(std::move(row));
    }
    expected += s.wire.v3 ? msg3('c') : "\\.\n";
    s.peer.send(s.wire.notice("meanwhile"));
    std::string received;
    std::thread reader([&] { received = s.peer.receive(expected.size(), 20000); });
    for (const std::string &row : rows)
        ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
    EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"NOTICE:  meanwhile\n"});
    EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), 1);
    reader.join();
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size() << " bytes";
    EXPECT_EQ(s->outBufSize, kInitialBufferSize);
}

TEST_P(CopyBoth, AClosedConnectionOrAServerErrorShowsWithin64KiBOfData) {
    // The server goes away, or fails the COPY, after 100,000 bytes of rows:
    // KLputCopyData says so before it has queued 64 KiB more. The server's
    // error stays for the command's result.
    enum class Event { kEnd, kReset, kError };
    const std::string row = "1\tsome text of a row\n";
    for (Event event : {Event::kEnd, Event::kReset, Event::kError}) {
        SCOPED_TRACE(static_cast<int>(event));
        PeerSession s(version(), KXQUERY_COPY_IN, ScriptedPeer::Transport::kTcp);
        std::string sent;
        auto put = [&] {
            const int rc = KLputCopyData(s.get(), row.data(), static_cast<int>(row.size()));
            if (rc == 1) sent += s.wire.v3 ? msg3('d', row) : row;
            return rc;
        };
        while (sent.size() < 100000) ASSERT_EQ(put(), 1);
        if (event == Event::kEnd) s.peer.closeWrite();
        if (event == Event::kReset) s.peer.reset();
        if (event == Event::kError) s.peer.send(s.wire.error("bad row"));
        if (event != Event::kReset) s.peer.awaitDelivery();

        const size_t before = sent.size();
        int rc = 1;
        while (rc == 1 && sent.size() - before < 512 * 1024) rc = put();
        EXPECT_EQ(rc, -1);
        EXPECT_LE(sent.size() - before, 64u * 1024);
        EXPECT_STREQ(KLerrorMessage(s.get()), event == Event::kError ? "ERROR:  bad row\n" : kLost);
        if (event != Event::kError) continue;

        // The COPY ends as usual: every row queued goes out before the end,
        // and the command's result carries the server's error.
        const std::string ended = sent + (s.wire.v3 ? msg3('c') : "\\.\n");
        std::string received;
        std::thread reader([&] { received = s.peer.receive(ended.size()); });
        EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), 1);
        reader.join();
        EXPECT_TRUE(received == ended) << received.size() << " of " << ended.size() << " bytes";
        s.peer.send(s.wire.ready());
        ResultPtr res(KLgetResult(s.get()));
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_STREQ(KLresultErrorMessage(res.get()), "ERROR:  bad row\n");
        EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
    }
}

TEST_P(CopyBoth, AServerThatFailsTheCopyAndGoesEndsTheCommand) {
    // The server reads about 20 KB of rows, sends a FATAL error and goes, at
    // once or 300 ms later, with the client's data unread. Over either
    // transport the COPY calls fail with a text, the FATAL error is the
    // command's result and the loss follows, and collecting the results ends.
    const std::string row = "1\tsome text of a row\n";
    for (auto transport : {ScriptedPeer::Transport::kSocketPair, ScriptedPeer::Transport::kTcp}) {
        for (int delayMs : {0, 300}) {
            SCOPED_TRACE(std::string(transport == ScriptedPeer::Transport::kTcp ? "TCP" : "local") +
                         ", closed after " + std::to_string(delayMs) + " ms");
            PeerSession s(version(), KXQUERY_COPY_IN, transport, 16384);
            std::thread server([&] {
                s.peer.receive(20000);
                s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                s.peer.reset();
            });
            int rc = 1;
            for (int i = 0; i < 100000 && rc == 1; ++i)
                rc = KLputCopyData(s.get(), row.data(), static_cast<int>(row.size()));
            server.join();
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(saysWhy(KLerrorMessage(s.get())));
            if (KLputCopyEnd(s.get(), nullptr) < 0) {
                EXPECT_TRUE(saysWhy(KLerrorMessage(s.get())));
            }
            EXPECT_EQ(resultTexts(s.get()),
                      (std::vector<std::string>{"FATAL:  terminating connection\n", kLost}));
            EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        }
    }
}

TEST_P(CopyBoth, AnErrorFoundWhilePuttingThenTheServerGoneEndsTheCommand) {
    // Rows wait in the batch when the server sends a FATAL error and goes, at
    // once or only after the client has seen the error. A put finds the
    // error; the end of the COPY cannot go out, and the COPY is over all the
    // same: the error is the command's result, the loss follows.
    const std::string row = "1\tsome text of a row\n";
    for (auto transport : {ScriptedPeer::Transport::kSocketPair, ScriptedPeer::Transport::kTcp}) {
        for (bool goneAtOnce : {true, false}) {
            SCOPED_TRACE(std::string(transport == ScriptedPeer::Transport::kTcp ? "TCP" : "local") +
                         (goneAtOnce ? ", gone at once" : ", gone later"));
            PeerSession s(version(), KXQUERY_COPY_IN, transport);
            for (int queued = 0; queued < 30000; queued += static_cast<int>(row.size()))
                ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
            ASSERT_EQ(s.peer.receiveAvailable(), "");  // all of it still queued
            s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
            if (transport == ScriptedPeer::Transport::kTcp) s.peer.awaitDelivery();
            if (goneAtOnce) s.peer.reset();
            int rc = 1;
            for (int i = 0; i < 10000 && rc == 1; ++i)
                rc = KLputCopyData(s.get(), row.data(), static_cast<int>(row.size()));
            EXPECT_EQ(rc, -1);
            EXPECT_STREQ(KLerrorMessage(s.get()), "FATAL:  terminating connection\n");
            if (!goneAtOnce) s.peer.reset();
            EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
            EXPECT_STREQ(KLerrorMessage(s.get()), "FATAL:  terminating connection\n");
            EXPECT_EQ(resultTexts(s.get()),
                      (std::vector<std::string>{"FATAL:  terminating connection\n", kLost}));
            EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        }
    }
}

TEST_P(CopyBoth, AnEndTheServerNeverTookLeavesItsErrorFirst) {
    // A non-blocking end waits behind rows when the server sends a FATAL
    // error and goes. Collecting the results meets the failed send: what
    // the server sent before it comes first, then the loss.
    PeerSession s(version(), KXQUERY_COPY_IN, ScriptedPeer::Transport::kSocketPair, 4096);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    const std::string row = "1\tsome text of a row\n";
    for (int i = 0; i < 9000; ++i)
        ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
    ASSERT_EQ(KLputCopyEnd(s.get(), nullptr), 1);
    ASSERT_GT(klOutputQueued(s.get()), 0);  // not all sent
    s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
    s.peer.reset();
    EXPECT_EQ(resultTexts(s.get()),
              (std::vector<std::string>{"FATAL:  terminating connection\n", kLost}));
    EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
}

TEST_P(CopyBoth, ACopyOnALostConnectionEndsWhicheverCallMeetsTheLoss) {
    // The server's error and the end of the stream have been read while the
    // COPY is open. Whichever call comes next ends the COPY: the error is
    // the command's result, the loss follows, and nothing waits for ever.
    enum class Next { kPut, kPutEnd, kEndcopy, kGetResult };
    for (Next next : {Next::kPut, Next::kPutEnd, Next::kEndcopy, Next::kGetResult}) {
        if (next == Next::kEndcopy && version() == kProtocol2) continue;  // it resets instead
        SCOPED_TRACE(static_cast<int>(next));
        PeerSession s(version(), KXQUERY_COPY_IN);
        s.peer.send(s.wire.error("bad row"));
        s.peer.closeWrite();
        EXPECT_EQ(KLconsumeInput(s.get()), 1);
        EXPECT_EQ(KLconsumeInput(s.get()), 0);
        ASSERT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        std::vector<std::string> expected = {"ERROR:  bad row\n", kLost};
        switch (next) {
            case Next::kPut:
                // The caller's end of the COPY the put ended says why, once.
                EXPECT_EQ(KLputCopyData(s.get(), "x", 1), -1);
                EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  bad row\n");
                EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
                EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  bad row\n");
                EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
                EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
                break;
            case Next::kPutEnd:
                EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
                EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  bad row\n");
                break;
            case Next::kEndcopy:
                EXPECT_EQ(KLendcopy(s.get()), 1);  // collects the error itself
                EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  bad row\n");
                EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"ERROR:  bad row\n"});
                expected = {kLost};
                break;
            case Next::kGetResult:
                break;
        }
        EXPECT_EQ(resultTexts(s.get()), expected);
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        EXPECT_EQ(s.peer.receiveAvailable(), "");  // no end went out after the loss
    }
}

TEST_P(CopyBoth, TheOlderCallsEndACopyTheLibraryEndedOnALoss) {
    // The older interface in the order its callers use: rows with
    // KLputline, under 2.0 the end line, then KLendcopy. The server goes
    // soon after the COPY starts, at once or after a FATAL error. The put
    // that meets the loss and every COPY call after it say what failed
    // until KLendcopy ends the COPY as a failed one; under 2.0 that resets
    // the connection, and the next query runs on the new one.
    TestServer server({.protocol2Only = version() == kProtocol2});
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string row = "1\tsome text of a row\n";
    const bool v3 = version() == kProtocol3;
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal ? "FATAL, then closed" : "closed");
        PeerSession s(version(), KXQUERY_COPY_IN);
        resetReaches(s.get(), server);
        if (fatal) s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
        s.peer.reset();
        const std::string why = fatal ? "FATAL:  terminating connection\n" : kLost;
        // The server's error alone may fail a put before the loss does.
        int rc = 0;
        for (int i = 0; i < 100000 && (rc == 0 || KLstatus(s.get()) != KXCONN_FAILED); ++i)
            rc = KLputline(s.get(), row.c_str());
        ASSERT_EQ(rc, -1);
        EXPECT_EQ(KLerrorMessage(s.get()), why);
        EXPECT_EQ(KLputnbytes(s.get(), row.data(), static_cast<int>(row.size())), -1);
        EXPECT_EQ(KLerrorMessage(s.get()), why);
        if (!v3) {
            EXPECT_EQ(KLputline(s.get(), "\\.\n"), -1);
            EXPECT_EQ(KLerrorMessage(s.get()), why);
        }
        EXPECT_EQ(KLendcopy(s.get()), 1);
        std::vector<std::string> notices = {why};
        if (!v3) notices.emplace_back("lost synchronization with server, resetting connection\n");
        EXPECT_EQ(s.notices.texts(), notices);
        if (v3) {
            EXPECT_EQ(KLerrorMessage(s.get()), why);
            EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
            // KLendcopy took the command's error; a loss after a FATAL follows.
            EXPECT_EQ(resultTexts(s.get()),
                      fatal ? std::vector<std::string>{kLost} : std::vector<std::string>{});
        } else {
            ASSERT_EQ(KLstatus(s.get()), KXCONN_READY) << KLerrorMessage(s.get());
            ResultPtr next(KLexec(s.get(), "select 1"));
            EXPECT_EQ(KLresultStatus(next.get()), KXRES_TUPLES_OK) << KLerrorMessage(s.get());
        }
        // Ended now.
        EXPECT_EQ(KLendcopy(s.get()), 1);
        EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
    }
}

TEST(CopyLost, InputThatCannotBeFramedEndsTheCopyForTheCallerToEnd) {
    // Under 3.0 a message length below 4 drops the connection. When a call
    // that is not a COPY call meets it (KLnotifies, KLisBusy), the COPY is
    // over all the same, and each COPY call says why until the caller ends
    // it; then the command's result is that reason, once.
    const std::string reason =
        "lost synchronization with server: got message type \"C\", length 3\n";
    enum class Next { kGetCopyData, kGetline, kGetlineAsync, kEndcopy, kPutCopyData, kPutCopyEnd };
    for (Next next : {Next::kGetCopyData, Next::kGetline, Next::kGetlineAsync, Next::kEndcopy,
                      Next::kPutCopyData, Next::kPutCopyEnd}) {
        SCOPED_TRACE(static_cast<int>(next));
        const bool out = next != Next::kPutCopyData && next != Next::kPutCopyEnd;
        PeerSession s(kProtocol3, out ? KXQUERY_COPY_OUT : KXQUERY_COPY_IN);
        s.peer.send(std::string("C") + be32(3));
        ASSERT_EQ(KLconsumeInput(s.get()), 1);
        if (out) {
            EXPECT_EQ(KLnotifies(s.get()), nullptr);
        } else {
            EXPECT_EQ(KLisBusy(s.get()), 0);
        }
        ASSERT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        char line[16];
        char *row = nullptr;
        std::vector<std::string> results = {reason};
        switch (next) {
            case Next::kGetCopyData:
                EXPECT_EQ(KLgetCopyData(s.get(), &row, 1), -2);
                break;
            case Next::kGetline:
                EXPECT_EQ(KLgetline(s.get(), line, sizeof line), -1);
                break;
            case Next::kGetlineAsync:
                EXPECT_EQ(KLgetlineAsync(s.get(), line, sizeof line), -1);
                break;
            case Next::kEndcopy:
                EXPECT_EQ(KLendcopy(s.get()), 1);
                EXPECT_EQ(s.notices.texts(), std::vector<std::string>{reason});
                results.clear();  // it took the result
                break;
            case Next::kPutCopyData:
                EXPECT_EQ(KLputCopyData(s.get(), "1\n", 2), -1);
                break;
            case Next::kPutCopyEnd:
                EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
                break;
        }
        EXPECT_EQ(row, nullptr);
        EXPECT_EQ(KLerrorMessage(s.get()), reason);
        EXPECT_EQ(resultTexts(s.get()), results);
        EXPECT_EQ(KLerrorMessage(s.get()), reason);
    }
}

TEST_P(CopyBoth, CallsOutsideTheirCopyStateFail) {
    PeerSession s(version(), KXQUERY_IDLE);
    char *row = reinterpret_cast<char *>(&s);  // must be set to NULL
    char line[8] = "x";
    EXPECT_EQ(KLputCopyData(s.get(), "a", 1), -1);
    EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), -1);
    EXPECT_EQ(KLgetCopyData(s.get(), &row, 1), -2);
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(KLendcopy(s.get()), 1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
    EXPECT_EQ(KLgetlineAsync(s.get(), line, sizeof line), -1);
    EXPECT_EQ(KLputnbytes(s.get(), "a", 1), -1);
    EXPECT_EQ(s.peer.receiveAvailable(), "");

    // No connection at all.
    EXPECT_EQ(KLputCopyData(nullptr, "a", 1), -1);
    EXPECT_EQ(KLputCopyEnd(nullptr, nullptr), -1);
    EXPECT_EQ(KLgetCopyData(nullptr, &row, 0), -2);
    EXPECT_EQ(KLgetlineAsync(nullptr, line, sizeof line), -1);
    EXPECT_EQ(KLgetline(nullptr, line, sizeof line), -1);
    EXPECT_EQ(KLendcopy(nullptr), 0);
}

// ---------------------------------------------------------------------------
// COPY OUT, without waiting

TEST_P(CopyBoth, GetCopyDataHandsOutRowsAsTheyComplete) {
    const Wire w{GetParam()};
    // After the data, the command's end, which the parser reads later.
    const std::string reply = copyOutData(w) + w.complete("COPY 2") + w.ready();
    for (const auto &delivery : everySplit(reply)) {
        SCOPED_TRACE(delivery.size());
        PeerSession s(version(), KXQUERY_COPY_OUT);
        std::vector<std::string> rows;
        for (const std::string &chunk : delivery) {
            s.peer.send(chunk);
            while (klReadData(s.get()) > 0) {
            }
            // Rows come exactly as sent (2.0 lines with their newline), the
            // empty 3.0 row is skipped, and the end comes once complete.
            if (s->queryState == KXQUERY_COPY_OUT)
                for (std::string &row : drainRows(s.get())) rows.push_back(row);
        }
        ASSERT_EQ(rows, (std::vector<std::string>{"a\n", "bc\n", "<end>"}));
        EXPECT_EQ(s->queryState, KXQUERY_BUSY);
        ResultPtr done(KLgetResult(s.get()));
        EXPECT_STREQ(KLcmdStatus(done.get()), "COPY 2");
        EXPECT_EQ(KLgetResult(s.get()), nullptr);
    }
}

TEST(CopyOut, ProtocolThreeEndsOnlyAtACompleteMessage) {
    PeerSession s(kProtocol3, KXQUERY_COPY_OUT);
    const std::string done = msg3('C', cstr("COPY 0"));
    s.deliver(done.substr(0, 4));
    EXPECT_EQ(drainRows(s.get()), std::vector<std::string>{});
    EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
    s.deliver(done.substr(4));
    EXPECT_EQ(drainRows(s.get()), std::vector<std::string>{"<end>"});
}

TEST(CopyOut, WhatStandsBetweenRowsIsHandledAndNoRowIsLost) {
    // A notice, a notification and a parameter report between two rows: each
    // reader takes them where they stand and goes on with the rows.
    const Wire w{true};
    const std::string reply = msg3('d', "one\n") + w.notice("between") + w.notify(7, "chan") +
                              msg3('S', cstr("TimeZone") + cstr("UTC")) + msg3('d', "two\n") +
                              msg3('c') + w.complete("COPY 2") + w.ready();
    enum Reader { kCopyData, kLineAsync, kLine };
    for (Reader reader : {kCopyData, kLineAsync, kLine}) {
        SCOPED_TRACE(reader);
        PeerSession s(kProtocol3, KXQUERY_COPY_OUT);
        s.peer.send(reply);
        while (klReadData(s.get()) > 0) {
        }
        std::vector<std::string> rows;
        for (int i = 0; i < 3; ++i) {
            char line[64];
            if (reader == kCopyData) {
                char *raw;
                int n = KLgetCopyData(s.get(), &raw, 0);
                Row row(raw);
                rows.push_back(n > 0 ? std::string(raw, static_cast<size_t>(n)) : "<end>");
            } else if (reader == kLine) {
                ASSERT_EQ(KLgetline(s.get(), line, sizeof line), 0);
                rows.emplace_back(line);
            } else {
                const int n = KLgetlineAsync(s.get(), line, sizeof line);
                rows.push_back(n > 0 ? std::string(line, static_cast<size_t>(n)) : "<end>");
            }
        }
        const std::vector<std::string> expected =
            reader == kLine ? std::vector<std::string>{"one", "two", "\\."}
                            : std::vector<std::string>{"one\n", "two\n", "<end>"};
        EXPECT_EQ(rows, expected);
        EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"NOTICE:  between\n"});
        std::unique_ptr<KXnotification, decltype(&KLfreeNotify)> note(KLnotifies(s.get()),
                                                                      KLfreeNotify);
        ASSERT_NE(note, nullptr);
        EXPECT_STREQ(note->name, "chan");
        EXPECT_STREQ(KLparameterStatus(s.get(), "TimeZone"), "UTC");
        // The command still ends with its own result.
        if (reader == kCopyData) {
            ResultPtr done(KLgetResult(s.get()));
            EXPECT_EQ(KLresultStatus(done.get()), KXRES_COMMAND_OK);
        } else {
            EXPECT_EQ(KLendcopy(s.get()), 0);
        }
    }
}

TEST(CopyOut, RowShorterThanItsLengthWordIsALossOfSynchronisation) {
    for (int length : {0, 3}) {
        SCOPED_TRACE(length);
        PeerSession s(kProtocol3, KXQUERY_COPY_OUT);
        s.deliver(msg3('d', "ok\n") + "d" + be32(length) + msg3('d', "never\n"));
        EXPECT_EQ(drainRows(s.get()), (std::vector<std::string>{"ok\n", "<fail>"}));
        EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
        ResultPtr res(KLgetResult(s.get()));
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(std::string(KLresultErrorMessage(res.get())),
                  "lost synchronization with server: got message type \"d\", length " +
                      std::to_string(length) + "\n");
    }
}

TEST(CopyOut, LostConnectionEndsTheCommand) {
    PeerSession s(kProtocol3, KXQUERY_COPY_OUT);
    s.peer.send(msg3('d', "last\n"));
    s.peer.closeWrite();
    char *raw;
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 0), 5);
    Row row(raw);
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 0), -2);
    EXPECT_STREQ(KLerrorMessage(s.get()), kLost);
    // Asked again, it says the same until the COPY's command is collected,
    // which ends with the loss instead of COPY results forever.
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 1), -2);
    EXPECT_STREQ(KLerrorMessage(s.get()), kLost);
    EXPECT_EQ(resultTexts(s.get()), std::vector<std::string>{kLost});
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 1), -2);
    EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
}

TEST_P(CopyBoth, ACopyOutThatArrivedBeforeTheCloseIsReadWhole) {
    // The server sends a COPY OUT and closes: after the whole command, in
    // the middle of a row, or (3.0) after a FATAL error. The application
    // collects the COPY OUT result once the close has been read, or while
    // blocking, and reads with each reader. Every row that arrived whole
    // comes once and in order; then the end of the data if it came, else
    // the failure; then the command's result: a success only when the
    // server completed the command.
    enum class Close { kAfterCommand, kInRow, kAfterFatal };
    const Wire w{GetParam()};
    const std::string fatal = "FATAL:  terminating connection\n";
    TestServer server({.protocol2Only = !w.v3});
    ASSERT_TRUE(server.ok()) << server.error();
    for (Close close : {Close::kAfterCommand, Close::kInRow, Close::kAfterFatal}) {
        if (close == Close::kAfterFatal && !w.v3) continue;  // 2.0 data would take it for a line
        std::string reply = msg3('H', std::string(1, '\0') + be16(0));
        if (!w.v3) reply = "H";
        reply += w.v3 ? msg3('d', "a\n") + msg3('d', "bc\n") : "a\nbc\n";
        if (close == Close::kAfterCommand)
            reply += (w.v3 ? msg3('d', "def\n") + msg3('c') : "def\n\\.\n") + w.complete("COPY 3") +
                     w.ready();
        if (close == Close::kInRow) reply += w.v3 ? msg3('d', "def\n").substr(0, 7) : "de";
        if (close == Close::kAfterFatal) reply += w.error("terminating connection", 'E', "FATAL");
        const bool completed = close == Close::kAfterCommand;
        const std::string why = close == Close::kAfterFatal ? fatal : kLost;
        for (Reader reader :
             {Reader::kCopyData, Reader::kCopyDataAsync, Reader::kGetline, Reader::kGetlineAsync})
            for (bool nonBlocking : {true, false}) {
                SCOPED_TRACE(testing::Message()
                             << "close " << static_cast<int>(close) << ", reader "
                             << static_cast<int>(reader) << (nonBlocking ? ", non-blocking" : ""));
                PeerSession s(version(), KXQUERY_BUSY);
                resetReaches(s.get(), server);
                ASSERT_EQ(KLsetnonblocking(s.get(), nonBlocking ? 1 : 0), 0);
                s.peer.send(reply);
                s.peer.reset();
                if (nonBlocking) {
                    int consumed = 1;
                    for (int i = 0; i < 10 && consumed == 1; ++i)
                        consumed = KLconsumeInput(s.get());
                    ASSERT_EQ(consumed, 0);
                    ASSERT_EQ(KLisBusy(s.get()), 0);
                }
                ResultPtr start(KLgetResult(s.get()));
                ASSERT_EQ(KLresultStatus(start.get()), KXRES_COPY_OUT) << KLerrorMessage(s.get());

                // What each reader hands out, up to its last answer.
                std::vector<std::string> got;
                int last = 0;
                for (int i = 0; i < 20; ++i) {
                    std::string text;
                    last = readOnce(s.get(), reader, text);
                    if (reader == Reader::kGetline) {
                        if (last == 0 && text == "\\.") last = -1;
                        if (last == 0) got.push_back(text + "\n");
                        if (last == 0) last = 1;
                    } else if (last > 0) {
                        got.push_back(text);
                    }
                    if (last < 0) break;
                    if (last == 0) {
                        // Not yet: an application waits for more and reads it.
                        pollfd pfd{KLsocket(s.get()), POLLIN, 0};
                        poll(&pfd, 1, 100);
                        (void)KLconsumeInput(s.get());
                    }
                }
                const std::vector<std::string> rows =
                    completed ? std::vector<std::string>{"a\n", "bc\n", "def\n"}
                              : std::vector<std::string>{"a\n", "bc\n"};
                EXPECT_EQ(got, rows);
                const bool ended = completed || close == Close::kAfterFatal;
                const bool failed = !ended;
                if (reader == Reader::kCopyData || reader == Reader::kCopyDataAsync) {
                    EXPECT_EQ(last, ended ? -1 : -2);
                } else {
                    EXPECT_EQ(last, -1);
                }
                if (failed) {
                    EXPECT_STREQ(KLerrorMessage(s.get()), why.c_str());
                }

                if (reader == Reader::kCopyData || reader == Reader::kCopyDataAsync) {
                    if (completed) {
                        ResultPtr done(KLgetResult(s.get()));
                        EXPECT_EQ(KLresultStatus(done.get()), KXRES_COMMAND_OK);
                        EXPECT_STREQ(KLcmdStatus(done.get()), "COPY 3");
                        EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
                    } else {
                        // After a FATAL error the loss follows it.
                        std::vector<std::string> results = {why};
                        if (close == Close::kAfterFatal) results.push_back(kLost);
                        EXPECT_EQ(resultTexts(s.get()), results);
                    }
                    continue;
                }
                // The older readers end with KLendcopy, which collects the result.
                const int ends = KLendcopy(s.get());
                if (completed) {
                    EXPECT_EQ(ends, 0) << KLerrorMessage(s.get());
                    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
                    continue;
                }
                EXPECT_EQ(ends, 1);
                std::vector<std::string> notices = {why};
                if (!w.v3)
                    notices.emplace_back(
                        "lost synchronization with server, resetting connection\n");
                EXPECT_EQ(s.notices.texts(), notices);
                if (w.v3) {
                    EXPECT_STREQ(KLerrorMessage(s.get()), why.c_str());
                    EXPECT_EQ(resultTexts(s.get()), close == Close::kAfterFatal
                                                        ? std::vector<std::string>{kLost}
                                                        : std::vector<std::string>{});
                    continue;
                }
                // A non-blocking KLendcopy begins the reset; the application drives it.
                if (nonBlocking) {
                    ASSERT_EQ(driveWithPoll(s.get(), KLresetPoll), KXPOLL_OK)
                        << KLerrorMessage(s.get());
                }
                ASSERT_EQ(KLstatus(s.get()), KXCONN_READY) << KLerrorMessage(s.get());
                ASSERT_EQ(KLsetnonblocking(s.get(), 0), 0);
                ResultPtr next(KLexec(s.get(), "select 1"));
                EXPECT_EQ(KLresultStatus(next.get()), KXRES_TUPLES_OK) << KLerrorMessage(s.get());
            }
    }
}

TEST_P(CopyBoth, ReaderCallsAfterTheEndLeaveACompletedCopyCompleted) {
    // The server sends the whole COPY OUT command and closes, or stays open
    // and sends a notice after the completion, whose text holds a newline.
    // A reader reads to the end of the data; then it, or another reader, is
    // called twice more, as a loop written against the header easily does.
    // Each extra call answers as at the end of the data, without waiting
    // and without touching the command's messages, and the COPY ends as
    // completed, with the interface's own end.
    constexpr Reader kReaders[] = {Reader::kGetline, Reader::kGetlineSmall, Reader::kGetlineAsync,
                                   Reader::kCopyData};
    const Wire w{GetParam()};
    std::string reply = w.v3 ? msg3('H', std::string(1, '\0') + be16(0)) : "H";
    reply += w.v3 ? msg3('d', "a\n") + msg3('d', "bc\n") + msg3('c') : "a\nbc\n\\.\n";
    reply += w.complete("COPY 2");
    for (bool closes : {true, false})
        for (Reader reader : kReaders)
            for (Reader extra : kReaders)
                for (bool nonBlocking : {false, true}) {
                    // Under 2.0 KLgetline reads the input whatever the state: no
                    // line reader after the end KLgetCopyData met.
                    if (reader == Reader::kCopyData && extra != Reader::kCopyData) continue;
                    SCOPED_TRACE(testing::Message()
                                 << (closes ? "closes" : "stays open") << ", reader "
                                 << static_cast<int>(reader) << ", then " << static_cast<int>(extra)
                                 << (nonBlocking ? ", non-blocking" : ""));
                    PeerSession s(version(), KXQUERY_BUSY);
                    s.peer.send(reply + (closes ? "" : w.notice("the copy is done")) + w.ready());
                    if (closes) s.peer.closeWrite();
                    ResultPtr start(KLgetResult(s.get()));
                    ASSERT_EQ(KLresultStatus(start.get()), KXRES_COPY_OUT);
                    ASSERT_EQ(KLsetnonblocking(s.get(), nonBlocking ? 1 : 0), 0);

                    std::vector<std::string> rows;
                    std::string got;
                    int rc;
                    while ((rc = readOnce(s.get(), reader, got)) > 0 ||
                           (rc == 0 && got != "\\." && rows.size() < 10))
                        rows.push_back(got);
                    EXPECT_EQ(
                        rows,
                        (reader == Reader::kGetlineSmall ? std::vector<std::string>{"a", "bc", ""}
                         : reader == Reader::kGetline    ? std::vector<std::string>{"a", "bc"}
                                                      : std::vector<std::string>{"a\n", "bc\n"}));
                    ASSERT_EQ(
                        rc, reader == Reader::kGetline || reader == Reader::kGetlineSmall ? 0 : -1);

                    const int32_t unread = s->inFilled - s->inConsumed;
                    for (int i = 0; i < 2; ++i) {
                        rc = readOnce(s.get(), extra, got);
                        switch (extra) {
                            case Reader::kGetline:
                            case Reader::kGetlineSmall:
                                EXPECT_EQ(rc, 0);
                                EXPECT_EQ(got, "\\.");
                                break;
                            case Reader::kGetlineAsync:
                                EXPECT_EQ(rc, -1);
                                break;
                            case Reader::kCopyData:
                            case Reader::kCopyDataAsync:
                                // The first call after a line reader's end ends the COPY.
                                EXPECT_EQ(rc, i == 0 && reader != Reader::kCopyData ? -1 : -2);
                                if (rc == -2) {
                                    EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
                                }
                                break;
                        }
                        EXPECT_EQ(s->inFilled - s->inConsumed, unread);
                    }

                    if (extra == Reader::kCopyData) {
                        ResultPtr done(KLgetResult(s.get()));
                        EXPECT_EQ(KLresultStatus(done.get()), KXRES_COMMAND_OK)
                            << KLerrorMessage(s.get());
                        EXPECT_STREQ(KLcmdStatus(done.get()), "COPY 2");
                    } else {
                        EXPECT_EQ(KLendcopy(s.get()), 0) << KLerrorMessage(s.get());
                    }
                    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
                    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
                    EXPECT_TRUE(s.allConsumed());
                    EXPECT_EQ(s.notices.texts(),
                              closes ? std::vector<std::string>{}
                                     : std::vector<std::string>{"NOTICE:  the copy is done\n"});
                }
}

// ---------------------------------------------------------------------------
// The line-oriented readers

TEST(CopyOut, ProtocolThreeLineAsyncHandsOutPiecesOfARow) {
    PeerSession s(kProtocol3, KXQUERY_COPY_OUT);
    s->copyRowOffset = 0;
    s.deliver(msg3('d', "0123456789abcdefghijKLMN\n") + msg3('d', "next\n"));
    char buf[10];
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "abcdefghij");
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), 5);
    EXPECT_EQ(std::string(buf, 5), "KLMN\n");
    EXPECT_EQ(s->copyRowOffset, 0);
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), 5);  // the next row from its start
    EXPECT_EQ(std::string(buf, 5), "next\n");
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), 0);  // nothing complete yet
    // Refused before anything is read.
    EXPECT_EQ(KLgetlineAsync(s.get(), nullptr, 10), -1);
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 0), -1);
    s.deliver(msg3('c'));
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 10), -1);
    EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);  // until KLendcopy
}

TEST(CopyOut, ProtocolTwoLineAsyncKeepsAnEndMarkerWhole) {
    PeerSession s(kProtocol2, KXQUERY_COPY_OUT);
    s.deliver("0123456789abcdefghi\n\\.\n");
    char buf[8];
    // A piece keeps its last 3 bytes in the input.
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "01234");
    // Too small a buffer never makes progress on a long line.
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 3), 0);
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 8), 5);
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 8), 5);  // "fghi\n" ends the line
    EXPECT_EQ(std::string(buf, 5), "fghi\n");
    EXPECT_EQ(KLgetlineAsync(s.get(), buf, 8), -1);
    EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
    EXPECT_TRUE(s.allConsumed());
    // The end marker is recognised also when it arrives byte by byte.
    PeerSession t(kProtocol2, KXQUERY_COPY_OUT);
    for (char c : std::string("\\.\n")) {
        EXPECT_EQ(KLgetlineAsync(t.get(), buf, 8), 0);
        t.deliver(std::string(1, c));
    }
    EXPECT_EQ(KLgetlineAsync(t.get(), buf, 8), -1);
}

TEST(CopyOut, ProtocolTwoEndMarkerCountsOnlyAtTheStartOfALine) {
    // The tail of a line handed out in pieces is data, whatever its bytes;
    // once met, the end marker answers every reader until the COPY ends.
    PeerSession s(kProtocol2, KXQUERY_COPY_OUT);
    s.deliver("abcde\\.\nfg\n\\.\n" + s.wire.complete("COPY 2"));
    char line[8];
    EXPECT_EQ(KLgetline(s.get(), line, 6), 1);
    EXPECT_STREQ(line, "abcde");
    EXPECT_EQ(KLgetlineAsync(s.get(), line, sizeof line), 3);
    EXPECT_EQ(std::string(line, 3), "\\.\n");
    char *raw;
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 1), 3);
    EXPECT_EQ(Row(raw).get(), std::string("fg\n"));
    EXPECT_EQ(KLgetline(s.get(), line, 3), 0);
    EXPECT_STREQ(line, "\\.");
    EXPECT_EQ(KLgetlineAsync(s.get(), line, sizeof line), -1);
    EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
    EXPECT_EQ(KLgetCopyData(s.get(), &raw, 1), -1);
    EXPECT_EQ(s->queryState, KXQUERY_BUSY);
    ResultPtr done(KLgetResult(s.get()));
    EXPECT_STREQ(KLcmdStatus(done.get()), "COPY 2");
}

TEST_P(CopyBoth, GetlineSplitsLongLinesAndEndsWithTheMarker) {
    const Wire w{GetParam()};
    // A line one byte longer than a buffer of 6 holds, one of exactly 5
    // bytes, an empty 3.0 row, and one of 1 byte, each with its newline.
    std::string data;
    if (w.v3)
        data =
            msg3('d', "abcdef\n") + msg3('d', "12345\n") + msg3('d') + msg3('d', "x\n") + msg3('c');
    else
        data = "abcdef\n12345\nx\n\\.\n";
    const std::string reply = data + w.complete("COPY 3") + w.ready();
    const std::vector<std::pair<int, std::string>> expected = {{1, "abcde"}, {0, "f"}, {1, "12345"},
                                                               {0, ""},      {0, "x"}, {0, "\\."}};
    // Whole, and trickling in while KLgetline waits.
    std::vector<std::string> bytewise;
    for (char c : reply) bytewise.emplace_back(1, c);
    for (const auto &chunks : {std::vector<std::string>{reply}, bytewise}) {
        SCOPED_TRACE(chunks.size());
        PeerSession s(version(), KXQUERY_COPY_OUT);
        Responder server(s.peer, {{0, chunks}});
        std::vector<std::pair<int, std::string>> got;
        char line[6];
        for (size_t i = 0; i < expected.size(); ++i) {
            const int rc = KLgetline(s.get(), line, sizeof line);
            got.emplace_back(rc, line);
        }
        EXPECT_EQ(got, expected);
        server.requests();
        EXPECT_EQ(KLendcopy(s.get()), 0);
        EXPECT_EQ(s->queryState, KXQUERY_BUSY);  // the ready-for-query follows
        EXPECT_EQ(KLgetResult(s.get()), nullptr);
    }
}

TEST_P(CopyBoth, GetlineRefusesBuffersTooSmall) {
    PeerSession s(version(), KXQUERY_COPY_OUT);
    char line[4] = "abc";
    EXPECT_EQ(KLgetline(s.get(), nullptr, 4), -1);
    EXPECT_EQ(KLgetline(s.get(), line, 0), -1);
    EXPECT_STREQ(line, "abc");  // untouched
    EXPECT_EQ(KLgetline(s.get(), line, 2), -1);
    EXPECT_STREQ(line, "");
}

TEST(CopyOut, ProtocolThreeGetlineNeedsTextCopyOut) {
    for (auto [state, binary] : {std::pair{KXQUERY_COPY_OUT, 1}, std::pair{KXQUERY_COPY_IN, 0}}) {
        PeerSession s(kProtocol3, state);
        s->copyBinary = static_cast<uint8_t>(binary);
        char line[8] = "abc";
        EXPECT_EQ(KLgetline(s.get(), line, sizeof line), -1);
        EXPECT_STREQ(line, "");
        EXPECT_STREQ(KLerrorMessage(s.get()), "KLgetline: not doing text COPY OUT\n");
    }
}

// ---------------------------------------------------------------------------
// Ending a COPY with the older call

TEST(CopyEnd, ProtocolThreeSendsTheEndAndCollectsTheResult) {
    const Wire w{true};
    struct Case {
        KXqueryState state;
        bool extended;
        std::string sent;
        std::string reply;
        int rc;
        std::vector<std::string> notices;
    } cases[] = {
        {KXQUERY_COPY_IN, false, msg3('c'), w.complete("COPY 1") + w.ready(), 0, {}},
        {KXQUERY_COPY_IN, true, msg3('c') + msg3('S'), w.complete("COPY 1") + w.ready(), 0, {}},
        {KXQUERY_COPY_OUT, false, "", msg3('c') + w.complete("COPY 1") + w.ready(), 0, {}},
        // A failed COPY: 1, and the server's text goes to the notice receiver too.
        {KXQUERY_COPY_IN,
         false,
         msg3('c'),
         w.error("bad row") + w.ready(),
         1,
         {"ERROR:  bad row\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        PeerSession s(kProtocol3, c.state);
        s->extendedQuery = c.extended ? 1 : 0;
        s.peer.send(c.reply);
        EXPECT_EQ(KLendcopy(s.get()), c.rc);
        EXPECT_EQ(s.peer.receiveAvailable(), c.sent);
        EXPECT_EQ(s.notices.texts(), c.notices);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.rc == 0 ? "" : "ERROR:  bad row\n");
    }
}

TEST(CopyEnd, ProtocolThreeNonBlockingReturnsWhileTheResultIsOutstanding) {
    PeerSession s(kProtocol3, KXQUERY_COPY_IN);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    EXPECT_EQ(KLendcopy(s.get()), 1);
    EXPECT_EQ(s->queryState, KXQUERY_BUSY);
    EXPECT_EQ(s.peer.receiveAvailable(), msg3('c'));
    s.peer.send(s.wire.complete("COPY 0") + s.wire.ready());
    ResultPtr res(KLgetResult(s.get()));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
}

TEST(CopyEnd, ProtocolThreeNonBlockingRetriesFinishTheOneEnd) {
    // A non-blocking KLendcopy whose flush cannot finish returns 1, and the
    // COPY is over for the caller: a row put then is refused, and each retry
    // only goes on sending the one end and collecting the result: 1 while
    // not done, then 0, or -1 when the command failed or the server went.
    const Wire w{true};
    struct Case {
        bool extended;
        std::string reply;  // empty: the server closes instead
        int rc;
        std::string error;
    } cases[] = {
        {false, w.complete("COPY 9000") + w.ready(), 0, ""},
        {true, w.complete("COPY 9000") + w.ready(), 0, ""},
        {true, w.error("bad row") + w.ready(), -1, "ERROR:  bad row\n"},
        {false, "", -1, kLost},
    };
    const std::string row = "1\tsome text of a row\n";
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.extended ? "extended query, " : "simple query, ") +
                     (c.error.empty() ? "completed" : c.error));
        PeerSession s(kProtocol3, KXQUERY_COPY_IN, ScriptedPeer::Transport::kSocketPair, 4096);
        s->extendedQuery = c.extended ? 1 : 0;
        ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
        std::string expected;
        for (int i = 0; i < 9000; ++i) {
            ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
            expected += msg3('d', row);
        }
        expected += msg3('c') + (c.extended ? msg3('S') : "");

        EXPECT_EQ(KLendcopy(s.get()), 1);
        EXPECT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), -1);
        EXPECT_STREQ(KLerrorMessage(s.get()), "no COPY in progress\n");
        EXPECT_EQ(KLendcopy(s.get()), 1);  // the peer still takes nothing

        // The peer reads again: the retries send the rest, and the end once.
        std::string received;
        for (int round = 0; round < 100000 && received.size() < expected.size(); ++round) {
            received += s.peer.receiveAvailable();
            ASSERT_EQ(KLendcopy(s.get()), 1);
        }
        EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
        if (c.reply.empty())
            s.peer.closeWrite();
        else
            s.peer.send(c.reply);
        int rc = 1;
        for (int round = 0; round < 1000 && rc == 1; ++round) {
            pollfd pfd{s->socketFd, POLLIN, 0};
            poll(&pfd, 1, 10);
            rc = KLendcopy(s.get());
        }
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error.c_str());
        EXPECT_EQ(s.notices.texts(),
                  c.rc == 0 ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_EQ(s.peer.receiveAvailable(), "");
        if (c.rc == 0) {
            EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
        }
    }
}

TEST(CopyEnd, ASecondCopyInOneQueryEndsLikeTheFirst) {
    // One query holds two COPY IN. On a non-blocking connection the first
    // KLendcopy returns 1 before the result, which KLgetResult takes; the
    // second COPY then ends as the first did: its rows, one CopyDone, its
    // result, and the end of the command.
    PeerSession s(kProtocol3, KXQUERY_BUSY);
    const Wire &w = s.wire;
    const std::string copyStart = msg3('G', std::string(1, '\0') + be16(0));
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    s.peer.send(copyStart);
    EXPECT_EQ(KLresultStatus(ResultPtr(KLgetResult(s.get())).get()), KXRES_COPY_IN);
    EXPECT_EQ(KLputCopyData(s.get(), "1\n", 2), 1);
    EXPECT_EQ(KLendcopy(s.get()), 1);  // the result has not come yet
    EXPECT_EQ(s.peer.receiveAvailable(), msg3('d', "1\n") + msg3('c'));

    s.peer.send(w.complete("COPY 1") + copyStart);
    ResultPtr first(KLgetResult(s.get()));
    EXPECT_EQ(KLresultStatus(first.get()), KXRES_COMMAND_OK);
    EXPECT_STREQ(KLcmdStatus(first.get()), "COPY 1");
    EXPECT_EQ(KLresultStatus(ResultPtr(KLgetResult(s.get())).get()), KXRES_COPY_IN);
    EXPECT_EQ(KLputCopyData(s.get(), "2\n", 2), 1);
    EXPECT_EQ(KLputCopyData(s.get(), "3\n", 2), 1);
    EXPECT_EQ(KLendcopy(s.get()), 1);
    EXPECT_EQ(s.peer.receiveAvailable(), msg3('d', "2\n") + msg3('d', "3\n") + msg3('c'));

    s.peer.send(w.complete("COPY 2") + w.ready());
    int rc = 1;
    for (int round = 0; round < 1000 && rc == 1; ++round) {
        pollfd pfd{s->socketFd, POLLIN, 0};
        poll(&pfd, 1, 10);
        rc = KLendcopy(s.get());
    }
    EXPECT_EQ(rc, 0) << KLerrorMessage(s.get());
    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    EXPECT_EQ(s.peer.receiveAvailable(), "");
}

TEST(CopyEnd, ProtocolTwoNonBlockingEndReturnsUntilSentThenFinishesIt) {
    // The end marker waits behind rows the peer does not take yet: KLendcopy
    // says "not yet" (1, no text), the COPY is over for the caller, and the
    // retries send the rest and collect the result.
    PeerSession s(kProtocol2, KXQUERY_COPY_IN, ScriptedPeer::Transport::kSocketPair, 4096);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    const std::string row = "1\tsome text of a row\n";
    std::string expected;
    for (int i = 0; i < 9000; ++i) {
        ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
        expected += row;
    }
    ASSERT_EQ(KLputline(s.get(), "\\.\n"), 0);
    expected += "\\.\n";
    EXPECT_EQ(KLendcopy(s.get()), 1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "");
    EXPECT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), -1);
    std::string received;
    for (int round = 0; round < 100000 && received.size() < expected.size(); ++round) {
        received += s.peer.receiveAvailable();
        ASSERT_EQ(KLendcopy(s.get()), 1);
        ASSERT_STREQ(KLerrorMessage(s.get()), "");
    }
    EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
    s.peer.send(s.wire.complete("COPY 9000") + s.wire.ready());
    EXPECT_EQ(KLendcopy(s.get()), 0) << KLerrorMessage(s.get());
    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
    EXPECT_EQ(s.notices.texts(), std::vector<std::string>{});
}

TEST(CopyEnd, ARetriedEndThatMeetsTheLossReportsTheServersErrorFirst) {
    // The end waits behind rows when the server sends a FATAL error and
    // goes: the retry fails with that error (also as a notice), and the
    // loss is the result that follows.
    PeerSession s(kProtocol3, KXQUERY_COPY_IN, ScriptedPeer::Transport::kSocketPair, 4096);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    const std::string row = "1\tsome text of a row\n";
    for (int i = 0; i < 9000; ++i)
        ASSERT_EQ(KLputCopyData(s.get(), row.data(), static_cast<int>(row.size())), 1);
    EXPECT_EQ(KLendcopy(s.get()), 1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "");
    s.peer.send(s.wire.error("terminating connection", 'E', "FATAL"));
    s.peer.reset();
    EXPECT_EQ(KLendcopy(s.get()), -1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "FATAL:  terminating connection\n");
    EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"FATAL:  terminating connection\n"});
    EXPECT_EQ(resultTexts(s.get()), std::vector<std::string>{kLost});
}

TEST(CopyEnd, ACopyStartNeverCollectedIsNotTheCommandsResult) {
    // The COPY IN state came from reading, not from KLgetResult: once the
    // COPY has ended, its command's result is the command tag's.
    PeerSession s(kProtocol3, KXQUERY_BUSY);
    s.peer.send(msg3('G', std::string(1, '\0') + be16(0)));
    ASSERT_EQ(KLconsumeInput(s.get()), 1);
    ASSERT_EQ(KLisBusy(s.get()), 0);
    ASSERT_EQ(s->queryState, KXQUERY_COPY_IN);
    EXPECT_EQ(KLputCopyData(s.get(), "1\n", 2), 1);
    EXPECT_EQ(KLputCopyEnd(s.get(), nullptr), 1);
    s.peer.send(s.wire.complete("COPY 1") + s.wire.ready());
    ResultPtr res(KLgetResult(s.get()));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_STREQ(KLcmdStatus(res.get()), "COPY 1");
    EXPECT_EQ(ResultPtr(KLgetResult(s.get())), nullptr);
}

TEST(CopyEnd, ExecEndsALeftoverProtocolThreeCopyIn) {
    PeerSession s(kProtocol3, KXQUERY_COPY_IN);
    const Wire &w = s.wire;
    const std::string failed = msg3('f', cstr("COPY terminated by new KLexec"));
    Responder server(s.peer, {{failed.size(), {w.error("COPY terminated") + w.ready()}},
                              {w.query("next").size(), {w.complete("SELECT") + w.ready()}}});
    ResultPtr res(KLexec(s.get(), "next"));
    EXPECT_EQ(server.requests(), (std::vector<std::string>{failed, w.query("next")}));
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_STREQ(KLcmdStatus(res.get()), "SELECT");
}
