// The protocol 3.0 parser against a scripted peer: every message type, every
// reply also delivered split at each byte boundary and one byte at a time,
// and a table of hostile inputs.
#include "kl_connect.h"
#include "kl_encnames.h"
#include "kl_io.h"
#include "kl_list.h"
#include "kl_protocol.h"
#include "kl_result.h"
#include "peer_session.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

using namespace kltest;

namespace {

const Wire w3{true};

// A protocol 3.0 connection in a given query state.
struct Session : PeerSession {
    explicit Session(KXqueryState state = KXQUERY_BUSY,
                     ScriptedPeer::Transport transport = ScriptedPeer::Transport::kSocketPair)
        : PeerSession(kProtocol3, state, transport) {}
};

std::string errorText(const KXresult *res) {
    return KLresultErrorMessage(res);
}

const std::string kSelect = w3.rowDesc({Column{"id", 23, 0, 16384, 1, 4}, Column{"blob", 17, 1}}) +
                            w3.dataRow({"42", std::string("\x00\x01\x02\x03", 4)}) +
                            msg3('D', be16(2) + be32(-1) + be32(-7)) + msg3('C', cstr("SELECT 2")) +
                            msg3('Z', "I");

}  // namespace

// ---------------------------------------------------------------------------
// Results of a command

TEST(Protocol3Parse, RowsWithNullBinaryAndEmptyValuesThenReady) {
    // The callback sees the session after the whole reply has arrived, so each assertion below
    // must hold however the bytes were cut.
    forEverySplit(kProtocol3, kSelect, [](PeerSession &s) {
        // The 'Z' stays unread while a finished result waits, so the state is READY rather than
        // IDLE until the result is taken.
        ASSERT_EQ(s->queryState, KXQUERY_READY);  // 'Z' waits until the result is taken
        ResultPtr res = s.take();
        ASSERT_EQ(KLresultStatus(res.get()), KXRES_TUPLES_OK);
        EXPECT_STREQ(KLcmdStatus(res.get()), "SELECT 2");
        ASSERT_EQ(KLnfields(res.get()), 2);
        EXPECT_STREQ(KLfname(res.get(), 0), "id");
        EXPECT_EQ(KLftype(res.get(), 0), 23u);
        EXPECT_EQ(KLftable(res.get(), 0), 16384u);
        EXPECT_EQ(KLftablecol(res.get(), 0), 1);
        EXPECT_EQ(KLfsize(res.get(), 0), 4);
        // The description gave no type modifier for this column, and the result reports -1 for it.
        EXPECT_EQ(KLfmod(res.get(), 0), -1);
        EXPECT_EQ(KLfformat(res.get(), 1), 1);
        EXPECT_EQ(KLbinaryTuples(res.get()), 0);  // one text column
        ASSERT_EQ(KLntuples(res.get()), 2);
        EXPECT_STREQ(KLgetvalue(res.get(), 0, 0), "42");
        EXPECT_EQ(KLgetlength(res.get(), 0, 1), 4);
        const char *binary = KLgetvalue(res.get(), 0, 1);
        EXPECT_EQ(std::string(binary, 4), std::string("\x00\x01\x02\x03", 4));
        // A binary value is followed by a NUL one byte past its length, even though the value
        // itself may contain NULs.
        EXPECT_EQ(binary[4], '\0');
        // Binary values are stored at addresses that are a multiple of kResultAlign.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(binary) % kResultAlign, 0u);
        EXPECT_EQ(KLgetisnull(res.get(), 1, 0), 1);
        // A NULL cell reads back as an empty string, not as a null pointer.
        EXPECT_STREQ(KLgetvalue(res.get(), 1, 0), "");
        EXPECT_EQ(KLgetisnull(res.get(), 1, 1), 0);  // length -7: empty, not NULL
        EXPECT_EQ(KLgetlength(res.get(), 1, 1), 0);

        // Once the result is taken, pumping lets the parser read the waiting 'Z'. That moves the
        // query state to IDLE and sets the transaction status from its 'I'. Equal consumed and
        // filled offsets mean no byte of input is left over.
        s.pump();
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        EXPECT_EQ(s->transStatus, KXTX_IDLE);
        EXPECT_EQ(s->inConsumed, s->inFilled);
    });
}

TEST(Protocol3Parse, ExtendedQueryTagLandsInTheNoDataResult) {
    // Parse and bind complete, no data, then the tag lands in that result.
    forEverySplit(kProtocol3, msg3('1') + msg3('2') + msg3('n') + msg3('C', cstr("INSERT 0 1")),
                  [](PeerSession &s) {
                      // The '1' and '2' messages give no result of their own. The 'n' opens a
                      // COMMAND_OK result, and the later 'C' writes its tag into that result
                      // instead of starting a new one.
                      ResultPtr res = s.take();
                      EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
                      EXPECT_STREQ(KLcmdStatus(res.get()), "INSERT 0 1");
                  });
}

TEST(Protocol3Parse, LargeValuesGrowTheInputBuffer) {
    // One message beyond both the 16384-byte buffer and the 30000-byte limit.
    std::string big(40000, 'v');
    // A repeating a-to-z pattern, so a byte stored in the wrong place shows up as a mismatch in
    // the comparison below.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    const std::string reply =
        w3.rowDesc({Column{"v", 25, 0}}) + w3.dataRow({big}) + msg3('C', cstr("SELECT 1"));
    // Three ways of delivering the reply: whole, cut in two at byte 20000 (inside the data row),
    // and one byte at a time. The third list starts empty and is filled by the next loop.
    std::vector<std::vector<std::string>> deliveries = {
        {reply}, {reply.substr(0, 20000), reply.substr(20000)}, {}};
    for (char c : reply) deliveries.back().emplace_back(1, c);
    for (const auto &delivery : deliveries) {
        Session s;
        for (const std::string &chunk : delivery) s.deliver(chunk);
        ASSERT_EQ(s->queryState, KXQUERY_READY);
        ResultPtr res = s.take();
        ASSERT_EQ(KLntuples(res.get()), 1);
        EXPECT_EQ(std::string(KLgetvalue(res.get(), 0, 0)), big);
        // The input buffer has grown to hold at least the whole 40000-byte value.
        EXPECT_GE(s->inBufSize, 40000);
    }
}

namespace {

// Rows of every value length up to 40 and one past a block, NULLs, a
// length of -7, binary values and rows of nothing but NULLs: every way a
// row can be stored. Column 1 is binary.
std::vector<std::vector<Value>> mixedRows() {
    // Row i has a text value of length i % 41, except row 20, which is 1500 bytes long. Its binary
    // value is (i*7) % 13 bytes of 0x01. Its last value is NULL when i is divisible by 3,
    // otherwise (i*5) % 37 'z' bytes. For example, i = 5 gives "fffff", nine 0x01 bytes and 25
    // 'z's. Because 5 % 16 == 5, an all-NULL row follows it, as it also does after rows 21 and 37.
    // That makes 51 rows in all.
    std::vector<std::vector<Value>> rows;
    for (int i = 0; i < 48; ++i) {
        auto text = [](int n, char c) { return std::string(static_cast<size_t>(n), c); };
        const int len = i == 20 ? 1500 : i % 41;
        rows.push_back({text(len, static_cast<char>('a' + i % 26)), text((i * 7) % 13, '\x01'),
                        i % 3 == 0 ? Value() : Value(text((i * 5) % 37, 'z'))});
        if (i % 16 == 5) rows.push_back({Value(), Value(), Value()});
    }
    return rows;
}

// Where a result's records lie: for each row its cells and each value as
// block number (oldest first) and offset, so that two results can be
// compared record for record.
std::vector<std::string> recordLayout(const KXresult *res) {
    std::vector<const char *> blocks;
    // The first pointer-sized word of each block links to the previous block. Inserting each block
    // at the front turns the newest-first chain into an oldest-first list, so block numbers stay
    // the same from one result to another.
    for (const char *b = res->blockHead; b != nullptr;) {
        blocks.insert(blocks.begin(), b);
        const char *next;
        // The link is copied out with memcpy rather than read through a cast pointer, so the word
        // does not need to be aligned for a pointer.
        memcpy(&next, b, sizeof next);
        b = next;
    }
    // The block holding p starts at the highest address not above it.
    auto place = [&](const void *p) {
        // Starts from "none found" (blocks.size()). It keeps the block with the highest start that
        // is still at or below p, which is taken to be the block that holds it.
        size_t best = blocks.size();
        for (size_t i = 0; i < blocks.size(); ++i)
            if (blocks[i] <= p && (best == blocks.size() || blocks[i] > blocks[best])) best = i;
        return std::to_string(best) + "@" +
               std::to_string(static_cast<const char *>(p) - blocks[best]);
    };
    std::vector<std::string> out;
    for (int r = 0; r < res->rowCount; ++r) {
        // Each line gives the place of the row's cell array, then for each cell either "null" (a
        // cell length of -1) or the place of its value. Each place has the form block@offset.
        std::string line = place(res->rows[r]);
        for (int c = 0; c < res->columnCount; ++c)
            line +=
                " " + (res->rows[r][c].cellLength == -1 ? "null" : place(res->rows[r][c].cellData));
        out.push_back(line);
    }
    return out;
}

}  // namespace

TEST(Protocol3Parse, EveryRowIsStoredAlikeWhicheverWayItArrives) {
    const std::vector<std::vector<Value>> rows = mixedRows();
    // Three columns: text, binary (format 1) and text, matching the layout of the values built by
    // mixedRows.
    std::string reply = w3.rowDesc({Column{"t", 25, 0}, Column{"b", 17, 1}, Column{"n", 25, 0}});
    for (const auto &row : rows) reply += w3.dataRow(row);
    // The last row has three columns with lengths -7, -1 and -1, so the reply has one more row
    // than mixedRows returns.
    reply += msg3('D', be16(3) + be32(-7) + be32(-1) + be32(-1)) + msg3('C', cstr("SELECT"));

    // Traced, every row is measured before it is stored: the reference.
    std::vector<std::string> reference;
    {
        Session s;
        // Trace output goes to /dev/null because only the traced storage path matters here, not
        // the text it writes.
        FILE *trace = fopen("/dev/null", "w");
        KLtrace(s.get(), trace);
        s.deliver(reply);
        KLuntrace(s.get());
        fclose(trace);
        ResultPtr res = s.take();
        ASSERT_EQ(KLntuples(res.get()), static_cast<int>(rows.size()) + 1);
        // The reference layout comes from the traced, whole-reply session. Every split delivery
        // below must store its records at the same blocks and offsets.
        reference = recordLayout(res.get());
    }
    forEverySplit(kProtocol3, reply, [&](PeerSession &s) {
        ResultPtr res = s.take();
        ASSERT_EQ(KLntuples(res.get()), static_cast<int>(rows.size()) + 1);
        for (size_t r = 0; r < rows.size(); ++r)
            for (int c = 0; c < 3; ++c) {
                const Value &v = rows[r][static_cast<size_t>(c)];
                const int row = static_cast<int>(r);
                // A Value that holds nothing stands for NULL, so the expected null flag is 1
                // exactly when the value is empty.
                ASSERT_EQ(KLgetisnull(res.get(), row, c), v ? 0 : 1) << r << "," << c;
                if (!v) continue;
                const char *got = KLgetvalue(res.get(), row, c);
                ASSERT_EQ(std::string(got, static_cast<size_t>(KLgetlength(res.get(), row, c))),
                          *v);
                ASSERT_EQ(got[v->size()], '\0');
                if (c == 1) {
                    // Column 1 is the binary column, and only its values are checked for
                    // alignment.
                    ASSERT_EQ(reinterpret_cast<uintptr_t>(got) % kResultAlign, 0u);
                }
            }
        const int last = static_cast<int>(rows.size());
        EXPECT_EQ(KLgetisnull(res.get(), last, 0), 0);  // -7: empty, not NULL
        EXPECT_EQ(KLgetlength(res.get(), last, 0), 0);
        // The rows must be laid out in the blocks exactly as in the traced run, whether a row
        // arrived whole or in pieces.
        EXPECT_EQ(recordLayout(res.get()), reference);
    });
}

TEST(Protocol3Parse, RowsOutOfPlaceBecomeOneErrorAndLaterRowsAreDropped) {
    // The expected text ends with a newline, as do all error texts compared in this file.
    const char *kNoDesc =
        "server sent data (\"D\" message) without prior row description (\"T\" message)\n";
    // Rows before any row description.
    forEverySplit(
        kProtocol3,
        w3.dataRow({"1"}) + w3.dataRow({"2"}) + msg3('C', cstr("SELECT 2")) + msg3('Z', "I"),
        [&](PeerSession &s) {
            ResultPtr res = s.take();
            // The first row without a description turns into the error result. The second row is
            // dropped, and the 'C' still writes its tag into that error result.
            EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
            EXPECT_EQ(errorText(res.get()), kNoDesc);
            EXPECT_STREQ(KLcmdStatus(res.get()), "SELECT 2");
            // Pumping after the take lets the parser read the 'Z', which brings the state back to
            // IDLE.
            s.pump();
            EXPECT_EQ(s->queryState, KXQUERY_IDLE);
        });
    // A row whose column count differs from the description.
    forEverySplit(kProtocol3,
                  w3.rowDesc({Column{"a", 23, 0}}) + w3.dataRow({"1"}) + w3.dataRow({"1", "2"}) +
                      w3.dataRow({"3"}),
                  [](PeerSession &s) {
                      ResultPtr res = s.take();
                      // The second row has two columns against a one-column description. The error
                      // result replaces the result being built, so even the good first row is
                      // gone, and the third row is dropped.
                      EXPECT_EQ(errorText(res.get()), "unexpected field count in D message\n");
                      EXPECT_EQ(KLntuples(res.get()), 0);
                  });
}

// ---------------------------------------------------------------------------
// Errors and notices

TEST(Protocol3Errors, TextFollowsTheVerbosity) {
    // The 'P' field becomes " at character 15" after the message. 'C' is the code shown at the
    // verbose level, and 'F', 'L' and 'R' make up the LOCATION line. The unknown 'Z' field is not
    // printed, but it can still be read back by its code.
    const std::string fields = errorFields3({{'S', "ERROR"},
                                             {'C', "42P01"},
                                             {'M', "relation \"x\" does not exist"},
                                             {'D', "detail"},
                                             {'H', "hint"},
                                             {'P', "15"},
                                             {'W', "context"},
                                             {'F', "file.c"},
                                             {'L', "42"},
                                             {'R', "routine"},
                                             {'Z', "unknown code"}});
    const std::string first = "relation \"x\" does not exist at character 15\n";
    const std::string middle = "DETAIL:  detail\nHINT:  hint\nCONTEXT:  context\n";
    struct Case {
        KXverbosity verbosity;
        std::string text;
    } cases[] = {
        {KXVERB_TERSE, "ERROR:  " + first},
        {KXVERB_DEFAULT, "ERROR:  " + first + middle},
        {KXVERB_VERBOSE, "ERROR:  42P01: " + first + middle + "LOCATION:  routine, file.c:42\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.verbosity);
        forEverySplit(
            kProtocol3, msg3('E', fields),
            [&](PeerSession &s) {
                // An error alone makes the result ready, with no 'C' needed. The connection's own
                // error text holds the same formatted string.
                EXPECT_EQ(s->queryState, KXQUERY_READY);
                EXPECT_EQ(std::string(s->errorText.text), c.text);
                ResultPtr res = s.take();
                EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
                EXPECT_EQ(errorText(res.get()), c.text);
                EXPECT_STREQ(KLresultErrorField(res.get(), 'C'), "42P01");
                EXPECT_STREQ(KLresultErrorField(res.get(), 'Z'), "unknown code");
            },
            KXQUERY_BUSY, [&](PeerSession &s) { KLsetErrorVerbosity(s.conn.get(), c.verbosity); });
    }
}

TEST(Protocol3Errors, PartialFieldsAndLocationForms) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {errorFields3({}), "\n"},
        {errorFields3({{'R', "routine"}}), "\nLOCATION:  routine, \n"},
        {errorFields3({{'F', "file.c"}}), "\nLOCATION:  \n"},
        {errorFields3({{'M', "a"}, {'M', "b"}}), "b\n"},  // the later field of a code counts
    };
    for (const Case &c : cases) {
        Session s;
        KLsetErrorVerbosity(s.conn.get(), KXVERB_VERBOSE);
        s.deliver(msg3('E', c.body));
        EXPECT_EQ(errorText(s.take().get()), c.text);
    }
}

TEST(Protocol3Errors, NoticesReachTheReceiverInEveryState) {
    const std::string notice =
        msg3('N', errorFields3({{'S', "NOTICE"}, {'M', "hello"}, {'D', "more"}}));
    // The notice goes to the notice receiver and nothing else. In every state, no result is
    // created, the query state is left as it was, and all the input is consumed.
    for (KXqueryState state :
         {KXQUERY_BUSY, KXQUERY_IDLE, KXQUERY_READY, KXQUERY_COPY_IN, KXQUERY_COPY_OUT}) {
        SCOPED_TRACE(state);
        forEverySplit(
            kProtocol3, notice,
            [&](PeerSession &s) {
                ASSERT_EQ(s.notices.texts().size(), 1u);
                EXPECT_EQ(s.notices.texts()[0], "NOTICE:  hello\nDETAIL:  more\n");
                EXPECT_EQ(s->queryState, state);
                EXPECT_EQ(s->pendingResult, nullptr);
                EXPECT_EQ(s->inConsumed, s->inFilled);
            },
            state);
    }
}

// ---------------------------------------------------------------------------
// Connection state from the server

TEST(Protocol3State, ParameterStatusUpdatesTheListAndVersions) {
    // server_version is reported twice, so its node is updated rather than added. That leaves
    // three nodes, and the version number follows the later value.
    const std::string reply = msg3('S', cstr("server_version") + cstr("7.4.8")) +
                              msg3('S', cstr("client_encoding") + cstr("UTF8")) +
                              msg3('S', cstr("DateStyle") + cstr("ISO")) +
                              msg3('S', cstr("server_version") + cstr("8.0beta"));
    forEverySplit(
        kProtocol3, reply,
        [](PeerSession &s) {
            // "8.0beta" gives major 8 and minor 0, so the number is 8*10000 + 0*100 = 80000. The
            // trailing text is ignored.
            EXPECT_EQ(s->serverVersionNum, 80000);
            EXPECT_EQ(s->clientEncoding, kx_char_to_encoding("UTF8"));
            EXPECT_STREQ(KLparameterStatus(s.conn.get(), "server_version"), "8.0beta");
            // Parameter names are looked up by exact case, so "datestyle" does not find the stored
            // "DateStyle".
            EXPECT_EQ(KLparameterStatus(s.conn.get(), "datestyle"), nullptr);
            // One node per name, the newest at the head.
            ASSERT_NE(s->serverParams, nullptr);
            EXPECT_STREQ(s->serverParams->paramName, "server_version");
            int count = 0;
            for (KXserverParam *p = s->serverParams; p != nullptr; p = p->nextParam) ++count;
            EXPECT_EQ(count, 3);
        },
        KXQUERY_IDLE);

    struct Case {
        const char *version;
        int number;
    } versions[] = {{"7.4.8", 70408}, {"7.4", 70400}, {"7.4beta1", 70400},
                    {"10", 0},        {"devel", 0},   {"99999999999.1", 0},
                    {"300000.0", 0},  {" 7 . 4", 0},  {"8.1.2.3", 80102}};
    for (const Case &c : versions) {
        Session s(KXQUERY_IDLE);
        // Starting from a value other than 0 shows that a version that cannot be parsed writes 0
        // instead of keeping the old number.
        s->serverVersionNum = 12345;
        klSaveParameterStatus(s.conn.get(), "server_version", c.version);
        EXPECT_EQ(s->serverVersionNum, c.number) << c.version;
    }
    Session s(KXQUERY_IDLE);
    klSaveParameterStatus(s.conn.get(), "client_encoding", "NO_SUCH_ENCODING");
    // An unknown encoding name leaves the client encoding at -1.
    EXPECT_EQ(s->clientEncoding, -1);
}

TEST(Protocol3State, TraceOfRowsAndAMaskedCancelKey) {
    char *traceText = nullptr;
    size_t traceSize = 0;
    FILE *trace = open_memstream(&traceText, &traceSize);
    {
        Session s;
        s.deliver(w3.rowDesc({Column{"a", 25, 0}, Column{"b", 25, 0}}));
        // Tracing starts after the row description, so only the 'D' and 'K' messages appear in the
        // trace.
        KLtrace(s.conn.get(), trace);
        s.deliver(w3.dataRow({"ab", std::nullopt}) + msg3('K', be32(4242) + be32(987654321)));
        EXPECT_EQ(s->serverPid, 4242);
        EXPECT_EQ(s->cancelKey, 987654321);
        KLuntrace(s.conn.get());
    }
    fclose(trace);
    std::string text(traceText, traceSize);
    free(traceText);
    // The 'D' length of 16 is 4 for the length word, 2 for the column count, 4+2 for "ab" and 4
    // for the -1 NULL length. The 'K' length of 12 is 4+4+4. The cancel key itself is printed as
    // asterisks.
    EXPECT_EQ(text,
              "From backend> D\n"
              "From backend (#4)> 16\n"
              "From backend (#2)> 2\n"
              "From backend (#4)> 2\n"
              "From backend (2)> ab\n"
              "From backend (#4)> -1\n"
              "From backend> K\n"
              "From backend (#4)> 12\n"
              "From backend (#4)> 4242\n"
              "From backend (#4)> ********\n");
}

TEST(Protocol3State, ReadyForQuerySetsTheTransactionStatus) {
    struct Case {
        char status;
        KXtransStatus trans;
    } cases[] = {
        {'I', KXTX_IDLE}, {'T', KXTX_IN_BLOCK}, {'E', KXTX_IN_FAILED_BLOCK}, {'X', KXTX_UNKNOWN}};
    for (const Case &c : cases) {
        forEverySplit(kProtocol3, msg3('Z', std::string(1, c.status)), [&](PeerSession &s) {
            EXPECT_EQ(s->queryState, KXQUERY_IDLE);
            EXPECT_EQ(s->transStatus, c.trans);
        });
    }
    // A result that no 'C' completed does not outlive the command.
    Session s;
    s.deliver(w3.rowDesc({Column{"a", 23, 0}}) + w3.dataRow({"1"}) + msg3('Z', "I"));
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    // The row result had no 'C', so the 'Z' discards it rather than leaving it pending.
    EXPECT_EQ(s->pendingResult, nullptr);
}

TEST(Protocol3State, CopyStartMessages) {
    // The body is an overall format of 0, a column count of 2 and two column formats of 0. This
    // gives a COPY_IN result that stays pending, with two text columns.
    forEverySplit(kProtocol3, msg3('G', std::string(1, '\0') + be16(2) + be16(0) + be16(0)),
                  [](PeerSession &s) {
                      EXPECT_EQ(s->queryState, KXQUERY_COPY_IN);
                      EXPECT_EQ(s->copyBinary, 0);
                      ASSERT_NE(s->pendingResult, nullptr);
                      EXPECT_EQ(s->pendingResult->execStatus, KXRES_COPY_IN);
                      EXPECT_EQ(s->pendingResult->columnCount, 2);
                      EXPECT_EQ(s->pendingResult->allBinary, 0);
                  });
    // The 'H' body has an overall format of 1 and the column formats 1 and 0xffff. The copy-out
    // result replaces the result the 'n' opened.
    forEverySplit(
        kProtocol3, msg3('n') + msg3('H', std::string(1, '\1') + be16(2) + be16(1) + be16(0xffff)),
        [](PeerSession &s) {
            EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
            EXPECT_EQ(s->copyBinary, 1);
            // The setup callback sets copyRowOffset to 9 first, so this shows that the copy start
            // resets it to 0.
            EXPECT_EQ(s->copyRowOffset, 0);
            ResultPtr res = s.take();
            EXPECT_EQ(KLresultStatus(res.get()), KXRES_COPY_OUT);  // replaced the 'n' result
            EXPECT_EQ(KLbinaryTuples(res.get()), 1);
            EXPECT_EQ(KLfformat(res.get(), 0), 1);
            EXPECT_EQ(KLfformat(res.get(), 1), -1);  // sign-extended
            // Columns of a copy result have no names, so their name reads back as a null pointer.
            EXPECT_EQ(KLfname(res.get(), 0), nullptr);
        },
        KXQUERY_BUSY, [](PeerSession &s) { s->copyRowOffset = 9; });
}

TEST(Protocol3State, CopyOutLeavesRowsAndReadsWhatStandsBetweenThem) {
    // Notices, notifications and parameter reports between rows are taken
    // where they stand; rows stay for the COPY reader.
    const std::string reply = msg3('N', errorFields3({{'M', "between"}})) +
                              msg3('A', be32(1) + cstr("c") + cstr("")) +
                              msg3('S', cstr("TimeZone") + cstr("UTC")) + msg3('d', "row 1\n") +
                              msg3('N', errorFields3({{'M', "after"}}));
    forEverySplit(
        kProtocol3, reply,
        [&](PeerSession &s) {
            // Parsing stops at the 'd' row, so the notice after it is still unread and only
            // "between" has been received.
            EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"between\n"});
            EXPECT_NE(s->notifyQueue->head, nullptr);
            EXPECT_STREQ(KLparameterStatus(s.conn.get(), "TimeZone"), "UTC");
            EXPECT_EQ(s->queryState, KXQUERY_COPY_OUT);
            // The row is left in the buffer where it starts, for the COPY reader to take.
            EXPECT_EQ(std::string(s->inBuf + s->inConsumed, 1), "d");
        },
        KXQUERY_COPY_OUT);
    // Once the COPY is over, the parser skips rows left unread.
    Session s;
    // The session starts BUSY. The leftover 'd' is skipped, the 'c' ends the copy, and the 'C'
    // makes a ready result with the tag "COPY 1".
    s.deliver(msg3('d', "left over\n") + msg3('c') + msg3('C', cstr("COPY 1")));
    EXPECT_EQ(s->queryState, KXQUERY_READY);
    EXPECT_STREQ(KLcmdStatus(s.take().get()), "COPY 1");
}

// ---------------------------------------------------------------------------
// Broken and hostile servers

TEST(Protocol3Hostile, UnexpectedTypes) {
    // The unexpected message is the command's result: its tag closes the
    // error, and no success follows.
    forEverySplit(kProtocol3, msg3('x', "junk") + msg3('C', cstr("SELECT")), [](PeerSession &s) {
        // The unexpected 'x' becomes the command's error result. The 'C' that follows only sets
        // its tag, so after the take nothing else is pending.
        EXPECT_EQ(s->queryState, KXQUERY_READY);
        ResultPtr res = s.take();
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(errorText(res.get()),
                  "unexpected response from server; first received character was \"x\"\n");
        EXPECT_STREQ(KLcmdStatus(res.get()), "SELECT");
        EXPECT_EQ(s->pendingResult, nullptr);
    });
    Session nul;
    nul.deliver(msg3('\0', "junk"));
    EXPECT_EQ(errorText(nul.take().get()),
              "unexpected response from server; first received character was \"\\0\"\n");
    forEverySplit(
        kProtocol3, msg3('Z', "I") + msg3('V', "x"),
        [](PeerSession &s) {
            // While idle, even a normally valid 'Z' is only reported as a notice that names its
            // type in hex. No state changes, and both messages are consumed.
            EXPECT_EQ(
                s.notices.texts(),
                (std::vector<std::string>{"message type 0x5a arrived from server while idle\n",
                                          "message type 0x56 arrived from server while idle\n"}));
            EXPECT_EQ(s->queryState, KXQUERY_IDLE);
            EXPECT_EQ(s->pendingResult, nullptr);
            EXPECT_EQ(s->inConsumed, s->inFilled);
        },
        KXQUERY_IDLE);
}

namespace {

const char kLostSync[] = "lost synchronization with server: got message type \"%c\", length %d\n";

std::string lostSync(char type, int length) {
    char text[128];
    // The text is built from the same format as the library's message. It is then returned as a
    // std::string, which stops at the first NUL. For that reason the NUL-type case below spells
    // out its expected text instead of calling this helper.
    snprintf(text, sizeof text, kLostSync, type, length);
    return text;
}

std::string disagree(char type) {
    return std::string("Message contents do not agree with length in message type \"") + type +
           "\"\n";
}

}  // namespace

TEST(Protocol3Hostile, LossOfSynchronisationClosesTheConnection) {
    struct Case {
        const char *name;
        std::string reply;
        std::string text;
    } cases[] = {
        {"length below 4", std::string("C") + be32(3) + "junk", lostSync('C', 3)},
        {"negative length", std::string("D") + be32(-5), lostSync('D', -5)},
        {"short type over 30000", std::string("C") + be32(30001), lostSync('C', 30001)},
        // A body no buffer can hold is refused before any data of it arrives.
        {"body beyond any buffer", std::string("D") + be32(0x7fffffff),
         lostSync('D', 0x7fffffff - 4)},
        // A NUL type is shown, not taken for the end of the text.
        {"NUL type", std::string(1, '\0') + be32(3),
         "lost synchronization with server: got message type \"\\0\", length 3\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Session s;
        s.deliver(c.reply);
        // On loss of sync the connection is marked failed, its socket is closed and the error
        // becomes the ready result.
        EXPECT_EQ(s->connStatus, KXCONN_FAILED);
        EXPECT_EQ(s->socketFd, -1);
        EXPECT_EQ(s->queryState, KXQUERY_READY);
        EXPECT_EQ(std::string(s->errorText.text), c.text);
        EXPECT_EQ(s->inFilled, 0);  // the rest of the input is dropped
        // The buffer is not left grown past 65536 bytes by the claim it refused.
        EXPECT_LE(s->inBufSize, 65536);
        ResultPtr res = s.take();
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(errorText(res.get()), c.text);
        // Asking again does not report the loss again.
        s.pump();
        EXPECT_EQ(s->pendingResult, nullptr);
    }
}

TEST(Protocol3Hostile, LongMessagesOfTheLongTypesAreAccepted) {
    for (char type : {'T', 'D', 'd', 'V', 'E', 'N', 'A'}) {
        Session s;
        // These types may claim 40000 bytes. With only 100 of those bytes delivered, the parser
        // waits for the rest: the connection stays ready and no result appears.
        s.deliver(std::string(1, type) + be32(40000) + std::string(100, 'x'));
        EXPECT_EQ(s->connStatus, KXCONN_READY) << type;
        EXPECT_EQ(s->pendingResult, nullptr) << type;
    }
}

TEST(Protocol3Hostile, LengthClaimsBuyNoMemoryAheadOfTheData) {
    Session s;
    // A claim just under 2 GiB with 100 bytes delivered is accepted, but the buffer is not grown
    // to the claimed size before the data comes.
    s.deliver(std::string("D") + be32(0x7ffffff0) + std::string(100, 'x'));
    EXPECT_EQ(s->connStatus, KXCONN_READY);
    EXPECT_LE(s->inBufSize, 65536);
    // Rows and columns claimed by a short body are refused at once.
    Session t;
    // A description that claims 65535 columns but carries one column is refused before anything is
    // sized for the claimed count.
    t.deliver(msg3('T', be16(65535) + w3.column({"a", 23, 0})));
    EXPECT_EQ(errorText(t->pendingResult), disagree('T'));
}

// A row of ten columns whose first value claims the bytes that the other
// nine length words stand in. Its cells and values are sized to end exactly
// at the end of the head block, so a value stored past what the body allows
// would run out of the block (the sanitize build sees it).
TEST(Protocol3Hostile, AValueCannotTakeTheBytesOfLaterLengths) {
    Session s;
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("c" + std::to_string(i));
    s.deliver(w3.rowDesc(names));
    const KXresult *res = s->pendingResult;
    ASSERT_NE(res, nullptr);
    // The free space in the head block, less the padding that would align its current offset to
    // kResultAlign. -offset & (align-1) is the distance to the next multiple.
    const int32_t space = res->blockSpace - (-res->blockOffset & (kResultAlign - 1));
    // Cells, then the body less 3 bytes a column: the most a row of this body may take.
    const int32_t body = space - 10 * static_cast<int32_t>(sizeof(KXcellValue)) + 30;
    // The row must be large enough that its first value length, body - 4, is meaningfully
    // positive.
    ASSERT_GE(body, 40);
    s.deliver(
        msg3('D', be16(10) + be32(body - 4) + std::string(static_cast<size_t>(body - 4), 'x')));
    EXPECT_EQ(s->queryState, KXQUERY_READY);
    ASSERT_NE(s->pendingResult, nullptr);
    EXPECT_EQ(errorText(s->pendingResult), disagree('D'));
}

TEST(Protocol3Hostile, BodiesThatDisagreeWithTheirLength) {
    const std::string desc = w3.rowDesc({Column{"a", 23, 0}});
    struct Case {
        const char *name;
        KXqueryState state;
        std::string reply;
        std::string error;               // the pending error result, "" for none
        std::vector<std::string> notes;  // notices raised
        KXqueryState after;
        // After an error the parser stops, so a later message stays in the buffer.
        size_t unread = 0;  // bytes of later messages left for after the state change
    } cases[] = {
        {"parse complete with a body",
         KXQUERY_BUSY,
         msg3('1', "abcd"),
         disagree('1'),
         {},
         KXQUERY_READY},
        {"key data too long",
         KXQUERY_BUSY,
         msg3('K', be32(1) + be32(2) + be32(3)),
         disagree('K'),
         {},
         KXQUERY_READY},
        {"key data too short", KXQUERY_BUSY, msg3('K', be32(1)), disagree('K'), {}, KXQUERY_READY},
        {"tag without its NUL",
         KXQUERY_BUSY,
         msg3('C', "SELECT"),
         disagree('C'),
         {},
         KXQUERY_READY},
        {"lying value length",
         KXQUERY_BUSY,
         desc + msg3('D', be16(1) + be32(1000) + "abc"),
         disagree('D'),
         {},
         KXQUERY_READY},
        {"value length past the body",
         KXQUERY_BUSY,
         desc + msg3('D', be16(1) + be32(4) + "ab") + msg3('C', cstr("X")),
         disagree('D'),
         {},
         KXQUERY_READY,
         7},
        {"row with bytes left over",
         KXQUERY_BUSY,
         desc + msg3('D', be16(1) + value3("1") + "zz"),
         disagree('D'),
         {},
         KXQUERY_READY},
        {"copy start without formats",
         KXQUERY_BUSY,
         msg3('H', std::string(1, '\0') + be16(3)),
         disagree('H'),
         {},
         KXQUERY_READY},
        // The command is over: nothing would collect an error result.
        {"ready for query without status",
         KXQUERY_BUSY,
         msg3('Z'),
         "",
         {"Message contents do not agree with length in message type \"Z\"\n"},
         KXQUERY_IDLE},
        {"parameter status while idle",
         KXQUERY_IDLE,
         msg3('S', cstr("a")),
         "",
         {"Message contents do not agree with length in message type \"S\"\n"},
         KXQUERY_IDLE},
        {"notice while idle",
         KXQUERY_IDLE,
         msg3('N', "Mtext"),
         "",
         {"Message contents do not agree with length in message type \"N\"\n"},
         KXQUERY_IDLE},
        {"notification during copy",
         KXQUERY_COPY_OUT,
         msg3('A', be32(1) + cstr("c")),
         "",
         {"Message contents do not agree with length in message type \"A\"\n"},
         KXQUERY_COPY_OUT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        forEverySplit(
            kProtocol3, c.reply,
            [&](PeerSession &s) {
                EXPECT_EQ(s->queryState, c.after);
                EXPECT_EQ(s->connStatus, KXCONN_READY);
                EXPECT_EQ(s.notices.texts(), c.notes);
                if (c.error.empty()) {
                    EXPECT_EQ(s->pendingResult, nullptr);
                } else {
                    ASSERT_NE(s->pendingResult, nullptr);
                    EXPECT_EQ(KLresultStatus(s->pendingResult), KXRES_FATAL_ERROR);
                    EXPECT_EQ(errorText(s->pendingResult), c.error);
                }
                // The declared length decided where the next message begins.
                EXPECT_EQ(static_cast<size_t>(s->inFilled - s->inConsumed), c.unread);
            },
            c.state);
    }
}

TEST(Protocol3Hostile, DisagreementWhileAResultWaitsKeepsTheResult) {
    Session s;
    // The malformed notice arrives while a finished result waits. It is reported as a notice, and
    // the waiting result is kept as it was.
    s.deliver(msg3('C', cstr("SELECT 0")) + msg3('N', "Mx"));
    ASSERT_EQ(s->queryState, KXQUERY_READY);
    EXPECT_EQ(s.notices.texts().size(), 1u);
    EXPECT_STREQ(KLcmdStatus(s.take().get()), "SELECT 0");
}

TEST(Protocol3Hostile, PeerClosesOrResetsMidMessage) {
    const char *kLost =
        "server closed the connection unexpectedly\n"
        "\tThis probably means the server terminated abnormally\n"
        "\tbefore or while processing the request.\n";
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        // A TCP transport, so the peer can either close or reset. The 'D' promises 100 bytes but
        // sends only "partial".
        Session s(KXQUERY_BUSY, ScriptedPeer::Transport::kTcp);
        s.deliver(w3.rowDesc({Column{"a", 23, 0}}) + std::string("D") + be32(100) + "partial");
        EXPECT_NE(s->pendingResult, nullptr);
        if (reset)
            s.peer.reset();
        else
            s.peer.closeWrite();
        int rc = 0;
        // Reads until the library reports end of data or an error, with at most 100 rounds. A wait
        // failure stops the test.
        for (int i = 0; i < 100 && rc >= 0; ++i) {
            ASSERT_EQ(klWait(true, false, s.conn.get()), 0);
            rc = klReadData(s.conn.get());
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::string(s->errorText.text), kLost);
        EXPECT_EQ(s->connStatus, KXCONN_FAILED);
        EXPECT_EQ(s->socketFd, -1);
    }
}

// ---------------------------------------------------------------------------
// Start-up packet

TEST(Protocol3Startup, PacketBytes) {
    // Pairs of environment variable and start-up parameter name, ended by a null pair.
    static const KXenvOption kEnv[] = {{"KLTEST_DATESTYLE", "datestyle"},
                                       {"KLTEST_GEQO", "geqo"},
                                       {"KLTEST_TZ", "timezone"},
                                       {nullptr, nullptr}};
    ScriptedPeer peer;
    ConnPtr conn = openTestConn(peer);
    unsetenv("KLTEST_DATESTYLE");
    unsetenv("KLTEST_GEQO");
    unsetenv("KLTEST_TZ");

    int len = -1;
    char *packet = klBuildStartupPacket3(conn.get(), &len, kEnv);
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(std::string(packet, static_cast<size_t>(len)), std::string("\0\3\0\0\0", 5));
    free(packet);

    conn->userName = strdup("alice");
    conn->databaseName = strdup("test");
    // An empty option text adds nothing to the packet.
    conn->optionText = strdup("");
    setenv("KLTEST_DATESTYLE", "ISO", 1);
    packet = klBuildStartupPacket3(conn.get(), &len, kEnv);
    // 4 for the protocol word, "user\0" 5, "alice\0" 6, "database\0" 9, "test\0" 5, "datestyle\0"
    // 10, "ISO\0" 4 and the final NUL 1: 44 bytes.
    ASSERT_EQ(len, 44);
    EXPECT_EQ(std::string(packet, 44), be32(0x30000) + cstr("user") + cstr("alice") +
                                           cstr("database") + cstr("test") + cstr("datestyle") +
                                           cstr("ISO") + std::string(1, '\0'));
    // Sent as a packet, the length word counts itself.
    ASSERT_EQ(klPacketSend(conn.get(), 0, packet, static_cast<size_t>(len)), 0);
    // With type 0 no type byte is sent, only a length word of 44 + 4 = 48 and the packet.
    EXPECT_EQ(peer.receive(48), be32(48) + std::string(packet, 44));
    free(packet);

    // "default" in any case is not sent; an empty value is.
    setenv("KLTEST_DATESTYLE", "DeFaUlT", 1);
    setenv("KLTEST_GEQO", "", 1);
    free(conn->databaseName);
    conn->databaseName = nullptr;
    // The database is now null, so its pair is left out along with the skipped datestyle.
    packet = klBuildStartupPacket3(conn.get(), &len, kEnv);
    EXPECT_EQ(std::string(packet, static_cast<size_t>(len)), be32(0x30000) + cstr("user") +
                                                                 cstr("alice") + cstr("geqo") +
                                                                 cstr("") + std::string(1, '\0'));
    free(packet);
    unsetenv("KLTEST_DATESTYLE");
    unsetenv("KLTEST_GEQO");
}

// ---------------------------------------------------------------------------
// End to end against the bundled test server

namespace {

// Reads and parses until the query state is one of the wanted; bounded.
bool parseUntil(KXconn *conn, std::initializer_list<KXqueryState> wanted) {
    // Parses before each wait, so input already in the buffer is handled first. Each wait has a
    // 10-second deadline, and a failed wait or read returns false.
    for (int round = 0; round < 100000; ++round) {
        klParseInput3(conn);
        for (KXqueryState state : wanted)
            if (conn->queryState == state) return true;
        if (klWaitTimed(true, false, conn, time(nullptr) + 10) != 0 || klReadData(conn) < 0)
            return false;
    }
    return false;
}

// Sends a simple query and collects its results until the server is ready.
std::vector<ResultPtr> run(KXconn *conn, const char *sql) {
    std::vector<ResultPtr> results;
    EXPECT_EQ(klPutMsgStart('Q', false, conn), 0);
    EXPECT_EQ(klPuts(sql, conn), 0);
    EXPECT_EQ(klPutMsgEnd(conn), 0);
    EXPECT_EQ(klFlush(conn), 0);
    // The state is set to BUSY by hand, because only the message helpers were used to send the
    // query.
    conn->queryState = KXQUERY_BUSY;
    // Each READY stands for one result to collect. Setting BUSY again lets parsing go on to the
    // next result, until the 'Z' makes the state IDLE.
    while (parseUntil(conn, {KXQUERY_READY, KXQUERY_IDLE}) && conn->queryState == KXQUERY_READY) {
        results.emplace_back(klPrepareAsyncResult(conn));
        conn->queryState = KXQUERY_BUSY;
    }
    EXPECT_EQ(conn->queryState, KXQUERY_IDLE);
    return results;
}

}  // namespace

TEST(Protocol3EndToEnd, StartUpQueriesAndErrors) {
    for (bool byteAtATime : {false, true}) {
        SCOPED_TRACE(byteAtATime ? "byte at a time" : "whole replies");
        TestServerOptions options;
        // The same run with the server's replies sent whole and then one byte at a time.
        options.byteAtATime = byteAtATime;
        TestServer server(options);
        ASSERT_TRUE(server.ok()) << server.error();
        ConnPtr conn = startUpOn(server, kProtocol3);
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(conn->connStatus, KXCONN_READY);
        EXPECT_NE(KLparameterStatus(conn.get(), "server_version"), nullptr);
        EXPECT_GT(conn->serverVersionNum, 0);
        EXPECT_NE(conn->serverPid, 0);
        EXPECT_EQ(conn->transStatus, KXTX_IDLE);

        auto results = run(conn.get(), "select 1 as one, null as two; select 'x' as three");
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(KLresultStatus(results[0].get()), KXRES_TUPLES_OK);
        EXPECT_STREQ(KLfname(results[0].get(), 0), "one");
        EXPECT_STREQ(KLgetvalue(results[0].get(), 0, 0), "1");
        EXPECT_EQ(KLgetisnull(results[0].get(), 0, 1), 1);
        EXPECT_STREQ(KLgetvalue(results[1].get(), 0, 0), "x");

        // The begin succeeds and the select fails. The 'Z' then reports a failed transaction
        // block.
        results = run(conn.get(), "begin; select * from no_such_table");
        ASSERT_EQ(results.size(), 2u);
        EXPECT_EQ(KLresultStatus(results[1].get()), KXRES_FATAL_ERROR);
        EXPECT_STREQ(KLresultErrorField(results[1].get(), 'S'), "ERROR");
        EXPECT_EQ(conn->transStatus, KXTX_IN_FAILED_BLOCK);

        // An empty query string gives a single EMPTY_QUERY result.
        results = run(conn.get(), "");
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(KLresultStatus(results[0].get()), KXRES_EMPTY_QUERY);
    }
}
