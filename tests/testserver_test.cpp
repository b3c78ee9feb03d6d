// The bundled test server driven over raw sockets, byte for byte.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_server.h"

namespace {

using namespace std::string_literals;
using kltest::TestServer;
using kltest::TestServerOptions;

// Bounds every poll in RawClient::fill, so a reply that never comes ends a read short or empty
// instead of hanging the test.
constexpr int kTimeoutMs = 10000;

// Local encoders over unsigned values; each char cast keeps only the low byte of its shift, so
// be32(0xffffffff) is four 0xff bytes and be16(0xffff) is two.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}
std::string be16(uint16_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Uses at(), so a read past the end of the string throws std::out_of_range instead of reading
// beyond it.
uint32_t getBe32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
    return v;
}

// A protocol 3.0 message: type, length word, body.
std::string msg(char type, const std::string &body) {
    return std::string(1, type) + be32(static_cast<uint32_t>(body.size() + 4)) + body;
}
// A simple query: the SQL with its terminating NUL as the body.
std::string query(const std::string &sql) {
    return msg('Q', sql + '\0');
}

// A start-up packet has no type byte. Its length word counts itself, then come the version word
// and the name/value pairs, each NUL-terminated, with one extra NUL ending the list.
std::string startup3(const std::string &user, const std::string &db = "test") {
    std::string body = be32(0x30000) + "user\0"s + user + '\0' + "database\0"s + db + '\0' + '\0';
    return be32(static_cast<uint32_t>(body.size() + 4)) + body;
}

// The fixed-size older packet, 296 bytes in all: the length word and a zeroed 292-byte body
// holding the version word at offset 0, the database name at 4 and the user name at 68. Unused
// name bytes stay zero, which ends each name.
std::string startup2(const std::string &user, const std::string &db = "test") {
    std::string body(292, '\0');
    body.replace(0, 4, be32(0x20000));
    body.replace(4, db.size(), db);
    body.replace(68, user.size(), user);
    return be32(296) + body;
}

// Digests the data with MD5 and hands the raw digest, n bytes long, to kltest::hex.
std::string md5Hex(const std::string &data) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
    return kltest::hex(std::string(reinterpret_cast<char *>(d), n));
}

struct Message {
    char type = 0;
    std::string body;
};

// Error and notice fields by their code letters.
std::map<char, std::string> fields(const std::string &body) {
    std::map<char, std::string> f;
    // Each field is a code byte followed by NUL-terminated text; a zero code byte or the end of
    // the body stops the walk.
    for (size_t at = 0; at < body.size() && body[at];) {
        size_t nul = body.find('\0', at + 1);
        f[body[at]] = body.substr(at + 1, nul - at - 1);
        at = nul + 1;
    }
    return f;
}

// A blocking client socket with its own read buffer. fill pulls what one recv gives into buf_, and
// read, readThrough, next and until consume from it. Bytes that arrive past one message stay
// buffered for the next call.
class RawClient {
  public:
    explicit RawClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed connect is recorded rather than thrown; tests check connected() before relying
        // on the socket.
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    explicit RawClient(const std::string &path) {
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // Copies at most one byte less than sun_path holds, so the zero-initialised address always
        // keeps a terminating NUL.
        strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~RawClient() { close(fd_); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }
    void send(const std::string &bytes) {
        // The assertion leaves only this function, not the calling test. MSG_NOSIGNAL makes
        // writing to a closed peer an error return instead of SIGPIPE.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Up to n bytes; fewer only when the peer closed or the wait ran out.
    std::string read(size_t n) {
        std::string out;
        // Takes as much as the buffer holds, up to what is still wanted. fill returns false on a
        // timeout or on end of stream, which is when the result comes back short.
        while (out.size() < n && fill()) {
            size_t take = std::min(n - out.size(), buf_.size());
            out += buf_.substr(0, take);
            buf_.erase(0, take);
        }
        return out;
    }
    // Bytes up to and including the first occurrence of suffix.
    std::string readThrough(const std::string &suffix) {
        std::string out;
        // Grows one byte at a time so that nothing past the suffix is consumed; a 2.0 reply ending
        // in "CSELECT\0Z" leaves the socket positioned right after the Z.
        while (out.size() < suffix.size() ||
               out.compare(out.size() - suffix.size(), suffix.size(), suffix) != 0) {
            std::string b = read(1);
            if (b.empty()) break;
            out += b;
        }
        return out;
    }
    Message next() {
        Message m;
        std::string head = read(5);
        // A short header means a timeout or a close; the returned type 0 is what until() stops on.
        if (head.size() < 5) return m;
        m.type = head[0];
        // The length word counts itself, so the body is the length minus 4: a ready message with
        // length 5 has a one-byte body.
        m.body = read(getBe32(head, 1) - 4);
        return m;
    }
    // Messages up to and including the first of the given type.
    std::vector<Message> until(char type) {
        std::vector<Message> all;
        // Also stops on type 0, so a lost connection ends the list without the wanted message and
        // the caller's checks fail instead of waiting.
        for (Message m = next(); m.type; m = next()) {
            all.push_back(m);
            if (m.type == type) break;
        }
        return all;
    }
    // True only when the read came back empty because recv reported end of stream or an error, not
    // because poll timed out.
    bool closedByPeer() { return read(1).empty() && eof_; }

  private:
    bool fill() {
        // A non-empty buffer is served first. Otherwise exactly one recv runs per call, after poll
        // reports the socket readable within the timeout.
        if (!buf_.empty()) return true;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, kTimeoutMs) <= 0) return false;
        char tmp[65536];
        ssize_t got = recv(fd_, tmp, sizeof tmp, 0);
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(got));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// The 3.0 authentication-ok message: type 'R', length 8, code 0, nine bytes in all.
const std::string kAuthOk = "R"s + be32(8) + be32(0);

// Connects and authenticates under protocol 3.0; returns the start-up replies.
std::vector<Message> login(RawClient &c, const std::string &user = "alice") {
    c.send(startup3(user));
    // The first nine bytes must be authentication-ok. until('Z') then gathers the parameter
    // statuses, the key data and ready-for-query.
    EXPECT_EQ(c.read(9), kAuthOk);
    return c.until('Z');
}

std::vector<Message> run(RawClient &c, const std::string &sql) {
    c.send(query(sql));
    return c.until('Z');
}

std::string types(const std::vector<Message> &ms) {
    std::string t;
    for (const Message &m : ms) t.push_back(m.type);
    return t;
}

class ServerTest : public ::testing::Test {
  protected:
    // Every fixture test starts from a running default server; the reason it failed to start is
    // printed.
    void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }
    // A server that crashed, or failed a sanitizer check, does not exit with 0.
    void TearDown() override { EXPECT_EQ(server_.stop(), 0); }
    TestServer server_;
};

// ---- start-up ----------------------------------------------------------------

TEST_F(ServerTest, StartupUnderProtocol3OverTcpAndLocalSocket) {
    // The same checks run on both transports against the one server, with a new client each time.
    for (bool local : {false, true}) {
        SCOPED_TRACE(local ? "local socket" : "tcp");
        auto c = local ? std::make_unique<RawClient>(server_.socketPath())
                       : std::make_unique<RawClient>(server_.port());
        ASSERT_TRUE(c->connected());
        std::vector<Message> replies = login(*c);
        ASSERT_FALSE(replies.empty());
        std::map<std::string, std::string> params;
        for (const Message &m : replies)
            if (m.type == 'S') params[m.body.c_str()] = m.body.c_str() + strlen(m.body.c_str()) + 1;
        EXPECT_EQ(params["server_version"], "7.4.8");
        EXPECT_EQ(params["client_encoding"], "SQL_ASCII");
        EXPECT_EQ(params["session_authorization"], "alice");
        ASSERT_GE(replies.size(), 2u);
        // Key data is the message just before ready-for-query and holds two four-byte words.
        EXPECT_EQ(replies[replies.size() - 2].type, 'K');
        EXPECT_EQ(replies[replies.size() - 2].body.size(), 8u);
        // Ready-for-query status 'I' is idle, outside a block. The later tests expect 'T' inside a
        // block and 'E' in a failed one.
        EXPECT_EQ(replies.back().body, "I");
        // A terminate message; the server must then close the socket.
        c->send(msg('X', ""));
        EXPECT_TRUE(c->closedByPeer());
    }
}

TEST_F(ServerTest, StartupAndSetupCommandsUnderProtocol2) {
    RawClient c(server_.port());
    c.send(startup2("alice"));
    // Under 2.0 the replies have fixed sizes: 5 bytes of authentication-ok, 9 of key data and the
    // 1-byte ready-for-query, so reading 15 bytes takes exactly those three.
    std::string head = c.read(5 + 9 + 1);
    EXPECT_EQ(head.substr(0, 5), "R"s + be32(0));
    EXPECT_EQ(head[5], 'K');
    EXPECT_EQ(head[14], 'Z');

    // The version query of the set-up runs in a block; rows carry a null bitmap.
    c.send("Qbegin; select version(); end\0"s);
    std::string reply = c.readThrough("CCOMMIT\0Z"s);
    // The 2.0 row description has no table fields and no format. The row starts with the one-byte
    // bitmap 0x80: one column, present.
    std::string expectStart = "CBEGIN\0Pblank\0T"s + be16(1) + "version\0"s + be32(25) +
                              be16(0xffff) + be32(0xffffffff) + "D\x80"s;
    ASSERT_EQ(reply.substr(0, expectStart.size()), expectStart);
    // Under 2.0 a text value's length counts its own four bytes, so the value is len - 4 bytes
    // long and the command tags start at expectStart.size() + len.
    uint32_t len = getBe32(reply, expectStart.size());
    std::string value = reply.substr(expectStart.size() + 4, len - 4);
    EXPECT_EQ(value.rfind("Orvane 7.4.8 ", 0), 0u) << value;
    EXPECT_EQ(reply.substr(expectStart.size() + len), "CSELECT\0CCOMMIT\0Z"s);

    c.send("Qselect kx_client_encoding()\0"s);
    std::string enc = c.readThrough("CSELECT\0Z"s);
    EXPECT_NE(enc.find("kx_client_encoding\0"s), std::string::npos);
    // 13 is the four-byte length word plus the nine characters of the value.
    EXPECT_NE(enc.find("D\x80"s + be32(13) + "SQL_ASCII"), std::string::npos);
}

TEST(ServerProtocol2Only, AnswersProtocol3WithAnOldStyleError) {
    TestServer server({.protocol2Only = true});
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient c(server.port());
    c.send(startup3("alice"));
    std::string reply = c.read(200);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], 'E');
    // The bytes behind the type cannot pass for a protocol 3.0 length.
    EXPECT_GT(getBe32(reply, 1), 30008u);
    EXPECT_EQ(reply.substr(1, 39), "FATAL:  unsupported frontend protocol 3");
    EXPECT_EQ(reply.back(), '\0');
    EXPECT_TRUE(c.closedByPeer());

    // The same server still accepts a 2.0 start-up after refusing a 3.0 one.
    RawClient c2(server.port());
    c2.send(startup2("alice"));
    EXPECT_EQ(c2.read(5), "R"s + be32(0));
}

// ---- authentication ------------------------------------------------------------

struct AuthCase {
    const char *user;
    // The authentication request code the server must send, followed on the wire by saltLength
    // bytes of salt.
    int32_t code;
    size_t saltLength;
    std::string (*answer)(const std::string &password, const std::string &user,
                          const std::string &salt);
};

std::string clearAnswer(const std::string &pw, const std::string &, const std::string &) {
    return pw;
}
// crypt_r hashes with the salt the server sent. Its work area is zero-initialised before the call,
// and the returned C string is copied into the result.
std::string cryptAnswer(const std::string &pw, const std::string &, const std::string &salt) {
    crypt_data data{};
    return crypt_r(pw.c_str(), salt.c_str(), &data);
}
std::string md5Answer(const std::string &pw, const std::string &user, const std::string &salt) {
    // The answer is "md5" followed by md5Hex(md5Hex(password + user) + salt), so the server checks
    // both the user name and the salt it chose.
    return "md5" + md5Hex(md5Hex(pw + user) + salt);
}

TEST(ServerAuth, EachMethodAcceptsTheRightAnswerAndRefusesAWrongOne) {
    TestServer server({.users = {"pat:password:s3cret", "cris:crypt:s3cret", "mo:md5:s3cret"}});
    ASSERT_TRUE(server.ok()) << server.error();
    const AuthCase cases[] = {
        {"pat", 3, 0, clearAnswer}, {"cris", 4, 2, cryptAnswer}, {"mo", 5, 4, md5Answer}};
    for (const AuthCase &k : cases) {
        for (bool right : {true, false}) {
            SCOPED_TRACE(std::string(k.user) + (right ? " right" : " wrong"));
            RawClient c(server.port());
            c.send(startup3(k.user));
            // The request's length word is 8 plus the salt, so 9 + saltLength bytes take the whole
            // request with its salt.
            std::string request = c.read(9 + k.saltLength);
            ASSERT_EQ(request.substr(0, 9),
                      "R"s + be32(static_cast<uint32_t>(8 + k.saltLength)) + be32(k.code));
            // The wrong case sends the same method's answer for a different password, so only the
            // password check decides the outcome.
            std::string answer = k.answer(right ? "s3cret" : "wrong", k.user, request.substr(9));
            c.send(msg('p', answer + '\0'));
            if (right) {
                EXPECT_EQ(c.read(9), kAuthOk);
                // continue skips the failure checks below for a correct answer.
                EXPECT_EQ(c.until('Z').back().body, "I");
                continue;
            }
            Message e = c.next();
            ASSERT_EQ(e.type, 'E');
            auto f = fields(e.body);
            EXPECT_EQ(f['S'], "FATAL");
            EXPECT_EQ(f['C'], "28P01");
            EXPECT_EQ(f['M'],
                      "password authentication failed for user \"" + std::string(k.user) + "\"");
            EXPECT_TRUE(c.closedByPeer());
        }
    }
}

TEST(ServerAuth, Md5UnderProtocol2AndAnUnsupportedCode) {
    TestServer server({.users = {"mo:md5:pw", "old:7"}});
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient c(server.port());
    c.send(startup2("mo"));
    std::string request = c.read(9);
    // A 2.0 request is 'R' and a code word with no length; the 4 salt bytes follow, which is why 9
    // bytes are read.
    ASSERT_EQ(request.substr(0, 5), "R"s + be32(5));
    std::string answer = md5Answer("pw", "mo", request.substr(5)) + '\0';
    // The 2.0 password packet is a length word counting itself, then the NUL-terminated answer.
    c.send(be32(static_cast<uint32_t>(answer.size() + 4)) + answer);  // no type byte under 2.0
    EXPECT_EQ(c.read(5), "R"s + be32(0));

    RawClient u(server.port());
    u.send(startup3("old"));
    // For the user configured with code 7, the server sends that code as the request, in 3.0 form
    // with length 8.
    EXPECT_EQ(u.read(9), "R"s + be32(8) + be32(7));
}

// ---- queries -----------------------------------------------------------------------

TEST_F(ServerTest, QueryWithRowsGivesExactDescriptionsRowsAndTags) {
    RawClient c(server_.port());
    login(c);
    auto setup =
        run(c, "create table t (a integer, b text); insert into t values (7, 'x'), (null, 'yz')");
    ASSERT_EQ(types(setup), "CCZ");
    // A multi-row insert reports 0 before its count of 2; the single-row insert below reports a
    // non-zero value, 3, in that place.
    EXPECT_EQ(setup[1].body, "INSERT 0 2\0"s);
    auto one = run(c, "insert into t values (8, 'q')");
    EXPECT_EQ(one[0].body, "INSERT 3 1\0"s);

    auto rows = run(c, "select a, b from t where b <> 'q'");
    ASSERT_EQ(types(rows), "TDDCZ");
    // Table oid and column number, zero for both columns of the result.
    std::string column = be32(0) + be16(0);
    // Each column ends with a format code of 0 (text). The integer column carries type 23 and size
    // 4; the text column carries type 25 and size -1.
    EXPECT_EQ(rows[0].body, be16(2) + "a\0"s + column + be32(23) + be16(4) + be32(0xffffffff) +
                                be16(0) + "b\0"s + column + be32(25) + be16(0xffff) +
                                be32(0xffffffff) + be16(0));
    EXPECT_EQ(rows[1].body, be16(2) + be32(1) + "7" + be32(1) + "x");
    // A NULL is a length of -1 with no value bytes.
    EXPECT_EQ(rows[2].body, be16(2) + be32(0xffffffff) + be32(2) + "yz");
    EXPECT_EQ(rows[3].body, "SELECT\0"s);
    EXPECT_EQ(rows[4].body, "I");

    auto update = run(c, "update t set a = 1; delete from t where a = 1");
    ASSERT_EQ(types(update), "CCZ");
    EXPECT_EQ(update[0].body, "UPDATE 3\0"s);
    // Both count all three rows: the update sets every a to 1 before the delete runs.
    EXPECT_EQ(update[1].body, "DELETE 3\0"s);
}

TEST_F(ServerTest, ErrorsCarryTheirFieldsAndFailTheBlock) {
    RawClient c(server_.port());
    login(c);
    auto missing = run(c, "select * from nosuch");
    ASSERT_EQ(types(missing), "EZ");
    auto f = fields(missing[0].body);
    EXPECT_EQ(f['S'], "ERROR");
    EXPECT_EQ(f['C'], "42P01");
    EXPECT_EQ(f['M'], "no such table: nosuch");
    EXPECT_EQ(missing[1].body, "I");

    // The position counts from 1 in the whole query string.
    auto syntax = run(c, "select 1; selec 2");
    // The first statement completes before the second fails. "select 1; " is 10 characters, so the
    // 1-based position of "selec" is 11.
    ASSERT_EQ(types(syntax), "TDCEZ");
    f = fields(syntax[3].body);
    EXPECT_EQ(f['C'], "42601");
    EXPECT_EQ(f['P'], "11");

    auto raised = run(c, "select kx_raise('ERROR', 'boom', 'some detail', 'a hint')");
    f = fields(raised[0].body);
    EXPECT_EQ(f['M'], "boom");
    EXPECT_EQ(f['D'], "some detail");
    EXPECT_EQ(f['H'], "a hint");

    auto notice = run(c, "select kx_raise('NOTICE', 'just so')");
    // The notice comes before the row description, since it is sent while the function runs.
    ASSERT_EQ(types(notice), "NTDCZ");
    EXPECT_EQ(fields(notice[0].body)['M'], "just so");

    // A failed block refuses everything but its end, which rolls back.
    EXPECT_EQ(run(c, "begin").back().body, "T");
    EXPECT_EQ(run(c, "select * from nosuch").back().body, "E");
    auto refused = run(c, "select 1");
    EXPECT_EQ(fields(refused[0].body)['C'], "25P02");
    EXPECT_EQ(refused.back().body, "E");
    auto end = run(c, "commit");
    // Ending a failed block with COMMIT answers ROLLBACK, and the status returns to idle.
    EXPECT_EQ(end[0].body, "ROLLBACK\0"s);
    EXPECT_EQ(end.back().body, "I");
}

TEST_F(ServerTest, EmptyQueryAnswersEmptyQueryResponse) {
    RawClient c(server_.port());
    login(c);
    // Whitespace only, empty statements and a lone comment all count as an empty query.
    for (const char *sql : {"", "  ;  ; ", "-- nothing\n"}) {
        SCOPED_TRACE(sql);
        c.send(query(sql));
        // An empty-query message is 'I' with length 4 and no body, followed by ready-for-query of
        // 6 bytes: 11 bytes in all.
        EXPECT_EQ(c.read(11), "I"s + be32(4) + "Z" + be32(5) + "I");
    }
}

TEST_F(ServerTest, CursorFetchesInSteps) {
    RawClient c(server_.port());
    login(c);
    auto r = run(c,
                 "begin; declare cur cursor for select name from cities; fetch 2 in cur; "
                 "move 1 in cur; fetch all in cur; close cur; end");
    // BEGIN and DECLARE, then T D D C for fetch 2, C for move, T D D C for fetch all of the rest,
    // then CLOSE and END before ready-for-query.
    EXPECT_EQ(types(r), "CCTDDCCTDDCCCZ");
    EXPECT_EQ(r[5].body, "FETCH 2\0"s);
    EXPECT_EQ(r[6].body, "MOVE 1\0"s);
    // After two rows are fetched and one is moved over, the first row of fetch all is the fourth
    // row.
    EXPECT_EQ(r[8].body, be16(1) + be32(5) + "Perth");
    EXPECT_EQ(r[10].body, "FETCH 2\0"s);
    auto outside = run(c, "declare cur cursor for select 1");
    // DECLARE outside a block is refused.
    EXPECT_EQ(fields(outside[0].body)['C'], "25P01");
}

// ---- cancel --------------------------------------------------------------------------

// A cancel request on a connection of its own, which the server closes.
void sendCancel(int port, const std::string &pidAndKey) {
    RawClient k(port);
    // A 16-byte packet: the length, a request code, then the pid and key copied from key data.
    k.send(be32(16) + be32(80877102) + pidAndKey);
    EXPECT_TRUE(k.closedByPeer());
}

TEST_F(ServerTest, CancelRequestInterruptsOnlyWithTheRightKey) {
    RawClient c(server_.port());
    auto start = login(c);
    std::string key = start[start.size() - 2].body;  // pid, then cancel key
    auto cancel = [&](const std::string &pidAndKey) { sendCancel(server_.port(), pidAndKey); };

    c.send(query("select kx_sleep(0.3)"));
    std::string wrong = key;
    // Flips one bit in the last byte of the key, so the pid matches but the key does not, and the
    // sleep runs to completion.
    wrong[7] = static_cast<char>(wrong[7] ^ 1);
    cancel(wrong);
    EXPECT_EQ(types(c.until('Z')), "TDCZ");

    c.send(query("select kx_sleep(60)"));
    // Gives the statement time to start; a cancel that arrives before it starts is forgotten by
    // the server.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel(key);
    auto r = c.until('Z');
    ASSERT_EQ(types(r), "EZ");
    EXPECT_EQ(fields(r[0].body)['C'], "57014");
    EXPECT_EQ(fields(r[0].body)['M'], "canceling statement due to user request");
}

// Sends cancel requests, the first after a pause, until the client has an
// answer to read: the server forgets one that arrives before the statement
// starts.
void cancelUntilAnswered(int port, const std::string &pidAndKey, RawClient &c) {
    // 500 attempts with a 20 ms poll each bound the wait to about ten seconds, plus the time taken
    // by each cancel connection.
    for (int attempt = 0; attempt < 500; ++attempt) {
        pollfd p{c.fd(), POLLIN, 0};
        // Readable data means the server has answered, so no further cancel is sent.
        if (poll(&p, 1, 20) > 0) return;
        sendCancel(port, pidAndKey);
    }
    ADD_FAILURE() << "the statement was not answered";
}

// The transaction status the server reports after a cancel is SQLite's.
TEST(ServerCancelCommit, TransactionEndsRolledBackAsReported) {
    TestServer server(TestServerOptions{.extraArgs = {"--cancel-commit-wait", "10000"}});
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient c(server.port()), other(server.port());
    auto start = login(c);
    const std::string key = start[start.size() - 2].body;
    login(other);
    run(c, "create table w (a integer)");

    // A cancelled write in a block takes SQLite out of the transaction at
    // once; the block stays failed until its end, which succeeds.
    run(c, "begin");
    c.send(query("insert into w select kx_sleep(60)"));
    cancelUntilAnswered(server.port(), key, c);
    auto cancelled = c.until('Z');
    ASSERT_EQ(types(cancelled), "EZ");
    EXPECT_EQ(fields(cancelled[0].body)['C'], "57014");
    // The status stays 'E' until the block is ended, although the cancel already left the SQLite
    // transaction.
    EXPECT_EQ(cancelled[1].body, "E");
    auto end = run(c, "rollback");
    ASSERT_EQ(types(end), "CZ");
    EXPECT_EQ(end[1].body, "I");

    // The hook has the COMMIT of a transaction that wrote wait for the
    // cancel, which then interrupts it. Whichever COMMIT it was, the
    // transaction ends rolled back: the cancel error, ready-for-query idle,
    // a new block begins, and another connection writes at once.
    const std::string loCreat = be32(7103) + be16(1) + be16(1) + be16(1) + be32(4) + be32(0x60000);
    const struct {
        const char *name;
        const char *setUp;
        std::string request;
    } cases[] = {
        {"COMMIT of a block", "begin; insert into w values (1)", query("commit")},
        {"the server's own around a fast-path call", nullptr, msg('F', loCreat + be16(1))},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.setUp) {
            // Each set-up must answer BEGIN and INSERT before the request under test is sent.
            ASSERT_EQ(types(run(c, k.setUp)), "CCZ");
        }
        c.send(k.request);
        cancelUntilAnswered(server.port(), key, c);
        auto r = c.until('Z');
        ASSERT_EQ(types(r), "EZ");
        EXPECT_EQ(fields(r[0].body)['C'], "57014");
        EXPECT_EQ(r[1].body, "I");
        // A new block can begin, so the cancelled transaction is over.
        EXPECT_EQ(run(c, "begin").back().body, "T");
        EXPECT_EQ(run(c, "rollback").back().body, "I");
        // Another connection can write at once, so no write lock from the cancelled transaction
        // remains.
        EXPECT_EQ(types(run(other, "insert into w values (2)")), "CZ");
    }
    auto left = run(c,
                    "select (select count(*) from w where a = 1), "
                    "(select count(*) from kx_largeobject_meta)");
    ASSERT_EQ(types(left), "TDCZ");
    // Both counts are 0: neither the block's row nor the object from the function call survived
    // its cancelled commit.
    EXPECT_EQ(left[1].body, be16(2) + be32(1) + "0" + be32(1) + "0");
    // The explicit stop also checks the exit status, since this test has no fixture to do so.
    EXPECT_EQ(server.stop(), 0);
}

// ---- malformed input -------------------------------------------------------------------

TEST_F(ServerTest, MalformedMessagesGetAnErrorAndAClosedConnection) {
    struct Case {
        const char *name;
        std::string bytes;
        const char *message;
    };
    const Case cases[] = {
        {"length below 4", "Q"s + be32(2), "invalid message length"},
        {"unknown type", msg('y', ""), "invalid frontend message type 121"},
        {"query without NUL", msg('Q', "select 1"), "invalid string in message"},
        {"bind shorter than its fields", msg('B', "\0\0"s + be16(0) + be16(1) + be32(100)),
         "insufficient data left in message"},
        {"trailing bytes", msg('S', "junk"), "invalid message format"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each malformed message ends its connection, so every case logs in on a new client.
        RawClient c(server_.port());
        login(c);
        c.send(k.bytes);
        Message e = c.next();
        ASSERT_EQ(e.type, 'E');
        EXPECT_EQ(fields(e.body)['C'], "08P01");
        EXPECT_EQ(fields(e.body)['M'], k.message);
        EXPECT_TRUE(c.closedByPeer());
    }
    RawClient bad(server_.port());
    // A start-up length of 3 is below the smallest possible packet.
    bad.send(be32(3));
    EXPECT_EQ(fields(bad.next().body)['M'], "invalid length of startup packet");
    EXPECT_TRUE(bad.closedByPeer());
    // The server lives on.
    RawClient c(server_.port());
    EXPECT_EQ(login(c).back().body, "I");
}

// ---- extended query, COPY, large objects, notifications ------------------------------------

TEST_F(ServerTest, ExtendedQueryWithTextAndBinaryParameters) {
    RawClient c(server_.port());
    login(c);
    // Parse: statement s1, the query, and two parameter types, 23 and 25.
    std::string parse = msg('P', "s1\0select $1 + $2 as n\0"s + be16(2) + be32(23) + be32(25));
    // Bind: an unnamed portal on s1, two parameter format codes (1, then 0), then two values: 41
    // as four binary bytes and "1" as text. One result format code, 1, follows, so the sum comes
    // back as four bytes.
    std::string bind = msg('B', "\0s1\0"s + be16(2) + be16(1) + be16(0) + be16(2) + be32(4) +
                                    be32(41) + be32(1) + "1" + be16(1) + be16(1));
    std::string describe = msg('D', "P\0"s);
    std::string execute = msg('E', "\0"s + be32(0));
    c.send(parse + bind + describe + execute + msg('S', ""));
    auto r = c.until('Z');
    // '1' and '2' are parse-complete and bind-complete. The description reports format 1, and the
    // row holds 42 as a four-byte big-endian value.
    ASSERT_EQ(types(r), "12TDCZ");
    EXPECT_EQ(r[2].body, be16(1) + "n\0"s + be32(0) + be16(0) + be32(23) + be16(4) +
                             be32(0xffffffff) + be16(1));
    EXPECT_EQ(r[3].body, be16(1) + be32(4) + be32(42));

    // An error skips everything up to Sync.
    c.send(msg('B', "\0nosuch\0"s + be16(0) + be16(0) + be16(0)) + execute + msg('S', ""));
    auto e = c.until('Z');
    ASSERT_EQ(types(e), "EZ");
    EXPECT_EQ(fields(e[0].body)['C'], "26000");
}

TEST_F(ServerTest, CopyInAndOutInText) {
    RawClient c(server_.port());
    login(c);
    run(c, "create table cp (a integer, b text)");
    c.send(query("copy cp from stdin"));
    // The copy-in response: overall format 0, two columns, each with format 0.
    EXPECT_EQ(c.next().body, "\0"s + be16(2) + be16(0) + be16(0));
    // Rows may span data messages: the second row starts in the first message and ends in the
    // second.
    c.send(msg('d', "1\tx y\n2\t") + msg('d', "\\N\n3\ttab\\there\n") + msg('c', ""));
    auto in = c.until('Z');
    ASSERT_EQ(types(in), "CZ");

    c.send(query("copy cp to stdout"));
    auto out = c.until('Z');
    ASSERT_EQ(types(out), "HdddcCZ");
    EXPECT_EQ(out[1].body, "1\tx y\n");
    // \N marks a NULL in both directions.
    EXPECT_EQ(out[2].body, "2\t\\N\n");
    EXPECT_EQ(out[3].body, "3\ttab\\there\n");

    // A bad row and a client's failure both abandon the whole COPY.
    for (const std::string &end : {msg('d', "4\n") + msg('c', ""), msg('f', "stop\0"s)}) {
        c.send(query("copy cp from stdin"));
        // Discards the copy-in response.
        c.next();
        c.send(msg('d', "9\tnine\n") + end);
        auto failed = c.until('Z');
        ASSERT_EQ(types(failed), "EZ");
    }
    EXPECT_EQ(types(run(c, "select * from cp")), "TDDDCZ");
}

TEST_F(ServerTest, LargeObjectsThroughTheFastPath) {
    RawClient c(server_.port());
    login(c);
    // Body: function number, one argument format code of 1, the argument count, each argument with
    // its length word, then a result format code of 1.
    auto call = [&](uint32_t fn, const std::vector<std::string> &args) {
        std::string body = be32(fn) + be16(1) + be16(1) + be16(static_cast<uint16_t>(args.size()));
        for (const std::string &a : args) body += be32(static_cast<uint32_t>(a.size())) + a;
        c.send(msg('F', body + be16(1)));
        return c.until('Z');
    };
    auto created = call(7103, {be32(0x60000)});
    ASSERT_EQ(types(created), "VZ");
    // Drops the result's four-byte length word, keeping the value for the later calls.
    std::string oid = created[0].body.substr(4);
    run(c, "begin");
    auto fd = call(7101, {oid, be32(0x60000)})[0].body.substr(4);
    // Writing the 11 bytes reports 11.
    EXPECT_EQ(call(7108, {fd, "hello world"})[0].body, be32(4) + be32(11));
    // With the third argument 2, an offset of -5 lands at 6 in the 11-byte object, as the result
    // shows.
    EXPECT_EQ(call(7105, {fd, be32(-5), be32(2)})[0].body, be32(4) + be32(6));
    EXPECT_EQ(call(7106, {fd})[0].body, be32(4) + be32(6));
    // Reading up to 100 bytes from offset 6 returns the 5 remaining bytes, "world".
    EXPECT_EQ(call(7107, {fd, be32(100)})[0].body, be32(5) + "world");
    run(c, "commit");
    // Descriptors end with their transaction.
    auto stale = call(7102, {fd});
    ASSERT_EQ(types(stale), "EZ");
    EXPECT_EQ(fields(stale[0].body)['C'], "42704");

    auto lookup = run(c,
                      "select proname, oid from kx_catalog.kx_proc where proname in ('lo_open', "
                      "'lo_close', 'lo_creat', 'lo_unlink', 'lo_lseek', 'lo_tell', 'loread', "
                      "'lowrite') and pronamespace = (select oid from kx_catalog.kx_namespace "
                      "where nspname = 'kx_catalog')");
    // One row for each of the eight names.
    EXPECT_EQ(types(lookup), "TDDDDDDDDCZ");
}

TEST_F(ServerTest, NotifyReachesAnIdleListener) {
    RawClient listener(server_.port()), sender(server_.port());
    login(listener);
    auto start = login(sender);
    std::string senderPid = start[start.size() - 2].body.substr(0, 4);
    run(listener, "listen news");
    // The notify inside the rolled-back block is dropped, so exactly one notification arrives. The
    // listener reads it without sending anything.
    run(sender, "begin; notify news; rollback; notify news");
    Message a = listener.next();
    EXPECT_EQ(a.type, 'A');
    // Body: the sender's pid, the NUL-terminated channel name, and an empty NUL-terminated
    // payload.
    EXPECT_EQ(a.body, senderPid + "news\0\0"s);
}

TEST_F(ServerTest, CopyAndFunctionCallsUnderProtocol2) {
    RawClient c(server_.port());
    c.send(startup2("alice"));
    // Read by size: the random cancel key may hold a 'Z' byte.
    EXPECT_EQ(c.read(5 + 9 + 1).back(), 'Z');
    c.send("Qcreate table v (a integer)\0"s);
    EXPECT_EQ(c.readThrough("Z"), "CCREATE TABLE\0Z"s);
    c.send("Qcopy v from stdin\0"s);
    EXPECT_EQ(c.read(1), "G");
    // Under 2.0 the COPY data is plain lines, ended by a line holding \.
    c.send("1\n2\n\\.\n");
    EXPECT_EQ(c.readThrough("Z"), "CCOPY\0Z"s);
    c.send("Qcopy v to stdout\0"s);
    // COPY OUT under 2.0 sends 'H', then the raw lines and the \. line, before the command tag.
    EXPECT_EQ(c.readThrough("Z"), "H1\n2\n\\.\nCCOPY\0Z"s);

    // A 2.0 function call: 'F', an empty NUL-terminated string after a space, the function number,
    // the argument count, then each argument's length and value.
    c.send("F \0"s + be32(7103) + be32(1) + be32(4) + be32(0x60000));
    std::string reply = c.readThrough("0Z");
    // 12 bytes: 'V', 'G', a length of 4, the four-byte value, '0', then 'Z'.
    ASSERT_EQ(reply.size(), 12u) << kltest::hex(reply);
    EXPECT_EQ(reply.substr(0, 6), "VG"s + be32(4));
}

// A COPY OUT that fails once its data has begun ends the data before the
// error: under 3.0 the error itself does, with no CopyDone; under 2.0 the
// end line does, which the client could not tell from a row otherwise.
TEST_F(ServerTest, CopyOutFailingAfterItsStartEndsTheDataBeforeTheError) {
    RawClient c(server_.port());
    login(c);
    run(c,
        "create table f (a integer); insert into f values (1), (2), (3); create view fv as "
        "select case when a = 3 then kx_raise('ERROR', 'broken') else a end from f");
    auto r = run(c, "copy fv to stdout");
    // Rows 1 and 2 arrive, then the error raised for row 3 takes the place of the copy-done
    // message.
    ASSERT_EQ(types(r), "HddEZ");
    EXPECT_EQ(r[2].body, "2\n");
    EXPECT_EQ(fields(r[3].body)['M'], "broken");

    RawClient old(server_.port());
    old.send(startup2("alice"));
    ASSERT_EQ(old.read(5 + 9 + 1).back(), 'Z');
    old.send("Qcopy fv to stdout\0"s);
    EXPECT_EQ(old.readThrough("Z"), "H1\n2\n\\.\nEERROR:  broken\n\0Z"s);
}

TEST_F(ServerTest, GeneratedResultsForBenchmarks) {
    RawClient c(server_.port());
    login(c);
    auto rows = run(c, "select * from kx_generate(12, 2, 1)");
    // A description, 12 rows, a command tag and ready-for-query: 15 messages.
    ASSERT_EQ(rows.size(), 15u);
    // The value repeats in every column of its row.
    EXPECT_EQ(rows[1].body, be16(2) + be32(1) + "1" + be32(1) + "1");
    EXPECT_EQ(rows[12].body, be16(2) + be32(1) + "2" + be32(1) + "2");  // the last digit of 12
    auto copy = run(c, "copy kx_generate(2, 2, 3) to stdout");
    ASSERT_EQ(types(copy), "HddcCZ");
    // Width 3 pads row 2 to 002, in each of the two columns.
    EXPECT_EQ(copy[2].body, "002\t002\n");
    auto tooWide = run(c, "select * from kx_generate(1, 2000, 1)");
    // A request for 2000 columns is refused.
    EXPECT_EQ(fields(tooWide[0].body)['C'], "22023");

    // The sink takes any data, and a client's failure still fails it.
    c.send(query("copy kx_sink from stdin"));
    // The sink's copy-in response reports format 0 and zero columns.
    EXPECT_EQ(c.next().body, "\0"s + be16(0));
    // Neither a line without its newline nor a 70000-byte message is refused.
    c.send(msg('d', "no\tline\nend") + msg('d', std::string(70000, 'x')) + msg('c', ""));
    EXPECT_EQ(types(c.until('Z')), "CZ");
    c.send(query("copy kx_sink from stdin"));
    c.next();
    c.send(msg('d', "1\n") + msg('f', "stop\0"s));
    EXPECT_EQ(types(c.until('Z')), "EZ");
}

// Row r (from 1) of a generated answer: r zero-padded to the width, its last
// digits when the width is smaller.
std::string generatedValue(int r, int width) {
    // Putting width zeros in front and keeping the last width characters pads short numbers and
    // cuts long ones: r 7 at width 2 gives 07, r 12 at width 1 gives 2.
    std::string digits = std::string(static_cast<size_t>(width), '0') + std::to_string(r);
    return digits.substr(digits.size() - static_cast<size_t>(width));
}

// The whole answer to kx_generate(rows, columns, width) as a query or as a
// COPY, built here from the wire format.
std::string generatedAnswer(bool protocol3, bool copy, int rows, int columns, int width) {
    auto frame = [protocol3](char type, const std::string &body) {
        return protocol3 ? msg(type, body) : std::string(1, type) + body;
    };
    std::string out;
    if (copy) {
        // The 3.0 copy-out response: format 0, the column count, and a zero format word per
        // column. Under 2.0 it is just 'H'.
        out = protocol3 ? msg('H', "\0"s + be16(static_cast<uint16_t>(columns)) +
                                       std::string(2 * static_cast<size_t>(columns), '\0'))
                        : "H";
    } else {
        std::string description = be16(static_cast<uint16_t>(columns));
        for (int c = 1; c <= columns; ++c)
            description += "c" + std::to_string(c) + '\0' + (protocol3 ? be32(0) + be16(0) : "") +
                           be32(25) + be16(0xffff) + be32(0xffffffff) + (protocol3 ? be16(0) : "");
        // Under 2.0 the "Pblank" message comes before the description, as in the 2.0 start-up
        // test.
        out = (protocol3 ? "" : "Pblank\0"s) + frame('T', description);
    }
    for (int r = 1; r <= rows; ++r) {
        const std::string value = generatedValue(r, width);
        std::string row;
        if (copy) {
            for (int c = 0; c < columns; ++c) row += value + (c + 1 == columns ? '\n' : '\t');
            out += protocol3 ? msg('d', row) : row;
            continue;
        }
        // 2.0 rows start with an all-ones bitmap: every column is present, and the spare bits of
        // the last byte are set as well.
        row = protocol3 ? be16(static_cast<uint16_t>(columns))
                        : std::string(static_cast<size_t>(columns + 7) / 8, '\xff');
        for (int c = 0; c < columns; ++c)
            row += be32(static_cast<uint32_t>(width + (protocol3 ? 0 : 4))) + value;
        out += frame('D', row);
    }
    if (copy) out += protocol3 ? msg('c', "") : "\\.\n";
    out += frame('C', copy ? "COPY\0"s : "SELECT\0"s);
    return out + (protocol3 ? msg('Z', "I") : "Z");
}

// Answers many times the output buffer arrive intact across its flushes,
// and the row counter wraps at the width without losing a digit.
TEST_F(ServerTest, GeneratedAnswersLargerThanTheOutputBufferArriveIntact) {
    struct Case {
        bool protocol3;
        bool copy;
        int rows, columns, width;
    };
    // The copy cases use more rows, since a COPY line is shorter than a row message.
    for (const Case &k : {Case{true, false, 8000, 3, 2}, Case{true, true, 20000, 2, 3},
                          Case{false, false, 8000, 3, 2}, Case{false, true, 20000, 2, 3}}) {
        const std::string shape = "kx_generate(" + std::to_string(k.rows) + ", " +
                                  std::to_string(k.columns) + ", " + std::to_string(k.width) + ")";
        const std::string sql = k.copy ? "copy " + shape + " to stdout" : "select * from " + shape;
        SCOPED_TRACE(sql + (k.protocol3 ? " (3.0)" : " (2.0)"));
        RawClient c(server_.port());
        if (k.protocol3) {
            login(c);
            c.send(query(sql));
        } else {
            c.send(startup2("alice"));
            ASSERT_EQ(c.read(5 + 9 + 1).back(), 'Z');
            c.send("Q" + sql + '\0');
        }
        const std::string want = generatedAnswer(k.protocol3, k.copy, k.rows, k.columns, k.width);
        // The premise of the test: the expected answer must exceed 128 KiB, so the server flushes
        // its output several times while sending it.
        ASSERT_GT(want.size(), 2u * 64 * 1024);
        // One read of the exact expected size; an answer that comes up short ends at the timeout
        // and then shows as a mismatch.
        const std::string got = c.read(want.size());
        // With both ranges given, std::mismatch stops at the shorter one, so a truncated reply
        // reports where it ended.
        const auto diff = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
        EXPECT_TRUE(diff.first == want.end())
            << "first difference at byte " << diff.first - want.begin() << " of " << want.size()
            << "; received " << got.size();
    }
}

// ---- TLS ----------------------------------------------------------------------------------

// A self-signed certificate and its key in a temporary directory; the
// certificate also serves as the CA that verifies itself.
class TlsFiles {
  public:
    TlsFiles() {
        char templ[] = "/tmp/kxtls.XXXXXX";
        dir_ = mkdtemp(templ) ? templ : "";
        // A P-256 key and a certificate valid from a minute ago for an hour, whose issuer is its
        // own subject, so it is self-signed.
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        FILE *f = fopen(certPath().c_str(), "w");
        PEM_write_X509(f, cert);
        fclose(f);
        f = fopen(keyPath().c_str(), "w");
        // The key is written without encryption, so the server loads it without a passphrase.
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        fclose(f);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    ~TlsFiles() {
        std::error_code ec;
        // The error_code overload keeps the cleanup from throwing inside a destructor.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string certPath() const { return dir_ + "/server.crt"; }
    std::string keyPath() const { return dir_ + "/server.key"; }

  private:
    std::string dir_;
};

// Asks for SSL on a raw connection and, on 'S', runs the handshake with the
// client limited to [minVersion, maxVersion]; then sends a start-up packet
// through TLS and returns the first bytes of the answer (empty on failure).
std::string startupOverTls(int port, int minVersion, int maxVersion, const TlsFiles *clientCert,
                           char *answer) {
    RawClient raw(port);
    // An 8-byte SSL request. The one-byte answer decides whether a handshake follows.
    raw.send(be32(8) + be32(80877103));
    std::string a = raw.read(1);
    *answer = a.empty() ? 0 : a[0];
    if (*answer != 'S') return "";
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    // Security level 0 lets the client offer old protocol versions such as TLS 1.0, which higher
    // levels refuse.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, minVersion);
    SSL_CTX_set_max_proto_version(ctx, maxVersion);
    if (clientCert) {
        SSL_CTX_use_certificate_file(ctx, clientCert->certPath().c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, clientCert->keyPath().c_str(), SSL_FILETYPE_PEM);
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, raw.fd());
    std::string reply;
    // The client sets no verification of the server certificate. Any handshake failure leaves the
    // reply empty.
    if (SSL_connect(ssl) == 1) {
        std::string packet = startup3("alice");
        SSL_write(ssl, packet.data(), static_cast<int>(packet.size()));
        char buf[9];
        int got = 0, n;
        while (got < 9 && (n = SSL_read(ssl, buf + got, 9 - got)) > 0) got += n;
        reply.assign(buf, static_cast<size_t>(got));
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return reply;
}

TEST(ServerTls, AnswersTheSslRequestAsConfigured) {
    TlsFiles files;
    struct Case {
        const char *name;
        std::string ssl, tls;
        int clientMin, clientMax;
        char answer;
        bool works;
    };
    const Case cases[] = {
        {"any takes a TLS 1.0 client", "on", "any", TLS1_VERSION, TLS1_VERSION, 'S', true},
        {"1.0 only", "on", "1.0", TLS1_VERSION, TLS1_VERSION, 'S', true},
        {"1.0 only refuses 1.3", "on", "1.0", TLS1_3_VERSION, TLS1_3_VERSION, 'S', false},
        {"1.3 only", "on", "1.3", TLS1_3_VERSION, TLS1_3_VERSION, 'S', true},
        {"1.3 only refuses 1.0", "on", "1.3", TLS1_VERSION, TLS1_VERSION, 'S', false},
        {"no SSL", "off", "any", 0, 0, 'N', false},
        {"an old server", "error", "any", 0, 0, 'E', false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TestServerOptions o;
        o.ssl = k.ssl;
        o.tls = k.tls;
        o.sslCert = files.certPath();
        o.sslKey = files.keyPath();
        TestServer server(o);
        ASSERT_TRUE(server.ok()) << server.error();
        char answer = 0;
        std::string reply =
            startupOverTls(server.port(), k.clientMin, k.clientMax, nullptr, &answer);
        EXPECT_EQ(answer, k.answer);
        EXPECT_EQ(reply, k.works ? kAuthOk : "");
    }
}

TEST(ServerTls, VerifiesARequiredClientCertificate) {
    TlsFiles files;
    TestServerOptions o;
    o.ssl = "on";
    o.sslCert = files.certPath();
    o.sslKey = files.keyPath();
    // The self-signed certificate also serves as the CA, so a client presenting the same
    // certificate verifies.
    o.sslCa = files.certPath();
    o.requireClientCert = true;
    TestServer server(o);
    ASSERT_TRUE(server.ok()) << server.error();
    char answer = 0;
    EXPECT_EQ(startupOverTls(server.port(), TLS1_VERSION, TLS1_2_VERSION, &files, &answer),
              kAuthOk);
    // Without a client certificate the exchange fails, leaving the reply empty.
    EXPECT_EQ(startupOverTls(server.port(), TLS1_VERSION, TLS1_2_VERSION, nullptr, &answer), "");
}

// ---- test controls and stopping ---------------------------------------------------------

TEST(ServerControls, RecordsInputAndRepliesOneByteAtATime) {
    TestServer server({.byteAtATime = true, .record = true});
    ASSERT_TRUE(server.ok()) << server.error();
    {
        RawClient c(server.port());
        std::string packet = startup3("alice");
        c.send(packet);
        EXPECT_EQ(c.read(9), kAuthOk);
        EXPECT_EQ(c.until('Z').back().body, "I");
        c.send(msg('X', ""));
        EXPECT_TRUE(c.closedByPeer());
        // The recorded input must equal, byte for byte, what this client sent: the start-up packet
        // and the terminate message.
        EXPECT_EQ(server.received(1), packet + msg('X', ""));
    }
}

TEST(ServerControls, ScriptedModeAnswersWithTheGivenBytes) {
    // The script's send lines give bytes in hex. The client must get exactly those bytes, then a
    // close; the next connection is left stalled.
    TestServer server({.script = "read-startup\nsend 52 00000008 00000000\nsend 5a0000\nclose\n"
                                 "connection\nstall\n"});
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient c(server.port());
    c.send(startup3("alice"));
    EXPECT_EQ(c.read(100), kAuthOk + "Z\0\0"s);
    EXPECT_TRUE(c.closedByPeer());
    RawClient stalled(server.port());
    stalled.send(startup3("alice"));
    EXPECT_EQ(server.stop(), 0);  // a stalled connection does not keep the server up
}

TEST(ServerControls, StopsCleanlyWithClientsConnected) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    RawClient idle(server.port()), busy(server.port());
    login(idle);
    login(busy);
    busy.send(query("select kx_sleep(60)"));
    // Lets the sleep start, so the stop meets a busy connection as well as an idle one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.stop(), 0);
    // The local socket file must be gone after the stop.
    EXPECT_EQ(access(server.socketPath().c_str(), F_OK), -1);
}

}  // namespace
