// A server that answers one query with a flood of errors: KLexec joins their
// texts into one result, at a cost in memory in proportion to the flood.
#include "heap_meter.h"
#include "kl_records.h"
#include "scripted_peer.h"
#include "wire.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kltest::ConnPtr;
using kltest::ResultPtr;

TEST(ErrorFlood, JoiningCostsMemoryInProportionToTheTexts) {
    const struct {
        const char *name;
        uint32_t version;
        std::string message;  // one error
        std::string text;     // its text
        int count;
    } floods[] = {
        {"command completions without a tag", kProtocol3, std::string("C\0\0\0\4", 5),
         "Message contents do not agree with length in message type \"C\"\n", 8000},
        {"unknown types", kProtocol3, std::string("x\0\0\0\4", 5),
         "unexpected response from server; first received character was \"x\"\n", 8000},
        {"2.0 errors", kProtocol2, std::string("Ex\0", 3), "x\n", 13000},
    };
    for (const auto &flood : floods) {
        SCOPED_TRACE(flood.name);
        kltest::ScriptedPeer peer;
        ConnPtr conn = kltest::openTestConn(peer, flood.version);
        std::string reply;
        std::string expected;
        for (int i = 0; i < flood.count; ++i) {
            reply += flood.message;
            expected += flood.text;
        }
        reply += flood.version == kProtocol3 ? kltest::msg3('Z', "I") : std::string("Z");
        peer.send(reply);
        peer.closeWrite();

        const int64_t before = klfuzz::heapInUse();
        klfuzz::resetHeapPeak();
        ResultPtr res(KLexec(conn.get(), "select 1"));
        const int64_t grown = klfuzz::heapPeak() - before;

        EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(KLresultErrorMessage(res.get()), expected);
        EXPECT_EQ(KLerrorMessage(conn.get()), expected);
        // The reply is 40 KB; its joined text is held a few times over (the
        // result, the connection's message, the buffer it was joined in).
        EXPECT_LE(grown, 6 * static_cast<int64_t>(expected.size()) + (1 << 20))
            << "heap grew by " << grown << " bytes for a joined text of " << expected.size();
    }
}

}  // namespace
