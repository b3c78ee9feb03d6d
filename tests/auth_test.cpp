// Answers to the server's authentication requests: the refusals' texts and
// the exact password messages on the wire, and the service table.
#include "kl_connect.h"
#include "kl_io.h"
#include "kl_testing.h"
#include "test_conn.h"
#include "test_server.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace std::string_literals;

// Each test starts with this text in message, so an untouched buffer after a call shows that
// fe_sendauth wrote no error text.
constexpr char kUntouched[] = "untouched";

// A connection on a scripted peer, which records what the library sends.
class AuthTest : public testing::Test {
  protected:
    // A fatal assertion in SetUp makes gtest skip the test body, so no test runs with conn null.
    void SetUp() override {
        owned = kltest::openTestConn(peer);
        ASSERT_NE(owned, nullptr);
        conn = owned.get();
        strcpy(message, kUntouched);
    }

    // Every answer names the host "somehost" and passes the whole message buffer, so an error text
    // can use all 1024 bytes.
    int answer(uint32_t code, const char *password) {
        return fe_sendauth(code, conn, "somehost", password, message, sizeof message);
    }

    // Every byte sent so far; the library flushes before it returns.
    std::string sent() { return peer.receiveAvailable(); }

    // peer is declared before owned, so the connection is destroyed before the peer it talks to.
    kltest::ScriptedPeer peer;
    kltest::ConnPtr owned;
    KXconn *conn = nullptr;
    char message[1024];
};

TEST_F(AuthTest, AcceptedConnectionNeedsNoAnswer) {
    EXPECT_EQ(answer(KXAUTH_OK, nullptr), 0);
    EXPECT_STREQ(message, kUntouched);
    EXPECT_EQ(sent(), "");
}

// An unknown code is printed as an unsigned number: 0xFFFFFFFF comes out as 4294967295, not -1.
TEST_F(AuthTest, UnsupportedMethodsAreRefused) {
    const struct {
        uint32_t code;
        const char *text;
    } cases[] = {
        {KXAUTH_KRB4, "Kerberos 4 authentication not supported\n"},
        {KXAUTH_KRB5, "Kerberos 5 authentication not supported\n"},
        {KXAUTH_SCM_CREDS, "SCM_CRED authentication method not supported\n"},
        {7, "authentication method 7 not supported\n"},
        {0xFFFFFFFF, "authentication method 4294967295 not supported\n"},
    };
    // message is not reset between cases, so each STREQ also shows that a refusal replaces the
    // whole earlier text.
    for (const auto &c : cases) {
        EXPECT_EQ(answer(c.code, "secret"), -1) << c.code;
        EXPECT_STREQ(message, c.text);
    }
    EXPECT_EQ(sent(), "");
}

// A null password and an empty one are refused alike, by all three password methods, before
// anything is sent.
TEST_F(AuthTest, PasswordMethodsNeedAPassword) {
    for (uint32_t code : {KXAUTH_PASSWORD, KXAUTH_CRYPT, KXAUTH_MD5}) {
        for (const char *password : {static_cast<const char *>(nullptr), ""}) {
            strcpy(message, kUntouched);
            EXPECT_EQ(answer(code, password), -1) << code;
            EXPECT_STREQ(message, "fe_sendauth: no password supplied\n");
        }
    }
    EXPECT_EQ(sent(), "");
}

// A 3.0 message is 'p' and then a big-endian length that counts itself; 2.0 sends the length
// alone. For "secret": 7 bytes with the NUL, plus 4, is 0x0b. A crypt result is 13 characters plus
// the NUL, plus 4, giving 0x12. "md5" and 32 hex digits plus the NUL, plus 4, give 0x28.
TEST_F(AuthTest, PasswordMessageBytes) {
    const struct {
        const char *name;
        uint32_t version;
        uint32_t code;
        const char *user;
        // The s suffix keeps the embedded NUL bytes in salt and wire; a plain C string would stop
        // at the first one.
        std::string salt;
        // The crypt literal is split after \x12 so that the following "ab" is not read as more hex
        // digits of that escape.
        std::string wire;
    } cases[] = {
        {"clear text, 3.0", kProtocol3, KXAUTH_PASSWORD, nullptr, "", "p\0\0\0\x0bsecret\0"s},
        {"clear text, 2.0", kProtocol2, KXAUTH_PASSWORD, nullptr, "", "\0\0\0\x0bsecret\0"s},
        {"crypt, 3.0", kProtocol3, KXAUTH_CRYPT, nullptr, "ab",
         "p\0\0\0\x12"
         "abNANd1rDfiNc\0"s},
        {"md5, 3.0", kProtocol3, KXAUTH_MD5, "alice", "\x01\0\xff\x7f"s,
         "p\0\0\0\x28md5aeaf1230699aaa2c67a947e7f8d8d040\0"s},
        // Without a user name the inner hash covers the password alone.
        {"md5 without user, 2.0", kProtocol2, KXAUTH_MD5, nullptr, "\x01\0\xff\x7f"s,
         "\0\0\0\x28md59c55cd3b5e91b3ba806214dd3c323cc1\0"s},
    };
    // All cases share one connection: each sets the version, the user name and the salt of its own
    // method.
    for (const auto &c : cases) {
        conn->protoVersion = c.version;
        free(conn->userName);
        conn->userName = c.user ? strdup(c.user) : nullptr;
        // Only the salt of the method in use is set: 2 bytes for crypt and 4 for md5, which those
        // cases' salts supply.
        if (c.code == KXAUTH_CRYPT) memcpy(conn->saltCrypt, c.salt.data(), 2);
        if (c.code == KXAUTH_MD5) memcpy(conn->saltMd5, c.salt.data(), 4);
        strcpy(message, kUntouched);

        // Each case expects to see only its own message, which holds only if sent() took the
        // earlier case's bytes.
        EXPECT_EQ(answer(c.code, "secret"), 0) << c.name;
        EXPECT_STREQ(message, kUntouched) << c.name;
        EXPECT_EQ(sent(), c.wire) << c.name;
    }
}

// Both salts make crypt fail: a zero first byte, or characters outside the salt alphabet. The
// answer is then -1 with the generic sending text, and nothing goes out.
TEST_F(AuthTest, FailedCryptSendsNothing) {
    // An empty salt, or characters outside the salt alphabet, make crypt fail.
    for (const char *salt : {"\0a", "!!"}) {
        memcpy(conn->saltCrypt, salt, 2);
        strcpy(message, kUntouched);
        EXPECT_EQ(answer(KXAUTH_CRYPT, "secret"), -1);
        EXPECT_STREQ(message, "fe_sendauth: error sending password authentication\n");
    }
    EXPECT_EQ(sent(), "");
}

// Clear text and md5 both fail the same way, and neither the message nor the connection's error
// text holds the password.
TEST_F(AuthTest, SendFailureIsReportedWithoutTheSecret) {
    // The library's end can no longer write: the send fails with EPIPE.
    ASSERT_EQ(shutdown(conn->socketFd, SHUT_WR), 0);
    for (uint32_t code : {KXAUTH_PASSWORD, KXAUTH_MD5}) {
        EXPECT_EQ(answer(code, "secret"), -1);
        EXPECT_STREQ(message, "fe_sendauth: error sending password authentication\n");
        EXPECT_EQ(strstr(conn->errorText.text, "secret"), nullptr) << conn->errorText.text;
    }
}

// The user "alice", this salt and "secret" are those of the md5 3.0 case above, whose hash begins
// aeaf1230, so that prefix must not reach the trace either.
TEST_F(AuthTest, TraceShowsNeitherPasswordNorHash) {
    FILE *trace = tmpfile();
    ASSERT_NE(trace, nullptr);
    conn->traceStream = trace;
    conn->userName = strdup("alice");
    memcpy(conn->saltMd5, "\x01\0\xff\x7f", 4);
    ASSERT_EQ(answer(KXAUTH_PASSWORD, "secret"), 0);
    ASSERT_EQ(answer(KXAUTH_MD5, "secret"), 0);
    // The trace is detached before fclose, so the connection keeps no pointer to a closed file.
    conn->traceStream = nullptr;

    // The trace was written from the start of the file, so it is rewound before it is read back.
    rewind(trace);
    std::string text;
    char line[256];
    while (fgets(line, sizeof line, trace)) text += line;
    fclose(trace);
    EXPECT_NE(text.find("To backend> Msg p"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("aeaf1230"), std::string::npos) << text;
    // These are the 3.0 sizes worked out above: clear text is 1 + 4 + 7 = 12 bytes and md5 is 1 +
    // 4 + 36 = 41.
    EXPECT_EQ(sent().size(), 12u + 41u);
}

// No connection is needed for a refusal. Ten bytes hold the first nine characters of the Kerberos
// 4 text and its NUL.
TEST(AuthMessageTest, TextIsCutToItsBuffer) {
    char small[10];
    EXPECT_EQ(fe_sendauth(KXAUTH_KRB4, nullptr, nullptr, nullptr, small, sizeof small), -1);
    EXPECT_STREQ(small, "Kerberos ");
    // A null buffer of size 0 still gets the refusal, with nothing written.
    EXPECT_EQ(fe_sendauth(KXAUTH_KRB4, nullptr, nullptr, nullptr, nullptr, 0), -1);

    // Never more than 1024 bytes with the NUL, whatever the capacity.
    const std::string name(2000, 'n');
    // The 2000-byte name makes the "invalid name" text longer than 1024 bytes. The text stops at
    // 1023 characters plus the NUL, and byte 1024 keeps its fill byte.
    std::string big(4096, '\x7f');
    fe_setauthsvc(name.c_str(), big.data(), big.size());
    EXPECT_EQ(strlen(big.c_str()), 1023u);
    EXPECT_EQ(big[1024], '\x7f');
}

// The selected service is process state that lasts across calls. The test expects unauth at the
// start and leaves it selected at the end.
TEST(AuthServiceTest, SelectionDecidesTheDefaultUserName) {
    char message[1024] = "";
    EXPECT_EQ(fe_getauthsvc(message, sizeof message), KXSVC_UNAUTH);

    // Names match exactly, case included.
    fe_setauthsvc("UNAUTH", message, sizeof message);
    EXPECT_STREQ(message, "invalid authentication service name \"UNAUTH\", ignored\n");
    EXPECT_EQ(fe_getauthsvc(message, sizeof message), KXSVC_UNAUTH);

    // With the password service selected, fe_getauthname returns no name and writes its error text
    // instead.
    fe_setauthsvc("password", message, sizeof message);
    EXPECT_EQ(fe_getauthsvc(message, sizeof message), KXSVC_PASSWORD);
    EXPECT_EQ(fe_getauthname(message, sizeof message), nullptr);
    EXPECT_STREQ(message, "fe_getauthname: invalid authentication system: 14\n");

    fe_setauthsvc("unauth", message, sizeof message);
    // The name is allocated, hence the free below, which also accepts the null returned when no
    // entry exists.
    char *name = fe_getauthname(message, sizeof message);
    const passwd *entry = getpwuid(geteuid());
    if (entry) {
        ASSERT_NE(name, nullptr);
        EXPECT_STREQ(name, entry->pw_name);
    } else {
        EXPECT_EQ(name, nullptr);
    }
    free(name);
}

// The bundled test server checks every answer with its own hashing.

// Up to n bytes, waiting at most 5 s for each read; fewer on end of file.
std::string readBytes(int fd, size_t n) {
    std::string bytes;
    // Each read first waits up to 5000 ms; a timeout, an error or end of file ends the loop with
    // what arrived so far.
    while (bytes.size() < n) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) <= 0) break;
        char chunk[512];
        // It never asks for more than is still missing, so the bytes of the next message stay in
        // the socket.
        const ssize_t got = recv(fd, chunk, std::min(sizeof chunk, n - bytes.size()), 0);
        if (got <= 0) break;
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

// The bytes are read big-endian and stop at the string's end: "\x01\x02" gives 0x0102, and an
// empty string gives 0.
uint32_t be32At(const std::string &bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = at; i < at + 4 && i < bytes.size(); i++) {
        value = value << 8 | static_cast<uint8_t>(bytes[i]);
    }
    return value;
}

// A connection object on a socket to the address the resolver gives.
kltest::ConnPtr connectTo(const char *host, const std::string &service, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    if (family != AF_UNIX) hints.ai_flags = AI_NUMERICHOST;
    addrinfo *list = nullptr;
    if (getaddrinfo_all(host, service.c_str(), &hints, &list) != 0) return nullptr;
    // Only the first address in the list is tried.
    const int fd = socket(list->ai_family, SOCK_STREAM, 0);
    const bool connected = fd >= 0 && connect(fd, list->ai_addr, list->ai_addrlen) == 0;
    freeaddrinfo_all(family, list);
    kltest::ConnPtr conn(makeEmptyKXconn());
    // On any failure the socket is closed and ConnPtr releases the empty connection.
    if (!connected || !conn) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    conn->socketFd = fd;
    return conn;
}

// The start-up body is built by hand with only a user name; klPacketSend adds the framing.
int sendStartup(KXconn *conn) {
    std::string body;
    if (conn->protoVersion == kProtocol3) {
        body =
            kltest::be32(kProtocol3) + kltest::cstr("user") + kltest::cstr(conn->userName) + '\0';
    } else {
        // A 2.0 body is 292 zero bytes, with the version in bytes 0 to 3 and the user name at
        // offset 68, as klBuildStartupPacket2 lays it out.
        body.assign(292, '\0');
        body.replace(0, 4, kltest::be32(kProtocol2));
        // Replacing strlen characters with a string of that same length keeps the body at 292
        // bytes.
        body.replace(68, strlen(conn->userName), conn->userName);
    }
    return klPacketSend(conn, 0, body.data(), body.size());
}

struct ServerMessage {
    // Type 0 means no byte arrived, which makes the callers' type checks fail.
    char type = 0;
    uint32_t code = 0;  // of an authentication request
    std::string salt;
};

// The next message's type and, for an authentication request, its code and
// salt; protocol 2.0 messages carry no length, so the code tells the salt.
ServerMessage readServerMessage(int fd, uint32_t version) {
    ServerMessage message;
    const std::string type = readBytes(fd, 1);
    if (type.size() != 1) return message;
    message.type = type[0];
    // Other message types are left with their bodies unread.
    if (message.type != 'R') return message;
    if (version == kProtocol3) {
        // The length counts itself, so the body is length - 4 bytes. For an md5 request the length
        // is 12: a 4-byte code and a 4-byte salt.
        const uint32_t length = be32At(readBytes(fd, 4), 0);
        const std::string body = readBytes(fd, length >= 8 ? length - 4 : 4);
        message.code = be32At(body, 0);
        message.salt = body.substr(4);
    } else {
        // Without a length field, the code decides the salt: 2 bytes for crypt, 4 for md5, none
        // otherwise.
        message.code = be32At(readBytes(fd, 4), 0);
        message.salt = readBytes(fd, message.code == KXAUTH_CRYPT ? 2
                                     : message.code == KXAUTH_MD5 ? 4
                                                                  : 0);
    }
    return message;
}

TEST(AuthServerTest, ServerAcceptsOnlyTheRightAnswer) {
    kltest::TestServer server(
        {.users = {"clara:password:secret", "cris:crypt:secret", "mia:md5:secret"}});
    ASSERT_TRUE(server.ok()) << server.error();
    const struct {
        const char *user;
        uint32_t code;
    } methods[] = {{"clara", KXAUTH_PASSWORD}, {"cris", KXAUTH_CRYPT}, {"mia", KXAUTH_MD5}};

    // This runs 2 families × 2 versions × 3 methods × 2 passwords, that is 24 connections, each
    // with its own request and reply.
    for (int family : {AF_INET, AF_UNIX}) {
        // A local connection names the socket path as its service; TCP names the port number.
        const std::string service =
            family == AF_UNIX ? server.socketPath() : std::to_string(server.port());
        for (uint32_t version : {kProtocol3, kProtocol2}) {
            for (const auto &method : methods) {
                for (const char *password : {"secret", "wrong"}) {
                    SCOPED_TRACE(std::string(method.user) +
                                 (family == AF_UNIX ? " local" : " tcp") +
                                 (version == kProtocol3 ? " 3.0 " : " 2.0 ") + password);
                    kltest::ConnPtr conn = connectTo("127.0.0.1", service, family);
                    ASSERT_NE(conn, nullptr);
                    conn->protoVersion = version;
                    conn->userName = strdup(method.user);
                    ASSERT_EQ(sendStartup(conn.get()), 0);

                    const ServerMessage request = readServerMessage(conn->socketFd, version);
                    ASSERT_EQ(request.type, 'R');
                    ASSERT_EQ(request.code, method.code);
                    if (request.code == KXAUTH_CRYPT)
                        memcpy(conn->saltCrypt, request.salt.data(), 2);
                    if (request.code == KXAUTH_MD5) memcpy(conn->saltMd5, request.salt.data(), 4);

                    char message[1024] = "";
                    // Sending succeeds with the wrong password too; the server's verdict arrives
                    // only in the next message.
                    ASSERT_EQ(fe_sendauth(request.code, conn.get(), "127.0.0.1", password, message,
                                          sizeof message),
                              0)
                        << message;
                    const ServerMessage reply = readServerMessage(conn->socketFd, version);
                    // The right password gets an 'R' carrying KXAUTH_OK, and the wrong one gets
                    // 'E'.
                    if (strcmp(password, "secret") == 0) {
                        EXPECT_EQ(reply.type, 'R');
                        EXPECT_EQ(reply.code, KXAUTH_OK);
                    } else {
                        EXPECT_EQ(reply.type, 'E');
                    }
                }
            }
        }
    }
}

}  // namespace
