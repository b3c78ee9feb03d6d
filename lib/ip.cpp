// Address functions for both kinds of server address: the IPv4 resolver's
// lists and local-socket lists, their release and numeric texts, and the
// network-range helpers.
#include "kl_connect.h"

#include "kl_testing.h"

#include <arpa/inet.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>

namespace {

// A socket path and its NUL must fit the address's path field.
constexpr size_t kMaxSocketPath = 107;
static_assert(kMaxSocketPath < sizeof(sockaddr_un::sun_path));
static_assert(sizeof(sockaddr_un) == 110);

// Only for hints of family AF_UNIX; *result is already NULL.
int getaddrinfo_unix(const char *path, const addrinfo *hints, addrinfo **result) {
    // A local socket is named by its path; without one there is nothing to find.
    if (!path) return EAI_NONAME;
    if (strnlen(path, kMaxSocketPath + 1) > kMaxSocketPath) return EAI_FAIL;

    const addrinfo wanted = klHintsOrDefaults(hints, AF_UNIX);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path);  // length checked above
    return klNewAddrEntry(wanted, reinterpret_cast<const sockaddr *>(&address), sizeof address,
                          result);
}

// Only for an address of family AF_UNIX.
int getnameinfo_unix(const sockaddr_storage *addr, char *host, size_t hostLen, char *service,
                     size_t serviceLen, int flags) {
    // The path field need not hold a NUL; never read past it.
    sockaddr_un local;
    memcpy(&local, addr, sizeof local);
    char path[sizeof local.sun_path + 1];
    const size_t len = strnlen(local.sun_path, sizeof local.sun_path);
    memcpy(path, local.sun_path, len);
    path[len] = '\0';
    return klWriteNameInfo("[local]", path, host, hostLen, service, serviceLen, flags);
}

void fillUnknown(char *buf, size_t len) {
    if (!buf || len == 0) return;
    strncpy(buf, "???", len);
    buf[len - 1] = '\0';
}

in_addr_t ipv4Word(const sockaddr_storage *addr) {
    sockaddr_in in;
    memcpy(&in, addr, sizeof in);
    return in.sin_addr.s_addr;
}

int rangeSockAddrAF_INET(const sockaddr_storage *addr, const sockaddr_storage *netaddr,
                         const sockaddr_storage *netmask) {
    return ((ipv4Word(addr) ^ ipv4Word(netaddr)) & ipv4Word(netmask)) == 0 ? 1 : 0;
}

}  // namespace

int getaddrinfo_all(const char *hostname, const char *service, const addrinfo *hints,
                    addrinfo **result) {
    *result = nullptr;
    if (hints && hints->ai_family == AF_UNIX) return getaddrinfo_unix(service, hints, result);
    if (hostname && *hostname == '\0') hostname = nullptr;
    return kx_getaddrinfo(hostname, service, hints, result);
}

void freeaddrinfo_all(int hint_ai_family, addrinfo *ai) {
    if (hint_ai_family != AF_UNIX) {
        kx_freeaddrinfo(ai);
        return;
    }
    while (ai) {
        addrinfo *next = ai->ai_next;
        free(ai->ai_addr);
        free(ai);
        ai = next;
    }
}

int getnameinfo_all(const sockaddr_storage *addr, socklen_t addrLen, char *host, size_t hostLen,
                    char *service, size_t serviceLen, int flags) {
    const int rc = addr && addr->ss_family == AF_UNIX
                       ? getnameinfo_unix(addr, host, hostLen, service, serviceLen, flags)
                       : kx_getnameinfo(reinterpret_cast<const sockaddr *>(addr), addrLen, host,
                                        hostLen, service, serviceLen, flags);
    if (rc != 0) {
        fillUnknown(host, hostLen);
        fillUnknown(service, serviceLen);
    }
    return rc;
}

int rangeSockAddr(const sockaddr_storage *addr, const sockaddr_storage *netaddr,
                  const sockaddr_storage *netmask) {
    return addr->ss_family == AF_INET ? rangeSockAddrAF_INET(addr, netaddr, netmask) : 0;
}

int SockAddr_cidr_mask(sockaddr_storage *mask, const char *numbits, int family) {
    char *end = nullptr;
    const long bits = strtol(numbits, &end, 10);
    if (*numbits == '\0' || *end != '\0' || family != AF_INET || bits < 0 || bits > 32) return -1;

    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(bits == 0 ? 0 : UINT32_MAX << (32 - bits));
    memcpy(mask, &in, sizeof in);
    return 0;
}
