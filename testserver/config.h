// Command-line settings of kxtestd.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kxtestd {

// How a user proves who it is. Unsupported carries a request code that the
// server sends and that no client can answer.
enum class AuthMethod { Trust, Password, Crypt, Md5, Unsupported };

struct UserAuth {
    AuthMethod method = AuthMethod::Trust;
    std::string password;
    unsigned code = 0;  // request code for Unsupported
};

enum class SslAnswer { No, Yes, Error };  // 'N', 'S', 'E'
enum class TlsVersion { Any, Tls10, Tls13 };

struct Config {
    int port = 5432;
    std::string socketDir = "/tmp";  // empty: no local socket
    std::string dbPath;              // empty: a file in a fresh temporary directory
    std::map<std::string, UserAuth> users;
    UserAuth defaultAuth;  // users not listed
    SslAnswer ssl = SslAnswer::No;
    std::string sslCert, sslKey, sslCa;
    bool requireClientCert = false;
    TlsVersion tls = TlsVersion::Any;
    bool protocol2Only = false;
    bool byteAtATime = false;
    int byteDelayMicros = 100;
    std::string recordDir;   // empty: no recording
    std::string scriptPath;  // empty: normal operation
    // Test hook: how long the COMMIT of a transaction that wrote waits for a
    // cancel that then interrupts it; 0 for none.
    int cancelCommitWaitMs = 0;
    // Test hook: how long lo_unlink waits, before it prepares its deletes, for
    // a cancel that then interrupts them; 0 for none.
    int cancelUnlinkWaitMs = 0;
};

// Parses "name:method[:password]" or "method[:password]" (when withName is
// false). Methods: trust, password, crypt, md5, or a request code number.
std::optional<std::pair<std::string, UserAuth>> parseAuthSpec(const std::string &spec,
                                                              bool withName);

// Fills config from argv; on failure returns a message for standard error.
std::optional<std::string> parseCommandLine(int argc, char **argv, Config &config);

extern const char kUsage[];

}  // namespace kxtestd
