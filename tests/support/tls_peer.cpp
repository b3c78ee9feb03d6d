/*
 * Creates throwaway P-256 keys and certificates signed in memory, writes them as PEM files, and
 * runs a loopback TLS server for a single connection on its own thread. The constructor sets up
 * the SSL context and the listening socket, then starts serve. serve accepts one client, does the
 * handshake unless told to speak plain text, then acts as options.after says. The negotiated
 * version, the client certificate flag and the received bytes are written by that thread. release
 * wakes a server held by the hold modes, and the destructor releases, joins and closes the
 * listener.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kltest {
namespace {

// This 10 s limit bounds accept, every blocking read or write on the connection, and the hold
// modes.
constexpr int kWaitMs = 10000;

KeyPtr newKey() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

void addName(X509_NAME *name, const char *field, const std::string &value) {
    if (!value.empty())
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>(value.c_str()), -1, -1,
                                   0);
}

void addExtension(X509 *cert, X509 *issuer, int nid, const std::string &value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

CertPtr newCert(EVP_PKEY *key, const CertNames &wanted) {
    // A static atomic counter gives each certificate made in the process its own serial: 1, 2, 3
    // and so on.
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    // The value 2 encodes X.509 version 3, which the extensions added later require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Valid from one hour ago to one day ahead, so small clock differences cannot make it not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME *name = X509_get_subject_name(cert.get());
    // One entry holds at most 64 characters: a long organization takes several.
    for (size_t at = 0; at < wanted.organization.size(); at += 60)
        addName(name, "O", wanted.organization.substr(at, 60));
    // An empty common name adds no entry, since addName skips empty values.
    addName(name, "CN", wanted.commonName);
    return cert;
}

// Accepts any client certificate, so a test can see whether one was presented whatever it
// contains.
int serverVerifyAny(int, X509_STORE_CTX *) {
    return 1;
}

// Waits until fd is ready as asked; false after kWaitMs.
bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, kWaitMs) == 1;
}

void setTimeouts(int fd) {
    // Whole seconds only: 10 s for both receive and send.
    timeval tv{kWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace

Identity makeCa(const std::string &commonName) {
    Identity ca{newKey(), nullptr};
    ca.cert = newCert(ca.key.get(), CertNames{commonName, {}, {}, {}});
    // A CA is self-issued: its issuer is its own subject, and the key usage marks it for signing
    // certificates.
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    addExtension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256());
    return ca;
}

Identity makeCert(const Identity &ca, const CertNames &wanted) {
    Identity id{newKey(), nullptr};
    id.cert = newCert(id.key.get(), wanted);
    X509_set_issuer_name(id.cert.get(), X509_get_subject_name(ca.cert.get()));
    std::string names;
    for (const std::string &dns : wanted.dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string &ip : wanted.ipAddresses) names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty()) addExtension(id.cert.get(), ca.cert.get(), NID_subject_alt_name, names);
    // Signed with the CA's key, so the CA certificate verifies it.
    X509_sign(id.cert.get(), ca.key.get(), EVP_sha256());
    return id;
}

bool writeCertPem(const std::string &path, X509 *cert) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    bool ok = PEM_write_X509(file, cert) == 1;
    // Succeeds only if both the write and the close succeed; the close flushes the buffered PEM.
    return fclose(file) == 0 && ok;
}

bool writeKeyPem(const std::string &path, EVP_PKEY *key) {
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr) return false;
    bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    return fclose(file) == 0 && ok;
}

TlsServer::TlsServer(const Identity &identity, TlsServerOptions options)
    : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), options_(options) {
    SSL_CTX *ctx = ctx_.get();
    // Old protocol versions must be on offer when a test asks for them.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, options.minVersion);
    SSL_CTX_set_max_proto_version(ctx, options.maxVersion);
    SSL_CTX_use_certificate(ctx, identity.cert.get());
    SSL_CTX_use_PrivateKey(ctx, identity.key.get());
    // SSL_VERIFY_PEER asks the client for a certificate, and the callback lets any answer through.
    if (options.requestClientCert) SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, serverVerifyAny);

    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // If any step fails, port_ stays 0 and serve returns at once.
    if (bind(listenFd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        listen(listenFd_, 1) == 0 &&
        getsockname(listenFd_, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
    // The thread starts only after every field it reads has been set.
    thread_ = std::thread([this] { serve(); });
}

TlsServer::~TlsServer() {
    release();
    join();
    // Releasing before joining wakes a thread waiting in a hold mode, so the destructor waits at
    // most for its reads.
    close(listenFd_);
}

int TlsServer::connectClient() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

void TlsServer::release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag is set under the mutex, so the waiting predicate cannot miss it.
    releaseFlag_ = true;
    released_.notify_all();
}

void TlsServer::join() {
    if (thread_.joinable()) thread_.join();
}

void TlsServer::serve() {
    // A client that goes away must not end the test program: the signal of a
    // write to it stays pending on this thread, which then ends.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // Waits up to 10 s for the one client; otherwise the thread just ends.
    if (port_ == 0 || !waitFor(listenFd_, POLLIN)) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The timeouts make blocking SSL reads and writes return instead of waiting forever for a
    // client that stopped.
    setTimeouts(fd);
    if (options_.speakTls) {
        serveTls(fd);
    } else {
        char hello[512];
        // Without TLS, reads one chunk of whatever the client opened with and answers in plain
        // text.
        [[maybe_unused]] ssize_t n = recv(fd, hello, sizeof hello, 0);
        static const char kPlain[] = "this server speaks no TLS\n";
        [[maybe_unused]] ssize_t sent = send(fd, kPlain, sizeof kPlain - 1, MSG_NOSIGNAL);
    }
    if (options_.after == AfterHandshake::kReset) {
        // Linger on with a zero timeout turns the close below into a reset, after whatever the
        // mode did.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(fd);
}

void TlsServer::serveTls(int fd) {
    std::unique_ptr<SSL, void (*)(SSL *)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    // A failed handshake leaves handshakeDone_ false, and serve then closes the socket.
    if (SSL_accept(ssl.get()) != 1) return;
    handshakeDone_ = true;
    version_ = SSL_version(ssl.get());
    clientPresentedCert_ = SSL_get0_peer_certificate(ssl.get()) != nullptr;
    char buf[16384];
    switch (options_.after) {
        case AfterHandshake::kEcho:
            // Echoes until the client closes, a read fails or a write is short, keeping a copy of
            // every byte.
            for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;) {
                received_.append(buf, static_cast<size_t>(n));
                if (SSL_write(ssl.get(), buf, n) != n) break;
            }
            break;
        case AfterHandshake::kCloseNotify:
            // Sends close_notify; serve then closes the socket.
            SSL_shutdown(ssl.get());
            break;
        case AfterHandshake::kGarbage: {
            static const char kJunk[] = "\x17\x03\x03\x00\x05junk!";
            // These bytes go straight to the socket, past the TLS layer, and the server then waits
            // for the client to react or for the time limit.
            [[maybe_unused]] ssize_t sent = send(fd, kJunk, sizeof kJunk - 1, MSG_NOSIGNAL);
            waitFor(fd, POLLIN);
            break;
        }
        case AfterHandshake::kRenegotiateThenSink:
            // If renegotiation fails, the connection closes without the hold.
            if (SSL_renegotiate(ssl.get()) != 1 || SSL_do_handshake(ssl.get()) != 1) break;
            [[fallthrough]];
        case AfterHandshake::kHoldThenSink: {
            std::unique_lock<std::mutex> lock(mutex_);
            // Holds until release() or 10 s, then keeps reading until the client closes or a read
            // fails.
            released_.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                               [this] { return releaseFlag_; });
            lock.unlock();
            for (int n; (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0;)
                received_.append(buf, static_cast<size_t>(n));
            break;
        }
        case AfterHandshake::kReplyThenDrop: {
            int n = 1;
            // n starts at 1 so that a replyAfter of 0 replies at once. Otherwise it reads until at
            // least replyAfter bytes have arrived, then writes the reply once if the last read
            // succeeded.
            while (received_.size() < options_.replyAfter &&
                   (n = SSL_read(ssl.get(), buf, sizeof buf)) > 0)
                received_.append(buf, static_cast<size_t>(n));
            if (n > 0)
                SSL_write(ssl.get(), options_.reply.data(),
                          static_cast<int>(options_.reply.size()));
            break;
        }
        case AfterHandshake::kDrop:
        // These modes do nothing after the handshake; serve closes the socket, with a reset in the
        // kReset case.
        case AfterHandshake::kReset:
            break;
    }
}

}  // namespace kltest
