// Fast-path calls against a scripted peer under both message formats: the
// exact bytes of the call, every kind of reply (split at every byte
// boundary), replies that make no sense, and what is refused before
// anything is sent.
#include "kl_exec.h"
#include "peer_session.h"
#include "responder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kltest;

namespace {

// Object id of the function every test calls; call() writes it as a 4-byte big-endian word in both
// formats, right after the message header.
constexpr ObjectId kFn = 7107;

// Integer argument: argLength is the byte count the caller declares. A length of 3 is refused
// before sending, and under 2.0 a 2-byte integer still goes out in 4 bytes.
KLfnArg intArg(int length, int value) {
    KLfnArg arg{};
    arg.argLength = length;
    arg.isInteger = 1;
    arg.u.intValue = value;
    return arg;
}

KLfnArg bytesArg(const char *bytes, int length) {
    KLfnArg arg{};
    arg.argLength = length;
    arg.u.argBytes = bytes;
    return arg;
}

// The function-call message with the arguments as they go on the wire.
std::string call(const Wire &w, const std::vector<std::string> &args) {
    std::string body;
    for (const std::string &a : args) body += a;
    const int n = static_cast<int>(args.size());
    // Under 3.0: the id, two 16-bit words of 1, the 16-bit argument count, the arguments and a
    // final 16-bit 1. For one 4-byte argument 5 that is be32(7107) be16(1) be16(1) be16(1) be32(4)
    // be32(5) be16(1).
    if (w.v3) return msg3('F', be32(kFn) + be16(1) + be16(1) + be16(n) + body + be16(1));
    // Under 2.0 there is no length word: 'F', the string " " as cstr encodes it, the id and a
    // 32-bit count, then the arguments.
    return "F" + cstr(" ") + be32(kFn) + be32(n) + body;
}

// A function's value in either format.
std::string value(const Wire &w, const std::string &bytes) {
    if (w.v3) return msg3('V', value3(bytes));
    // Under 2.0 a value is "VG", a 32-bit length, the bytes and a closing '0'; the bare "V0" reply
    // in the cases below is the form without a value.
    return "VG" + be32(static_cast<int>(bytes.size())) + bytes + "0";
}

struct Outcome {
    ResultPtr res;
    // -99 shows that the call never wrote the length.
    int length = -99;
    std::string buffer;  // what the call left in the result buffer
    std::string request;
};

// The buffer is filled with '#' first, so the bytes that are not '#' at its end show what the call
// wrote.
constexpr size_t kBufferSize = 16;

// Calls the function with one 4-byte integer argument (5) while the peer
// answers with the chunks; capacity -1 is KLfn itself.
Outcome callWith(PeerSession &s, const std::vector<std::string> &chunks, bool isInt,
                 int capacity = -1) {
    const KLfnArg arg = intArg(4, 5);
    const std::string request = call(s.wire, {be32(4) + be32(5)});
    // The responder waits for a request of exactly request.size() bytes and then sends the chunks
    // in order. Splitting them tests reads that stop in the middle of a message.
    Responder server(s.peer, {{request.size(), chunks}});
    // Aligned for int because KLfn receives the same buffer as an int pointer.
    alignas(int) char buf[kBufferSize];
    memset(buf, '#', sizeof buf);
    Outcome out;
    // A negative capacity goes through KLfn, which takes the buffer as int* and no size. Any other
    // value goes through klFunctionCall with that capacity, which is how the too-long-result test
    // limits it to 4 bytes.
    out.res.reset(
        capacity < 0
            ? KLfn(s.get(), kFn, reinterpret_cast<int *>(buf), &out.length, isInt ? 1 : 0, &arg, 1)
            : klFunctionCall(s.get(), kFn, buf, capacity, &out.length, isInt, &arg, 1));
    // at(0) throws if the server never received a request, instead of reading past an empty list.
    out.request = server.requests().at(0);
    EXPECT_EQ(out.request, request);
    // An integer result is decoded only when a length came back. For example, the 2-byte reply
    // 0xfffe is stored zero-extended and reads as "65534".
    if (isInt && out.length > 0) {
        int v;
        memcpy(&v, buf, sizeof v);
        out.buffer = std::to_string(v);
    } else {
        out.buffer.assign(buf, sizeof buf);
        // If every byte is still '#', find_last_not_of gives npos, npos + 1 wraps to 0, and the
        // string ends up empty.
        out.buffer.erase(out.buffer.find_last_not_of('#') + 1);
    }
    return out;
}

class FastPathBoth : public testing::TestWithParam<bool> {
  protected:
    uint32_t version() const { return GetParam() ? kProtocol3 : kProtocol2; }
};
INSTANTIATE_TEST_SUITE_P(Protocols, FastPathBoth, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool> &p) {
                             return p.param ? "v3" : "v2";
                         });

}  // namespace

TEST_P(FastPathBoth, ExactBytesOfTheCall) {
    PeerSession s(version(), KXQUERY_IDLE);
    const Wire &w = s.wire;
    // The 2-byte integer shows the difference between the formats: 3.0 keeps its 2-byte length,
    // while 2.0 widens it to 4 bytes as the expected wire vector shows.
    std::vector<KLfnArg> args = {intArg(4, 0x01020304), intArg(2, 0x0506), bytesArg("xyz", 3)};
    // Under 2.0 every integer goes in 4 bytes, and its length word says so.
    std::vector<std::string> wire = {be32(4) + be32(0x01020304),
                                     w.v3 ? be32(2) + be16(0x0506) : be32(4) + be32(0x0506),
                                     be32(3) + "xyz"};
    // Only 3.0 can carry a NULL argument; under 2.0 the same argument is refused, as
    // RefusedBeforeAnythingIsSent checks.
    if (w.v3) {
        args.push_back(bytesArg(nullptr, -1));  // NULL: the length word alone
        wire.push_back(be32(-1));
    }
    const std::string request = call(w, wire);
    Responder server(s.peer, {{request.size(), {value(w, be32(9)) + w.ready()}}});
    int result = 0, length = 0;
    ResultPtr res(
        KLfn(s.get(), kFn, &result, &length, 1, args.data(), static_cast<int>(args.size())));
    EXPECT_EQ(server.requests().at(0), request);
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(result, 9);
    EXPECT_EQ(s->queryState, KXQUERY_IDLE);
}

TEST_P(FastPathBoth, EveryKindOfReplySplitAnyhow) {
    // The Wire is built from the parameter directly, because each split below opens its own
    // session.
    const Wire w{GetParam()};
    const std::string ready = w.ready();
    struct Case {
        const char *name;
        bool isInt;
        std::string reply;
        ExecStatusType status;
        int length;
        std::string buffer;
        std::string error;
    };
    std::vector<Case> cases = {
        {"integer", true, value(w, be32(42)) + ready, KXRES_COMMAND_OK, 4, "42", ""},
        // Two bytes are stored zero-extended.
        {"short integer", true, value(w, be16(0xfffe)) + ready, KXRES_COMMAND_OK, 2, "65534", ""},
        {"bytes", false, value(w, std::string("a\0b", 3)) + ready, KXRES_COMMAND_OK, 3,
         std::string("a\0b", 3), ""},
        {"empty bytes", false, value(w, "") + ready, KXRES_COMMAND_OK, 0, "", ""},
        // No value: the buffer stays untouched.
        {"no value", false, (w.v3 ? msg3('V', be32(-1)) : std::string("V0")) + ready,
         KXRES_COMMAND_OK, w.v3 ? -1 : 0, "", ""},
        {"notice and notification first", true,
         w.notice("first") + w.notify(3, "chan") + value(w, be32(7)) + ready, KXRES_COMMAND_OK, 4,
         "7", ""},
        {"error", true, w.error("no such function") + ready, KXRES_FATAL_ERROR, 0, "",
         "ERROR:  no such function\n"},
        // An error wins over a value before it.
        {"value then error", true, value(w, be32(1)) + w.error("late") + ready, KXRES_FATAL_ERROR,
         4, "1", "ERROR:  late\n"},
        {"ready alone", true, ready, KXRES_FATAL_ERROR, 0, "", ""},
        // An integer of another size is an error, and the reply is still
        // read to its end.
        {"integer of 3 bytes", true, value(w, "abc") + ready, KXRES_FATAL_ERROR, 0, "",
         "protocol error: integer result of 3 bytes\n"},
    };
    // Only 3.0 messages carry a length word, so an unknown type can be skipped and the value still
    // read. Under 2.0 the same type byte cannot be framed and ends the connection, as the test
    // further down shows.
    if (w.v3)
        cases.push_back({"unknown message", true, msg3('T', be16(0)) + value(w, be32(1)) + ready,
                         KXRES_FATAL_ERROR, 4, "1", "protocol error: id=0x54\n"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session for every way of cutting the reply, so no state carries over from one
        // split to the next.
        for (const auto &chunks : everySplit(c.reply)) {
            PeerSession s(version(), KXQUERY_IDLE);
            Outcome out = callWith(s, chunks, c.isInt);
            ASSERT_EQ(KLresultStatus(out.res.get()), c.status) << chunks.size() << " chunks";
            ASSERT_EQ(out.length, c.length);
            ASSERT_EQ(out.buffer, c.buffer);
            ASSERT_EQ(std::string(KLresultErrorMessage(out.res.get())), c.error);
            // The error text must be the same on the result and on the connection.
            ASSERT_STREQ(KLerrorMessage(s.get()), c.error.c_str());
            // Nothing of the reply is left for the next call to take.
            ASSERT_TRUE(s.allConsumed());
            ASSERT_EQ(s->queryState, KXQUERY_IDLE);
            ASSERT_EQ(KLstatus(s.get()), KXCONN_READY);
            if (std::string(c.name) == "notice and notification first") {
                EXPECT_EQ(s.notices.texts(), std::vector<std::string>{"NOTICE:  first\n"});
                KXnotification *note = KLnotifies(s.get());
                ASSERT_NE(note, nullptr);
                EXPECT_STREQ(note->name, "chan");
                KLfreemem(note);
            }
        }
    }
}

TEST(FastPath, NextCallIsNotConfusedByAReplyThatMadeNoSense) {
    PeerSession s(kProtocol3, KXQUERY_IDLE);
    const Wire &w = s.wire;
    // The 3-byte integer is an error, but its reply is read to the end, so the second call gets
    // its own 8 and not the rest of the first reply.
    Outcome bad = callWith(s, {value(w, "abc") + w.ready()}, true);
    EXPECT_EQ(KLresultStatus(bad.res.get()), KXRES_FATAL_ERROR);
    Outcome good = callWith(s, {value(w, be32(8)) + w.ready()}, true);
    EXPECT_EQ(KLresultStatus(good.res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(good.buffer, "8");
}

TEST(FastPath, ProtocolTwoInputThatCannotBeFramedGivesTheConnectionUp) {
    for (const std::string &reply : {std::string("T junk"), std::string("VGx")}) {
        SCOPED_TRACE(reply);
        PeerSession s(kProtocol2, KXQUERY_IDLE);
        // "VG" and a length word that says -1 ("x" and what follows it).
        const std::string sent = reply == "VGx" ? "VG" + be32(-1) : reply;
        Outcome out = callWith(s, {sent}, true);
        EXPECT_EQ(KLresultStatus(out.res.get()), KXRES_FATAL_ERROR);
        EXPECT_STREQ(KLerrorMessage(s.get()),
                     reply == "VGx" ? "protocol error: id=0x47\n" : "protocol error: id=0x54\n");
        // With no length word, the library cannot find where the bad input ends, so the connection
        // fails instead of returning to ready.
        EXPECT_EQ(KLstatus(s.get()), KXCONN_FAILED);
    }
}

TEST(FastPath, NonBlockingConnectionSendsTheWholeCallBeforeReading) {
    // The 1 MiB argument (1 << 20) is far larger than one write can take. The non-blocking call
    // must keep sending until the whole message is out before it reads the reply.
    PeerSession s(kProtocol3, KXQUERY_IDLE, ScriptedPeer::Transport::kSocketPair, 4096);
    ASSERT_EQ(KLsetnonblocking(s.get(), 1), 0);
    const std::string big(1 << 20, 'b');
    const KLfnArg arg = bytesArg(big.data(), static_cast<int>(big.size()));
    // Under 3.0 a byte argument is encoded like a value, as a length word plus the bytes, so
    // value3 builds it.
    const std::string request = call(s.wire, {value3(big)});
    Responder server(s.peer, {{request.size(), {value(s.wire, be32(1)) + s.wire.ready()}}});
    int result = 0, length = 0;
    ResultPtr res(KLfn(s.get(), kFn, &result, &length, 1, &arg, 1));
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 1 MiB strings.
    EXPECT_TRUE(server.requests().at(0) == request);
    EXPECT_EQ(KLresultStatus(res.get()), KXRES_COMMAND_OK) << KLerrorMessage(s.get());
    EXPECT_EQ(result, 1);
}

TEST(FastPath, ByteResultLongerThanTheBufferIsRefused) {
    PeerSession s(kProtocol3, KXQUERY_IDLE);
    const Wire &w = s.wire;
    Outcome out = callWith(s, {value(w, "123456") + w.ready()}, false, 4);
    EXPECT_EQ(KLresultStatus(out.res.get()), KXRES_FATAL_ERROR);
    EXPECT_EQ(out.buffer, "");  // not one byte written
    EXPECT_STREQ(KLerrorMessage(s.get()),
                 "function result of 6 bytes does not fit the buffer of 4 bytes\n");
    Outcome fits = callWith(s, {value(w, "1234") + w.ready()}, false, 4);
    EXPECT_EQ(KLresultStatus(fits.res.get()), KXRES_COMMAND_OK);
    EXPECT_EQ(fits.buffer, "1234");
}

TEST(FastPath, BrokenRepliesEndTheCallWithoutHanging) {
    const Wire w{true};
    struct Case {
        std::string reply;
        std::string error;
    } cases[] = {
        {"V" + be32(3), "lost synchronization with server: got message type \"V\", length 3\n"},
        // A value running past its message.
        {msg3('V', be32(9) + "ab") + w.ready(),
         "Message contents do not agree with length in message type \"V\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        PeerSession s(kProtocol3, KXQUERY_IDLE);
        Outcome out = callWith(s, {c.reply}, true);
        EXPECT_EQ(KLresultStatus(out.res.get()), KXRES_FATAL_ERROR);
        EXPECT_EQ(std::string(KLerrorMessage(s.get())), c.error);
        EXPECT_EQ(s->queryState, KXQUERY_IDLE);
    }
    // The server goes away before it answers.
    PeerSession s(kProtocol3, KXQUERY_IDLE);
    // The write side closes before the call, and callWith is given no chunks, so the call reads
    // only the end of the stream.
    s.peer.closeWrite();
    Outcome out = callWith(s, {}, true);
    EXPECT_EQ(KLresultStatus(out.res.get()), KXRES_FATAL_ERROR);
    EXPECT_NE(std::string(KLerrorMessage(s.get())).find("server closed the connection"),
              std::string::npos);
}

TEST(FastPath, RefusedBeforeAnythingIsSent) {
    const KLfnArg good = intArg(4, 1);
    struct Case {
        const char *name;
        uint32_t version;
        KXqueryState state;
        std::vector<KLfnArg> args;
        int nargs;
        const char *error;
    } cases[] = {
        {"busy", kProtocol3, KXQUERY_BUSY, {good}, 1, "connection in wrong state\n"},
        {"negative bytes",
         kProtocol3,
         KXQUERY_IDLE,
         {good, bytesArg("x", -2)},
         2,
         "function argument 2 has an invalid length -2\n"},
        {"odd integer",
         kProtocol3,
         KXQUERY_IDLE,
         {intArg(3, 1)},
         1,
         "function argument 1 has an invalid length 3\n"},
        {"NULL under 2.0",
         kProtocol2,
         KXQUERY_IDLE,
         {bytesArg(nullptr, -1)},
         1,
         "function argument 1 has an invalid length -1\n"},
        {"negative count",
         kProtocol3,
         KXQUERY_IDLE,
         {good},
         -1,
         "number of function arguments must be between 0 and 65535\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PeerSession s(c.version, c.state);
        // Length starts at 99 so the test can check that a refused call still sets it to 0.
        int result = 0, length = 99;
        EXPECT_EQ(KLfn(s.get(), kFn, &result, &length, 1, c.args.data(), c.nargs), nullptr);
        EXPECT_EQ(length, 0);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error);
        // An empty receive shows that the refusal happened before any byte reached the peer.
        EXPECT_EQ(s.peer.receiveAvailable(), "");
    }
    // A result still pending counts as a command in progress.
    PeerSession s(kProtocol3, KXQUERY_IDLE);
    // The connection is idle, but a result is still waiting to be fetched, so the call is refused
    // as if a command were running.
    s->pendingResult = KLmakeEmptyKXresult(s.get(), KXRES_COMMAND_OK);
    int result, length;
    EXPECT_EQ(KLfn(s.get(), kFn, &result, &length, 1, &good, 1), nullptr);
    // A null connection returns nullptr without anything to write an error into.
    EXPECT_EQ(KLfn(nullptr, kFn, &result, &length, 1, &good, 1), nullptr);
}
