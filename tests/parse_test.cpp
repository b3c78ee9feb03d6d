// What the two protocol parsers do alike, run once per protocol from one
// table of cases, every reply also split at each byte boundary and delivered
// one byte at a time.
#include "kl_list.h"
#include "kl_records.h"
#include "kl_result.h"
#include "peer_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace kltest;

namespace {

// The parameter is the protocol version; `wire()` builds messages in that protocol's framing.
class ParseBoth : public testing::TestWithParam<uint32_t> {
  protected:
    uint32_t version() const { return GetParam(); }
    bool v3() const { return GetParam() == kProtocol3; }
    Wire wire() const { return Wire{v3()}; }
};
INSTANTIATE_TEST_SUITE_P(Protocols, ParseBoth, testing::Values(kProtocol3, kProtocol2),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             // Names the instances "v3" and "v2".
                             return p.param == kProtocol3 ? "v3" : "v2";
                         });

}  // namespace

TEST_P(ParseBoth, CommandTagIsCutAndAnEmptyQueryHasItsOwnStatus) {
    const Wire w = wire();
    const std::string longTag(50, 'X');
    forEverySplit(version(), w.keyData(4242, -7) + w.complete(longTag), [&](PeerSession &s) {
        EXPECT_EQ(s->serverPid, 4242);
        EXPECT_EQ(s->cancelKey, -7);
        EXPECT_EQ(s->queryState, KXQUERY_READY);
        ResultPtr res = s.take();
        EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
        // A 50-character command tag keeps only its first 39 characters.
        EXPECT_EQ(std::string(KLcmdStatus(res.get())), longTag.substr(0, 39));
    });
    // An empty-query reply gets its own status and sends no notice.
    forEverySplit(version(), w.empty(), [](PeerSession &s) {
        EXPECT_EQ(s->queryState, KXQUERY_READY);
        EXPECT_EQ(KLresultStatus(s.take().get()), KXRES_EMPTY_QUERY);
        EXPECT_TRUE(s.notices.texts().empty());
    });
}

TEST_P(ParseBoth, TheCancelKeyNeverReachesTheTrace) {
    char *text = nullptr;
    size_t size = 0;
    // The trace collects in memory; `text` and `size` are valid only after `fclose`.
    FILE *trace = open_memstream(&text, &size);
    {
        PeerSession s(version());
        KLtrace(s.get(), trace);
        s.deliver(wire().keyData(4242, 0x01020304));
        EXPECT_EQ(s->cancelKey, 0x01020304);
        KLuntrace(s.get());
    }
    fclose(trace);
    const std::string lines(text, size);
    free(text);
    // The pid appears in the trace, while the 4-byte key is masked as asterisks.
    EXPECT_NE(lines.find("From backend (#4)> 4242\nFrom backend (#4)> ********\n"),
              std::string::npos)
        << lines;
    // The key's decimal form appears nowhere in the trace.
    EXPECT_EQ(lines.find(std::to_string(0x01020304)), std::string::npos) << lines;
}

TEST_P(ParseBoth, SecondRowDescriptionWaitsUntilTheFirstResultIsTaken) {
    const Wire w = wire();
    const std::string reply = w.rowDesc({"a"}) + w.dataRow({"1"}) + w.rowDesc({"b"}) +
                              w.dataRow({"2"}) + w.complete("SELECT 1");
    forEverySplit(version(), reply, [](PeerSession &s) {
        ASSERT_EQ(s->queryState, KXQUERY_READY);
        // With the first result pending, the parser stops at the 'T' of the second row description
        // and leaves it unread.
        EXPECT_EQ(s->inBuf[s->inConsumed], 'T');
        ResultPtr first = s.take();
        EXPECT_STREQ(KLfname(first.get(), 0), "a");
        EXPECT_EQ(KLntuples(first.get()), 1);
        // Taking the first result lets the parser go on to the second.
        ResultPtr second = s.take();
        EXPECT_STREQ(KLfname(second.get(), 0), "b");
        EXPECT_STREQ(KLgetvalue(second.get(), 0, 0), "2");
        EXPECT_STREQ(KLcmdStatus(second.get()), "SELECT 1");
    });
}

TEST_P(ParseBoth, AnErrorAmongTheRowsDiscardsThem) {
    const Wire w = wire();
    forEverySplit(version(), w.rowDesc({"a"}) + w.dataRow({"1"}) + w.error("boom"),
                  [](PeerSession &s) {
                      EXPECT_EQ(s->queryState, KXQUERY_READY);
                      EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  boom\n");
                      ResultPtr res = s.take();
                      EXPECT_EQ(KLresultStatus(res.get()), KXRES_FATAL_ERROR);
                      // The row received before the error is not kept in the result.
                      EXPECT_EQ(KLntuples(res.get()), 0);
                      EXPECT_STREQ(KLresultErrorMessage(res.get()), "ERROR:  boom\n");
                  });
}

TEST_P(ParseBoth, NoticesGoToTheReceiverWhereverTheyStand) {
    const Wire w = wire();
    const std::string reply = w.rowDesc({"a"}) + w.dataRow({"1"}) + w.notice("between rows") +
                              w.dataRow({"2"}) + w.complete("SELECT");
    forEverySplit(version(), reply, [](PeerSession &s) {
        // The notice between rows reaches the receiver, and both rows still land in the result.
        EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"NOTICE:  between rows\n"});
        ResultPtr res = s.take();
        EXPECT_EQ(KLntuples(res.get()), 2);
    });
    // While idle an error is a notice too, and the state stays idle.
    forEverySplit(
        version(), w.error("shutting down", 'E', "FATAL"),
        [](PeerSession &s) {
            EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"FATAL:  shutting down\n"});
            EXPECT_EQ(s->queryState, KXQUERY_IDLE);
            EXPECT_EQ(s->pendingResult, nullptr);
            // The whole error message was consumed while no query was pending.
            EXPECT_TRUE(s.allConsumed());
        },
        KXQUERY_IDLE);
}

TEST_P(ParseBoth, NotificationsQueueInArrivalOrderInOneAllocation) {
    const Wire w = wire();
    const std::string reply = w.notify(77, "first", "") + w.notify(-3, "second", "payload");
    struct Expected {
        int pid;
        const char *name;
        const char *extra;
    };
    // Protocol 2.0 sends no extra text: it reads as empty.
    const Expected expected[] = {{77, "first", ""}, {-3, "second", v3() ? "payload" : ""}};
    // The queue behaves the same whether the connection is idle, busy or ready.
    for (KXqueryState state : {KXQUERY_IDLE, KXQUERY_BUSY, KXQUERY_READY}) {
        SCOPED_TRACE(state);
        forEverySplit(
            version(), reply,
            [&](PeerSession &s) {
                for (const Expected &e : expected) {
                    // Notifications come off the head in the order they arrived.
                    DLElem *elem = DLRemHead(s->notifyQueue);
                    ASSERT_NE(elem, nullptr);
                    // The notification and its texts are one block, so the single `free(n)` below
                    // releases everything.
                    auto *n = static_cast<KXnotification *>(elem->value);
                    DLFreeElem(elem);
                    EXPECT_EQ(n->senderPid, e.pid);
                    EXPECT_STREQ(n->name, e.name);
                    EXPECT_STREQ(n->extra, e.extra);
                    // The texts stand right behind the fields; 2.0's empty
                    // extra text is the name's own NUL.
                    EXPECT_EQ(n->name, reinterpret_cast<char *>(n + 1));
                    // Under protocol 3 the extra text follows the name's NUL; under 2.0 it points
                    // at that NUL itself.
                    EXPECT_EQ(n->extra, n->name + strlen(n->name) + (v3() ? 1 : 0));
                    free(n);
                }
                // After the two expected notifications, the queue is empty.
                EXPECT_EQ(s->notifyQueue->head, nullptr);
            },
            state);
    }
}
