// Starts the bundled test server (kxtestd) for a test and stops it again.
//
//   kltest::TestServer server({.users = {"alice:md5:secret"}});
//   ASSERT_TRUE(server.ok()) << server.error();
//   connect to 127.0.0.1:server.port(), or the local socket in server.socketDir()
//
// Each server gets a fresh temporary directory for its local socket, its
// recordings and its script; the destructor stops it with SIGTERM, reaps it
// and removes the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kltest {

struct TestServerOptions {
    // "name:method[:password]"; method: trust, password, crypt, md5, or a number
    // (an authentication request code that the server sends and nobody answers).
    std::vector<std::string> users{};
    // The method for users not listed, "method[:password]"; empty means trust.
    std::string defaultAuth{};
    std::string ssl = "off";  // answer to the SSL request: "on" ('S'), "off" ('N'), "error" ('E')
    std::string sslCert{};
    std::string sslKey{};
    std::string sslCa{};  // ask for a client certificate and verify it against this file
    bool requireClientCert = false;
    std::string tls = "any";  // "any", "1.0" or "1.3"
    bool protocol2Only = false;
    bool byteAtATime = false;
    bool record = false;  // keep every byte received, per connection (see received())
    // Scripted mode: the lines of a script (see testserver/USAGE.md); the
    // server then answers every connection from it instead of speaking SQL.
    std::string script{};
    std::vector<std::string> extraArgs{};
};

class TestServer {
  public:
    explicit TestServer(const TestServerOptions &options = {});
    ~TestServer();
    TestServer(const TestServer &) = delete;
    TestServer &operator=(const TestServer &) = delete;

    bool ok() const { return pid_ > 0 && port_ > 0; }
    const std::string &error() const { return error_; }
    int port() const { return port_; }
    const std::string &socketDir() const { return dir_; }
    std::string socketPath() const;
    pid_t pid() const { return pid_; }

    // Bytes the server received on its n-th connection (1 is the first);
    // needs options.record.
    std::string received(int connection) const;

    // Stops the server (SIGTERM, bounded wait, then SIGKILL); returns its exit
    // status, or -1 when it did not exit by itself. The destructor calls it.
    int stop();

  private:
    bool start(const TestServerOptions &options);
    bool waitReady(int fd);

    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    int port_ = 0;
    int stdoutFd_ = -1;
};

// Hex digits of bytes, for the "send" lines of a script.
std::string hex(const std::string &bytes);

}  // namespace kltest
