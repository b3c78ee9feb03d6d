/*
 * A Unix-socket server on one detached thread that answers the library's connections with canned
 * replies in protocol 2.0 or 3 framing. The thread polls a wake pipe, the listening socket and up
 * to kMaxConnections accepted sockets; each socket's bytes are buffered and parsed first as a
 * start-up packet, then as messages. The harness calls prepare() before an input to choose the
 * version new connections start with and reset the counters, and settle() after it to wake the
 * thread and wait until every connection is closed and its buffer freed. rounds_ and open_ are
 * shared under mutex_; connections_ is touched only by the serving thread.
 */
#include "reconnect_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "harness.h"
#include "peer_thread.h"
#include "wire.h"

namespace klfuzz {

namespace {

using kltest::be32;
using kltest::cstr;

// The socket the library looks for when no host is named and no port set.
constexpr char kSocketName[] = "/.s.KXSQL.5432";
constexpr int kMajor3 = 3;
// A start-up packet's length word and version: the least a start-up is.
constexpr size_t kStartupHead = 8;
// A start-up or message length above this fails the input as malformed client output.
constexpr size_t kMaxStartup = 10000;
constexpr char kRefusal[] = "FATAL:  unsupported frontend protocol\n";

std::string lowered(std::string_view text) {
    std::string out;
    // Casting to unsigned char keeps bytes above 127 in the range tolower accepts.
    for (const char c : text) out += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trimmed(std::string_view text) {
    // An all-blank statement becomes empty, which statementAnswer answers as an empty query; "
    // BEGIN\n" becomes "BEGIN".
    const size_t first = text.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\n");
    return std::string(text.substr(first, last - first + 1));
}

// One row of one column; a 2.0 server names its portal first.
std::string oneRow(bool v3, const char *column, const char *value) {
    const kltest::Wire wire{v3};
    // A 2.0 reply opens with a 'P' portal message named "blank"; a 3 reply has no portal message.
    return (v3 ? "" : kltest::msg2('P', cstr("blank"))) + wire.rowDesc({column}) +
           wire.dataRow({value}) + wire.complete("SELECT");
}

// A statement's results, as this server's tables have them.
std::string statementAnswer(bool v3, const std::string &statement) {
    const kltest::Wire wire{v3};
    // The tests run in order on lowered text, so "SET client_encoding TO x" matches the "set "
    // prefix and gets SET, not a row.
    const std::string text = lowered(statement);
    if (text.empty()) return wire.empty();
    if (text == "begin") return wire.complete("BEGIN");
    if (text == "end" || text == "commit") return wire.complete("COMMIT");
    // rfind from position 0 is a prefix test.
    if (text.rfind("set ", 0) == 0) return wire.complete("SET");
    if (text.find("version()") != std::string::npos)
        return oneRow(v3, "version", "Orvane 7.4.8 on a fuzz harness");
    if (text.find("client_encoding") != std::string::npos)
        return oneRow(v3, "kx_client_encoding", "SQL_ASCII");
    return oneRow(v3, "?column?", kFollowUpValue);
}

}  // namespace

std::string followUpAnswer(bool v3) {
    return oneRow(v3, "?column?", kFollowUpValue) + kltest::Wire{v3}.ready();
}

// Removes one whole message from the front of in and returns true; on a partial message it returns
// false and leaves in as it was. In protocol 3 the length word counts itself but not the type
// byte: word 9 means 10 bytes in all and a 5-byte body. In 2.0 only 'Q' has a body, running
// through its NUL; any other type is one byte with an empty body.
bool takeClientMessage(std::string &in, bool v3, size_t maxLength, const char *where,
                       ClientMessage &message) {
    if (in.empty()) return false;
    message.type = in[0];
    size_t length = 1;
    if (v3) {
        if (in.size() < 5) return false;
        const uint32_t word = kltest::readBe32(in.data() + 1);
        // A word under 4 cannot count its own length.
        KLFUZZ_CHECK(word >= 4 && word <= maxLength, "a message '" + std::string(1, in[0]) +
                                                         "' of length " + std::to_string(word) +
                                                         " " + where);
        length = 1 + word;
    } else if (message.type == 'Q') {
        const size_t nul = in.find('\0');
        if (nul == std::string::npos) return false;
        length = nul + 1;
    }
    if (in.size() < length) return false;
    const size_t head = v3 ? 5 : 1;
    message.body = in.substr(head, length - head);
    in.erase(0, length);
    return true;
}

ReconnectServer::ReconnectServer(const std::string &directory) {
    listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    KLFUZZ_CHECK(listenFd_ >= 0, strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory + kSocketName;
    KLFUZZ_CHECK(path.size() < sizeof address.sun_path, "socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Removes a socket file left behind by an earlier process so that bind succeeds.
    unlink(path.c_str());
    KLFUZZ_CHECK(bind(listenFd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0,
                 path + ": " + strerror(errno));
    KLFUZZ_CHECK(listen(listenFd_, kMaxConnections) == 0, strerror(errno));
    // Writing to this pipe makes the serving thread's poll return; non-blocking so its drain loop
    // stops once the pipe is empty.
    KLFUZZ_CHECK(pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) == 0, strerror(errno));
    // As the peer thread: its start frees what its creation took, before any input.
    std::thread([this] { serve(); }).detach();
    std::unique_lock lock(mutex_);
    // Returns only after the thread has counted its first round and is about to poll.
    changed_.wait(lock, [this] { return rounds_ > 0; });
}

void ReconnectServer::prepare(bool v3) {
    v3_.store(v3);
    startups_.store(0);
    arrivals_.store(0);
}

void ReconnectServer::settle() {
    // Most inputs never reset: nothing arrived, and nothing waits to.
    pollfd backlog{listenFd_, POLLIN, 0};
    // No arrival counted and no connection pending on the listener: there is nothing to wait for.
    if (arrivals_.load() == 0 && poll(&backlog, 1, 0) == 0) return;
    std::unique_lock lock(mutex_);
    // Two whole rounds after a wake: a connection made before it has been
    // taken in and read to its end. Each round is woken, the serving thread
    // waiting for its sockets without a timeout.
    const uint64_t target = rounds_ + 2;
    const auto deadline = std::chrono::steady_clock::now() + kPeerDeadline;
    while (rounds_ < target || open_ > 0) {
        (void)!write(wakeFds_[1], "w", 1);
        // Any notify before the deadline counts; the loop condition then rechecks rounds_ and
        // open_.
        KLFUZZ_CHECK(changed_.wait_until(lock, deadline) == std::cv_status::no_timeout,
                     std::to_string(open_) +
                         " connections to the reconnection server still open after the input");
    }
}

void ReconnectServer::serve() {
    for (;;) {
        // Room for the pipe, the listener and every connection slot.
        pollfd fds[2 + kMaxConnections];
        int count = 0;
        fds[count++] = {wakeFds_[0], POLLIN, 0};
        fds[count++] = {listenFd_, POLLIN, 0};
        for (const Connection &connection : connections_)
            if (connection.fd >= 0) fds[count++] = {connection.fd, POLLIN, 0};
        {
            std::lock_guard lock(mutex_);
            // Counted before the poll, so two more rounds mean at least one whole pass of poll,
            // accept and reads begun after settle() woke the thread.
            ++rounds_;
            changed_.notify_all();
        }
        // A failed poll, such as one a signal interrupted, starts the round again.
        if (poll(fds, static_cast<nfds_t>(count), -1) < 0) continue;
        char drain[64];
        while (read(wakeFds_[0], drain, sizeof drain) > 0) {
        }
        // Marks that a connection arrived since prepare(), so later settle() calls wait.
        if ((fds[1].revents & POLLIN) != 0) ++arrivals_;
        accept();
        for (Connection &connection : connections_)
            if (connection.fd >= 0) readFrom(connection);
    }
}

void ReconnectServer::accept() {
    for (;;) {
        // The listener is non-blocking, so this loop ends once no connection is pending.
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        Connection *free = std::find_if(std::begin(connections_), std::end(connections_),
                                        [](const Connection &c) { return c.fd < 0; });
        // With every slot taken, the new connection is closed at once.
        if (free == std::end(connections_)) {
            ::close(fd);
            continue;
        }
        free->fd = fd;
        // A connection starts in the prepared version; takeStartup may switch it.
        free->v3 = v3_.load();
        free->started = false;
        std::lock_guard lock(mutex_);
        ++open_;
    }
}

void ReconnectServer::readFrom(Connection &connection) {
    char buffer[4096];
    for (;;) {
        // Reads until the socket is empty; end of stream or an error closes the connection.
        const ssize_t n = recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            close(connection);
            return;
        }
        connection.in.append(buffer, static_cast<size_t>(n));
        take(connection);
        // take() may have closed the connection, after a terminate or a refusal.
        if (connection.fd < 0) return;
    }
}

void ReconnectServer::take(Connection &connection) {
    while (connection.fd >= 0 &&
           (connection.started ? takeMessage(connection) : takeStartup(connection))) {
    }
}

// The start-up packet: true when one was taken.
bool ReconnectServer::takeStartup(Connection &connection) {
    const std::string &in = connection.in;
    if (in.size() < kStartupHead) return false;
    const uint32_t length = kltest::readBe32(in.data());
    KLFUZZ_CHECK(length >= kStartupHead && length <= kMaxStartup,
                 "a start-up packet of length " + std::to_string(length));
    if (in.size() < length) return false;
    // The major version is the high 16 bits of the version word: 0x00030000 gives 3, 0x00020000
    // gives 2.
    const int major = static_cast<int>(kltest::readBe32(in.data() + 4) >> 16);
    connection.in.erase(0, length);
    // A server prepared for 2.0 that is asked for protocol 3 answers as an older server does.
    if (major >= kMajor3 && !connection.v3) {
        // An old server's answer: a bare text, then the end of the connection.
        reply(connection, "E" + cstr(kRefusal));
        close(connection);
        return false;
    }
    // Otherwise the connection follows the client, so a 2.0 start-up to a server prepared for 3 is
    // served in 2.0.
    connection.v3 = major >= kMajor3;
    connection.started = true;
    const kltest::Wire wire{connection.v3};
    // An 'R' of 0 is the authentication request that asks for nothing more.
    std::string answer = wire.frame('R', be32(0));
    if (connection.v3)
        answer += kltest::msg3('S', cstr("client_encoding") + cstr("SQL_ASCII")) +
                  kltest::msg3('S', cstr("server_version") + cstr("7.4.8"));
    reply(connection, answer + wire.keyData(4242, 99) + wire.ready());
    ++startups_;
    return true;
}

// A message after the start-up: true when one was taken.
bool ReconnectServer::takeMessage(Connection &connection) {
    ClientMessage message;
    if (!takeClientMessage(connection.in, connection.v3, kMaxStartup, "to the reconnection server",
                           message))
        return false;
    // A terminate closes the connection; returning false ends the loop in take().
    if (message.type == 'X') {
        close(connection);
        return false;
    }
    KLFUZZ_CHECK(message.type == 'Q', "a message '" + std::string(1, message.type) +
                                          "' to the reconnection server, which expects queries");
    // The query text runs to its first NUL.
    answer(connection, message.body.substr(0, message.body.find('\0')));
    return true;
}

void ReconnectServer::answer(Connection &connection, const std::string &query) {
    const kltest::Wire wire{connection.v3};
    std::string answer;
    // Running to from == size answers the text after the last semicolon. "begin; ;select 1" gives
    // BEGIN, skips the blank, then one row; "" gives one empty-query answer; "x;" gives one row.
    for (size_t from = 0; from <= query.size();) {
        const size_t semicolon = std::min(query.find(';', from), query.size());
        const std::string statement =
            trimmed(std::string_view(query).substr(from, semicolon - from));
        // Blank statements add nothing, unless nothing has been answered yet.
        if (!statement.empty() || answer.empty())
            answer += statementAnswer(connection.v3, statement);
        from = semicolon + 1;
    }
    reply(connection, answer + wire.ready());
}

// Answers are small: the socket takes them whole.
void ReconnectServer::reply(Connection &connection, const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE.
        const ssize_t n =
            send(connection.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the library has gone
        done += static_cast<size_t>(n);
    }
}

void ReconnectServer::close(Connection &connection) {
    ::close(connection.fd);
    connection.fd = -1;
    // The buffer goes with the connection: no input keeps memory here.
    std::string().swap(connection.in);
    std::lock_guard lock(mutex_);
    --open_;
    // Wakes settle(), which waits for open_ to reach zero.
    changed_.notify_all();
}

}  // namespace klfuzz
