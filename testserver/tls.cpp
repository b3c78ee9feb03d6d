/*
 * Builds the OpenSSL server context from the Config's TLS version choice, certificate, key and
 * optional CA file. Each failing step frees the context and returns nullptr with a message built
 * from the OpenSSL error queue, so the caller owns a context only on success.
 */
#include "tls.h"

#include <openssl/err.h>

namespace kxtestd {

namespace {

std::string lastTlsError(const std::string &what) {
    char buf[256];
    // Only the earliest queued OpenSSL error is reported, truncated to the 256-byte buffer.
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return what + ": " + buf;
}

}  // namespace

SSL_CTX *makeServerTls(const Config &config, std::string &error) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) {
        error = lastTlsError("cannot create the TLS context");
        return nullptr;
    }
    auto fail = [&](const std::string &what) {
        error = lastTlsError(what);
        SSL_CTX_free(ctx);
        return nullptr;
    };
    // A maximum of 0 lets OpenSSL go up to the highest version it supports, so by default TLS 1.0
    // and up are allowed; Tls10 pins both ends at 1.0, and Tls13 pins both at 1.3.
    int minVersion = TLS1_VERSION, maxVersion = 0;
    if (config.tls == TlsVersion::Tls10) maxVersion = TLS1_VERSION;
    if (config.tls == TlsVersion::Tls13) minVersion = maxVersion = TLS1_3_VERSION;
    if (config.tls != TlsVersion::Tls13) {
        // TLS 1.0 clients need the legacy ciphers that the default level refuses.
        SSL_CTX_set_security_level(ctx, 0);
        if (SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0") != 1)
            return fail("cannot set the cipher list");
    }
    if (SSL_CTX_set_min_proto_version(ctx, minVersion) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, maxVersion) != 1)
        return fail("cannot set the TLS versions");
    SSL_CTX_set_dh_auto(ctx, 1);
    // A chain file lets intermediate certificates follow the server certificate in one PEM file.
    if (SSL_CTX_use_certificate_chain_file(ctx, config.sslCert.c_str()) != 1)
        return fail("cannot load certificate " + config.sslCert);
    // check_private_key makes a key that does not match the loaded certificate fail here rather
    // than at the handshake.
    if (SSL_CTX_use_PrivateKey_file(ctx, config.sslKey.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1)
        return fail("cannot load private key " + config.sslKey);
    // Without a CA file, client certificates are never requested.
    if (!config.sslCa.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, config.sslCa.c_str(), nullptr) != 1)
            return fail("cannot load CA file " + config.sslCa);
        // The CA file's subject names are sent to clients as acceptable issuers; if none can be
        // read the list is left unset.
        if (STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(config.sslCa.c_str()))
            SSL_CTX_set_client_CA_list(ctx, names);
        int mode = SSL_VERIFY_PEER;
        // Without requireClientCert a client may connect with no certificate, but one it does send
        // must verify.
        if (config.requireClientCert) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(ctx, mode, nullptr);
        static const unsigned char sessionContext[] = "kxtestd";
        // With peer verification on, OpenSSL needs a session id context for session resumption;
        // sizeof minus one leaves out the terminating NUL.
        SSL_CTX_set_session_id_context(ctx, sessionContext, sizeof sessionContext - 1);
    }
    return ctx;
}

}  // namespace kxtestd
