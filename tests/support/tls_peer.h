// A TLS server on loopback for tests, running in its own thread, and the
// keys and certificates it needs, made at run time (no key is kept on disk
// beyond a test).
#ifndef KLTEST_TLS_PEER_H
#define KLTEST_TLS_PEER_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <openssl/ssl.h>
#include <string>
#include <thread>
#include <vector>

namespace kltest {

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509 *cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using CertPtr = std::unique_ptr<X509, X509Free>;

// A key and its certificate.
struct Identity {
    KeyPtr key;
    CertPtr cert;
};

// What goes into a certificate's subject and names.
struct CertNames {
    std::string commonName;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    std::string organization;  // makes long subjects when it is long
};

// A self-signed certificate authority.
Identity makeCa(const std::string &commonName);
// A certificate issued by the authority for a fresh key.
Identity makeCert(const Identity &ca, const CertNames &wanted);

// PEM files; each returns false when the file cannot be written.
bool writeCertPem(const std::string &path, X509 *cert);
bool writeKeyPem(const std::string &path, EVP_PKEY *key);

// What the server does once the handshake is done.
enum class AfterHandshake {
    kEcho,          // send back what arrives until the client closes
    kCloseNotify,   // close the TLS channel cleanly, then the socket
    kDrop,          // close the socket without close_notify
    kReset,         // close the socket with a reset
    kGarbage,       // write bytes that are no TLS record, then wait for the client to close
    kHoldThenSink,  // read nothing until release(), then read everything until the client closes
    kRenegotiateThenSink,  // ask for a new handshake (TLS 1.2), answer nothing until release(),
                           // then finish it and read everything until the client closes
    kReplyThenDrop         // read replyAfter bytes, send reply, then close the socket without
                           // close_notify, whatever the client sent since still unread
};

struct TlsServerOptions {
    int minVersion = 0;  // 0: the library's default
    int maxVersion = 0;
    bool requestClientCert = false;
    bool speakTls = true;  // false: answer the client hello with plain text, then close
    AfterHandshake after = AfterHandshake::kEcho;
    size_t replyAfter = 0;  // kReplyThenDrop
    std::string reply{};
};

// Accepts one connection on 127.0.0.1 and serves it as the options say.
// Every wait is bounded, so a test that goes wrong fails instead of hanging.
class TlsServer {
  public:
    TlsServer(const Identity &identity, TlsServerOptions options);
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    // A non-blocking socket connected to the server, or -1.
    int connectClient() const;
    // Lets a kHoldThenSink server start reading.
    void release();
    // Waits for the server thread to end; the results below are then final.
    void join();

    bool handshakeDone() const { return handshakeDone_; }
    bool clientPresentedCert() const { return clientPresentedCert_; }
    int negotiatedVersion() const { return version_; }
    size_t bytesReceived() const { return received_.size(); }
    const std::string &received() const { return received_; }

  private:
    void serve();
    void serveTls(int fd);

    std::unique_ptr<SSL_CTX, void (*)(SSL_CTX *)> ctx_;
    TlsServerOptions options_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool releaseFlag_ = false;
    std::atomic<bool> handshakeDone_{false};
    std::atomic<bool> clientPresentedCert_{false};
    std::atomic<int> version_{0};
    std::string received_;
};

}  // namespace kltest

#endif  // KLTEST_TLS_PEER_H
