// Encoding names, as applications, the environment and the server give them.
//
// Input: a name (up to its first NUL); its first four bytes also serve as an
// encoding number.
#include <cstring>
#include <string>

#include "harness.h"
#include "kl_encnames.h"

namespace {

constexpr int64_t kBytesPerByte = 2;
constexpr int64_t kConstantBytes = 64 << 10;
constexpr size_t kLongestName = 64;

// The table searched one row at a time: the answer the lookup must give.
KXencoding expectedEncoding(const std::string &name) {
    if (name.empty() || name.size() > kLongestName) return -1;
    std::string cleaned;
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z') cleaned += static_cast<char>(c + ('a' - 'A'));
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) cleaned += static_cast<char>(c);
    }
    for (uint32_t i = 0; i < kx_encname_tbl_sz; ++i)
        if (cleaned == kx_encname_tbl[i].name) return kx_encname_tbl[i].encoding;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        const std::string name(reinterpret_cast<const char *>(data),
                               strnlen(reinterpret_cast<const char *>(data), size));
        const KXencoding encoding = kx_char_to_encoding(name.c_str());
        KLFUZZ_CHECK(encoding == expectedEncoding(name),
                     "\"" + name + "\" gave " + std::to_string(encoding));
        const KXencoding client = kx_valid_client_encoding(name.c_str());
        const KXencoding server = kx_valid_server_encoding(name.c_str());
        KLFUZZ_CHECK(client == encoding, "a client encoding that differs");
        KLFUZZ_CHECK(server == (encoding <= kLastServerEncoding ? encoding : -1),
                     "a server encoding that differs");
        if (encoding >= 0) {
            const char *canonical = kx_encoding_to_char(encoding);
            KLFUZZ_CHECK(kx_char_to_encoding(canonical) == encoding, "canonical name round trip");
        }

        int32_t number = 0;
        memcpy(&number, data, std::min(size, sizeof number));
        const char *text = kx_encoding_to_char(number);
        KLFUZZ_CHECK(text != nullptr && (number >= 0 && number <= kLastEncoding) == (*text != '\0'),
                     "the name of number " + std::to_string(number));
    }
    scope.finish();
    return 0;
}
