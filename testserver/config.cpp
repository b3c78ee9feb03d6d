/*
 * Turns the command line into a Config. The three flag options take no value; every other option
 * consumes the next argument, and numbers must lie in fixed ranges. Authentication specs from
 * --user, lines of a --users file and --auth all go through parseAuthSpec. It maps a method name
 * or a numeric code to a UserAuth and rejects password, crypt or md5 without a password.
 * parseCommandLine returns text to print (help, or an error with the usage) or nothing on success,
 * and a later option overrides an earlier one.
 */
#include "config.h"

#include <charconv>
#include <fstream>
#include <string_view>

namespace kxtestd {

// Returned alone for --help, and appended after each value or option error.
const char kUsage[] =
    "usage: kxtestd [options]\n"
    "  --port N                 TCP port on 127.0.0.1 (0 picks one; default 5432)\n"
    "  --socket-dir DIR         directory of the local socket (default /tmp; \"\" for none)\n"
    "  --db FILE                database file (default: a fresh temporary one)\n"
    "  --user NAME:METHOD[:PW]  authentication of one user (repeatable)\n"
    "  --users FILE             one NAME:METHOD[:PW] per line\n"
    "  --auth METHOD[:PW]       authentication of users not listed (default trust)\n"
    "                           METHOD: trust, password, crypt, md5, or a request code\n"
    "  --ssl on|off|error       answer to the SSL request: 'S', 'N' (default) or 'E'\n"
    "  --ssl-cert FILE          server certificate (PEM)\n"
    "  --ssl-key FILE           server private key (PEM)\n"
    "  --ssl-ca FILE            ask for a client certificate and verify it against FILE\n"
    "  --ssl-require-client-cert  fail the handshake without a client certificate\n"
    "  --tls any|1.0|1.3        TLS versions accepted (default any, 1.0 included)\n"
    "  --protocol2-only         speak protocol 2.0 only\n"
    "  --byte-at-a-time         deliver every reply one byte at a time\n"
    "  --byte-delay-us N        pause between those bytes (default 100)\n"
    "  --record DIR             write the bytes received on connection N to DIR/conn-N.bin\n"
    "  --script FILE            answer every connection from a script (see USAGE.md)\n"
    "  --cancel-commit-wait MS  test hook: the COMMIT of a transaction that wrote waits\n"
    "                           up to MS ms for a cancel, which interrupts it (USAGE.md)\n"
    "  --cancel-unlink-wait MS  test hook: lo_unlink waits up to MS ms for a cancel, which\n"
    "                           interrupts the prepare of its deletes (USAGE.md)\n";

namespace {

// Accepts only a whole base-10 number within lo to hi. "12x", an empty string, a leading '+' or
// space, and values that overflow int all fail. out is written only on success.
bool parseInt(std::string_view text, int &out, int lo, int hi) {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Method names are compared case-sensitively, so "MD5" fails. Any other word must be a number from
// 0 to 1000000, which is kept as Unsupported with that code. For example, "10" gives code 10. The
// password is stored even for trust.
std::optional<UserAuth> parseMethod(std::string_view method, std::string_view password) {
    UserAuth auth;
    auth.password = std::string(password);
    if (method == "trust") {
        auth.method = AuthMethod::Trust;
    } else if (method == "password") {
        auth.method = AuthMethod::Password;
    } else if (method == "crypt") {
        auth.method = AuthMethod::Crypt;
    } else if (method == "md5") {
        auth.method = AuthMethod::Md5;
    } else {
        int code = 0;
        if (!parseInt(method, code, 0, 1000000)) return std::nullopt;
        auth.method = AuthMethod::Unsupported;
        auth.code = static_cast<unsigned>(code);
    }
    return auth;
}

// Empty lines and lines starting with '#' are skipped. The first bad line fails the whole file,
// but users read before it stay in config. A name seen again replaces its earlier entry, including
// one given with --user.
bool readUsersFile(const std::string &path, Config &config) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto parsed = parseAuthSpec(line, true);
        if (!parsed) return false;
        config.users[parsed->first] = parsed->second;
    }
    return true;
}

}  // namespace

// With withName, the name runs up to the first colon and must not be empty. The method runs to the
// next colon, and everything after that, colons included, is the password. For example,
// "bob:md5:a:b" gives bob, Md5 and "a:b"; "bob:md5" fails for lack of a password. Without withName
// the returned name is empty.
std::optional<std::pair<std::string, UserAuth>> parseAuthSpec(const std::string &spec,
                                                              bool withName) {
    std::string_view rest = spec;
    std::string name;
    if (withName) {
        auto colon = rest.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        name = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    auto colon = rest.find(':');
    std::string_view method = rest.substr(0, colon);
    // With no colon, substr(0, npos) above took the whole rest as the method, and the password is
    // empty.
    std::string_view password = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
    auto auth = parseMethod(method, password);
    if (!auth) return std::nullopt;
    bool needsPassword = auth->method == AuthMethod::Password ||
                         auth->method == AuthMethod::Crypt || auth->method == AuthMethod::Md5;
    if (needsPassword && auth->password.empty()) return std::nullopt;
    return std::make_pair(name, *auth);
}

// Options must match exactly; there is no --opt=value form. Any argument other than --help and the
// three flags takes the next argument as its value before the option name is checked. So an
// unknown option given last is reported as having an invalid value, not as unknown.
std::optional<std::string> parseCommandLine(int argc, char **argv, Config &config) {
    for (int i = 1; i < argc; ++i) {
        std::string_view opt = argv[i];
        // Advances i, so the value is not read again as an option on the next pass.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        auto bad = [&](std::string_view what) {
            return std::string("kxtestd: invalid value for ") + std::string(what) + "\n" + kUsage;
        };
        if (opt == "--help") return std::string(kUsage);
        if (opt == "--protocol2-only") {
            config.protocol2Only = true;
            continue;
        }
        if (opt == "--byte-at-a-time") {
            config.byteAtATime = true;
            continue;
        }
        if (opt == "--ssl-require-client-cert") {
            config.requireClientCert = true;
            continue;
        }
        const char *v = value();
        if (!v) return bad(opt);
        std::string_view val = v;
        // 0 is accepted here; the usage text says it picks a port.
        if (opt == "--port") {
            if (!parseInt(val, config.port, 0, 65535)) return bad(opt);
        } else if (opt == "--socket-dir") {
            config.socketDir = v;
        } else if (opt == "--db") {
            config.dbPath = v;
        } else if (opt == "--user") {
            auto parsed = parseAuthSpec(v, true);
            if (!parsed) return bad(opt);
            // A repeated --user for the same name replaces the earlier entry.
            config.users[parsed->first] = parsed->second;
        } else if (opt == "--users") {
            if (!readUsersFile(v, config)) return bad(opt);
        } else if (opt == "--auth") {
            auto parsed = parseAuthSpec(v, false);
            if (!parsed) return bad(opt);
            // Only the method and password are used; the name from parseAuthSpec is empty here.
            config.defaultAuth = parsed->second;
        } else if (opt == "--ssl") {
            if (val == "on") {
                config.ssl = SslAnswer::Yes;
            } else if (val == "off") {
                config.ssl = SslAnswer::No;
            } else if (val == "error") {
                config.ssl = SslAnswer::Error;
            } else {
                return bad(opt);
            }
        } else if (opt == "--ssl-cert") {
            config.sslCert = v;
        } else if (opt == "--ssl-key") {
            config.sslKey = v;
        } else if (opt == "--ssl-ca") {
            config.sslCa = v;
        } else if (opt == "--tls") {
            if (val == "any") {
                config.tls = TlsVersion::Any;
            } else if (val == "1.0") {
                config.tls = TlsVersion::Tls10;
            } else if (val == "1.3") {
                config.tls = TlsVersion::Tls13;
            } else {
                return bad(opt);
            }
        } else if (opt == "--byte-delay-us") {
            // The pause is accepted even without --byte-at-a-time; sendRaw only applies it when
            // byte-at-a-time is on.
            if (!parseInt(val, config.byteDelayMicros, 0, 1000000)) return bad(opt);
        } else if (opt == "--record") {
            config.recordDir = v;
        } else if (opt == "--script") {
            config.scriptPath = v;
        } else if (opt == "--cancel-commit-wait") {
            if (!parseInt(val, config.cancelCommitWaitMs, 0, 600000)) return bad(opt);
        } else if (opt == "--cancel-unlink-wait") {
            if (!parseInt(val, config.cancelUnlinkWaitMs, 0, 600000)) return bad(opt);
        } else {
            return std::string("kxtestd: unknown option ") + std::string(opt) + "\n" + kUsage;
        }
    }
    // Checked after every option has been read, so --ssl on may come before or after --ssl-cert
    // and --ssl-key.
    if (config.ssl == SslAnswer::Yes && (config.sslCert.empty() || config.sslKey.empty()))
        return std::string("kxtestd: --ssl on needs --ssl-cert and --ssl-key\n");
    return std::nullopt;
}

}  // namespace kxtestd
