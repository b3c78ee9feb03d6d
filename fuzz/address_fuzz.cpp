// Addresses: the dotted-address parser, numeric host and service texts, local
// socket paths, address-to-text conversion of any socket address, and
// network masks. Host names are never looked up: every lookup here is
// numeric, so that no input reaches the network.
//
// Input: an operation byte, then the text or bytes it works on.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "harness.h"
#include "kl_testing.h"

namespace {

constexpr int64_t kBytesPerByte = 4;
constexpr int64_t kConstantBytes = 64 << 10;

// Text up to the first NUL, and what follows it (if a NUL was there).
struct TwoTexts {
    std::string first;
    std::string second;
    bool hasSecond;
};

TwoTexts splitAtNul(std::string_view bytes) {
    const size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return {std::string(bytes), "", false};
    const std::string_view second = bytes.substr(nul + 1);
    return {std::string(bytes.substr(0, nul)),
            std::string(second.substr(0, std::min(second.find('\0'), second.size()))), true};
}

in_addr_t addressOf(const addrinfo *entry) {
    sockaddr_in in;
    memcpy(&in, entry->ai_addr, sizeof in);
    return in.sin_addr.s_addr;
}

// A dotted address reads back as the same address.
void dottedAddress(std::string_view bytes) {
    const std::string text = splitAtNul(bytes).first;
    in_addr parsed{};
    if (!kl::inet_aton(text.c_str(), &parsed)) return;
    char dotted[INET_ADDRSTRLEN];
    KLFUZZ_CHECK(inet_ntop(AF_INET, &parsed, dotted, sizeof dotted) != nullptr, "formatting");
    in_addr again{};
    KLFUZZ_CHECK(kl::inet_aton(dotted, &again) == 1 && again.s_addr == parsed.s_addr,
                 text + " does not read back as " + dotted);
    KLFUZZ_CHECK(kl::inet_aton(text.c_str(), nullptr) == 1, "accepted only with an output");
}

// A numeric host and a service become one IPv4 entry whose numeric texts
// read back as the same address.
void numericHost(uint8_t options, std::string_view bytes) {
    const TwoTexts texts = splitAtNul(bytes);
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | ((options & 1) != 0 ? AI_PASSIVE : 0);
    hints.ai_family = (options & 2) != 0 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = (options & 4) != 0 ? SOCK_STREAM : 0;
    addrinfo *list = nullptr;
    const char *service = texts.hasSecond ? texts.second.c_str() : nullptr;
    if (getaddrinfo_all(texts.first.c_str(), service, &hints, &list) != 0) {
        KLFUZZ_CHECK(list == nullptr, "a failed lookup with a list");
        return;
    }
    KLFUZZ_CHECK(list != nullptr && list->ai_next == nullptr && list->ai_family == AF_INET &&
                     list->ai_addrlen == sizeof(sockaddr_in),
                 "not one IPv4 entry");
    sockaddr_storage stored{};
    memcpy(&stored, list->ai_addr, list->ai_addrlen);
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    KLFUZZ_CHECK(getnameinfo_all(&stored, list->ai_addrlen, host, sizeof host, port, sizeof port,
                                 NI_NUMERICHOST | NI_NUMERICSERV) == 0,
                 "no numeric text for a resolved address");
    in_addr again{};
    KLFUZZ_CHECK(kl::inet_aton(host, &again) == 1 && again.s_addr == addressOf(list),
                 "the host text does not read back");
    freeaddrinfo_all(hints.ai_family, list);
}

// A local socket path becomes one entry whose service text is the path.
void localPath(std::string_view bytes) {
    const std::string path = splitAtNul(bytes).first;
    addrinfo hints{};
    hints.ai_family = AF_UNIX;
    addrinfo *list = nullptr;
    if (getaddrinfo_all(nullptr, path.c_str(), &hints, &list) != 0) {
        KLFUZZ_CHECK(list == nullptr, "a failed lookup with a list");
        return;
    }
    KLFUZZ_CHECK(list != nullptr && list->ai_family == AF_UNIX, "not one local entry");
    sockaddr_storage stored{};
    memcpy(&stored, list->ai_addr, std::min<size_t>(list->ai_addrlen, sizeof stored));
    char service[sizeof(sockaddr_un::sun_path) + 1];
    KLFUZZ_CHECK(getnameinfo_all(&stored, list->ai_addrlen, nullptr, 0, service, sizeof service,
                                 NI_NUMERICSERV) == 0 &&
                     path == service,
                 "the path does not read back");
    freeaddrinfo_all(AF_UNIX, list);
}

// Any socket address, into texts of any size: never a byte past them.
void anyAddress(klfuzz::InputReader &in) {
    const uint8_t hostSize = in.byte() % 72;
    const uint8_t serviceSize = in.byte() % 72;
    const uint8_t flags = in.byte();
    sockaddr_storage address{};
    const std::string_view raw = in.take(sizeof address);
    memcpy(&address, raw.data(), raw.size());
    // Buffers of exactly the given sizes, so that the sanitizer sees any overrun.
    std::unique_ptr<char[]> host(hostSize > 0 ? new char[hostSize] : nullptr);
    std::unique_ptr<char[]> service(serviceSize > 0 ? new char[serviceSize] : nullptr);
    const int rc = getnameinfo_all(&address, static_cast<socklen_t>(raw.size()), host.get(),
                                   hostSize, service.get(), serviceSize, flags & 3);
    for (const auto &[text, size] : {std::pair{host.get(), hostSize}, {service.get(), serviceSize}})
        if (text != nullptr) KLFUZZ_CHECK(strnlen(text, size) < size, "a text without its NUL");
    (void)rc;
}

// A mask of the given bit count selects exactly the addresses that share
// those leading bits.
void networkMask(std::string_view bytes) {
    klfuzz::InputReader in(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    uint32_t words[2];
    for (uint32_t &word : words) word = static_cast<uint32_t>(in.word()) << 16 | in.word();
    const std::string bits = splitAtNul(in.rest()).first;
    sockaddr_storage mask{};
    if (SockAddr_cidr_mask(&mask, bits.c_str(), AF_INET) != 0) return;
    const long count = strtol(bits.c_str(), nullptr, 10);
    KLFUZZ_CHECK(count >= 0 && count <= 32, "a mask of " + bits + " bits");
    sockaddr_storage addresses[2]{};
    for (int i = 0; i < 2; ++i) {
        sockaddr_in in4{};
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = words[i];
        memcpy(&addresses[i], &in4, sizeof in4);
    }
    const uint32_t prefix = count == 0 ? 0 : UINT32_MAX << (32 - count);
    const bool same = ((ntohl(words[0]) ^ ntohl(words[1])) & prefix) == 0;
    KLFUZZ_CHECK(rangeSockAddr(&addresses[0], &addresses[1], &mask) == (same ? 1 : 0),
                 "range test with a mask of " + bits + " bits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const uint8_t operation = in.byte();
        switch (operation % 5) {
            case 0:
                dottedAddress(in.rest());
                break;
            case 1:
                numericHost(static_cast<uint8_t>(operation / 5), in.rest());
                break;
            case 2:
                localPath(in.rest());
                break;
            case 3:
                anyAddress(in);
                break;
            default:
                networkMask(in.rest());
                break;
        }
    }
    scope.finish();
    return 0;
}
