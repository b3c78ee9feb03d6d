// A server that answers one query, or one fast-path call, with a flood of
// errors: their texts join into one result, at a cost in memory in
// proportion to the flood.
#include "heap_meter.h"
#include "kl_records.h"
#include "scripted_peer.h"
#include "wire.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <string>

using kltest::msg3;

namespace {

using kltest::ConnPtr;
using kltest::ResultPtr;

// A reply of count copies of one message between a start and an end, and
// the texts its errors join into.
struct Flood {
    const char *name;
    uint32_t version;
    std::string before, message, after;
    std::string textBefore, text, textAfter;
    int count;
};

// Sends the flood and makes the call on a connection to it: one fatal result
// whose text, also the connection's, is the joined text, and a heap that grew
// in proportion to that text.
template <typename Call>
void expectJoinedInProportion(const Flood &flood, Call call) {
    SCOPED_TRACE(flood.name);
    kltest::ScriptedPeer peer;
    ConnPtr conn = kltest::openTestConn(peer, flood.version);
    std::string reply = flood.before;
    std::string expected = flood.textBefore;
    for (int i = 0; i < flood.count; ++i) {
        reply += flood.message;
        expected += flood.text;
    }
    reply += flood.after;
    expected += flood.textAfter;
    peer.send(reply);
    peer.closeWrite();

    const int64_t before = klfuzz::heapInUse();
    klfuzz::resetHeapPeak();
    ResultPtr res(call(conn.get()));
    const int64_t grown = klfuzz::heapPeak() - before;

    EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
    EXPECT_EQ(KLresultErrorMessage(res.get()), expected);
    EXPECT_EQ(KLerrorMessage(conn.get()), expected);
    // The replies are about 40 KB; the joined text is held a few times over
    // (the result, the connection's message, the buffer it was joined in).
    EXPECT_LE(grown, 6 * static_cast<int64_t>(expected.size()) + (1 << 20))
        << "heap grew by " << grown << " bytes for a joined text of " << expected.size();
}

TEST(ErrorFlood, JoiningCostsMemoryInProportionToTheTexts) {
    const std::string ready3 = msg3('Z', "I");
    const Flood floods[] = {
        {"command completions without a tag", kProtocol3, "", msg3('C'), ready3, "",
         "Message contents do not agree with length in message type \"C\"\n", "", 8000},
        {"unknown types", kProtocol3, "", msg3('x'), ready3, "",
         "unexpected response from server; first received character was \"x\"\n", "", 8000},
        {"2.0 errors", kProtocol2, "", std::string("Ex\0", 3), "Z", "", "x\n", "", 13000},
    };
    for (const Flood &flood : floods)
        expectJoinedInProportion(flood, [](KXconn *conn) { return KLexec(conn, "select 1"); });
}

// A fast-path reply of messages that make no sense: every one is an error of
// the call, and their texts keep the order in which they were found, around
// what the server said before them and a loss of synchronisation after them.
TEST(ErrorFlood, FastPathReplyJoinsItsErrorsInProportionToTheTexts) {
    const kltest::Wire w3{true};
    const std::string run3 = "protocol error: id=0x44\n";
    const std::string run2 = "protocol error: integer result of 3 bytes\n";
    const std::string loss = "lost synchronization with server: got message type \"Q\", length 2\n";
    const Flood floods[] = {
        {"unknown messages", kProtocol3, "", msg3('D'), w3.ready(), "", run3, "", 8000},
        {"a server error, unknown messages, a loss", kProtocol3, w3.error("boom"), msg3('D'),
         std::string("Q\0\0\0\2", 5), "ERROR:  boom\n", run3, loss, 8000},
        {"2.0 integers of 3 bytes", kProtocol2, "", std::string("VG\0\0\0\3abc0", 10), "Z", "",
         run2, "", 4000},
    };
    for (const Flood &flood : floods) {
        expectJoinedInProportion(flood, [](KXconn *conn) {
            int value = 0;
            int length = 0;
            return KLfn(conn, 7107, &value, &length, 1, nullptr, 0);
        });
    }
}

}  // namespace
