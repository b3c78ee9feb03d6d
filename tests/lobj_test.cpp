// Large objects: the lookup of the function ids and the thin calls against a
// scripted peer (exact queries, catalogs that lack functions, answers that
// make no sense, the files of the copies closed on exec), and the file
// copies and a cancelled unlink end to end against the test server under
// both protocols.
#include "kl_io.h"
#include "peer_session.h"
#include "responder.h"
#include "test_conn.h"
#include "test_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace kltest;

namespace {

constexpr char kSchemaLookup[] =
    "select proname, oid from kx_catalog.kx_proc where proname in ('lo_open', 'lo_close', "
    "'lo_creat', 'lo_unlink', 'lo_lseek', 'lo_tell', 'loread', 'lowrite') and pronamespace = "
    "(select oid from kx_catalog.kx_namespace where nspname = 'kx_catalog')";
constexpr char kOldLookup[] =
    "select proname, oid from kx_proc where proname = 'lo_open' or proname = 'lo_close' or "
    "proname = 'lo_creat' or proname = 'lo_unlink' or proname = 'lo_lseek' or proname = "
    "'lo_tell' or proname = 'loread' or proname = 'lowrite'";

// The functions' ids in this scripted catalog: 11 to 18 in table order.
const std::vector<std::string> kNames = {"lo_open",   "lo_lseek", "lo_close", "lo_creat",
                                         "lo_unlink", "lo_tell",  "loread",   "lowrite"};
int idOf(const std::string &name) {
    const char *order[] = {"lo_open",  "lo_close", "lo_creat", "lo_unlink",
                           "lo_lseek", "lo_tell",  "loread",   "lowrite"};
    for (int i = 0; i < 8; ++i)
        if (name == order[i]) return 11 + i;
    return 0;
}

const Wire w3{true};

// The catalog's answer with these functions.
std::string catalog(const std::vector<std::string> &names) {
    std::string reply = w3.rowDesc({"proname", "oid"});
    for (const std::string &n : names) reply += w3.dataRow({n, std::to_string(idOf(n))});
    return reply + w3.complete("SELECT") + w3.ready();
}

// A fast-path call of the function with integer arguments, and its answers.
std::string fcall(const std::string &name, const std::vector<int> &ints,
                  const std::string &bytes = "", bool withBytes = false) {
    std::string body = be32(idOf(name)) + be16(1) + be16(1);
    body += be16(static_cast<int>(ints.size() + (withBytes ? 1 : 0)));
    for (int v : ints) body += be32(4) + be32(v);
    if (withBytes) body += value3(bytes);
    return msg3('F', body + be16(1));
}
std::string answer(int value) {
    return msg3('V', value3(be32(value))) + w3.ready();
}
std::string failure(const char *message) {
    return w3.error(message) + w3.ready();
}

// A scripted turn: the request the library must send, the answer it gets.
struct Step {
    std::string request;
    std::string reply;
};
// Only the request's length goes into each turn, with the reply to send once that many bytes have
// arrived; the bytes themselves are checked afterwards by comparing `server.requests()` with
// `requests(steps)`.
std::vector<Turn> turns(const std::vector<Step> &steps) {
    std::vector<Turn> out;
    for (const Step &s : steps) out.push_back({s.request.size(), {s.reply}});
    return out;
}
// Lists the expected requests in script order, for comparison with what the responder actually
// received.
std::vector<std::string> requests(const std::vector<Step> &steps) {
    std::vector<std::string> out;
    for (const Step &s : steps) out.push_back(s.request);
    return out;
}

// Starts each scripted connection idle on protocol 3, with a server version of 70408. That is at
// least 70300, so the schema-qualified lookup in `lookup()` is the query the library is expected
// to send.
struct Scripted : PeerSession {
    Scripted() : PeerSession(kProtocol3, KXQUERY_IDLE) { conn->serverVersionNum = 70408; }
};

// The first step for any connection whose function ids are not yet known: the exact lookup query,
// answered with all eight functions.
Step lookup() {
    return {w3.query(kSchemaLookup), catalog(kNames)};
}

// `mkdtemp` fills in the XXXXXX of `templ` in place. The result becomes a `std::string` before
// `templ`, a local array, goes out of scope.
std::string scratchDir() {
    char templ[] = "/tmp/kllobj.XXXXXX";
    const char *dir = mkdtemp(templ);
    EXPECT_NE(dir, nullptr);
    return dir != nullptr ? dir : "/tmp";
}

// Reads the whole file in binary mode; a file that cannot be opened reads as an empty string.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it is flushed and closed at the end of this statement, before a
// caller imports or reads the file.
void writeFile(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// ---------------------------------------------------------------------------
// The lookup

TEST(LargeObjectLookup, QueryByServerVersionOnceAConnection) {
    // 70300 is the lowest version that gets the schema-qualified query, 70299 is just below it,
    // and 0 also falls to the old query.
    for (int version : {70300, 70299, 0}) {
        SCOPED_TRACE(version);
        Scripted s;
        // Overrides the 70408 set by `Scripted`, before any call can trigger the lookup.
        s->serverVersionNum = version;
        const std::vector<Step> steps = {
            {w3.query(version >= 70300 ? kSchemaLookup : kOldLookup), catalog(kNames)},
            {fcall("lo_creat", {LO_READ}), answer(901)},
            // Later calls send only their own call.
            {fcall("lo_tell", {3}), answer(77)},
        };
        // The responder plays the turns on its own side while this thread makes the calls, which
        // block until each reply arrives.
        Responder server(s.peer, turns(steps));
        // The first call sends the lookup, then its own call; 901 is the scripted object id.
        EXPECT_EQ(lo_creat(s.get(), LO_READ), 901u);
        EXPECT_EQ(lo_tell(s.get(), 3), 77);
        // The bytes of all three requests, in order, show that the lookup went out once and that
        // `lo_tell` sent nothing but its call.
        EXPECT_EQ(server.requests(), requests(steps));
    }
}

TEST(LargeObjectLookup, FailuresNameWhatIsMissing) {
    // Drops the last name, `lowrite`.
    const std::vector<std::string> noWrite(kNames.begin(), kNames.end() - 1);
    std::vector<std::string> noCloseNoWrite = noWrite;
    // Index 2 of `kNames` is `lo_close`, so this catalog lacks both `lo_close` (id 12) and
    // `lowrite` (id 18).
    noCloseNoWrite.erase(noCloseNoWrite.begin() + 2);
    struct Case {
        std::string reply;
        const char *error;
    } cases[] = {
        {catalog(noWrite), "cannot determine OID of function lowrite\n"},
        // Several missing: the first in table order is named.
        {catalog(noCloseNoWrite), "cannot determine OID of function lo_close\n"},
        // Case matters; other names are ignored.
        {catalog({"LO_OPEN", "lo_close", "lo_creat", "lo_unlink", "lo_lseek", "lo_tell", "loread",
                  "lowrite", "lo_other"}),
         "cannot determine OID of function lo_open\n"},
        {failure("no catalog"), "query to initialize large object functions did not return data\n"},
        // Fewer than two columns: no id to read.
        {w3.rowDesc({"proname"}) + w3.dataRow({"lo_open"}) + w3.complete("SELECT") + w3.ready(),
         "query to initialize large object functions did not return data\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Scripted s;
        // Only the lookup is scripted: after a failed lookup, `lo_creat` sends no call of its own.
        Responder server(s.peer, turns({{w3.query(kSchemaLookup), c.reply}}));
        // `lo_creat` reports failure as object id 0.
        EXPECT_EQ(lo_creat(s.get(), LO_READ), 0u);
        EXPECT_STREQ(KLerrorMessage(s.get()), c.error);
        // A failed lookup leaves the connection without a table of ids.
        EXPECT_EQ(s->loFunctionIds, nullptr);
        // Read without comparison; the single scripted turn is the lookup.
        server.requests();
    }
}

// ---------------------------------------------------------------------------
// The thin calls

TEST(LargeObjectCalls, EachSendsItsFunctionWithItsArguments) {
    Scripted s;
    // `lo_open`'s answer 3 becomes the descriptor in every later step. The `lo_lseek` to offset 0
    // that follows is sent by `lo_open` itself, since the test makes no such call.
    const std::vector<Step> steps = {
        lookup(),
        // lo_open puts the new descriptor at position 0.
        {fcall("lo_open", {500, LO_WRITE}), answer(3)},
        {fcall("lo_lseek", {3, 0, 0}), answer(0)},
        {fcall("lowrite", {3}, std::string("a\0b", 3), true), answer(3)},
        {fcall("lo_lseek", {3, -2, 2}), answer(1)},
        {fcall("loread", {3, 10}), msg3('V', value3(std::string("\0b", 2))) + w3.ready()},
        {fcall("lo_tell", {3}), answer(3)},
        {fcall("lo_close", {3}), answer(0)},
        {fcall("lo_unlink", {500}), answer(1)},
    };
    Responder server(s.peer, turns(steps));
    EXPECT_EQ(lo_open(s.get(), 500, LO_WRITE), 3);
    // The length 3 sends the embedded NUL as data. `lowrite` goes out as the descriptor followed
    // by the bytes, as scripted above.
    EXPECT_EQ(lo_write(s.get(), 3, "a\0b", 3), 3);
    // Offset and whence pass through unchanged as -2 and 2; the result is the scripted answer 1.
    EXPECT_EQ(lo_lseek(s.get(), 3, -2, 2), 1);
    char buf[10];
    // Asks for `sizeof buf`, 10 bytes. The result, 2, is the length of the value that came back,
    // not the size asked for.
    EXPECT_EQ(lo_read(s.get(), 3, buf, sizeof buf), 2);
    // Compared with an explicit length because the bytes hold a NUL and `buf` is not terminated.
    EXPECT_EQ(std::string(buf, 2), std::string("\0b", 2));
    EXPECT_EQ(lo_tell(s.get(), 3), 3);
    EXPECT_EQ(lo_close(s.get(), 3), 0);
    EXPECT_EQ(lo_unlink(s.get(), 500), 1);
    EXPECT_EQ(server.requests(), requests(steps));
}

TEST(LargeObjectCalls, WriteOfNoBytesSendsNothingAndANegativeLengthIsRefused) {
    Scripted s;
    // Refused before anything, the lookup included, is sent.
    EXPECT_EQ(lo_write(s.get(), 3, "abc", -1), -1);
    // The refusal's text carries the length it was given.
    EXPECT_STREQ(KLerrorMessage(s.get()), "lo_write: negative length -1\n");
    // Nothing at all reached the peer.
    EXPECT_EQ(s.peer.receiveAvailable(), "");
    {
        // A length of 0 still needs the ids first.
        Responder server(s.peer, turns({lookup()}));
        // A zero length returns 0 once the ids are known; the lookup is the only request.
        EXPECT_EQ(lo_write(s.get(), 3, "abc", 0), 0);
        server.requests();
    }
    // With the ids now cached, a zero-length write sends no bytes and still returns 0.
    EXPECT_EQ(lo_write(s.get(), 3, "abc", 0), 0);
    EXPECT_EQ(s.peer.receiveAvailable(), "");
}

TEST(LargeObjectCalls, FailuresAndAnswersWithoutAValue) {
    Scripted s;
    const std::vector<Step> steps = {
        lookup(),
        {fcall("lo_open", {500, LO_READ}), failure("no such object")},
        // No value at all: nothing to return but the failure value.
        {fcall("lo_creat", {LO_READ}), msg3('V', be32(-1)) + w3.ready()},
        {fcall("lo_open", {500, LO_READ}), msg3('V', be32(-1)) + w3.ready()},
        // More bytes than asked for: refused, the buffer kept whole.
        {fcall("loread", {3, 4}), msg3('V', value3("123456")) + w3.ready()},
    };
    Responder server(s.peer, turns(steps));
    // The server's error becomes the connection's text, prefixed with its severity.
    EXPECT_EQ(lo_open(s.get(), 500, LO_READ), -1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  no such object\n");
    // A value length of -1 carries no bytes, so `lo_creat` returns 0 with its own text.
    EXPECT_EQ(lo_creat(s.get(), LO_READ), 0u);
    EXPECT_STREQ(KLerrorMessage(s.get()), "function lo_creat returned no value\n");
    // The same reply gives `lo_open` -1.
    EXPECT_EQ(lo_open(s.get(), 500, LO_READ), -1);
    // Seven '#' and a NUL. The call asks for 4 bytes but 6 arrive; the unchanged buffer shows none
    // of them was copied.
    char buf[8] = "#######";
    EXPECT_EQ(lo_read(s.get(), 3, buf, 4), -1);
    EXPECT_STREQ(buf, "#######");
    EXPECT_EQ(server.requests(), requests(steps));
    // A null connection gives each call's failure value without sending anything; these calls have
    // no scripted steps.
    EXPECT_EQ(lo_close(nullptr, 3), -1);
    EXPECT_EQ(lo_creat(nullptr, LO_READ), 0u);
}

TEST(LargeObjectCalls, AReplyWithoutValueOrErrorStillLeavesAText) {
    Scripted s;
    const std::vector<Step> steps = {
        lookup(),
        // Neither a value nor an error.
        {fcall("lo_tell", {3}), w3.ready()},
        {fcall("loread", {3, 4}), w3.ready()},
        // A NULL value is no count of bytes.
        {fcall("loread", {3, 4}), msg3('V', be32(-1)) + w3.ready()},
    };
    Responder server(s.peer, turns(steps));
    // Ready-for-query alone yields -1 and a text naming the function.
    EXPECT_EQ(lo_tell(s.get(), 3), -1);
    EXPECT_STREQ(KLerrorMessage(s.get()), "function lo_tell returned no value\n");
    char buf[4];
    // The first pass gets ready-for-query alone, the second a NULL value; both give `lo_read` -1
    // and the same text.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lo_read(s.get(), 3, buf, sizeof buf), -1);
        EXPECT_STREQ(KLerrorMessage(s.get()), "function loread returned no value\n");
    }
    EXPECT_EQ(server.requests(), requests(steps));
}

namespace {

// Plays the steps as a Responder does and runs the call meanwhile; before
// answering step `at` notes the descriptors a program run then would inherit.
std::set<int> inheritableDuring(Scripted &s, const std::vector<Step> &steps, size_t at,
                                const std::function<void()> &call) {
    // Filled on the server thread and read only after the join, so the write is complete before it
    // is returned.
    std::set<int> seen;
    // For each step, reads exactly the request's length, checks it, and at step `at` takes the
    // snapshot after the request arrived but before answering, while the library waits on that
    // reply.
    std::thread server([&] {
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_EQ(s.peer.receive(steps[i].request.size()), steps[i].request);
            if (i == at) seen = inheritableDescriptors();
            s.peer.send(steps[i].reply);
        }
    });
    // The call runs here and blocks on each reply the server thread sends.
    call();
    server.join();
    return seen;
}

}  // namespace

TEST(LargeObjectCalls, FilesOfTheCopiesAreClosedOnExec) {
    // Each case below reads from or writes to files in this directory, which is removed at the
    // end.
    const std::string dir = scratchDir();
    const std::string in = dir + "/in", out = dir + "/out";
    // Four bytes, which later appear as the `lowrite` argument and the `loread` value.
    writeFile(in, "data");
    {
        Scripted s;
        // Taken with the connection's socket already open, so only descriptors opened later by the
        // copy can make the sets differ.
        const std::set<int> before = inheritableDescriptors();
        const std::vector<Step> steps = {
            lookup(),
            {fcall("lo_creat", {LO_READ | LO_WRITE}), answer(600)},
            {fcall("lo_open", {600, LO_WRITE}), answer(3)},
            {fcall("lo_lseek", {3, 0, 0}), answer(0)},
            {fcall("lowrite", {3}, "data", true), answer(4)},
            {fcall("lo_close", {3}), answer(0)},
        };
        // The file is open from the start.
        const std::set<int> during = inheritableDuring(
            s, steps, 1, [&] { EXPECT_EQ(lo_import(s.get(), in.c_str()), 600u); });
        // The input file, open when step 1 is answered, is missing from the inheritable set.
        EXPECT_EQ(during, before);
    }
    {
        Scripted s;
        const std::set<int> before = inheritableDescriptors();
        // The export reads in chunks of 8192: the first read gets "data", and an empty value then
        // ends the reads before the close.
        const std::vector<Step> steps = {
            lookup(),
            {fcall("lo_open", {600, LO_READ}), answer(4)},
            {fcall("lo_lseek", {4, 0, 0}), answer(0)},
            {fcall("loread", {4, 8192}), msg3('V', value3("data")) + w3.ready()},
            {fcall("loread", {4, 8192}), msg3('V', value3("")) + w3.ready()},
            {fcall("lo_close", {4}), answer(0)},
        };
        // The file is open once the object is.
        const std::set<int> during = inheritableDuring(
            s, steps, 3, [&] { EXPECT_EQ(lo_export(s.get(), 600, out.c_str()), 1); });
        // At step 3, the first read, the output file is open, but it is not among the inheritable
        // descriptors.
        EXPECT_EQ(during, before);
        // Both chunks have been handled and the file holds exactly the four bytes.
        EXPECT_EQ(readFile(out), "data");
    }
    std::filesystem::remove_all(dir);
}

TEST(LargeObjectCalls, ExportKeepsTheTextOfWhatFailedPastTheClose) {
    const std::string dir = scratchDir();
    // The common start of every case: the lookup, `lo_open` answered with descriptor 4, and the
    // seek to 0.
    const std::vector<Step> opened = {lookup(),
                                      {fcall("lo_open", {500, LO_READ}), answer(4)},
                                      {fcall("lo_lseek", {4, 0, 0}), answer(0)}};
    // Each case ends with this close, so the descriptor is released whatever failed before it.
    const Step close = {fcall("lo_close", {4}), answer(0)};
    {
        // The file cannot be created: the descriptor is closed all the same.
        Scripted s;
        std::vector<Step> steps = opened;
        steps.push_back(close);
        Responder server(s.peer, turns(steps));
        // The directories do not exist, so creating the file fails.
        const std::string path = dir + "/no/such/dir/out";
        EXPECT_EQ(lo_export(s.get(), 500, path.c_str()), -1);
        // The text names the path and the system's reason, and it is still there after the close
        // that follows.
        EXPECT_EQ(std::string(KLerrorMessage(s.get())),
                  "could not open file \"" + path + "\": No such file or directory\n");
        EXPECT_EQ(server.requests(), requests(steps));
    }
    {
        // A reply of ready-for-query alone brings no text: the failed read
        // writes its own.
        Scripted s;
        std::vector<Step> steps = opened;
        steps.push_back({fcall("loread", {4, 8192}), w3.ready()});
        steps.push_back(close);
        Responder server(s.peer, turns(steps));
        // The file can be created here; only the read fails.
        EXPECT_EQ(lo_export(s.get(), 500, (dir + "/empty").c_str()), -1);
        // The close that follows succeeds without replacing this text.
        EXPECT_STREQ(KLerrorMessage(s.get()), "function loread returned no value\n");
        EXPECT_EQ(server.requests(), requests(steps));
    }
    {
        // A read fails half way: failure, with the server's reason.
        Scripted s;
        std::vector<Step> steps = opened;
        // The first chunk arrives and is written to the file.
        steps.push_back({fcall("loread", {4, 8192}), msg3('V', value3("part")) + w3.ready()});
        steps.push_back({fcall("loread", {4, 8192}), failure("read went wrong")});
        steps.push_back(close);
        Responder server(s.peer, turns(steps));
        const std::string path = dir + "/out";
        EXPECT_EQ(lo_export(s.get(), 500, path.c_str()), -1);
        // The server's text from the failed read remains after the successful close.
        EXPECT_STREQ(KLerrorMessage(s.get()), "ERROR:  read went wrong\n");
        EXPECT_EQ(server.requests(), requests(steps));
        EXPECT_EQ(readFile(path), "part");  // what came before stays
    }
    std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// File copies against the test server

namespace {

// Each test gets its own test server, a connection at the parameter's protocol, a scratch
// directory, and an open transaction.
class LargeObjectServer : public testing::TestWithParam<uint32_t> {
  protected:
    void SetUp() override {
        // An assertion in `SetUp` ends the test before its body runs.
        ASSERT_TRUE(server_.ok()) << server_.error();
        conn_ = startUpOn(server_, GetParam());
        ASSERT_NE(conn_, nullptr);
        dir_ = scratchDir();
        // Descriptors live as long as the transaction that opened them.
        ResultPtr begun(KLexec(conn(), "begin"));
        // Without the open transaction, a descriptor from `lo_open` would not last into the test's
        // later calls.
        ASSERT_EQ(KLresultStatus(begun.get()), KXRES_COMMAND_OK);
    }
    // Only the directory needs explicit removal. The members are destroyed in reverse order of
    // declaration, so `conn_` closes before `server_`.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    KXconn *conn() { return conn_.get(); }
    std::string path(const char *name) const { return dir_ + "/" + name; }

    TestServer server_;
    ConnPtr conn_;
    std::string dir_;
};
INSTANTIATE_TEST_SUITE_P(Protocols, LargeObjectServer, testing::Values(kProtocol3, kProtocol2),
                         [](const testing::TestParamInfo<uint32_t> &p) {
                             // Names the instances "v3" and "v2" after the protocol.
                             return p.param == kProtocol3 ? "v3" : "v2";
                         });

// Bytes a text copy would mangle, repeated to the size.
std::string sample(size_t size) {
    // The length is given explicitly so the embedded NUL does not cut the pattern short.
    static const std::string pattern("NUL \0 CR LF \r\n EOF \x1a high \xff\x80 ", 30);
    std::string out;
    while (out.size() < size) out += pattern;
    // Cuts the last repetition to the exact size; a size of 0 gives an empty string.
    out.resize(size);
    return out;
}

}  // namespace

TEST_P(LargeObjectServer, ImportAndExportRoundTrips) {
    // Sizes 0 (an empty object), 8192 (exactly one chunk), 8193 (one byte into a second chunk),
    // and 3 MiB (many chunks).
    for (size_t size : {size_t{0}, size_t{8192}, size_t{8193}, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string in = path("in"), out = path("out");
        writeFile(in, sample(size));
        const ObjectId oid = lo_import(conn(), in.c_str());
        ASSERT_NE(oid, 0u) << KLerrorMessage(conn());
        ASSERT_EQ(lo_export(conn(), oid, out.c_str()), 1) << KLerrorMessage(conn());
        // Uses `EXPECT_TRUE` with `==` so a mismatch does not print megabytes of bytes.
        EXPECT_TRUE(readFile(out) == sample(size));
        // Unlinking each object keeps objects from piling up across iterations; the files are
        // simply overwritten.
        EXPECT_EQ(lo_unlink(conn(), oid), 1);
    }
}

TEST_P(LargeObjectServer, ThinCallsOnTheServer) {
    const ObjectId oid = lo_creat(conn(), LO_READ | LO_WRITE);
    ASSERT_NE(oid, 0u) << KLerrorMessage(conn());
    const int fd = lo_open(conn(), oid, LO_READ | LO_WRITE);
    ASSERT_GE(fd, 0) << KLerrorMessage(conn());
    // Writing 11 bytes moves the position to 11.
    EXPECT_EQ(lo_write(conn(), fd, "hello world", 11), 11);
    EXPECT_EQ(lo_tell(conn(), fd), 11);
    // Offset 6 with whence 0 lands at position 6, the start of "world".
    EXPECT_EQ(lo_lseek(conn(), fd, 6, 0), 6);
    char buf[16] = {};
    // `buf` is zeroed, so the five bytes read form a terminated string.
    EXPECT_EQ(lo_read(conn(), fd, buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(lo_read(conn(), fd, buf, 5), 0);  // the end of the object
    EXPECT_EQ(lo_close(conn(), fd), 0);
    EXPECT_EQ(lo_close(conn(), fd), -1);  // closed already: the server's error
    // Only checks that some text was set; its wording comes from the server.
    EXPECT_STRNE(KLerrorMessage(conn()), "");
}

TEST_P(LargeObjectServer, ImportFailures) {
    const std::string missing = path("missing");
    // Import reports failure as object id 0, with the system's reason.
    EXPECT_EQ(lo_import(conn(), missing.c_str()), 0u);
    EXPECT_EQ(std::string(KLerrorMessage(conn())),
              "could not open file \"" + missing + "\": No such file or directory\n");
    // A directory opens but cannot be read: a failure, naming it.
    EXPECT_EQ(lo_import(conn(), dir_.c_str()), 0u);
    // The text uses "read" rather than "open", along with the system's reason for a directory.
    EXPECT_EQ(std::string(KLerrorMessage(conn())),
              "could not read file \"" + dir_ + "\": Is a directory\n");
}

TEST_P(LargeObjectServer, ExportFailures) {
    const std::string in = path("in");
    writeFile(in, sample(100));
    const ObjectId oid = lo_import(conn(), in.c_str());
    ASSERT_NE(oid, 0u);
    // The directories do not exist, so the output file cannot be created.
    const std::string uncreatable = path("no/such/dir");
    EXPECT_EQ(lo_export(conn(), oid, uncreatable.c_str()), -1);
    EXPECT_EQ(std::string(KLerrorMessage(conn())),
              "could not open file \"" + uncreatable + "\": No such file or directory\n");
    // A write that fails (the device is full).
    EXPECT_EQ(lo_export(conn(), oid, "/dev/full"), -1);
    // This text carries no system reason after the path.
    EXPECT_STREQ(KLerrorMessage(conn()), "error while writing to file \"/dev/full\"\n");
    // The connection serves on.
    EXPECT_EQ(lo_export(conn(), oid, path("out").c_str()), 1);
    // `oid + 1000` is taken to be an object that does not exist; the text names that id.
    EXPECT_EQ(lo_export(conn(), oid + 1000, path("out").c_str()), -1);
    EXPECT_EQ(std::string(KLerrorMessage(conn())),
              "could not open large object " + std::to_string(oid + 1000) + "\n");
}

TEST(LargeObjectServerCancel, UnlinkCancelledAsItPreparesReportsTheCancel) {
    // The server waits for the cancel right before it prepares the deletes,
    // and the cancel then interrupts that prepare.
    clearConnectionEnvironment();
    // Runs once per protocol, each time with its own server; for protocol 2 the server accepts
    // only that protocol.
    for (const bool v3 : {true, false}) {
        SCOPED_TRACE(v3 ? "v3" : "v2");
        // The extra option makes the server wait for a cancel right before it prepares the
        // deletes.
        TestServer server({.protocol2Only = !v3, .extraArgs = {"--cancel-unlink-wait", "10000"}});
        ASSERT_TRUE(server.ok()) << server.error();
        AppConnPtr conn(KLconnectdb(
            ("host=127.0.0.1 dbname=orvane port=" + std::to_string(server.port())).c_str()));
        ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
        // Confirms which protocol was actually negotiated before relying on it.
        ASSERT_EQ(KLprotocolVersion(conn.get()), v3 ? 3 : 2);
        const ObjectId oid = lo_creat(conn.get(), LO_READ | LO_WRITE);
        ASSERT_NE(oid, 0u) << KLerrorMessage(conn.get());

        // Cancels go out until the call is answered: the server forgets one
        // that arrives before the call starts.
        std::atomic<bool> answered{false};
        // Sends at most 500 cancels, 20 ms apart, until `answered` is set.
        std::thread cancel([&] {
            for (int i = 0; i < 500 && !answered; ++i) {
                // Each request must be reported as sent.
                EXPECT_EQ(KLrequestCancel(conn.get()), 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // Blocks until the server answers the unlink, here with the cancel error.
        const int unlinked = lo_unlink(conn.get(), oid);
        // Atomic so the cancel thread sees the change; it is set before the join so that loop
        // ends.
        answered = true;
        cancel.join();
        EXPECT_EQ(unlinked, -1);
        EXPECT_STREQ(KLerrorMessage(conn.get()),
                     "ERROR:  canceling statement due to user request\n");

        // The unlink was rolled back, and the connection serves on.
        const std::string count =
            "select count(*) from kx_largeobject_meta where loid = " + std::to_string(oid);
        // A new query on the same connection shows that the connection still works after the
        // cancel.
        ResultPtr left(KLexec(conn.get(), count.c_str()));
        ASSERT_EQ(KLresultStatus(left.get()), KXRES_TUPLES_OK) << KLerrorMessage(conn.get());
        // One metadata row for the object means it still exists.
        EXPECT_STREQ(KLgetvalue(left.get(), 0, 0), "1");
        // The connection is closed before the server is stopped, which must exit with 0.
        conn.reset();
        EXPECT_EQ(server.stop(), 0);
    }
}

TEST(LargeObjectServerLookup, RunOnceAConnectionAndAgainAfterAReset) {
    clearConnectionEnvironment();
    // Recording lets `server.received(n)` return the bytes the server got on connection n.
    TestServer server({.record = true});
    ASSERT_TRUE(server.ok()) << server.error();
    AppConnPtr conn(KLconnectdb(
        ("host=127.0.0.1 dbname=orvane port=" + std::to_string(server.port())).c_str()));
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY) << KLerrorMessage(conn.get());
    // Counts occurrences of "kx_proc" in a connection's bytes; both forms of the lookup query
    // contain it once.
    const auto lookups = [&](int connection) {
        const std::string bytes = server.received(connection);
        size_t count = 0;
        for (size_t at = bytes.find("kx_proc"); at != std::string::npos;
             at = bytes.find("kx_proc", at + 1))
            ++count;
        return count;
    };
    // Two calls on the first connection.
    EXPECT_NE(lo_creat(conn.get(), LO_READ), 0u);
    EXPECT_NE(lo_creat(conn.get(), LO_READ), 0u);
    // The reset reconnects, which the server sees as connection 2.
    KLreset(conn.get());
    ASSERT_EQ(KLstatus(conn.get()), KXCONN_READY);
    // The new connection needs its own lookup before this call.
    EXPECT_NE(lo_creat(conn.get(), LO_READ), 0u);
    conn.reset();
    // Stopping the server first means all received bytes are recorded before they are counted.
    server.stop();
    // Exactly one lookup per connection, despite two calls on the first.
    EXPECT_EQ(lookups(1), 1u);
    EXPECT_EQ(lookups(2), 1u);
}
