// Secure transport (secure): every byte to and from the server, over the
// plain socket or through SSL, the SSL context, each connection's SSL object
// with its own verification, and the client handshake.
// The only part of the library that sees the SSL library; it calls nothing
// of the library but the error texts and the portability layer.
//
// Read and write keep the system calls' convention: a byte count, 0 (SSL:
// nothing this time, wait and retry), or -1 with errno set; ECONNRESET means
// the server has gone. Failure texts replace the connection's errorText. No
// call raises SIGPIPE or changes a signal's action; different threads may run
// these calls for different connections at once.
#ifndef KL_SECURE_H
#define KL_SECURE_H

#include "kl_records.h"

#include <sys/types.h>

// Gives the connection, which has none yet, its SSL object on socketFd,
// verifying the server as the user's root.crt asks; the process-wide context
// is made on first use. 0, or -1 (no SSL object).
int klsecure_initialize(KXconn *conn);
// One non-blocking handshake step, after klsecure_initialize; KXPOLL_FAILED
// frees the SSL object.
KXpollStatus klsecure_open_client(KXconn *conn);
// Shuts down and frees the SSL object and the server certificate, if any.
void klsecure_close(KXconn *conn);
ssize_t klsecure_read(KXconn *conn, void *ptr, size_t len);
// A retry after 0 must offer at least the bytes offered before (the buffer may
// move). After 0, *needsInput (when given) tells whether the write waits for
// the server's bytes (SSL in a handshake) rather than for room in the socket.
ssize_t klsecure_write(KXconn *conn, const void *ptr, size_t len, bool *needsInput = nullptr);
// True while the connection runs inside SSL.
bool klsecure_active(const KXconn *conn);
// Bytes SSL has decrypted and not yet handed out; 0 on a plain connection.
int klsecure_pending(const KXconn *conn);

#endif  // KL_SECURE_H
