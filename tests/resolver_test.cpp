// The dotted-address parser, the IPv4 and local-socket resolvers, their
// numeric texts and the network-range helpers.
#include "kl_connect.h"
#include "kl_testing.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

std::string dotted(in_addr addr) {
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &addr, text, sizeof text);
}

// One parser input and the dotted text it should yield.
struct AtonCase {
    const char *text;
    const char *address;  // nullptr: refused
};

TEST(InetAtonTest, ParsesTheClassicNotation) {
    const AtonCase cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"127.1", "127.0.0.1"},
        {"127.0.1", "127.0.0.1"},
        {"0x7f.1", "127.0.0.1"},
        {"0X7F.0xA.0.1", "127.10.0.1"},
        {"010.0.0.1", "8.0.0.1"},
        {"09.0.0.1", "9.0.0.1"},  // octal takes 8 and 9 with their values
        {"1..2", "1.0.0.2"},
        {"", "0.0.0.0"},
        {"3232235777", "192.168.1.1"},
        {"10.65535", "10.0.255.255"},
        {"10.1.65535", "10.1.255.255"},
        {"10.16777215", "10.255.255.255"},
        {"1.2.3.4 \t\n\v\f\r", "1.2.3.4"},
        {"1.2.3.4.5", nullptr},
        {"256.1.1.1", nullptr},
        {"1.2.3.256", nullptr},
        {"1.2.65536", nullptr},
        {"1.16777216", nullptr},
        {"1.2.3.4x", nullptr},
        {"1.2.3.4 x", nullptr},
        {" 1.2.3.4", nullptr},
        {"0xg", nullptr},
        {"1.2.3.", "1.2.3.0"},
        {"-1", nullptr},
    };
    for (const auto &c : cases) {
        in_addr addr;
        // A sentinel value, so the refusal branch can prove the parser writes nothing when it
        // returns 0.
        addr.s_addr = 0xdeadbeef;
        const int ok = kl::inet_aton(c.text, &addr);
        if (c.address) {
            EXPECT_EQ(ok, 1) << '"' << c.text << '"';
            EXPECT_EQ(dotted(addr), c.address) << '"' << c.text << '"';
        } else {
            EXPECT_EQ(ok, 0) << '"' << c.text << '"';
            EXPECT_EQ(addr.s_addr, 0xdeadbeefu) << "refused text changed the output";
        }
    }
}

// A lone number past 32 bits wraps modulo 2^32 rather than being refused, so 2^32 + 1 gives 1. A
// null output pointer still gets the full accept or refuse answer.
TEST(InetAtonTest, OverflowWrapsAndNullOutputOnlyValidates) {
    in_addr addr;
    ASSERT_EQ(kl::inet_aton("4294967297", &addr), 1);  // 2^32 + 1
    EXPECT_EQ(dotted(addr), "0.0.0.1");
    EXPECT_EQ(kl::inet_aton("1.2.3.4", nullptr), 1);
    EXPECT_EQ(kl::inet_aton("1.2.3.4.5", nullptr), 0);
}

// One list owned for the length of a test.
struct ListDeleter {
    // The family is handed to freeaddrinfo_all, so each list must be tagged with the family its
    // test chooses for it.
    int family;
    void operator()(addrinfo *ai) const { freeaddrinfo_all(family, ai); }
};
using List = std::unique_ptr<addrinfo, ListDeleter>;

// Value-initialized, so every field not set here is zero. Every test asks for a stream socket
// unless it overrides ai_socktype afterwards.
addrinfo hintsFor(int family, int flags = 0) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_flags = flags;
    hints.ai_socktype = SOCK_STREAM;
    return hints;
}

// Copied out with memcpy instead of casting, so reading the generic sockaddr as sockaddr_in does
// not rely on its alignment.
sockaddr_in ipv4Of(const addrinfo *ai) {
    sockaddr_in in;
    memcpy(&in, ai->ai_addr, sizeof in);
    return in;
}

// Demands exactly one entry with no next link and no canonical name. ai_flags must be 0 even when
// the hints carried AI_PASSIVE or AI_NUMERICHOST. The expected length of 16 is
// sizeof(sockaddr_in).
void expectIpv4Entry(const addrinfo *ai, const char *address, int port) {
    ASSERT_NE(ai, nullptr);
    EXPECT_EQ(ai->ai_flags, 0);
    EXPECT_EQ(ai->ai_family, AF_INET);
    EXPECT_EQ(ai->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(ai->ai_addrlen, 16u);
    EXPECT_EQ(ai->ai_canonname, nullptr);
    EXPECT_EQ(ai->ai_next, nullptr);
    const sockaddr_in in = ipv4Of(ai);
    EXPECT_EQ(in.sin_family, AF_INET);
    EXPECT_EQ(dotted(in.sin_addr), address);
    EXPECT_EQ(ntohs(in.sin_port), port);
}

// An empty host with no hints resolves to loopback, while a null host with AI_PASSIVE resolves to
// the wildcard address.
TEST(ResolverTest, NoHostMeansLoopbackOrWildcard) {
    addrinfo *raw = nullptr;
    ASSERT_EQ(getaddrinfo_all("", "5432", nullptr, &raw), 0);
    List loopback(raw, {AF_INET});
    expectIpv4Entry(raw, "127.0.0.1", 5432);

    const addrinfo passive = hintsFor(AF_UNSPEC, AI_PASSIVE);
    // Reusing raw is fine because the first list is already owned by loopback.
    ASSERT_EQ(getaddrinfo_all(nullptr, "5432", &passive, &raw), 0);
    List wildcard(raw, {AF_UNSPEC});
    expectIpv4Entry(raw, "0.0.0.0", 5432);
}

TEST(ResolverTest, NumericHostAndNamedHost) {
    const addrinfo numeric = hintsFor(AF_UNSPEC, AI_NUMERICHOST);
    addrinfo *raw = nullptr;
    ASSERT_EQ(getaddrinfo_all("10.1.2.3", "5432", &numeric, &raw), 0);
    List byNumber(raw, {AF_UNSPEC});
    expectIpv4Entry(raw, "10.1.2.3", 5432);

    const addrinfo named = hintsFor(AF_UNSPEC);
    ASSERT_EQ(getaddrinfo_all("localhost", "6000", &named, &raw), 0);
    List byName(raw, {AF_UNSPEC});
    expectIpv4Entry(raw, "127.0.0.1", 6000);
}

TEST(ResolverTest, RefusalsLeaveNoList) {
    const addrinfo numeric = hintsFor(AF_UNSPEC, AI_NUMERICHOST);
    const addrinfo named = hintsFor(AF_UNSPEC);
    // Seeded with a non-null dummy pointer, so each refusal must actively store nullptr rather
    // than just leave the pointer untouched.
    addrinfo *raw = reinterpret_cast<addrinfo *>(1);
    // An octet of 300 and trailing junk are both numeric-parse refusals. They report EAI_FAIL, not
    // EAI_NONAME.
    EXPECT_EQ(getaddrinfo_all("10.1.2.300", "5432", &numeric, &raw), EAI_FAIL);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(getaddrinfo_all("10.1.2.3x", "5432", &numeric, &raw), EAI_FAIL);
    EXPECT_EQ(raw, nullptr);
    // A reserved name that no resolver holds; without a reachable name
    // server the lookup fails for a passing reason instead.
    EXPECT_THAT(getaddrinfo_all("no-such-host.invalid", "5432", &named, &raw),
                testing::AnyOf(EAI_NONAME, EAI_AGAIN));
    EXPECT_EQ(raw, nullptr);
}

TEST(ResolverTest, DirectCallsCheckFamilyAndArguments) {
    addrinfo *raw = nullptr;
    // With neither host nor service there is nothing to look up. A direct call with AF_UNIX hints
    // is then refused with EAI_FAMILY, while getaddrinfo_all accepts AF_UNIX below.
    EXPECT_EQ(kx_getaddrinfo(nullptr, nullptr, nullptr, &raw), EAI_NONAME);
    const addrinfo local = hintsFor(AF_UNIX);
    EXPECT_EQ(kx_getaddrinfo(nullptr, "5432", &local, &raw), EAI_FAMILY);
    EXPECT_EQ(raw, nullptr);

    // Socket type 0 becomes a stream; the protocol is copied.
    addrinfo hints = hintsFor(AF_INET);
    hints.ai_socktype = 0;
    hints.ai_protocol = 6;
    // Unlike getaddrinfo_all, a direct call with an empty host gives the wildcard address. A null
    // service leaves port 0.
    ASSERT_EQ(kx_getaddrinfo("", nullptr, &hints, &raw), 0);
    List entry(raw, {AF_INET});
    EXPECT_EQ(raw->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(raw->ai_protocol, 6);
    EXPECT_EQ(dotted(ipv4Of(raw).sin_addr), "0.0.0.0");  // empty host, called directly
    EXPECT_EQ(ipv4Of(raw).sin_port, 0);                  // no service
}

// The service is converted like atoi and then stored in 16 bits. So 70000 - 65536 = 4464, "abc"
// gives 0 and "12abc" gives 12, all without an error.
TEST(ResolverTest, ServiceTextIsTakenLikeAtoi) {
    const struct {
        const char *service;
        int port;
    } cases[] = {{"70000", 4464}, {"abc", 0}, {"12abc", 12}};
    for (const auto &c : cases) {
        addrinfo *raw = nullptr;
        ASSERT_EQ(getaddrinfo_all(nullptr, c.service, nullptr, &raw), 0);
        List entry(raw, {AF_INET});
        EXPECT_EQ(ntohs(ipv4Of(raw).sin_port), c.port) << c.service;
    }
}

// Builds a path of exactly `length` characters: "/tmp", then 'd' padding, then the 14-character
// "/.s.KXSQL.5432". For 107 that is 4 + 89 + 14. A length below 18 would underflow the padding
// count.
std::string socketPath(size_t length) {
    char name[64];
    snprintf(name, sizeof name, "/.s.KXSQL.%d", 5432);
    std::string path = "/tmp";
    path += std::string(length - strlen(name) - path.size(), 'd');
    return path + name;
}

// 107 characters plus the NUL fill the 108-byte sun_path. The host argument does not stop an
// AF_UNIX lookup.
TEST(ResolverTest, LocalSocketPathUpTo107Characters) {
    const addrinfo local = hintsFor(AF_UNIX);
    const std::string longest = socketPath(107);
    addrinfo *raw = nullptr;
    ASSERT_EQ(getaddrinfo_all("ignored", longest.c_str(), &local, &raw), 0);
    List entry(raw, {AF_UNIX});
    EXPECT_EQ(raw->ai_family, AF_UNIX);
    EXPECT_EQ(raw->ai_socktype, SOCK_STREAM);
    // 110 is the 2-byte family field plus the full 108-byte sun_path, not the path's own length.
    EXPECT_EQ(raw->ai_addrlen, 110u);
    EXPECT_EQ(raw->ai_next, nullptr);
    sockaddr_un un;
    memcpy(&un, raw->ai_addr, sizeof un);
    EXPECT_EQ(un.sun_family, AF_UNIX);
    EXPECT_EQ(std::string(un.sun_path), longest);
    EXPECT_EQ(un.sun_path[107], '\0');

    // At 108 characters there is no room left for the NUL, so the lookup fails with EAI_FAIL. A
    // null service gives EAI_NONAME; both clear the output pointer.
    const std::string tooLong = socketPath(108);
    addrinfo *none = reinterpret_cast<addrinfo *>(1);
    EXPECT_EQ(getaddrinfo_all(nullptr, tooLong.c_str(), &local, &none), EAI_FAIL);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(getaddrinfo_all(nullptr, nullptr, &local, &none), EAI_NONAME);
    EXPECT_EQ(none, nullptr);
}

// Passes only if freeing a null list returns without touching memory, whatever the family.
TEST(ResolverTest, FreeingNothingIsHarmless) {
    freeaddrinfo_all(AF_UNIX, nullptr);
    freeaddrinfo_all(AF_INET, nullptr);
    freeaddrinfo_all(AF_UNSPEC, nullptr);
}

TEST(ResolverTest, ErrorTexts) {
    EXPECT_STREQ(kx_gai_strerror(EAI_NONAME), "Unknown host");
    EXPECT_STREQ(kx_gai_strerror(EAI_AGAIN), "Host name lookup failure");
    // Only EAI_NONAME and EAI_AGAIN have their own texts; every other code, including success (0)
    // and an unknown -99, falls back to one generic text.
    for (int code : {EAI_FAIL, EAI_FAMILY, EAI_MEMORY, 0, -99}) {
        EXPECT_STREQ(kx_gai_strerror(code), "Unknown server error") << code;
    }
}

// The storage is zeroed first, so bytes past sockaddr_in are zero. The port is converted to
// network order before storing.
sockaddr_storage ipv4Address(const char *address, int port) {
    sockaddr_storage storage{};
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &in.sin_addr);
    memcpy(&storage, &in, sizeof in);
    return storage;
}

sockaddr_storage localAddress(const std::string &path) {
    sockaddr_storage storage{};
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    // Copies at most the 108 bytes of sun_path. A 108-character path therefore leaves no NUL,
    // which the full-path case below relies on.
    memcpy(un.sun_path, path.data(), std::min(path.size(), sizeof un.sun_path));
    memcpy(&storage, &un, sizeof un);
    return storage;
}

TEST(NameInfoTest, Ipv4Texts) {
    const sockaddr_storage addr = ipv4Address("127.0.0.1", 5432);
    char host[1025];
    char service[32];
    const int both = NI_NUMERICHOST | NI_NUMERICSERV;
    ASSERT_EQ(getnameinfo_all(&addr, sizeof addr, host, sizeof host, service, sizeof service, both),
              0);
    EXPECT_STREQ(host, "127.0.0.1");
    EXPECT_STREQ(service, "5432");

    // "127.0.0.1" needs 10 bytes with its NUL: 9 would cut it.
    for (size_t size : {8u, 9u}) {
        EXPECT_EQ(getnameinfo_all(&addr, sizeof addr, host, size, service, sizeof service, both),
                  EAI_MEMORY)
            << size;
        EXPECT_STREQ(host, "???");
        EXPECT_STREQ(service, "???");
    }
    EXPECT_EQ(getnameinfo_all(&addr, sizeof addr, host, 10, service, sizeof service, both), 0);
    EXPECT_STREQ(host, "127.0.0.1");
}

// For a local socket the service text is the socket path and the host text is "[local]". Without
// NI_NUMERICSERV the service is refused with EAI_FAIL.
TEST(NameInfoTest, LocalTexts) {
    const std::string path = socketPath(40);
    const sockaddr_storage addr = localAddress(path);
    char host[16];
    char service[1025];
    ASSERT_EQ(
        getnameinfo_all(&addr, sizeof addr, nullptr, 0, service, sizeof service, NI_NUMERICSERV),
        0);
    EXPECT_EQ(service, path);
    ASSERT_EQ(getnameinfo_all(&addr, sizeof addr, host, sizeof host, nullptr, 0, NI_NUMERICHOST),
              0);
    EXPECT_STREQ(host, "[local]");

    EXPECT_EQ(getnameinfo_all(&addr, sizeof addr, nullptr, 0, service, sizeof service, 0),
              EAI_FAIL);
    EXPECT_STREQ(service, "???");

    // A path field without a NUL is read up to its end, never beyond.
    sockaddr_storage full = localAddress(std::string(108, 'p'));
    // Fills the bytes after sockaddr_un with 'X', so any read past sun_path would show up as extra
    // characters in the service text.
    memset(reinterpret_cast<char *>(&full) + sizeof(sockaddr_un), 'X',
           sizeof full - sizeof(sockaddr_un));
    ASSERT_EQ(
        getnameinfo_all(&full, sizeof full, nullptr, 0, service, sizeof service, NI_NUMERICSERV),
        0);
    EXPECT_EQ(service, std::string(108, 'p'));
}

// A null address, no buffers, or a host buffer without NI_NUMERICHOST gives EAI_FAIL. An address
// with no IPv4 text, or a buffer too small, gives EAI_MEMORY.
TEST(NameInfoTest, RefusedArguments) {
    const sockaddr_storage addr = ipv4Address("10.0.0.1", 1);
    sockaddr_storage ipv6{};
    ipv6.ss_family = AF_INET6;
    char host[16];
    char tiny[3];
    const int both = NI_NUMERICHOST | NI_NUMERICSERV;
    const struct {
        const sockaddr_storage *addr;
        char *host;
        size_t hostLen;
        int flags;
        int code;
    } cases[] = {
        {nullptr, host, sizeof host, both, EAI_FAIL},
        {&addr, nullptr, 0, both, EAI_FAIL},           // neither buffer
        {&addr, host, sizeof host, 0, EAI_FAIL},       // host without NI_NUMERICHOST
        {&ipv6, host, sizeof host, both, EAI_MEMORY},  // no IPv4 text
        {&addr, tiny, sizeof tiny, both, EAI_MEMORY},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(getnameinfo_all(c.addr, sizeof addr, c.host, c.hostLen, nullptr, 0, c.flags),
                  c.code);
        if (c.host) {
            EXPECT_STREQ(c.host, c.host == tiny ? "??" : "???");
        }
    }
}

TEST(NetworkTest, CidrMask) {
    const struct {
        const char *bits;
        int family;
        const char *mask;  // nullptr: refused
    } cases[] = {
        {"24", AF_INET, "255.255.255.0"},   {"0", AF_INET, "0.0.0.0"},
        {"32", AF_INET, "255.255.255.255"}, {"1", AF_INET, "128.0.0.0"},
        {"33", AF_INET, nullptr},           {"-1", AF_INET, nullptr},
        {"24x", AF_INET, nullptr},          {"", AF_INET, nullptr},
        {"24", AF_INET6, nullptr},          {"24", AF_UNIX, nullptr},
    };
    for (const auto &c : cases) {
        sockaddr_storage mask{};
        const int rc = SockAddr_cidr_mask(&mask, c.bits, c.family);
        if (!c.mask) {
            EXPECT_EQ(rc, -1) << '"' << c.bits << '"';
            continue;
        }
        ASSERT_EQ(rc, 0) << c.bits;
        sockaddr_in in;
        memcpy(&in, &mask, sizeof in);
        EXPECT_EQ(in.sin_family, AF_INET);
        EXPECT_EQ(in.sin_port, 0);
        EXPECT_EQ(dotted(in.sin_addr), c.mask);
    }
}

TEST(NetworkTest, RangeOfAddress) {
    sockaddr_storage mask{};
    ASSERT_EQ(SockAddr_cidr_mask(&mask, "24", AF_INET), 0);
    const sockaddr_storage host = ipv4Address("192.168.1.7", 0);
    const sockaddr_storage inside = ipv4Address("192.168.1.0", 0);
    const sockaddr_storage outside = ipv4Address("192.168.2.0", 0);
    EXPECT_EQ(rangeSockAddr(&host, &inside, &mask), 1);
    EXPECT_EQ(rangeSockAddr(&host, &outside, &mask), 0);
    const sockaddr_storage local = localAddress("/tmp/x");
    EXPECT_EQ(rangeSockAddr(&local, &inside, &mask), 0);
}

}  // namespace
