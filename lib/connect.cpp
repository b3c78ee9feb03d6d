// The connect state machine: resolving the server, opening the socket, SSL
// negotiation, the start-up packet, authentication and the start-up
// messages, one non-blocking step at a time; reset and teardown.
#include "kl_connect.h"

#include "kl_buffer.h"
#include "kl_escape.h"
#include "kl_exec.h"
#include "kl_io.h"
#include "kl_port.h"
#include "kl_protocol.h"
#include "kl_result.h"
#include "kl_secure.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <optional>

namespace {

// Drives a connection from its parsed options to a ready session as a state machine.
// connectDBStart resolves the host, or a Unix socket path, into an addrinfo list and sets
// KXCONN_OPEN_SOCKET; each KLconnectPoll call then runs runStep until a step returns a poll status
// telling the caller to wait for reading or writing, or reports OK or FAILED. The steps open a
// non-blocking socket per address, check the connect result, make the optional SSL request and
// handshake, send the start-up packet, answer authentication and, under protocol 2, run the
// environment set-up. A failed address moves on to the next one in the list, an 'E' answer or an
// old-style error drops to protocol 2 on the same address, and the 'allow' and 'prefer' SSL modes
// retry once with SSL and once without it. connectDBComplete loops on KLconnectPoll under a
// wall-clock deadline, and reset and finish both pass through closeKXconn.
constexpr int kDefaultPortNumber = 5432;
constexpr const char *kDefaultSocketDir = "/tmp";
constexpr size_t kSocketNameSize = 128;
constexpr size_t kErrnoTextSize = 256;
constexpr size_t kServiceTextSize = 1025;
// 1234 in the upper half, 5679 in the lower: no protocol version looks like it.
constexpr uint32_t kSslRequestCode = (1234u << 16) | 5679u;
// Bounds on the length word of an 'R' request and of an 'E' message; an 'E' outside its bounds is
// read as a pre-3.0 text error.
constexpr int kMinAuthLength = 8;
constexpr int kMaxAuthLength = 100;
constexpr int kMinErrorLength = 8;
constexpr int kMaxErrorLength = 30008;

// A step's answer: a poll result to hand back, or none to run the step of
// the status it has just set.
using Step = std::optional<KXpollStatus>;
// Returned by a step that has set a new connStatus, which KLconnectPoll runs at once without
// waiting on the socket.
constexpr Step kGoOn = std::nullopt;

bool isSet(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The number atoi would read, held to int range instead of overflowing.
int readNumber(const char *text) {
    // Example: "99999999999" clamps to INT_MAX, and text with no leading digits reads as 0.
    const long value = strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool sslModeIs(const KXconn *conn, const char *mode) {
    return conn->sslModeText != nullptr && strcmp(conn->sslModeText, mode) == 0;
}

// After this, KLconnectPoll answers FAILED on every later call.
KXpollStatus failPoll(KXconn *conn) {
    conn->connStatus = KXCONN_FAILED;
    return KXPOLL_FAILED;
}

// Nothing of an abandoned attempt may be read or sent on the next socket.
void abandonAttempt(KXconn *conn) {
    klCloseSocket(conn);
    klResetBuffers(conn);
    klClearAsyncResult(conn);
}

// Tries the same address again on a fresh socket, after the protocol or SSL choice has changed;
// addrCurrent stays where it is.
void retryAddress(KXconn *conn) {
    abandonAttempt(conn);
    conn->connStatus = KXCONN_OPEN_SOCKET;
}

// Callers have already checked that addrCurrent is not null; once it runs off the end,
// openSocketStep fails.
void nextAddress(KXconn *conn) {
    abandonAttempt(conn);
    conn->addrCurrent = conn->addrCurrent->ai_next;
}

int connectNoDelay(KXconn *conn) {
    int on = 1;
    // 1 on success; on failure the errno text goes into errorText and openSocketStep moves on to
    // the next address.
    if (setsockopt(conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return 1;
    klSetErrnoText(&conn->errorText, "could not set socket to TCP no delay mode: %s", errno);
    return 0;
}

int connectMakeNonblocking(KXconn *conn) {
    const int flags = fcntl(conn->socketFd, F_GETFL);
    // A failing F_GETFL gives -1, which also lands in the errno message.
    if (flags >= 0 && fcntl(conn->socketFd, F_SETFL, flags | O_NONBLOCK) == 0) return 1;
    klSetErrnoText(&conn->errorText, "could not set socket to non-blocking mode: %s", errno);
    return 0;
}

void connectFailureMessage(KXconn *conn, int errnum) {
    char reason[kErrnoTextSize];
    klStrerror(errnum, reason, sizeof reason);
    // For a Unix socket the service text from getnameinfo_all is what the message names as the
    // socket.
    if (conn->serverAddr.ss_family == AF_UNIX) {
        char service[kServiceTextSize];
        getnameinfo_all(&conn->serverAddr, conn->serverAddrLen, nullptr, 0, service, sizeof service,
                        NI_NUMERICSERV);
        klSetErrorText(&conn->errorText,
                       "could not connect to server: %s\n"
                       "\tIs the server running locally and accepting\n"
                       "\tconnections on Unix domain socket \"%s\"?",
                       reason, service);
        return;
    }
    // The host that was resolved: the address wins over the name.
    const char *host = isSet(conn->hostAddress) ? conn->hostAddress
                       : isSet(conn->hostName)  ? conn->hostName
                                                : "???";
    klSetErrorText(&conn->errorText,
                   "could not connect to server: %s\n"
                   "\tIs the server running on host \"%s\" and accepting\n"
                   "\tTCP/IP connections on port %s?",
                   reason, host, conn->portText != nullptr ? conn->portText : kDefaultPortText);
}

// Linux must not repeat a connect that a signal interrupted: it goes on in
// the background and ends in the writable wait. A full backlog of a local
// socket is a refusal, not a connect under way.
bool connectUnderWay(int err, int family) {
    // A true answer sends the step to the writable wait, where connectingStep reads SO_ERROR for
    // the final outcome.
    return err == 0 || err == EINPROGRESS || err == EINTR ||
           (err == EWOULDBLOCK && family != AF_UNIX);
}

Step openSocketStep(KXconn *conn) {
    for (;;) {
        const addrinfo *ai = conn->addrCurrent;
        if (ai == nullptr) return failPoll(conn);

        // The copy is limited to serverAddr's size, and the zeroing first leaves no bytes from the
        // previous address.
        const size_t addrLen = std::min<size_t>(ai->ai_addrlen, sizeof conn->serverAddr);
        memset(&conn->serverAddr, 0, sizeof conn->serverAddr);
        memcpy(&conn->serverAddr, ai->ai_addr, addrLen);
        conn->serverAddrLen = static_cast<uint32_t>(addrLen);
        conn->socketFd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (conn->socketFd < 0) {
            // A socket that cannot be created is skipped only while more addresses remain; on the
            // last one its errno becomes the error.
            if (ai->ai_next == nullptr) {
                klSetErrnoText(&conn->errorText, "could not create socket: %s", errno);
                return failPoll(conn);
            }
            conn->addrCurrent = ai->ai_next;
            continue;
        }
        // TCP_NODELAY is set only on non-Unix sockets; either failure closes this socket and tries
        // the next address.
        if ((ai->ai_family != AF_UNIX && !connectNoDelay(conn)) || !connectMakeNonblocking(conn)) {
            nextAddress(conn);
            continue;
        }
        // An immediate connect skips the wait: kGoOn runs connectingStep at once, which checks
        // SO_ERROR and records the local address.
        if (connect(conn->socketFd, ai->ai_addr, ai->ai_addrlen) == 0) {
            conn->connStatus = KXCONN_CONNECTING;
            return kGoOn;
        }
        const int err = errno;
        if (connectUnderWay(err, ai->ai_family)) {
            conn->connStatus = KXCONN_CONNECTING;
            return KXPOLL_WRITING;
        }
        // The refusal is written to errorText before moving on, so the message from the last
        // address tried remains when the list runs out.
        connectFailureMessage(conn, err);
        nextAddress(conn);
    }
}

Step connectingStep(KXconn *conn) {
    int pending = 0;
    socklen_t pendingLen = sizeof pending;
    // SO_ERROR holds the outcome of the non-blocking connect that the writable wait ended.
    if (getsockopt(conn->socketFd, SOL_SOCKET, SO_ERROR, &pending, &pendingLen) != 0) {
        klSetErrnoText(&conn->errorText, "could not get socket error status: %s", errno);
        return failPoll(conn);
    }
    if (pending != 0) {
        connectFailureMessage(conn, pending);
        // The failure on the last address ends the attempt with its message; otherwise the next
        // address is tried at once.
        if (conn->addrCurrent == nullptr || conn->addrCurrent->ai_next == nullptr)
            return failPoll(conn);
        nextAddress(conn);
        // nextAddress leaves the status unchanged, so it is set back here to open a socket.
        conn->connStatus = KXCONN_OPEN_SOCKET;
        return kGoOn;
    }
    socklen_t localLen = sizeof conn->localAddr;
    if (getsockname(conn->socketFd, reinterpret_cast<sockaddr *>(&conn->localAddr), &localLen) !=
        0) {
        klSetErrnoText(&conn->errorText, "could not get client address from socket: %s", errno);
        return failPoll(conn);
    }
    conn->localAddrLen = localLen;
    conn->connStatus = KXCONN_CONNECTED;
    // Returns WRITING so the caller waits for a writable socket before the first packet.
    return KXPOLL_WRITING;
}

KXpollStatus sendSslRequest(KXconn *conn) {
    // The request code goes out big-endian, most significant byte first, as a four-byte body.
    const unsigned char code[4] = {static_cast<unsigned char>(kSslRequestCode >> 24),
                                   static_cast<unsigned char>(kSslRequestCode >> 16),
                                   static_cast<unsigned char>(kSslRequestCode >> 8),
                                   static_cast<unsigned char>(kSslRequestCode)};
    if (klPacketSend(conn, 0, code, sizeof code) != 0) {
        klSetErrnoText(&conn->errorText, "could not send SSL negotiation packet: %s", errno);
        return failPoll(conn);
    }
    conn->connStatus = KXCONN_SSL_NEGOTIATE;
    return KXPOLL_READING;
}

KXpollStatus sendStartupPacket(KXconn *conn) {
    int length = 0;
    // Protocol 3 and later use the version 3 layout; length receives the packet's size in bytes.
    char *packet = klProtocolMajor(conn->protoVersion) > 2
                       ? klBuildStartupPacket3(conn, &length, EnvironmentOptions)
                       : klBuildStartupPacket2(conn, &length, EnvironmentOptions);
    if (packet == nullptr) {
        klSetErrorText(&conn->errorText, "out of memory");
        return failPoll(conn);
    }
    const int sent = klPacketSend(conn, 0, packet, static_cast<size_t>(length));
    // errno is saved before free can change it, so the message reports the send's own failure; the
    // packet is freed on both paths.
    const int err = errno;
    free(packet);
    if (sent != 0) {
        klSetErrnoText(&conn->errorText, "could not send startup packet: %s", err);
        return failPoll(conn);
    }
    conn->connStatus = KXCONN_AWAIT_AUTH;
    return KXPOLL_READING;
}

Step connectedStep(KXconn *conn) {
    // SSL is never tried over a Unix socket.
    if (conn->serverAddr.ss_family == AF_UNIX) conn->sslAllowed = 0;
    // The SSL request goes out only when SSL is allowed, not deferred by 'allow' mode and not
    // already running; otherwise, including right after a finished handshake, the start-up packet
    // is sent.
    if (conn->sslAllowed && !conn->sslDeferred && !klsecure_active(conn))
        return sendSslRequest(conn);
    return sendStartupPacket(conn);
}

// Used when mode "require" meets an 'N' or 'E' answer.
KXpollStatus sslRequired(KXconn *conn) {
    klSetErrorText(&conn->errorText, "server does not support SSL, but SSL was required");
    return failPoll(conn);
}

// The one-byte answer to the SSL request, read past the input buffer: the
// SSL records that may follow it belong to the handshake.
Step sslAnswer(KXconn *conn) {
    char answer = 0;
    ssize_t n;
    do {
        n = recv(conn->socketFd, &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    // Any recv error other than EINTR, EAGAIN included, ends the attempt.
    if (n < 0) {
        klSetErrnoText(&conn->errorText,
                       "could not receive server response to SSL negotiation packet: %s", errno);
        return failPoll(conn);
    }
    if (n == 0) {
        // Waiting again would find the same end of stream.
        klSetErrorText(&conn->errorText,
                       "could not receive server response to SSL negotiation packet: server "
                       "closed the connection unexpectedly");
        return failPoll(conn);
    }
    switch (answer) {
        case 'S':
            // The status stays SSL_NEGOTIATE and kGoOn comes back, so sslNegotiateStep goes
            // straight on to the handshake.
            if (klsecure_initialize(conn) != 0) return failPoll(conn);
            return kGoOn;
        case 'N':
            // The server refused SSL; unless it is required, the start-up packet goes out on the
            // same socket after the writable wait.
            if (sslModeIs(conn, "require")) return sslRequired(conn);
            conn->sslAllowed = 0;
            conn->connStatus = KXCONN_CONNECTED;
            return KXPOLL_WRITING;
        case 'E':
            // An 'E' is taken as a server that does not understand the request, so protocol drops
            // to 2 and the address is retried on a new socket with SSL off.
            if (conn->traceStream != nullptr)
                fprintf(conn->traceStream,
                        "Hubkeeper reports error, attempting fallback to pre-7.0.\n");
            if (sslModeIs(conn, "require")) return sslRequired(conn);
            conn->sslAllowed = 0;
            conn->protoVersion = kProtocol2;
            retryAddress(conn);
            return kGoOn;
        default:
            klSetErrorText(&conn->errorText, "received invalid response to SSL negotiation: %s",
                           klByteText(answer).text);
            return failPoll(conn);
    }
}

Step sslNegotiateStep(KXconn *conn) {
    if (!klsecure_active(conn)) {
        Step answered = sslAnswer(conn);
        // Only an 'S' goes on here, to the handshake; the other answers have
        // set their own status.
        if (answered.has_value() || conn->connStatus != KXCONN_SSL_NEGOTIATE) return answered;
    }
    // Called again on each poll until the handshake reports OK; READING and WRITING tell the
    // caller which wait the handshake needs.
    switch (const KXpollStatus handshake = klsecure_open_client(conn)) {
        case KXPOLL_OK:
            // With SSL now active, connectedStep sends the start-up packet next instead of another
            // request.
            conn->connStatus = KXCONN_CONNECTED;
            return KXPOLL_WRITING;
        case KXPOLL_READING:
        case KXPOLL_WRITING:
            return handshake;
        default:
            return failPoll(conn);
    }
}

KXpollStatus expectedAuthRequest(KXconn *conn, char type) {
    klSetErrorText(&conn->errorText, "expected authentication request from server, but received %s",
                   klByteText(type).text);
    return failPoll(conn);
}

// A server older than protocol 3.0 sent a bare text after the 'E'.
Step oldStyleError(KXconn *conn) {
    // Back to the message start, then past the type byte, to read the rest as text; klGets failing
    // means the text has not fully arrived.
    klInputRewind(conn);
    klInputSkipTo(conn, klInputPosition(conn) + 1);
    if (klGets(&conn->errorText, conn) != 0) return KXPOLL_READING;
    klInputConsume(conn);
    appendKLExpBufferChar(&conn->errorText, '\n');
    // The text is kept in errorText with a newline, and the same address is tried again under
    // protocol 2.
    conn->protoVersion = kProtocol2;
    retryAddress(conn);
    return kGoOn;
}

Step authError(KXconn *conn, bool protocol3, int32_t end) {
    KLmessage msg{conn, end, nullptr};
    if ((protocol3 ? klGetErrorNotice3(msg, true) : klGetErrorNotice2(msg, true)) != 0)
        return KXPOLL_READING;
    // The error message is consumed before any retry, so it is not parsed again.
    klInputConsume(conn);
    // Each retry clears the flag that allowed it, so it happens once per start.
    if (sslModeIs(conn, "allow") && !klsecure_active(conn) && conn->sslAllowed &&
        conn->sslDeferred) {
        conn->sslDeferred = 0;
        retryAddress(conn);
        return kGoOn;
    }
    if (sslModeIs(conn, "prefer") && klsecure_active(conn) && conn->sslAllowed &&
        !conn->sslDeferred) {
        conn->sslAllowed = 0;
        retryAddress(conn);
        return kGoOn;
    }
    // Any other error from the server during authentication ends the attempt.
    return failPoll(conn);
}

// The answer's text goes straight into the error buffer's block.
bool answerRequest(KXconn *conn, uint32_t request) {
    KLExpBufferData &text = conn->errorText;
    if (text.text == nullptr) return false;
    // On success fe_sendauth writes nothing, so the recomputed length then measures what the
    // buffer already held.
    const int rc =
        fe_sendauth(request, conn, conn->hostName, conn->passwordText, text.text, text.capacity);
    text.length = static_cast<unsigned int>(strlen(text.text));
    return rc == 0;
}

// bodyLength: the bytes after the length word under protocol 3.0, ending at
// end; -1 under 2.0, whose request has no length and whose salt is simply
// awaited.
Step authRequest(KXconn *conn, int32_t end, int32_t bodyLength) {
    int code = 0;
    // Missing bytes mean a later poll, and awaitAuthStep re-parses the message from its start.
    if (klGetInt(&code, 4, conn, end) != 0) return KXPOLL_READING;
    const auto request = static_cast<uint32_t>(code);
    const size_t saltLength = request == KXAUTH_MD5     ? sizeof conn->saltMd5
                              : request == KXAUTH_CRYPT ? sizeof conn->saltCrypt
                                                        : 0;
    // A salt the length leaves out would be read from beyond the message.
    if (bodyLength >= 0 && static_cast<size_t>(bodyLength) < 4 + saltLength)
        return expectedAuthRequest(conn, 'R');
    // For requests without a salt, saltLength is 0 and salt is never read into.
    char *salt = request == KXAUTH_MD5 ? conn->saltMd5 : conn->saltCrypt;
    if (saltLength > 0 && klGetnchar(salt, saltLength, conn, end) != 0) return KXPOLL_READING;
    // Under 3.0 any unread bytes up to end are skipped, so the next message starts at its
    // boundary.
    if (bodyLength >= 0) klInputSkipTo(conn, end);
    klInputConsume(conn);

    // Every request is answered, OK included, for which fe_sendauth sends nothing and succeeds;
    // the flush pushes out any answer that was written.
    if (!answerRequest(conn, request) || klFlush(conn) < 0) return failPoll(conn);
    // OK marks a query as busy so that authDoneStep can gather the start-up messages that follow
    // through KLisBusy and KLgetResult.
    if (request == KXAUTH_OK) {
        conn->connStatus = KXCONN_AUTH_DONE;
        conn->queryState = KXQUERY_BUSY;
    }
    // Other requests keep AWAIT_AUTH and return kGoOn, so a message already buffered is parsed at
    // once.
    return kGoOn;
}

Step awaitAuthStep(KXconn *conn) {
    // Each pass starts again from the unconsumed input, so a message that arrived in pieces is
    // read whole on a later poll.
    klInputRewind(conn);
    char type = 0;
    if (klGetc(&type, conn) != 0) return KXPOLL_READING;
    if (type != 'R' && type != 'E') return expectedAuthRequest(conn, type);

    const bool protocol3 = klProtocolMajor(conn->protoVersion) > 2;
    // Protocol 2 has no length word; 8 lies inside both ranges, so the bounds checks pass and
    // bodyLength becomes 4.
    int length = 8;
    if (protocol3 && klGetInt(&length, 4, conn) != 0) return KXPOLL_READING;
    // Example: a 3.0 'R' whose length word is 200 is over 100 and rejected, as is any length below
    // 8.
    if (type == 'R' && (length < kMinAuthLength || length > kMaxAuthLength))
        return expectedAuthRequest(conn, 'R');
    // An 'E' outside 8 to 30008 means the bytes after 'E' were not a length word but the start of
    // a pre-3.0 text error.
    if (type == 'E' && (length < kMinErrorLength || length > kMaxErrorLength))
        return oldStyleError(conn);

    // The length word counts its own 4 bytes.
    const int32_t bodyLength = length - 4;
    // When the body is not all buffered, the input buffer is grown to hold it before waiting;
    // int64_t keeps position plus length from overflowing, and failing to grow fails the attempt.
    if (klInputLeft(conn, klInputEnd(conn)) < bodyLength) {
        if (klCheckInBufferSpace(int64_t{klInputPosition(conn)} + bodyLength, conn) != 0)
            return failPoll(conn);
        return KXPOLL_READING;
    }
    // Under 2.0 the message ends wherever its fields do.
    const int32_t end = protocol3 ? klInputPosition(conn) + bodyLength : klInputEnd(conn);
    if (type == 'E') return authError(conn, protocol3, end);
    return authRequest(conn, end, protocol3 ? bodyLength : -1);
}

Step authDoneStep(KXconn *conn) {
    // Waits while the start-up messages after authentication are still arriving.
    if (KLisBusy(conn)) return KXPOLL_READING;
    // Any result here fails the start: a fatal error keeps the server's text, and any other result
    // gets a generic message.
    if (KXresult *res = KLgetResult(conn)) {
        if (KLresultStatus(res) != KXRES_FATAL_ERROR)
            klSetErrorText(&conn->errorText, "unexpected message from server during startup");
        klEndErrorText(&conn->errorText);
        KLclear(res);
        return failPoll(conn);
    }
    // The address list is freed only once authentication has succeeded, since earlier failures may
    // still need the next address.
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    conn->addrList = conn->addrCurrent = nullptr;
    if (klProtocolMajor(conn->protoVersion) > 2) {
        conn->connStatus = KXCONN_READY;
        return KXPOLL_OK;
    }
    // Under protocol 2 the environment options are sent after login, starting from the first entry
    // of EnvironmentOptions.
    conn->connStatus = KXCONN_ENV_SETUP;
    conn->setenvState = SETENV_SEND_OPTION;
    conn->setenvNext = EnvironmentOptions;
    return KXPOLL_WRITING;
}

Step envSetupStep(KXconn *conn) {
    conn->connStatus = KXCONN_READY;  // so that the set-up may send its commands
    // On OK the status stays READY as set above.
    switch (const KXpollStatus setup = klSetenvPoll(conn)) {
        case KXPOLL_READING:
        case KXPOLL_WRITING:
            // A server the parser had to give up on leaves no socket to wait on.
            if (conn->connStatus == KXCONN_FAILED) return failPoll(conn);
            conn->connStatus = KXCONN_ENV_SETUP;
            return setup;
        case KXPOLL_OK:
            return KXPOLL_OK;
        default:
            return failPoll(conn);
    }
}

Step runStep(KXconn *conn) {
    switch (conn->connStatus) {
        case KXCONN_OPEN_SOCKET:
            return openSocketStep(conn);
        case KXCONN_CONNECTING:
            return connectingStep(conn);
        case KXCONN_CONNECTED:
            return connectedStep(conn);
        case KXCONN_SSL_NEGOTIATE:
            return sslNegotiateStep(conn);
        case KXCONN_AWAIT_AUTH:
            return awaitAuthStep(conn);
        case KXCONN_AUTH_DONE:
            return authDoneStep(conn);
        case KXCONN_ENV_SETUP:
            return envSetupStep(conn);
        default:
            klSetErrorText(&conn->errorText,
                           "invalid connection state %c, probably indicative of memory "
                           "corruption",
                           static_cast<char>(conn->connStatus));
            return failPoll(conn);
    }
}

// Returns 0 so that callers can return its result directly.
int startFailed(KXconn *conn) {
    klCloseSocket(conn);
    conn->connStatus = KXCONN_FAILED;
    return 0;
}

int connectDBStart(KXconn *conn) {
    if (conn == nullptr) return 0;
    klResetBuffers(conn);
    // Options that never passed their checks (a reset of a connection that
    // failed there) must not connect: an unknown SSL mode would act as "prefer".
    if (!klKnownSslMode(conn->sslModeText)) {
        klSetErrorText(&conn->errorText, "invalid sslmode value: \"%s\"",
                       conn->sslModeText != nullptr ? conn->sslModeText : "");
        return startFailed(conn);
    }

    // Example: port text "6000" gives service "6000"; with no host the service becomes
    // "/tmp/.s.KXSQL.6000", or the same name under socketDir.
    const int port = isSet(conn->portText) ? readNumber(conn->portText) : kDefaultPortNumber;
    char service[kSocketNameSize];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    const char *host = nullptr;
    // A numeric address wins over a name and is resolved with AI_NUMERICHOST, so no name lookup is
    // made.
    if (isSet(conn->hostAddress)) {
        host = conn->hostAddress;
        hints.ai_flags = AI_NUMERICHOST;
    } else if (isSet(conn->hostName)) {
        host = conn->hostName;
    } else {
        hints.ai_family = AF_UNIX;
        const char *dir = isSet(conn->socketDir) ? conn->socketDir : kDefaultSocketDir;
        snprintf(service, sizeof service, "%s/.s.KXSQL.%d", dir, port);
    }

    addrinfo *list = nullptr;
    const int rc = getaddrinfo_all(host, service, &hints, &list);
    // A null list counts as failure even when rc is 0; whatever list came back is freed with the
    // hints family.
    if (rc != 0 || list == nullptr) {
        if (host != nullptr)
            klSetErrorText(&conn->errorText, "could not translate host name \"%s\" to address: %s",
                           host, kx_gai_strerror(rc));
        else
            klSetErrorText(&conn->errorText,
                           "could not translate Unix-domain socket path \"%s\" to address: %s",
                           service, kx_gai_strerror(rc));
        freeaddrinfo_all(hints.ai_family, list);
        return startFailed(conn);
    }

    // Only the first letter of the mode is tested: one starting with 'd' turns SSL off, one
    // starting with 'a' defers it to a retry.
    if (conn->sslModeText != nullptr && conn->sslModeText[0] == 'd') conn->sslAllowed = 0;
    if (conn->sslModeText != nullptr && conn->sslModeText[0] == 'a') conn->sslDeferred = 1;
    // A list left by an earlier start, as in a reset, is freed before the new one is stored.
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    conn->addrList = conn->addrCurrent = list;
    conn->addrListFamily = hints.ai_family;
    // Each start begins at protocol 3; fallbacks lower it only within this attempt.
    conn->protoVersion = kProtocol3;
    conn->connStatus = KXCONN_OPEN_SOCKET;

    // The first poll opens the socket; only WRITING, meaning a connect under way or done, counts
    // as started, and any other answer fails.
    if (KLconnectPoll(conn) == KXPOLL_WRITING) return 1;
    return startFailed(conn);
}

// A deadline of connect_timeout whole seconds from now.
time_t connectDeadline(const KXconn *conn) {
    const int seconds = klConnectTimeout(conn);
    // A connect_timeout of 0 means no deadline, passed on as time_t -1.
    if (seconds == 0) return static_cast<time_t>(-1);
    return time(nullptr) + seconds;
}

int connectDBComplete(KXconn *conn) {
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return 0;
    const time_t finish = connectDeadline(conn);
    KXpollStatus wanted = KXPOLL_WRITING;
    for (;;) {
        // The first wait is for writing, matching what connectDBStart's first poll returned; a
        // failed or timed-out wait marks the connection failed.
        if (klWaitTimed(wanted == KXPOLL_READING, wanted == KXPOLL_WRITING, conn, finish) != 0) {
            conn->connStatus = KXCONN_FAILED;
            return 0;
        }
        wanted = KLconnectPoll(conn);
        if (wanted == KXPOLL_OK) return 1;
        // FAILED, or any status that is neither a read nor a write wait, ends the loop.
        if (wanted != KXPOLL_READING && wanted != KXPOLL_WRITING) {
            conn->connStatus = KXCONN_FAILED;
            return 0;
        }
    }
}

void closeKXconn(KXconn *conn) {
    // The 'X' terminate message goes only to a ready connection; a failure to send it is ignored.
    if (conn->socketFd >= 0 && conn->connStatus == KXCONN_READY) {
        // The server may be gone already; the connection closes either way.
        if (klPutMsgStart('X', false, conn) == 0 && klPutMsgEnd(conn) == 0) (void)klFlush(conn);
    }
    conn->nonBlocking = 0;
    klCloseSocket(conn);
    conn->connStatus = KXCONN_FAILED;
    conn->queryState = KXQUERY_IDLE;
    klCopyEndTaken(conn);
    klClearAsyncResult(conn);
    // Freed here so that a reset starts without the previous session's ids.
    free(conn->loFunctionIds);
    conn->loFunctionIds = nullptr;
    klResetBuffers(conn);
}

// Where KLsetdbLogin puts each of its arguments.
constexpr char *KXconn::*kLoginFields[] = {
    &KXconn::hostName,     &KXconn::portText, &KXconn::optionText,  &KXconn::ttyText,
    &KXconn::databaseName, &KXconn::userName, &KXconn::passwordText};

}  // namespace

// A limit of one second would end at once when the clock ticks right after
// the start: it counts as two.
int klConnectTimeout(const KXconn *conn) {
    // Example: "1" gives 2, "30" gives 30, and "0", "-5" or text with no digits give 0, meaning no
    // limit.
    if (conn->timeoutText == nullptr) return 0;
    const int seconds = readNumber(conn->timeoutText);
    return seconds <= 0 ? 0 : std::max(seconds, 2);
}

KXconn *KLconnectStart(const char *conninfo) {
    KXconn *conn = makeEmptyKXconn();
    if (conn == nullptr) return nullptr;
    // A connection whose options fail is still returned, so the caller can read its error text;
    // only a failed allocation gives null.
    if (!connectOptions1(conn, conninfo) || !connectOptions2(conn)) return conn;
    if (!connectDBStart(conn)) conn->connStatus = KXCONN_FAILED;
    return conn;
}

KXconn *KLconnectdb(const char *conninfo) {
    KXconn *conn = KLconnectStart(conninfo);
    if (conn != nullptr && conn->connStatus != KXCONN_FAILED) connectDBComplete(conn);
    return conn;
}

KXconn *KLsetdbLogin(const char *host, const char *port, const char *options, const char *tty,
                     const char *dbName, const char *login, const char *pwd) {
    KXconn *conn = makeEmptyKXconn();
    if (conn == nullptr) return nullptr;
    if (!connectOptions1(conn, "")) return conn;
    // Argument order matches kLoginFields; null or empty arguments leave the value that
    // connectOptions1 set.
    const char *const arguments[] = {host, port, options, tty, dbName, login, pwd};
    for (size_t i = 0; i < std::size(arguments); ++i) {
        if (isSet(arguments[i]) && !klSetConnOption(conn, kLoginFields[i], arguments[i]))
            return conn;
    }
    if (!connectOptions2(conn)) return conn;
    if (connectDBStart(conn)) connectDBComplete(conn);
    return conn;
}

KXpollStatus KLconnectPoll(KXconn *conn) {
    if (conn == nullptr) return KXPOLL_FAILED;
    switch (conn->connStatus) {
        case KXCONN_READY:
            return KXPOLL_OK;
        case KXCONN_FAILED:
            return KXPOLL_FAILED;
        case KXCONN_AWAIT_AUTH:
        case KXCONN_AUTH_DONE: {
            // In these states new input is read first: a negative count fails, and 0 means nothing
            // new arrived, so wait for reading again.
            const int n = klReadData(conn);
            if (n < 0) return failPoll(conn);
            if (n == 0) return KXPOLL_READING;
            break;
        }
        case KXCONN_CONNECTING:
        case KXCONN_CONNECTED:
        case KXCONN_ENV_SETUP:
        case KXCONN_SSL_NEGOTIATE:
        case KXCONN_OPEN_SOCKET:
            break;
        default:
            klSetErrorText(&conn->errorText,
                           "invalid connection state, probably indicative of memory "
                           "corruption");
            return failPoll(conn);
    }
    for (;;) {
        // Loops while steps return kGoOn; on OK the client encoding is recorded as opened before
        // returning.
        if (const Step step = runStep(conn)) {
            if (*step == KXPOLL_OK) klEncodingOpened(&conn->openEncoding, conn->clientEncoding);
            return *step;
        }
    }
}

void KLfinish(KXconn *conn) {
    if (conn == nullptr) return;
    // conn is freed after this and must not be used again.
    closeKXconn(conn);
    freeKXconn(conn);
}

void KLreset(KXconn *conn) {
    if (conn == nullptr) return;
    closeKXconn(conn);
    // The reconnect reuses the options still held in conn; only the session state was cleared.
    if (connectDBStart(conn)) connectDBComplete(conn);
}

int KLresetStart(KXconn *conn) {
    if (conn == nullptr) return 0;
    closeKXconn(conn);
    return connectDBStart(conn);
}

KXpollStatus KLresetPoll(KXconn *conn) {
    // A reset runs the same state machine as a first connect.
    return KLconnectPoll(conn);
}
