// The service file: the groups and settings read for a named service.
//
// Input: the service name up to the first line feed, then the contents of
// the service file, which the harness serves in place of the file at its
// fixed path.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "harness.h"
#include "kl_testing.h"

namespace {

constexpr int64_t kBytesPerByte = 8;
constexpr int64_t kConstantBytes = 256 << 10;
constexpr char kServiceFile[] = "/kx_service.conf";

std::string_view serviceContents;

// The name as a quoted connection-string value.
std::string serviceOption(std::string_view name) {
    std::string option = "service='";
    for (char c : name) {
        if (c == '\'' || c == '\\') option += '\\';
        option += c;
    }
    return option + "'";
}

}  // namespace

extern "C" FILE *__real_fopen(const char *path, const char *mode);

extern "C" FILE *__wrap_fopen(const char *path, const char *mode) {
    if (strcmp(path, kServiceFile) != 0) return __real_fopen(path, mode);
    static char empty[1];
    char *contents = serviceContents.empty() ? empty : const_cast<char *>(serviceContents.data());
    return fmemopen(contents, serviceContents.size(), mode);
}

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareProcess();
    // The user database keeps what it has read once; no input pays for that.
    KLconninfoFree(KLconndefaults());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        const std::string_view input(reinterpret_cast<const char *>(data), size);
        const size_t newline = std::min(input.find('\n'), input.size());
        serviceContents = input.substr(std::min(newline + 1, input.size()));
        const std::string name(input.substr(0, std::min(newline, input.find('\0'))));
        const std::string conninfo = serviceOption(name);

        KLExpBufferData errors;
        initKLExpBuffer(&errors);
        KLconninfoOption *options = conninfo_parse(conninfo.c_str(), &errors);
        if (options == nullptr) {
            KLFUZZ_CHECK(errors.length > 0 && errors.text[errors.length - 1] == '\n',
                         "a refused service file without a text ending in a newline");
        } else {
            // A setting ends with its line, and the service keeps its name.
            for (const KLconninfoOption *option = options; option->keyword != nullptr; ++option)
                if (option->value != nullptr)
                    KLFUZZ_CHECK(strchr(option->value, '\n') == nullptr, "a value across lines");
            KLFUZZ_CHECK(name == conninfo_getval(options, "service"), "the service's name");
        }
        KLconninfoFree(options);
        termKLExpBuffer(&errors);
    }
    scope.finish();
    return 0;
}
