// The protocol 2.0 parser, start-up packet and set-up commands against a
// scripted peer: replies delivered whole, split at every byte boundary and
// one byte at a time; the discard rule; null bitmaps of 0, 9 and 600 columns.
#include "kl_connect.h"
#include "kl_encnames.h"
#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"
#include "peer_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <vector>

using namespace kltest;

namespace {

const Wire w2{false};

// A protocol 2.0 connection in a given query state.
struct Session : PeerSession {
    // Busy by default, since replies to a command are parsed only while one is running.
    explicit Session(KXqueryState state = KXQUERY_BUSY) : PeerSession(kProtocol2, state) {}
    // True when all received input counts as consumed and some input did arrive, which tells a
    // discard from a buffer that never received anything.
    bool inputDiscarded() const { return conn->inConsumed == conn->inFilled && conn->inFilled > 0; }
};

// Uses the stored length, so embedded zero bytes are kept. NULL shows as "<null>".
std::string cell(const KXresult *res, int row, int column) {
    if (KLgetisnull(res, row, column)) return "<null>";
    return std::string(KLgetvalue(res, row, column), KLgetlength(res, row, column));
}

}  // namespace

// ---------------------------------------------------------------------------
// Results

TEST(Protocol2Parse, RowsNullsAndEmptyValuesThenReady) {
    // The raw 'D' message has the bitmap 0xc0, whose top two bits mark both columns as present,
    // followed by length words 4 and 2. The leading 'P' message must leave no notice.
    const std::string reply =
        msg2('P', cstr("blank")) +
        w2.rowDesc({Column{"id", 23, 0, 0, 0, 4}, Column{"name", 23, 0, 0, 0, 4}}) +
        dataRow2({"42", std::nullopt}) + msg2('D', std::string("\xc0", 1) + be32(4) + be32(2)) +
        w2.complete("SELECT") + msg2('Z');
    // Runs the check after each delivery pattern: whole, split at every byte boundary, and one
    // byte at a time.
    forEverySplit(kProtocol2, reply, [](PeerSession &s) {
        // The 'Z' has arrived, but the state stays READY until the result is taken. Only then does
        // it become IDLE.
        ASSERT_EQ(s->queryState, KXQUERY_READY);
        ResultPtr res = s.take();
        ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK);
        EXPECT_STREQ(KLcmdStatus(res.get()), "SELECT");
        ASSERT_EQ(KLnfields(res.get()), 2);
        EXPECT_STREQ(KLfname(res.get(), 1), "name");
        EXPECT_EQ(KLftype(res.get(), 0), 23u);
        EXPECT_EQ(KLfsize(res.get(), 0), 4);
        EXPECT_EQ(KLfmod(res.get(), 0), -1);
        EXPECT_EQ(KLfformat(res.get(), 0), 0);
        ASSERT_EQ(KLntuples(res.get()), 2);
        EXPECT_EQ(cell(res.get(), 0, 0), "42");
        EXPECT_EQ(cell(res.get(), 0, 1), "<null>");
        // A NULL cell still gives an empty string, not a null pointer.
        EXPECT_STREQ(KLgetvalue(res.get(), 0, 1), "");
        // Length words 4 and 2 both give an empty, non-NULL text.
        EXPECT_EQ(cell(res.get(), 1, 0), "");
        EXPECT_EQ(cell(res.get(), 1, 1), "");
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        EXPECT_EQ(s->inConsumed, s->inFilled);
        EXPECT_TRUE(s.notices.texts().empty());
    });
}

TEST(Protocol2Parse, NullBitmapsOfZeroNineAndSixHundredColumns) {
    // The bitmaps are 0, 2 and 75 bytes long, one bit per column rounded up to whole bytes, so 9
    // columns already reach a second byte.
    for (int columns : {0, 9, 600}) {
        SCOPED_TRACE(std::to_string(columns) + " columns");
        std::vector<std::string> names;
        std::vector<Value> values;
        for (int i = 0; i < columns; ++i) {
            names.push_back("c" + std::to_string(i));
            // Column 8 (first bit of the second byte) has a value; every third is NULL.
            values.push_back(i % 3 == 1 ? Value() : Value("v" + std::to_string(i)));
        }
        const std::string reply =
            w2.rowDesc(names) + dataRow2(values, false, true) + w2.complete("SELECT");
        auto check = [&](PeerSession &s) {
            ASSERT_EQ(s->queryState, KXQUERY_READY);
            ResultPtr res = s.take();
            ASSERT_EQ(KLntuples(res.get()), 1);
            ASSERT_EQ(KLnfields(res.get()), columns);
            for (int i = 0; i < columns; ++i)
                ASSERT_EQ(cell(res.get(), 0, i), values[i] ? *values[i] : "<null>") << i;
        };
        if (columns < 600) {
            forEverySplit(kProtocol2, reply, check);
        } else {
            // The 75-byte bitmap lives on the heap: whole, and one byte at a
            // time so that every incomplete attempt releases it.
            for (const auto &delivery : {everySplit(reply).front(), everySplit(reply).back()}) {
                Session s;
                for (const std::string &chunk : delivery) s.deliver(chunk);
                check(s);
            }
        }
    }
}

// A binary row sets format 1 on every field, and its value must start at a kResultAlign boundary.
TEST(Protocol2Parse, BinaryRowsSetFormatsAndTheLastRowDecidesAllBinary) {
    const std::string reply = w2.rowDesc({"a", "b"}) +
                              dataRow2({std::string("\x01\x02", 2), ""}, true) +
                              w2.complete("SELECT");
    forEverySplit(kProtocol2, reply, [](PeerSession &s) {
        ResultPtr res = s.take();
        EXPECT_EQ(KLbinaryTuples(res.get()), 1);
        EXPECT_EQ(KLfformat(res.get(), 0), 1);
        EXPECT_EQ(KLfformat(res.get(), 1), 1);
        EXPECT_EQ(cell(res.get(), 0, 0), std::string("\x01\x02", 2));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(KLgetvalue(res.get(), 0, 0)) % kResultAlign, 0u);
        EXPECT_EQ(cell(res.get(), 0, 1), "");  // length 0: empty, not NULL
    });
    Session s;
    // A binary row followed by a text row: the last row makes binaryTuples 0, but field format 1
    // from the earlier binary row stays.
    s.deliver(w2.rowDesc({"a"}) + dataRow2({"x"}, true) + dataRow2({"y"}) + w2.complete("SELECT"));
    ResultPtr res = s.take();
    EXPECT_EQ(KLbinaryTuples(res.get()), 0);
    EXPECT_EQ(KLfformat(res.get(), 0), 1);
    EXPECT_EQ(cell(res.get(), 1, 0), "y");
}

TEST(Protocol2Parse, EmptyQueryFollowedByAnotherCharacterRaisesANotice) {
    Session s;
    // An 'I' must be followed by a zero byte. Anything else still gives the empty-query result,
    // plus a notice quoting the character.
    s.deliver(msg2('I', "x"));
    EXPECT_EQ(KLresultStatus(s.take().get()), KXRES_EMPTY_QUERY);
    EXPECT_EQ(s.notices.texts(),
              std::vector<std::string>{
                  "unexpected character x following empty query response (\"I\" message)\n"});
}

TEST(Protocol2Parse, CopyStartsStopTheParser) {
    Session in;
    // After 'G', parsing stops, so the 'C' behind it is left unread.
    in.deliver(msg2('G') + w2.complete("COPY"));
    EXPECT_EQ(in->queryState, KXQUERY_COPY_IN);
    EXPECT_EQ(in->inBuf[in->inConsumed], 'C');  // waits for the COPY to end
    Session out;
    // The copy data after 'H' stays in the buffer for the caller.
    out.deliver(msg2('H') + "1\tone\n");
    EXPECT_EQ(out->queryState, KXQUERY_COPY_OUT);
    EXPECT_EQ(std::string(out->inBuf + out->inConsumed, 6), "1\tone\n");
}

// ---------------------------------------------------------------------------
// Errors, notices, notifications, transaction status

TEST(Protocol2Errors, TextIsSplitIntoFields) {
    struct Case {
        const char *text;
        const char *resultError;
        const char *severity, *message, *detail;
    } cases[] = {
        {"ERROR:  no such table\n", "ERROR:  no such table\n", "ERROR", "no such table", nullptr},
        {"ERROR:  first line\n  \tmore detail\n\n", "ERROR:  first line\n  \tmore detail\n\n",
         "ERROR", "first line", "more detail"},
        {"ERROR:  trailing line\n\n", "ERROR:  trailing line\n\n", "ERROR", "trailing line",
         nullptr},
        {"FATAL:  no newline", "FATAL:  no newline\n", "FATAL", "no newline", nullptr},
        {"no separator at all\n", "no separator at all\n", nullptr, "no separator at all", nullptr},
        {"ERROR:  blank detail\n   \n", "ERROR:  blank detail\n   \n", "ERROR", "blank detail", ""},
        {"", "\n", nullptr, "", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Session s;
        // The error follows a row, so a result is already being filled when it arrives.
        s.deliver(w2.rowDesc({"a"}) + dataRow2({"1"}) + msg2('E', cstr(c.text)));
        ASSERT_EQ(s->queryState, KXQUERY_READY);
        EXPECT_STREQ(KLerrorMessage(s.conn.get()), c.resultError);
        ResultPtr res = s.take();
        ASSERT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        // The error replaces the partial result, so its row is gone.
        EXPECT_EQ(KLntuples(res.get()), 0);  // the rows went with the result they filled
        EXPECT_STREQ(KLresultErrorMessage(res.get()), c.resultError);
        auto field = [&](char code) { return KLresultErrorField(res.get(), code); };
        EXPECT_STREQ(field('S'), c.severity);
        EXPECT_STREQ(field('M'), c.message);
        EXPECT_STREQ(field('D'), c.detail);
    }
}

TEST(Protocol2State, TransactionStatusFollowsTagsAndErrors) {
    struct Step {
        std::string reply;
        KXtransStatus after;
    } steps[] = {
        {w2.complete("BEGIN"), KXTX_IN_BLOCK},
        {msg2('E', cstr("ERROR:  boom\n")), KXTX_IN_FAILED_BLOCK},
        {w2.complete("ROLLBACK"), KXTX_IDLE},
        {w2.complete("START TRANSACTION"), KXTX_IN_BLOCK},
        {w2.complete("COMMIT"), KXTX_IDLE},
        {w2.complete("BEGIN "), KXTX_IDLE},  // only exact tags count
        {w2.complete("*ABORT STATE*"), KXTX_IN_FAILED_BLOCK},
        {w2.complete("COMMIT WORK"), KXTX_IN_FAILED_BLOCK},
        {msg2('E', cstr("ERROR:  again\n")), KXTX_IN_FAILED_BLOCK},
    };
    Session s;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.reply);
        // Each step ends with 'Z' and a take, then goes back to busy as if the next command had
        // been sent.
        s.deliver(step.reply + msg2('Z'));
        s.take();
        EXPECT_EQ(s->transStatus, step.after);
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        s->queryState = KXQUERY_BUSY;
    }
}

// ---------------------------------------------------------------------------
// Input that cannot be used: everything received so far is dropped

TEST(Protocol2Hostile, UnusableMessagesDiscardAllInput) {
    // Placed after each bad message so that a discard shows: had this tail been parsed, the state
    // would reach IDLE.
    const std::string behind = w2.complete("SELECT") + msg2('Z');
    struct Case {
        const char *name;
        KXqueryState state;
        std::string reply;
        const char *notice;  // or nullptr
        const char *error;   // the error result's text, or nullptr
        KXqueryState stateAfter;
    } cases[] = {
        {"row without description", KXQUERY_BUSY, dataRow2({"1"}) + behind,
         "server sent data (\"D\" message) without prior row description (\"T\" message)\n",
         "server sent data (\"D\" message) without prior row description (\"T\" message)\n",
         KXQUERY_READY},
        {"binary row without description", KXQUERY_BUSY, dataRow2({"1"}, true) + behind,
         "server sent binary data (\"B\" message) without prior row description (\"T\" "
         "message)\n",
         "server sent binary data (\"B\" message) without prior row description (\"T\" "
         "message)\n",
         KXQUERY_READY},
        {"unknown type while busy", KXQUERY_BUSY, msg2('X', "junk") + behind, nullptr,
         "unexpected response from server; first received character was \"X\"\n", KXQUERY_READY},
        {"NUL type while busy", KXQUERY_BUSY, msg2('\0', "junk") + behind, nullptr,
         "unexpected response from server; first received character was \"\\0\"\n", KXQUERY_READY},
        {"ready for query while idle", KXQUERY_IDLE, msg2('Z') + behind,
         "message type 0x5a arrived from server while idle\n", nullptr, KXQUERY_IDLE},
        {"high type byte while idle", KXQUERY_IDLE, std::string("\x80", 1) + behind,
         "message type 0xffffff80 arrived from server while idle\n", nullptr, KXQUERY_IDLE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s(c.state);
        s.deliver(c.reply);
        EXPECT_TRUE(s.inputDiscarded());
        EXPECT_EQ(s->queryState, c.stateAfter);
        // The end of a running command may have gone with the input: the
        // connection is given up rather than waited on forever.
        EXPECT_EQ(s->connStatus, c.state == KXQUERY_IDLE ? KXCONN_READY : KXCONN_FAILED);
        std::vector<std::string> notices;
        if (c.notice) notices.emplace_back(c.notice);
        EXPECT_EQ(s.notices.texts(), notices);
        if (c.error) {
            ResultPtr res = s.take();
            EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
            EXPECT_STREQ(KLresultErrorMessage(res.get()), c.error);
        } else {
            // Idle cases make no result.
            EXPECT_EQ(s->pendingResult, nullptr);
        }
    }
}

TEST(Protocol2Hostile, ValueLengthsBuyNoMemoryAheadOfTheData) {
    // A claim of 100000 bytes with 3 of them sent: the row waits, nothing allocated.
    Session s;
    const std::string big(100000, 'b');
    const std::string reply =
        w2.rowDesc({"a", "b"}) +
        msg2('D', std::string("\xc0", 1) + be32(6) + "xy" + be32(100004) + big) +
        w2.complete("SELECT");
    // Cuts the reply three bytes into the long value, so the row is incomplete when parsing stops.
    const size_t cut = reply.size() - big.size() - w2.complete("SELECT").size() + 3;
    s.deliver(reply.substr(0, cut));
    ASSERT_NE(s->pendingRow, nullptr);
    EXPECT_NE(s->pendingRow[0].cellData, nullptr);  // kept for the retry
    EXPECT_EQ(s->pendingRow[1].cellData, nullptr);
    EXPECT_EQ(s->queryState, KXQUERY_BUSY);
    // The rest arrives, and the row completes with both values whole.
    s.deliver(reply.substr(cut));
    ResultPtr res = s.take();
    ASSERT_EQ(KLntuples(res.get()), 1);
    EXPECT_EQ(cell(res.get(), 0, 0), "xy");
    EXPECT_EQ(cell(res.get(), 0, 1), big);
}

TEST(Protocol2Hostile, ValueTooLongForAnyBufferEndsTheCommand) {
    for (bool binary : {false, true}) {
        Session s;
        // One value whose length word is 0x7fffffff, with three bytes behind it, in a text row and
        // then in a binary row.
        s.deliver(w2.rowDesc({"a"}) +
                  msg2(binary ? 'B' : 'D', std::string("\x80", 1) + be32(0x7fffffff) + "abc") +
                  w2.complete("SELECT"));
        EXPECT_TRUE(s.inputDiscarded());
        ASSERT_EQ(s->queryState, KXQUERY_READY);
        ResultPtr res = s.take();
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        // The command ends with this error, and all input is dropped.
        EXPECT_STREQ(KLresultErrorMessage(res.get()), "out of memory for query result\n");
    }
}

TEST(Protocol2Hostile, ColumnCountBuysNoMemoryAheadOfTheColumns) {
    Session s;
    // Claims 65535 columns but carries one name. The parser waits for more input, consumes nothing
    // and makes no result.
    s.deliver(msg2('T', be16(65535) + cstr("a")));
    EXPECT_EQ(s->pendingResult, nullptr);
    EXPECT_EQ(s->queryState, KXQUERY_BUSY);
    EXPECT_EQ(s->inConsumed, 0);
}

// ---------------------------------------------------------------------------
// Start-up packet

TEST(Protocol2Startup, FixedLayout) {
    ConnPtr conn(makeEmptyKXconn());
    conn->protoVersion = kProtocol2;
    conn->databaseName = strdup("db");
    conn->userName = strdup(std::string(40, 'u').c_str());
    conn->optionText = strdup("");
    conn->ttyText = strdup(std::string(64, 't').c_str());
    int length = 0;
    std::unique_ptr<char, decltype(&free)> packet(
        klBuildStartupPacket2(conn.get(), &length, EnvironmentOptions), free);
    ASSERT_NE(packet, nullptr);
    // 4 bytes of version, then fixed fields of 64 (database), 32 (user), 64 (options), 64
    // (reserved) and 64 (tty): 4 + 64 + 32 + 64 + 64 + 64 = 292.
    ASSERT_EQ(length, 292);
    std::string expected = be32(0x00020000);
    expected += std::string("db") + std::string(62, '\0');
    expected += std::string(32, 'u');   // cut at its width, no terminating zero
    expected += std::string(64, '\0');  // empty options
    expected += std::string(64, '\0');  // reserved
    // The 64-character tty fills its field exactly, leaving no room for a zero byte.
    expected += std::string(64, 't');
    EXPECT_EQ(std::string(packet.get(), 292), expected);
}

// ---------------------------------------------------------------------------
// Environment set-up

namespace {

// Sets or unsets the table's variables for one test and restores them after.
class ScopedEnv {
  public:
    // Leaves only the given settings in place for set-up to read. A name both in the table and
    // given is saved twice, both times before any change, so both saved entries hold its original
    // value.
    explicit ScopedEnv(std::initializer_list<std::pair<const char *, const char *>> values = {}) {
        for (const KXenvOption *o = EnvironmentOptions; o->envName != nullptr; ++o)
            save(o->envName);
        for (const auto &[name, value] : values) {
            save(name);
            if (value != nullptr)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        // Unsets every table variable that was not given, so values from the outer environment
        // cannot add SET commands.
        for (const KXenvOption *o = EnvironmentOptions; o->envName != nullptr; ++o) {
            bool given = false;
            for (const auto &[name, value] : values) given = given || strcmp(name, o->envName) == 0;
            if (!given) unsetenv(o->envName);
        }
    }
    // Puts every saved name back in the order it was saved: set where it had a value, unset where
    // it had none.
    ~ScopedEnv() {
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

  private:
    void save(const char *name) {
        const char *value = getenv(name);
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Exchange {
    std::string query;  // what the library must send
    std::string reply;  // what the scripted server answers
};

// Drives klSetenvPoll as the connect state machine does, answering each
// query the script expects; returns the final poll result.
KXpollStatus runSetup(Session &s, const std::vector<Exchange> &script,
                      std::vector<std::string> *sent = nullptr) {
    // Starts set-up from the first table entry, as after connecting.
    s->connStatus = KXCONN_READY;
    s->setenvState = SETENV_SEND_OPTION;
    s->setenvNext = EnvironmentOptions;
    size_t next = 0;
    // Bounded at 50 rounds, so a set-up that never finishes fails instead of hanging.
    for (int round = 0; round < 50; ++round) {
        KXpollStatus status = klSetenvPoll(s.conn.get());
        // Anything other than READING ends the run, whether success or failure.
        if (status != KXPOLL_READING) return status;
        std::string query = s.peer.receiveAvailable();
        if (!query.empty()) {
            if (sent) sent->push_back(query);
            if (next >= script.size()) {
                ADD_FAILURE() << "unexpected query " << query;
                return KXPOLL_FAILED;
            }
            // Queries must arrive in script order, each as a single 'Q' message.
            EXPECT_EQ(query, msg2('Q', cstr(script[next].query)));
            s.peer.send(script[next++].reply);
        }
        pollfd pfd{s->socketFd, POLLIN, 0};
        // Waits up to five seconds for the reply to become readable before polling again.
        if (poll(&pfd, 1, 5000) != 1) {
            ADD_FAILURE() << "set-up waits for data that never comes";
            return KXPOLL_FAILED;
        }
    }
    ADD_FAILURE() << "set-up does not end";
    return KXPOLL_FAILED;
}

std::string commandReply(const char *tag) {
    return w2.complete(tag) + msg2('Z');
}
// Answers a wrapped query with BEGIN, a one-row SELECT, COMMIT and 'Z'.
std::string oneValueReply(const char *value, const char *column = "v") {
    return w2.complete("BEGIN") + msg2('P', cstr("blank")) + w2.rowDesc({column}) +
           dataRow2({value}) + w2.complete("SELECT") + w2.complete("COMMIT") + msg2('Z');
}
std::string errorReply(const char *text) {
    return msg2('E', cstr(text)) + msg2('Z');
}

const char *param(Session &s, const char *name) {
    return KLparameterStatus(s.conn.get(), name);
}

}  // namespace

TEST(Protocol2Setup, SetCommandsVersionAndEncodingQueries) {
    // 58 "z"s, a quote and a backslash make 60 characters. The tail beyond them is dropped before
    // escaping.
    const std::string longValue = std::string(58, 'z') + "'\\" + "tail beyond sixty";
    ScopedEnv env({{"KXDATESTYLE", "DeFault"}, {"KXTZ", longValue.c_str()}, {"KXGEQO", ""}});
    Session s(KXQUERY_IDLE);
    std::vector<Exchange> script = {
        {"SET datestyle = DEFAULT", commandReply("SET")},
        {"SET timezone = '" + std::string(58, 'z') + "''\\\\'", commandReply("SET")},
        {"SET geqo = ''", commandReply("SET")},
        {"begin; select version(); end", oneValueReply("Orvane 7.3.2 on x86_64, compiled")},
        {"begin; select kx_catalog.kx_client_encoding(); end", oneValueReply("LATIN1")},
    };
    EXPECT_EQ(runSetup(s, script), KXPOLL_OK);
    EXPECT_EQ(s->setenvState, SETENV_IDLE);
    EXPECT_STREQ(param(s, "server_version"), "7.3.2");
    // 7 × 10000 + 3 × 100 + 2 = 70302.
    EXPECT_EQ(s->serverVersionNum, 70302);
    EXPECT_STREQ(param(s, "client_encoding"), "LATIN1");
    EXPECT_EQ(s->clientEncoding, kx_char_to_encoding("LATIN1"));
    // Once set-up is idle, a further poll succeeds at once and sends nothing.
    EXPECT_EQ(klSetenvPoll(s.conn.get()), KXPOLL_OK);  // again: done at once
    EXPECT_EQ(s.peer.receiveAvailable(), "");
}

TEST(Protocol2Setup, VersionDecidesTheEncodingQueryAndTheFallbacks) {
    struct Case {
        const char *name;
        const char *clientEncodingEnv;  // KXCLIENTENCODING, or nullptr
        std::string versionReply;
        std::string encodingReply;
        const char *serverVersion;   // recorded, or nullptr
        const char *clientEncoding;  // recorded, or nullptr
    } cases[] = {
        {"version without the prefix", nullptr, oneValueReply("Other 9.9"), oneValueReply("UTF8"),
         nullptr, "UTF8"},
        {"encoding query fails", nullptr, oneValueReply("Orvane 7.4.1"),
         errorReply("ERROR:  no such function\n"), "7.4.1", "SQL_ASCII"},
        {"empty environment value", "", oneValueReply("Orvane 7.4"),
         errorReply("ERROR:  no such function\n"), "7.4", "SQL_ASCII"},
        {"empty encoding value", nullptr, oneValueReply("Orvane 8.0.0"), oneValueReply(""), "8.0.0",
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"KXCLIENTENCODING", c.clientEncodingEnv}});
        Session s(KXQUERY_IDLE);
        std::vector<Exchange> script;
        // Even an empty value is sent, as ''.
        if (c.clientEncodingEnv)
            script.push_back({"SET client_encoding = ''", commandReply("SET")});
        script.push_back({"begin; select version(); end", c.versionReply});
        script.push_back({"select kx_client_encoding()", c.encodingReply});
        // Without the expected prefix, no server_version is recorded. When the encoding query
        // fails, SQL_ASCII is used, whether the variable is unset or empty. An empty encoding
        // value records nothing.
        EXPECT_EQ(runSetup(s, script), KXPOLL_OK);
        EXPECT_STREQ(param(s, "server_version"), c.serverVersion);
        EXPECT_STREQ(param(s, "client_encoding"), c.clientEncoding);
    }
    // With KXCLIENTENCODING set, a failed encoding query falls back to it.
    ScopedEnv env({{"KXCLIENTENCODING", "LATIN2"}});
    Session s(KXQUERY_IDLE);
    EXPECT_EQ(runSetup(s, {{"SET client_encoding = 'LATIN2'", commandReply("SET")},
                           {"begin; select version(); end", oneValueReply("Orvane 7.4")},
                           {"select kx_client_encoding()", errorReply("ERROR:  nope\n")}}),
              KXPOLL_OK);
    EXPECT_STREQ(param(s, "client_encoding"), "LATIN2");
}

TEST(Protocol2Setup, FailureExits) {
    struct Case {
        const char *name;
        std::vector<Exchange> script;
        const char *error;
    } cases[] = {
        {"SET rejected",
         {{"SET datestyle = 'ISO'", errorReply("ERROR:  bad datestyle\n")}},
         "ERROR:  bad datestyle\n"},
        {"SET answered with rows",
         {{"SET datestyle = 'ISO'", oneValueReply("x")}},
         "unexpected message from server during startup\n"},
        {"version query fails",
         {{"SET datestyle = 'ISO'", commandReply("SET")},
          {"begin; select version(); end", errorReply("ERROR:  no version\n")}},
         "ERROR:  no version\n"},
        {"version query gives two rows",
         {{"SET datestyle = 'ISO'", commandReply("SET")},
          {"begin; select version(); end",
           w2.rowDesc({"v"}) + dataRow2({"a"}) + dataRow2({"b"}) + commandReply("SELECT")}},
         "unexpected message from server during startup\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv env({{"KXDATESTYLE", "ISO"}});
        Session s(KXQUERY_IDLE);
        std::vector<std::string> sent;
        EXPECT_EQ(runSetup(s, c.script, &sent), KXPOLL_FAILED);
        // Each failure stops set-up before anything else is sent, and leaves the state idle with
        // the error text on the connection.
        EXPECT_EQ(sent.size(), c.script.size());  // nothing after the failure
        EXPECT_EQ(s->setenvState, SETENV_IDLE);
        EXPECT_STREQ(KLerrorMessage(s.conn.get()), c.error);
    }
}

TEST(Protocol2Setup, LostConnectionAndImpossibleStates) {
    // All table variables unset.
    ScopedEnv env;
    {
        Session s(KXQUERY_IDLE);
        s->connStatus = KXCONN_READY;
        s->setenvState = SETENV_WAIT_VERSION_QUERY;
        // The peer closes its side, so the wait for the version reply reads the end of the stream.
        s.peer.closeWrite();
        EXPECT_EQ(klSetenvPoll(s.conn.get()), KXPOLL_FAILED);
        EXPECT_EQ(s->setenvState, SETENV_IDLE);
        EXPECT_NE(std::string(KLerrorMessage(s.conn.get())).find("server closed the connection"),
                  std::string::npos);
    }
    {
        Session s(KXQUERY_IDLE);
        s->connStatus = KXCONN_READY;
        // A value outside the states set-up knows. It fails and returns set-up to idle.
        s->setenvState = static_cast<KXsetenvState>(7);
        EXPECT_EQ(klSetenvPoll(s.conn.get()), KXPOLL_FAILED);
        EXPECT_EQ(s->setenvState, SETENV_IDLE);
        EXPECT_STREQ(KLerrorMessage(s.conn.get()),
                     "invalid setenv state \a, probably indicative of memory corruption\n");
    }
    Session failed(KXQUERY_IDLE);
    failed->connStatus = KXCONN_FAILED;
    failed->setenvState = SETENV_SEND_OPTION;
    // A connection that has already failed is refused before its state is read or changed.
    EXPECT_EQ(klSetenvPoll(failed.conn.get()), KXPOLL_FAILED);
    EXPECT_EQ(failed->setenvState, SETENV_SEND_OPTION);  // nothing changed
    // A null connection is refused as well.
    EXPECT_EQ(klSetenvPoll(nullptr), KXPOLL_FAILED);
}
