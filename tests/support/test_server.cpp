/*
 * Runs the kxtestd binary at KXTESTD_PATH as a child process. start turns the options into a
 * command line, writes the user list and the script to owner-only files in a fresh temporary
 * directory, then forks and execs with the child's stdout on a pipe. waitReady reads the first
 * line from that pipe to learn the port. stop signals and reaps the child. The destructor also
 * deletes the directory, which holds the local socket and the recordings that received() reads.
 */
#include "test_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace kltest {

namespace {

// The limit is 15 s for the ready line and 10 s for the child to exit after SIGTERM.
constexpr int kReadyTimeoutMs = 15000;
constexpr auto kStopTimeout = std::chrono::seconds(10);

std::string makeTempDir() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxtest.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so templ then names the new directory; an empty result
    // tells start to give up. An unset or empty TMPDIR falls back to /tmp.
    return mkdtemp(templ.data()) ? templ : std::string();
}

// Written owner-only: it may hold passwords, which stay off the command line.
bool writePrivateFile(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The single write must take every byte; a short write counts as failure.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// Each byte becomes two lowercase digits, high nibble first, so "\n" gives "0a" and the output is
// twice the input's length.
std::string hex(const std::string &bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

TestServer::TestServer(const TestServerOptions &options) {
    // After a failed start, stop still reaps a child that was already forked, and error() says
    // which step failed.
    if (!start(options)) stop();
}

TestServer::~TestServer() {
    stop();
    if (stdoutFd_ >= 0) close(stdoutFd_);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string TestServer::socketPath() const {
    return dir_ + "/.s.KXSQL." + std::to_string(port_);
}

std::string TestServer::received(int connection) const {
    // A missing or unreadable recording yields an empty string.
    std::ifstream in(dir_ + "/record/conn-" + std::to_string(connection) + ".bin",
                     std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool TestServer::start(const TestServerOptions &o) {
#ifndef KXTESTD_PATH
    (void)o;
    error_ = "the test server was not built";
    return false;
#else
    dir_ = makeTempDir();
    // The comma expression sets error_ and returns false in one statement, as the later checks
    // also do.
    if (dir_.empty()) return error_ = "cannot create a temporary directory", false;
    std::vector<std::string> args = {KXTESTD_PATH, "--port", "0", "--socket-dir", dir_};
    std::string users;
    for (const std::string &u : o.users) users += u + "\n";
    if (!users.empty()) {
        if (!writePrivateFile(dir_ + "/users", users)) return error_ = "cannot write users", false;
        args.insert(args.end(), {"--users", dir_ + "/users"});
    }
    if (!o.defaultAuth.empty()) args.insert(args.end(), {"--auth", o.defaultAuth});
    // The SSL answer and the TLS version are always passed, so the option defaults apply too.
    args.insert(args.end(), {"--ssl", o.ssl, "--tls", o.tls});
    if (!o.sslCert.empty()) args.insert(args.end(), {"--ssl-cert", o.sslCert});
    if (!o.sslKey.empty()) args.insert(args.end(), {"--ssl-key", o.sslKey});
    if (!o.sslCa.empty()) args.insert(args.end(), {"--ssl-ca", o.sslCa});
    if (o.requireClientCert) args.push_back("--ssl-require-client-cert");
    if (o.protocol2Only) args.push_back("--protocol2-only");
    if (o.byteAtATime) args.push_back("--byte-at-a-time");
    if (o.record) {
        mkdir((dir_ + "/record").c_str(), 0700);
        args.insert(args.end(), {"--record", dir_ + "/record"});
    }
    if (!o.script.empty()) {
        if (!writePrivateFile(dir_ + "/script", o.script))
            return error_ = "cannot write script", false;
        args.insert(args.end(), {"--script", dir_ + "/script"});
    }
    args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());

    int out[2];
    // O_CLOEXEC keeps both pipe ends out of programs started later. dup2 in the child makes a copy
    // without that flag, so only stdout survives the exec.
    if (pipe2(out, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
    std::vector<char *> argv;
    // argv points into args, which stays alive until execv has run.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], STDOUT_FILENO);
        execv(argv[0], argv.data());
        // _exit skips the copied parent's exit handlers and stdio flushing; 127 marks an exec that
        // failed.
        _exit(127);
    }
    // Once the parent's write end is closed, read sees end of file when the child exits, which
    // waitReady reports as exiting early.
    close(out[1]);
    stdoutFd_ = out[0];
    if (pid_ < 0) return error_ = "fork failed", false;
    return waitReady(stdoutFd_);
#endif
}

bool TestServer::waitReady(int fd) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyTimeoutMs);
    // Reads until a newline arrives, with each poll bounded by the time left to one shared
    // deadline.
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return error_ = "kxtestd did not become ready", false;
        char buf[256];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return error_ = "kxtestd exited before it was ready", false;
        line.append(buf, static_cast<size_t>(n));
    }
    // Example: "kxtestd ready port=5433\n" gives port_ 5433, since atoi stops at the first
    // non-digit. The line must begin with "kxtestd ready ".
    auto at = line.find("port=");
    if (line.rfind("kxtestd ready ", 0) != 0 || at == std::string::npos)
        return error_ = "unexpected ready line: " + line, false;
    port_ = atoi(line.c_str() + at + 5);
    // A port of 0 or no number at all sets the error, and the expression still yields false.
    return port_ > 0 || (error_ = "no port in the ready line", false);
}

int TestServer::stop() {
    // pid_ is -1 after a stop, so a second call returns -1 at once.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    // Checks every 5 ms without blocking until the deadline passes, then kills and reaps the
    // child.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    // A child ended by a signal, SIGTERM included, also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kltest
