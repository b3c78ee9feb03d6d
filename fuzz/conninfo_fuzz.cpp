// Connection strings: parsed into an option array, and into the option
// fields of a connection together with the values derived from them (the
// database name, the password from the password file, the socket directory,
// the SSL mode).
//
// Input: the connection string (up to its first NUL).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "harness.h"
#include "kl_testing.h"

namespace {

// The string is copied a few times (work copy, values, connection fields).
constexpr int64_t kBytesPerByte = 8;
constexpr int64_t kConstantBytes = 256 << 10;

// Lines that connections described by the string may match.
constexpr char kPasswordFile[] =
    "localhost:5432:db:alice:first\n"
    "/tmp:*:*:*:socket\n"
    "h\\:x:*:*:bob:pass:with:colons\n"
    "*:*:*:*:any\n";

void writePasswordFile() {
    const std::string path = klfuzz::scratchDirectory() + "/.kxpass";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    KLFUZZ_CHECK(fd >= 0 && write(fd, kPasswordFile, strlen(kPasswordFile)) ==
                                static_cast<ssize_t>(strlen(kPasswordFile)),
                 "password file");
    close(fd);
}

bool isKnownSslMode(const char *mode) {
    for (const char *known : {"disable", "allow", "prefer", "require"})
        if (strcmp(mode, known) == 0) return true;
    return false;
}

void parseOptions(const char *conninfo) {
    KLExpBufferData errors;
    initKLExpBuffer(&errors);
    KLconninfoOption *options = conninfo_parse(conninfo, &errors);
    if (options == nullptr) {
        KLFUZZ_CHECK(errors.length > 0 && errors.text[errors.length - 1] == '\n',
                     "a refused string without a text ending in a newline");
    } else {
        for (const KLconninfoOption *option = options; option->keyword != nullptr; ++option)
            if (option->value != nullptr) (void)strlen(option->value);
    }
    KLconninfoFree(options);
    termKLExpBuffer(&errors);
}

void connectionOptions(const char *conninfo) {
    KXconn *conn = makeEmptyKXconn();
    KLFUZZ_CHECK(conn != nullptr, "no connection object");
    if (connectOptions1(conn, conninfo) && connectOptions2(conn)) {
        KLFUZZ_CHECK(conn->sslModeText != nullptr && isKnownSslMode(conn->sslModeText),
                     "an SSL mode that passed unchecked");
        KLFUZZ_CHECK(conn->passwordText != nullptr, "no password text");
        KLFUZZ_CHECK(conn->hostName == nullptr || !is_absolute_path(conn->hostName),
                     "a socket directory left as the host");
        for (const char *text : {KLdb(conn), KLuser(conn), KLpass(conn), KLhost(conn), KLport(conn),
                                 KLtty(conn), KLoptions(conn)})
            if (text != nullptr) (void)strlen(text);
    } else {
        KLFUZZ_CHECK(KLstatus(conn) == KXCONN_FAILED, "refused options, connection not failed");
        klfuzz::checkConnection(conn, 0);
    }
    freeKXconn(conn);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    klfuzz::prepareProcess();
    writePasswordFile();
    // The user database keeps what it has read once; no input pays for that.
    KLconninfoFree(KLconndefaults());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        const std::string conninfo(reinterpret_cast<const char *>(data), size);
        parseOptions(conninfo.c_str());
        connectionOptions(conninfo.c_str());
    }
    scope.finish();
    return 0;
}
