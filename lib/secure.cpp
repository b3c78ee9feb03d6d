// Secure transport: every byte to and from the server passes through
// klsecure_read and klsecure_write, over the plain socket or through OpenSSL.
// Also the process-wide SSL context, each connection's SSL object with its
// own verification, the client handshake one non-blocking step at a time,
// and the callbacks the context runs: the client certificate and temporary
// Diffie-Hellman parameters. Any thread may run any of it for a connection
// of its own: what the process shares is made once or guarded.
#include "kl_secure.h"

#include "kl_buffer.h"
#include "kl_port.h"
#include "kl_testing.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <openssl/dh.h>
#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// The Diffie-Hellman callback and parameter calls are deprecated in OpenSSL 3,
// which never asks a client for them; they serve servers of older versions.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

constexpr size_t kReasonSize = 256;

// The one client context of the process and the socket I/O that every SSL
// object uses, both made by the first SSL connection and kept until the
// process ends. When they cannot be made, contextFailure says why, for that
// connection and every later one.
std::once_flag contextOnce;
SSL_CTX *sslContext = nullptr;
BIO_METHOD *socketMethod = nullptr;
char contextFailure[kReasonSize];

// Diffie-Hellman parameter caches, filled on first use under dhMutex and
// never freed; dh serves every length without a cache of its own.
std::mutex dhMutex;
DH *dh512 = nullptr;
DH *dh1024 = nullptr;
DH *dh2048 = nullptr;
DH *dh4096 = nullptr;
DH *dh = nullptr;

struct DhFree {
    void operator()(DH *params) const { DH_free(params); }
};
// The last set this thread generated, kept only until OpenSSL, which asked
// for it on this thread, has taken its own reference: it is never handed out
// twice, and goes with the next one or with the thread.
thread_local std::unique_ptr<DH, DhFree> dhGenerated;

// Public groups: a generated 512-bit safe prime and the 1024, 2048 and 4096-bit
// MODP primes of the IKE standards, each with generator 2.
constexpr char file_dh512[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MEYCQQD61fMNG8nWIWPYIaRTspVTIpYl+mTElRM+cJw70RSZVlgda9sHPLmdPrtq\n"
    "I+t6IBqmAAqneix2w9VOyUI6uyj/AgEC\n"
    "-----END DH PARAMETERS-----\n";

constexpr char file_dh1024[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIGHAoGBAP//////////yQ/aoiFowjTExmKLgNwc0SkCTgiKZ8x0Agu+pjsTmyJR\n"
    "Sgh5jjQE3e+VGbPNOkMbMCsKbfJfFDdP4TVtbVHCReSFtXZiXn7G9ExC6aY37WsL\n"
    "/1y29Aa37e44a/taiZ+lrp8kEXxLH+ZJKGZR7OZTgf//////////AgEC\n"
    "-----END DH PARAMETERS-----\n";

constexpr char file_dh2048[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxOb\n"
    "IlFKCHmONATd75UZs806QxswKwpt8l8UN0/hNW1tUcJF5IW1dmJefsb0TELppjft\n"
    "awv/XLb0Brft7jhr+1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXT\n"
    "mmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZww1Tkq8mATxdGwIyhgh\n"
    "fDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq\n"
    "5RXSJhiY+gUQFXKOWoqsqmj//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

constexpr char file_dh4096[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIICCAKCAgEA///////////JD9qiIWjCNMTGYouA3BzRKQJOCIpnzHQCC76mOxOb\n"
    "IlFKCHmONATd75UZs806QxswKwpt8l8UN0/hNW1tUcJF5IW1dmJefsb0TELppjft\n"
    "awv/XLb0Brft7jhr+1qJn6WunyQRfEsf5kkoZlHs5Fs9wgB8uKFjvwWY2kg2HFXT\n"
    "mmkWP6j9JM9fg2VdI9yjrZYcYvNWIIVSu57VKQdwlpZtZww1Tkq8mATxdGwIyhgh\n"
    "fDKQXkYuNs474553LBgOhgObJ4Oi7Aeij7XFXfBvTFLJ3ivL9pVYFxg5lUl86pVq\n"
    "5RXSJhiY+gUQFXKOWoqqxC2tMxcNBFB6M6hVIavfHLpk7PuFBFjb7wqK6nFXXQYM\n"
    "fbOXD4Wm4eTHq/WujNsJM9cejJTgSiVhnc7j0iYa0u5r8S/6BtmKCGTYdgJzPshq\n"
    "ZFIfKxgXeyAMu+EXV3phXWx3CYjAutlG4gjiT6B05asxQ9tb/OD9EI5LgtEgqSEI\n"
    "ARpyPBKnh+bXiHGaEL26WyaZwycYavTiPBqUaDS2FQvaJYPpyirUTOjbu8LbBN6O\n"
    "+S6O/BQfvsqmKHxZR05rwF2ZspZPoJDDoiM7oYZRW+ftH2EpcM7i16+4G912IXBI\n"
    "HNAGkSfVsFqpk7TqmI2P3cGG/7fckKbAj030Nck0BjGZ//////////8CAQI=\n"
    "-----END DH PARAMETERS-----\n";

struct StandardDh {
    int bits;
    DH **cache;
    const char *text;
    size_t size;  // with the terminating NUL
};

constexpr StandardDh kStandardDh[] = {
    {512, &dh512, file_dh512, sizeof file_dh512},
    {1024, &dh1024, file_dh1024, sizeof file_dh1024},
    {2048, &dh2048, file_dh2048, sizeof file_dh2048},
    {4096, &dh4096, file_dh4096, sizeof file_dh4096},
};

constexpr size_t kPathSize = 2048;
constexpr size_t kErrnoTextSize = 256;
constexpr size_t kUserScratchSize = 5120;

const char *errnoText(int errnum, char (&buf)[kErrnoTextSize]) {
    return klStrerror(errnum, buf, sizeof buf);
}

// Home directory of the real user; false when the user database has none.
bool realUserHome(char (&home)[kPathSize]) {
    passwd entry{};
    passwd *found = nullptr;
    char scratch[kUserScratchSize];
    if (klGetpwuid(getuid(), &entry, scratch, sizeof scratch, &found) != 0 || found == nullptr)
        return false;
    snprintf(home, sizeof home, "%s", found->pw_dir);
    return true;
}

// "<home>/.orvane/<file>"; false when it does not fit, since a cut path would
// name some other file.
bool formatUserPath(char (&path)[kPathSize], const char *home, const char *file) {
    int len = snprintf(path, sizeof path, "%s/.orvane/%s", home, file);
    return len >= 0 && static_cast<size_t>(len) < sizeof path;
}

bool userFileExists(char (&path)[kPathSize], const char *home, const char *file,
                    struct stat *status) {
    return formatUserPath(path, home, file) && stat(path, status) == 0;
}

int verify_cb(int ok, X509_STORE_CTX *) {
    return ok;
}

bool verifiesServer(const SSL *ssl) {
    return (SSL_get_verify_mode(ssl) & SSL_VERIFY_PEER) != 0;
}

// The context's client certificate callback: only a connection that
// verifies its server offers the user's certificate.
int clientCertWhenVerifying(SSL *ssl, X509 **x509, EVP_PKEY **pkey) {
    return verifiesServer(ssl) ? client_cert_cb(ssl, x509, pkey) : 0;
}

// ---------------------------------------------------------------------------
// Socket I/O under OpenSSL: the socket BIO's own reads, control, creation
// and destruction, with sends that never raise SIGPIPE.

bool worthRetrying(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int socketFd(BIO *bio) {
    return static_cast<int>(BIO_get_fd(bio, nullptr));
}

int socketWrite(BIO *bio, const char *data, int len) {
    BIO_clear_retry_flags(bio);
    // MSG_NOSIGNAL: a server that has gone gives EPIPE, never a signal.
    const ssize_t n =
        send(socketFd(bio), data, static_cast<size_t>(len > 0 ? len : 0), MSG_NOSIGNAL);
    if (n < 0 && worthRetrying(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

BIO_METHOD *newSocketMethod() {
    const BIO_METHOD *plain = BIO_s_socket();
    const int index = BIO_get_new_index();
    if (index == -1) return nullptr;
    BIO_METHOD *method =
        BIO_meth_new(index | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "libkl socket");
    if (method == nullptr) return nullptr;
    if (BIO_meth_set_write(method, socketWrite) != 1 ||
        BIO_meth_set_read(method, BIO_meth_get_read(plain)) != 1 ||
        BIO_meth_set_ctrl(method, BIO_meth_get_ctrl(plain)) != 1 ||
        BIO_meth_set_create(method, BIO_meth_get_create(plain)) != 1 ||
        BIO_meth_set_destroy(method, BIO_meth_get_destroy(plain)) != 1) {
        BIO_meth_free(method);
        return nullptr;
    }
    return method;
}

// ---------------------------------------------------------------------------
// The context and each connection's SSL object

// What every connection shares; what one connection verifies is set on its
// own SSL object.
SSL_CTX *newClientContext() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) return nullptr;
    // The highest version both sides know is negotiated; servers that speak
    // only TLS 1.0 need security level 0 under OpenSSL 3.
    SSL_CTX_set_security_level(ctx, 0);
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The buffered I/O layer moves unsent bytes to the front of its buffer
    // before it retries a write.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_tmp_dh_callback(ctx, tmp_dh_cb);
    SSL_CTX_set_options(ctx, SSL_OP_SINGLE_DH_USE);
    SSL_CTX_set_client_cert_cb(ctx, clientCertWhenVerifying);
    return ctx;
}

void makeContext() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ERR_clear_error();
    socketMethod = newSocketMethod();
    if (socketMethod != nullptr) sslContext = newClientContext();
    if (sslContext == nullptr)
        snprintf(contextFailure, sizeof contextFailure, "%s", SSLerrmessage());
}

// The shared context, made by the first caller of the process; NULL with the
// text when it could not be made.
SSL_CTX *clientContext(KXconn *conn) {
    std::call_once(contextOnce, makeContext);
    if (sslContext == nullptr)
        klSetErrorText(&conn->errorText, "could not create SSL context: %s", contextFailure);
    return sslContext;
}

struct StoreFree {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

// How one connection checks its server: not at all without root.crt, else
// against the roots it lists; when the user is unknown, against no roots,
// so that no server passes.
struct ServerCheck {
    bool verify = true;
    StorePtr roots;
};

// False, with the text, when root.crt is there but cannot be read.
bool findServerCheck(KXconn *conn, ServerCheck &check) {
    char home[kPathSize];
    if (!realUserHome(home)) return true;
    char path[kPathSize];
    struct stat status {};
    if (!userFileExists(path, home, "root.crt", &status)) {
        check.verify = false;
        return true;
    }
    check.roots.reset(X509_STORE_new());
    if (!check.roots || X509_STORE_load_file(check.roots.get(), path) != 1) {
        klSetErrorText(&conn->errorText, "could not read root certificate list (%s): %s", path,
                       SSLerrmessage());
        return false;
    }
    return true;
}

// The connection's SSL object on its socket, checking the server as asked;
// false when OpenSSL could not make it.
bool attachSSL(KXconn *conn, SSL_CTX *context, ServerCheck &check) {
    SSL *ssl = conn->sslHandle = SSL_new(context);
    if (ssl == nullptr || SSL_set_ex_data(ssl, 0, conn) != 1) return false;
    BIO *bio = BIO_new(socketMethod);
    if (bio == nullptr) return false;
    BIO_set_fd(bio, conn->socketFd, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    if (!check.verify) return true;
    SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_cb);
    SSL_set_verify_depth(ssl, 1);
    // Without roots of its own the connection uses the context's store,
    // which stays empty.
    if (!check.roots) return true;
    if (SSL_set0_verify_cert_store(ssl, check.roots.get()) != 1) return false;
    check.roots.release();  // the SSL object owns it now
    return true;
}

void close_SSL(KXconn *conn) {
    if (SSL *ssl = conn->sslHandle) {
        // No close_notify for a handshake that never finished, nor after a
        // fatal error (marked by quiet shutdown), as OpenSSL requires.
        if (SSL_is_init_finished(ssl) && !SSL_get_quiet_shutdown(ssl)) SSL_shutdown(ssl);
        ERR_clear_error();
        SSL_free(ssl);
        conn->sslHandle = nullptr;
    }
    if (conn->peerCert != nullptr) {
        X509_free(conn->peerCert);
        conn->peerCert = nullptr;
    }
}

int initialize_SSL(KXconn *conn) {
    ERR_clear_error();
    SSL_CTX *context = clientContext(conn);
    if (context == nullptr) return -1;
    ServerCheck check;
    if (!findServerCheck(conn, check)) return -1;
    if (!attachSSL(conn, context, check)) {
        klSetErrorText(&conn->errorText, "could not establish SSL connection: %s", SSLerrmessage());
        close_SSL(conn);
        return -1;
    }
    return 0;
}

// What an SSL call left to do, once its failure text is written and errno is
// set the way the buffered I/O layer reads it.
enum class SslStep { kDone, kWantRead, kWantWrite, kFailed };

enum class SslCall { kTransfer, kHandshake };

SslStep fatalStep(KXconn *conn) {
    SSL_set_quiet_shutdown(conn->sslHandle, 1);
    return SslStep::kFailed;
}

SslStep endOfFile(KXconn *conn) {
    klSetErrorText(&conn->errorText, "SSL SYSCALL error: EOF detected");
    errno = ECONNRESET;
    return fatalStep(conn);
}

SslStep unrecognized(KXconn *conn) {
    klSetErrorText(&conn->errorText, "unrecognized SSL error code");
    // A stale EINTR or EAGAIN would make the caller retry a call that failed.
    errno = EPROTO;
    return SslStep::kFailed;
}

bool unexpectedEof(unsigned long code) {
    return ERR_GET_LIB(code) == ERR_LIB_SSL &&
           ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

SslStep classify(KXconn *conn, int result, SslCall call) {
    int savedErrno = errno;
    switch (SSL_get_error(conn->sslHandle, result)) {
        case SSL_ERROR_NONE:
            if (call == SslCall::kTransfer) return SslStep::kDone;
            return unrecognized(conn);
        case SSL_ERROR_WANT_READ:
            return SslStep::kWantRead;
        case SSL_ERROR_WANT_WRITE:
            return SslStep::kWantWrite;
        case SSL_ERROR_SSL:
            // OpenSSL 3 reports a peer that closed without close_notify here.
            if (unexpectedEof(ERR_peek_error())) {
                ERR_clear_error();
                return endOfFile(conn);
            }
            klSetErrorText(&conn->errorText, "SSL error: %s", SSLerrmessage());
            errno = ECONNRESET;
            return fatalStep(conn);
        case SSL_ERROR_SYSCALL:
            if (result == -1) {
                char buf[kErrnoTextSize];
                klSetErrorText(&conn->errorText, "SSL SYSCALL error: %s",
                               errnoText(savedErrno, buf));
                errno = savedErrno;
                return fatalStep(conn);
            }
            return endOfFile(conn);
        case SSL_ERROR_ZERO_RETURN:
            if (call == SslCall::kHandshake) return unrecognized(conn);
            errno = ECONNRESET;
            return SslStep::kFailed;
        default:
            return unrecognized(conn);
    }
}

// SSL_read and SSL_write count in int.
int clampedLength(size_t len) {
    return len > INT_MAX ? INT_MAX : static_cast<int>(len);
}

bool hasText(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// A verified certificate proves nothing unless it names the host asked for:
// the "host" option, else the "hostaddr" address.
bool peerNamesHost(KXconn *conn, const char **host) {
    if (!verifiesServer(conn->sslHandle)) return true;
    *host = hasText(conn->hostName) ? conn->hostName : conn->hostAddress;
    if (!hasText(*host)) {
        *host = "";
        return false;
    }
    int asAddress = X509_check_ip_asc(conn->peerCert, *host, 0);
    if (asAddress >= 0) return asAddress == 1;  // -2: not an address text
    return X509_check_host(conn->peerCert, *host, 0, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS,
                           nullptr) == 1;
}

void storePeerNames(KXconn *conn) {
    // Cleared first: a certificate without them leaves no text of an earlier one.
    conn->peerSubject[0] = '\0';
    conn->peerCommonName[0] = '\0';
    X509_NAME *subject = X509_get_subject_name(conn->peerCert);
    // Given a buffer, OpenSSL stops before the first entry that does not fit;
    // the whole line cut to the field keeps as much of the subject as fits.
    if (char *line = X509_NAME_oneline(subject, nullptr, 0)) {
        snprintf(conn->peerSubject, sizeof conn->peerSubject, "%s", line);
        OPENSSL_free(line);
    } else {
        X509_NAME_oneline(subject, conn->peerSubject, sizeof conn->peerSubject);
    }
    conn->peerSubject[sizeof conn->peerSubject - 1] = '\0';
    X509_NAME_get_text_by_NID(subject, NID_commonName, conn->peerCommonName,
                              sizeof conn->peerCommonName - 1);
    conn->peerCommonName[sizeof conn->peerCommonName - 1] = '\0';
    ERR_clear_error();
}

KXpollStatus failHandshake(KXconn *conn) {
    close_SSL(conn);
    return KXPOLL_FAILED;
}

KXpollStatus open_client_SSL(KXconn *conn) {
    ERR_clear_error();
    const int result = SSL_connect(conn->sslHandle);
    if (result <= 0) {
        switch (classify(conn, result, SslCall::kHandshake)) {
            case SslStep::kWantRead:
                return KXPOLL_READING;
            case SslStep::kWantWrite:
                return KXPOLL_WRITING;
            default:
                return failHandshake(conn);
        }
    }
    conn->peerCert = SSL_get1_peer_certificate(conn->sslHandle);
    if (conn->peerCert == nullptr) {
        klSetErrorText(&conn->errorText, "certificate could not be obtained: %s", SSLerrmessage());
        return failHandshake(conn);
    }
    storePeerNames(conn);
    const char *host = nullptr;
    if (!peerNamesHost(conn, &host)) {
        klSetErrorText(&conn->errorText,
                       "server certificate for \"%s\" does not match host name \"%s\"",
                       conn->peerCommonName, host);
        return failHandshake(conn);
    }
    return KXPOLL_OK;
}

// Hands the client certificate callback's result back after dropping what it
// must not pass on; OpenSSL frees whatever the out-pointers still hold.
int certResult(int result, X509 **x509, EVP_PKEY **pkey) {
    if (result != 1) {
        X509_free(*x509);
        *x509 = nullptr;
        EVP_PKEY_free(*pkey);
        *pkey = nullptr;
    }
    // A refusal must show as the callback's, not as queued library errors.
    if (result < 0) ERR_clear_error();
    return result;
}

bool privateToUser(const struct stat &status) {
    return S_ISREG(status.st_mode) && (status.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
           status.st_uid == getuid();
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Weak or broken groups are refused; a merely unusual generator is not.
bool usableDh(const DH *params) {
    int codes = 0;
    if (DH_check(params, &codes) == 0) return false;
    if (codes & DH_CHECK_P_NOT_PRIME) return false;
    return !((codes & DH_CHECK_P_NOT_SAFE_PRIME) && (codes & DH_NOT_SUITABLE_GENERATOR));
}

bool shortPrime(const DH *params, int keylength) {
    return DH_size(params) * 8 < keylength;
}

const StandardDh *standardDh(int keylength) {
    for (const StandardDh &entry : kStandardDh)
        if (entry.bits == keylength) return &entry;
    return nullptr;
}

// The cached parameters for the length, filling the cache on first use.
DH *cachedDh(int keylength) {
    std::lock_guard<std::mutex> lock(dhMutex);
    if (const StandardDh *standard = standardDh(keylength)) {
        if (*standard->cache == nullptr) *standard->cache = load_dh_file(keylength);
        if (*standard->cache == nullptr)
            *standard->cache = load_dh_buffer(standard->text, standard->size);
        return *standard->cache;
    }
    if (dh == nullptr) dh = load_dh_file(keylength);
    return dh;
}

}  // namespace

const char *SSLerrmessage() {
    thread_local char errbuf[32];
    unsigned long code = ERR_get_error();
    if (code == 0) return "No SSL error reported";
    if (const char *reason = ERR_reason_error_string(code)) return reason;
    // The fixed buffer cuts the text at 31 characters for the largest codes.
    if (snprintf(errbuf, sizeof errbuf, "SSL error code %lu", code) < 0) errbuf[0] = '\0';
    return errbuf;
}

int client_cert_cb(SSL *ssl, X509 **x509, EVP_PKEY **pkey) {
    auto *conn = static_cast<KXconn *>(SSL_get_ex_data(ssl, 0));
    char buf[kErrnoTextSize];
    char home[kPathSize];
    if (!realUserHome(home)) {
        klSetErrorText(&conn->errorText, "could not get user information");
        return certResult(-1, x509, pkey);
    }
    char certPath[kPathSize];
    struct stat status {};
    if (!userFileExists(certPath, home, "orvane.crt", &status)) return certResult(0, x509, pkey);
    {
        FileHandle file(fopen(certPath, "re"));
        if (!file) {
            klSetErrorText(&conn->errorText, "could not open certificate (%s): %s", certPath,
                           errnoText(errno, buf));
            return certResult(-1, x509, pkey);
        }
        ERR_clear_error();
        *x509 = PEM_read_X509(file.get(), nullptr, nullptr, nullptr);
        if (*x509 == nullptr) {
            klSetErrorText(&conn->errorText, "could not read certificate (%s): %s", certPath,
                           SSLerrmessage());
            return certResult(-1, x509, pkey);
        }
    }
    char keyPath[kPathSize];
    if (!userFileExists(keyPath, home, "orvane.key", &status)) {
        klSetErrorText(&conn->errorText, "certificate present, but not private key (%s)", keyPath);
        return certResult(0, x509, pkey);
    }
    if (!privateToUser(status)) {
        klSetErrorText(&conn->errorText, "private key (%s) has wrong permissions", keyPath);
        return certResult(-1, x509, pkey);
    }
    FileHandle keyFile(fopen(keyPath, "re"));
    if (!keyFile) {
        klSetErrorText(&conn->errorText, "could not open private key file (%s): %s", keyPath,
                       errnoText(errno, buf));
        return certResult(-1, x509, pkey);
    }
    struct stat opened {};
    if (fstat(fileno(keyFile.get()), &opened) != 0 || !sameFile(opened, status)) {
        klSetErrorText(&conn->errorText, "private key (%s) changed during execution", keyPath);
        return certResult(-1, x509, pkey);
    }
    ERR_clear_error();
    *pkey = PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, nullptr);
    if (*pkey == nullptr) {
        klSetErrorText(&conn->errorText, "could not read private key (%s): %s", keyPath,
                       SSLerrmessage());
        return certResult(-1, x509, pkey);
    }
    keyFile.reset();
    if (X509_check_private_key(*x509, *pkey) != 1) {
        klSetErrorText(&conn->errorText, "certificate/private key mismatch (%s): %s", keyPath,
                       SSLerrmessage());
        return certResult(-1, x509, pkey);
    }
    return certResult(1, x509, pkey);
}

DH *load_dh_file(int keylength) {
    char home[kPathSize];
    if (!realUserHome(home)) return nullptr;
    char name[32];
    snprintf(name, sizeof name, "dh%d.pem", keylength);
    char path[kPathSize];
    if (!formatUserPath(path, home, name)) return nullptr;
    FileHandle file(fopen(path, "re"));
    if (!file) return nullptr;
    // The loaders report nothing: their failures must not reach the queue
    // that the handshake in progress is judged by.
    ERR_set_mark();
    DH *params = PEM_read_DHparams(file.get(), nullptr, nullptr, nullptr);
    if (params != nullptr && (shortPrime(params, keylength) || !usableDh(params))) {
        DH_free(params);
        params = nullptr;
    }
    ERR_pop_to_mark();
    return params;
}

DH *load_dh_buffer(const char *text, size_t size) {
    if (size > INT_MAX) return nullptr;
    ERR_set_mark();
    DH *params = nullptr;
    if (BIO *bio = BIO_new_mem_buf(text, static_cast<int>(size))) {
        params = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    }
    ERR_pop_to_mark();
    return params;
}

DH *tmp_dh_cb(SSL *, int, int keylength) {
    DH *params = cachedDh(keylength);
    if (params == nullptr || shortPrime(params, keylength)) {
        // Not cached: the next such request generates again.
        dhGenerated.reset(DH_generate_parameters(keylength, DH_GENERATOR_2, nullptr, nullptr));
        params = dhGenerated.get();
    }
    return params;
}

int klsecure_initialize(KXconn *conn) {
    return initialize_SSL(conn);
}

KXpollStatus klsecure_open_client(KXconn *conn) {
    return open_client_SSL(conn);
}

bool klsecure_active(const KXconn *conn) {
    return conn->sslHandle != nullptr;
}

int klsecure_pending(const KXconn *conn) {
    return conn->sslHandle != nullptr ? SSL_pending(conn->sslHandle) : 0;
}

void klsecure_close(KXconn *conn) {
    if (conn->sslHandle != nullptr) close_SSL(conn);
}

ssize_t klsecure_read(KXconn *conn, void *ptr, size_t len) {
    if (conn->sslHandle == nullptr) return recv(conn->socketFd, ptr, len, 0);
    if (len == 0) return 0;
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(conn->sslHandle, ptr, clampedLength(len));
        switch (classify(conn, result, SslCall::kTransfer)) {
            case SslStep::kDone:
                return result;
            case SslStep::kWantRead:
                return 0;
            case SslStep::kWantWrite:
                continue;  // the write it needs is retried at once
            case SslStep::kFailed:
                return -1;
        }
    }
}

ssize_t klsecure_write(KXconn *conn, const void *ptr, size_t len, bool *needsInput) {
    if (needsInput != nullptr) *needsInput = false;
    // MSG_NOSIGNAL: a server that has gone gives EPIPE, never a signal.
    if (conn->sslHandle == nullptr) return send(conn->socketFd, ptr, len, MSG_NOSIGNAL);
    if (len == 0) return 0;
    ERR_clear_error();
    const int result = SSL_write(conn->sslHandle, ptr, clampedLength(len));
    switch (classify(conn, result, SslCall::kTransfer)) {
        case SslStep::kDone:
            return result;
        case SslStep::kWantRead:
            // A handshake under way waits for the server's next message.
            if (needsInput != nullptr) *needsInput = true;
            return 0;
        case SslStep::kWantWrite:
            return 0;
        case SslStep::kFailed:
            break;
    }
    return -1;
}

struct ssl_st *KLgetssl(KXconn *conn) {
    return conn == nullptr ? nullptr : conn->sslHandle;
}
