// The password file: the lookup of a password for a host, port, database
// and user.
//
// Input: a flags byte (bit 0: the file grants group read access), a line of
// the four values to look up separated by tabs (an empty or missing host or
// port stands for none), then the contents of the password file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "kl_testing.h"

namespace {

constexpr int64_t kBytesPerByte = 8;
constexpr int64_t kConstantBytes = 256 << 10;

std::string passwordPath;

void writeFile(std::string_view contents, mode_t mode) {
    const int fd = open(passwordPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    KLFUZZ_CHECK(fd >= 0 && fchmod(fd, mode) == 0, "password file");
    for (size_t done = 0; done < contents.size();) {
        const ssize_t n = write(fd, contents.data() + done, contents.size() - done);
        KLFUZZ_CHECK(n > 0, "password file write");
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// The four values of the line: host, port, database, user.
std::vector<std::string> lookupValues(std::string_view line) {
    std::vector<std::string> values;
    while (values.size() < 3) {
        const size_t tab = line.find('\t');
        if (tab == std::string_view::npos) break;
        values.emplace_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    values.emplace_back(line);
    values.resize(4);
    return values;
}

const char *valueOrNone(const std::string &value) {
    return value.empty() ? nullptr : value.c_str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareProcess();
    passwordPath = klfuzz::scratchDirectory() + "/.kxpass";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const bool groupReadable = (in.byte() & 1) != 0;
        const std::string_view rest = in.rest();
        const size_t newline = std::min(rest.find('\n'), rest.size());
        const std::string_view contents = rest.substr(std::min(newline + 1, rest.size()));
        writeFile(contents, groupReadable ? 0640 : 0600);

        const std::vector<std::string> values = lookupValues(rest.substr(0, newline));
        char *password = PasswordFromFile(valueOrNone(values[0]), valueOrNone(values[1]),
                                          values[2].c_str(), values[3].c_str());
        if (password != nullptr) {
            KLFUZZ_CHECK(!groupReadable, "a password from a file others may read");
            KLFUZZ_CHECK(contents.find(password) != std::string_view::npos,
                         "a password that is not in the file");
        }
        free(password);
    }
    scope.finish();
    return 0;
}
