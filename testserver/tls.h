// The server's TLS context, from the command line's files and versions.
#pragma once

#include <openssl/ssl.h>

#include <string>

#include "config.h"

namespace kxtestd {

// nullptr with a message when the files cannot be used.
SSL_CTX *makeServerTls(const Config &config, std::string &error);

}  // namespace kxtestd
