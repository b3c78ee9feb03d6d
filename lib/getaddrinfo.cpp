// The library's own IPv4 resolver: one-entry address lists on top of the
// host lookup and the dotted-address parser, and their numeric reverse.
#include "kl_connect.h"

#include "kl_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

// Callers compare with these codes and flags; they must be the documented ones.
static_assert(EAI_NONAME == -2 && EAI_AGAIN == -3 && EAI_FAIL == -4 && EAI_FAMILY == -6 &&
              EAI_MEMORY == -10);
static_assert(AI_PASSIVE == 1 && AI_NUMERICHOST == 4 && NI_NUMERICHOST == 1 && NI_NUMERICSERV == 2);
// The address handed to klNewAddrEntry is sizeof address, so each entry's ai_addrlen and its
// copied block are these 16 bytes.
static_assert(sizeof(sockaddr_in) == 16);

namespace {

// Size of the scratch buffer for the host lookup, which lives on lookupHost's stack.
constexpr size_t kHostScratchSize = 5120;

// Both "no such host" and "no address for it" mean the name cannot be resolved, so both become
// EAI_NONAME; only TRY_AGAIN becomes EAI_AGAIN, and any other code becomes EAI_FAIL.
int hostErrorToCode(int herr) {
    switch (herr) {
        case HOST_NOT_FOUND:
        case NO_DATA:
            return EAI_NONAME;
        case TRY_AGAIN:
            return EAI_AGAIN;
        default:
            return EAI_FAIL;
    }
}

// The first IPv4 address of the named host, in network order.
int lookupHost(const char *name, in_addr *out) {
    hostent entry;
    hostent *found = nullptr;
    int herr = 0;
    char scratch[kHostScratchSize];
    if (klGethostbyname(name, &entry, scratch, sizeof scratch, &found, &herr) != 0) {
        return hostErrorToCode(h_errno);
    }
    // Only an IPv4 entry with at least four address bytes and a first address is taken; anything
    // else fails, even if the lookup itself succeeded.
    if (found->h_addrtype != AF_INET || found->h_length < static_cast<int>(sizeof(in_addr)) ||
        !found->h_addr_list || !found->h_addr_list[0]) {
        return EAI_FAIL;
    }
    memcpy(out, found->h_addr_list[0], sizeof(in_addr));
    return 0;
}

int resolveHost(const char *hostname, int flags, in_addr *out) {
    if (!hostname) {
        out->s_addr = htonl((flags & AI_PASSIVE) ? INADDR_ANY : INADDR_LOOPBACK);
        return 0;
    }
    if (*hostname == '\0') {
        out->s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (flags & AI_NUMERICHOST) return kl::inet_aton(hostname, out) ? 0 : EAI_FAIL;
    return lookupHost(hostname, out);
}

// Any text is taken: like atoi, a non-number gives 0, and the port wraps.
in_port_t portOf(const char *service) {
    if (!service) return 0;
    // The value is cut to 16 bits before htons, so "70000" gives port 4464 (70000 - 65536) and
    // "http" gives 0.
    return htons(static_cast<uint16_t>(strtol(service, nullptr, 10)));
}

// The text, when it fits with its NUL; a text that would be cut is refused.
bool putNameText(char *buf, size_t bufLen, const char *text) {
    if (!text) return false;
    const size_t len = strlen(text);
    // With bufLen 4, "abc" fits (3 < 4) but "abcd" is refused. A bufLen of 0 refuses every text,
    // including an empty one.
    if (len >= bufLen) return false;
    memcpy(buf, text, len + 1);
    return true;
}

}  // namespace

// Both blocks are zeroed, so ai_next and ai_canonname are null. If either allocation fails, both
// are freed and *result is left untouched. The family comes from the address itself; the socket
// type and protocol come from wanted.
int klNewAddrEntry(const addrinfo &wanted, const sockaddr *address, socklen_t length,
                   addrinfo **result) {
    auto *entry = static_cast<addrinfo *>(calloc(1, sizeof(addrinfo)));
    auto *stored = static_cast<sockaddr *>(calloc(1, length));
    if (!entry || !stored) {
        free(entry);
        free(stored);
        return EAI_MEMORY;
    }
    memcpy(stored, address, length);
    entry->ai_family = address->sa_family;
    entry->ai_socktype = wanted.ai_socktype;
    entry->ai_protocol = wanted.ai_protocol;
    entry->ai_addrlen = length;
    entry->ai_addr = stored;
    *result = entry;
    return 0;
}

// Hints contribute only these four fields. Without hints, the flags are 0 and the family is the
// caller's. In both cases a socket type of 0 becomes SOCK_STREAM.
addrinfo klHintsOrDefaults(const addrinfo *hints, int family) {
    addrinfo wanted{};
    if (hints) {
        wanted.ai_flags = hints->ai_flags;
        wanted.ai_family = hints->ai_family;
        wanted.ai_socktype = hints->ai_socktype;
        wanted.ai_protocol = hints->ai_protocol;
    } else {
        wanted.ai_family = family;
    }
    if (wanted.ai_socktype == 0) wanted.ai_socktype = SOCK_STREAM;
    return wanted;
}

// Only numeric forms are produced, so a requested part without its NUMERIC flag fails. A null
// text, which is what a non-IPv4 address gives, reads as EAI_MEMORY like a short buffer. The host
// is written first and may stay written if the service then fails.
int klWriteNameInfo(const char *hostText, const char *serviceText, char *host, size_t hostLen,
                    char *service, size_t serviceLen, int flags) {
    if (!host && !service) return EAI_FAIL;
    if (host && !(flags & NI_NUMERICHOST)) return EAI_FAIL;
    if (service && !(flags & NI_NUMERICSERV)) return EAI_FAIL;
    if (host && !putNameText(host, hostLen, hostText)) return EAI_MEMORY;
    if (service && !putNameText(service, serviceLen, serviceText)) return EAI_MEMORY;
    return 0;
}

int kx_getaddrinfo(const char *hostname, const char *service, const addrinfo *hints,
                   addrinfo **result) {
    // AF_UNSPEC is accepted, but the answer is always a single IPv4 entry.
    const addrinfo wanted = klHintsOrDefaults(hints, AF_INET);
    if (wanted.ai_family != AF_INET && wanted.ai_family != AF_UNSPEC) return EAI_FAMILY;
    if (!hostname && !service) return EAI_NONAME;

    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (const int rc = resolveHost(hostname, wanted.ai_flags, &address.sin_addr); rc != 0) {
        return rc;
    }
    // A null service leaves port 0.
    address.sin_port = portOf(service);

    return klNewAddrEntry(wanted, reinterpret_cast<const sockaddr *>(&address), sizeof address,
                          result);
}

// This frees exactly the two blocks klNewAddrEntry allocates. A null pointer does nothing.
void kx_freeaddrinfo(addrinfo *ai) {
    if (!ai) return;
    free(ai->ai_addr);
    free(ai);
}

// Only these two codes have their own text. EAI_FAIL, EAI_MEMORY and EAI_FAMILY all fall to the
// generic one.
const char *kx_gai_strerror(int errcode) {
    switch (errcode) {
        case EAI_NONAME:
            return "Unknown host";
        case EAI_AGAIN:
            return "Host name lookup failure";
        default:
            return "Unknown server error";
    }
}

// The length argument is ignored. For AF_INET, sizeof(sockaddr_in) bytes are copied out, which
// avoids relying on the caller's alignment. The port is printed in host order, and "65535" fits in
// the 8-byte buffer.
int kx_getnameinfo(const sockaddr *addr, socklen_t /*addrLen*/, char *host, size_t hostLen,
                   char *service, size_t serviceLen, int flags) {
    if (!addr) return EAI_FAIL;
    // Without an IPv4 address there is no text, which the writer reports.
    char dotted[INET_ADDRSTRLEN] = "";
    char port[8] = "";
    const bool ipv4 = addr->sa_family == AF_INET;
    if (ipv4) {
        sockaddr_in in;
        memcpy(&in, addr, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, dotted, sizeof dotted);
        snprintf(port, sizeof port, "%d", ntohs(in.sin_port));
    }
    return klWriteNameInfo(ipv4 ? dotted : nullptr, ipv4 ? port : nullptr, host, hostLen, service,
                           serviceLen, flags);
}
