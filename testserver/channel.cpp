/*
 * Implements one client connection's buffered byte stream. Reads take bytes from a fixed 64 KiB
 * input buffer that fill refills: it flushes queued output, waits on the socket and the wake-up
 * descriptor, then receives over TLS if startTls succeeded, or with plain recv otherwise. Writes
 * are appended to out_. beginMessage reserves a four-byte length field, endMessage patches it once
 * the body is known, and output is sent when 64 KiB has built up or before the next wait for
 * input. A closed peer or a failed call throws ConnectionClosed, and an over-long string throws
 * ProtocolViolation.
 */
#include "channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "registry.h"

namespace kxtestd {

namespace {

// The input buffer never grows, so a single receive can only fill the space between inEnd_ and the
// end of the buffer.
constexpr size_t kInBufferSize = 64 * 1024;
// endMessage and maybeFlush send out_ once it holds at least this many bytes, so a long run of
// rows goes out in pieces of about 64 KiB.
constexpr size_t kFlushThreshold = 64 * 1024;
// The output buffer keeps its memory across flushes, so that streaming a
// large answer touches the same pages again instead of fresh ones; a buffer
// that one long message made larger than this is given back.
constexpr size_t kKeptOutput = 1024 * 1024;

}  // namespace

// config is kept by reference, so the Config must outlive the Channel. Reserving twice the
// threshold leaves room for a message that carries the buffer past 64 KiB. If open fails,
// recordFd_ stays -1 and nothing is recorded.
Channel::Channel(int fd, int wakeFd, const Config &config, int connectionNumber)
    : fd_(fd), wakeFd_(wakeFd), config_(config), in_(kInBufferSize) {
    out_.reserve(2 * kFlushThreshold);
    if (!config.recordDir.empty()) {
        // Connection number 3, for example, records to recordDir/conn-3.bin, and O_TRUNC empties
        // any earlier file with that name.
        std::string path = config.recordDir + "/conn-" + std::to_string(connectionNumber) + ".bin";
        // Received bytes may hold passwords: readable by the owner only.
        recordFd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
}

// Only the TLS session and the recording file are released here; fd_ is not closed by this class.
Channel::~Channel() {
    if (ssl_) {
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
    }
    if (recordFd_ >= 0) close(recordFd_);
}

// On any failure ssl_ is set back to null, so tlsActive stays false and the destructor never shuts
// down a session whose handshake failed.
bool Channel::startTls(SSL_CTX *ctx) {
    ssl_ = SSL_new(ctx);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
        if (ssl_) SSL_free(ssl_);
        ssl_ = nullptr;
        return false;
    }
    return true;
}

// Blocks with no timeout until the socket has input. A wake-up ends the session if the registry is
// stopping. Otherwise, while the channel is idle, it runs the hook and flushes what the hook
// queued, then waits again.
void Channel::waitReadable() {
    for (;;) {
        // OpenSSL may already hold decrypted bytes that poll on the socket cannot see; waiting
        // here would then block although data is ready.
        if (ssl_ && SSL_pending(ssl_) > 0) return;
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed{};
        }
        if (fds[1].revents & POLLIN) {
            uint64_t count;
            // The counter is only drained. EAGAIN means nothing was left to read, and any other
            // error ends the session.
            if (read(wakeFd_, &count, sizeof count) < 0 && errno != EAGAIN)
                throw ConnectionClosed{};
            if (registry::stopping()) throw ConnectionClosed{};
            if (idle_ && idleHook_) {
                idleHook_();
                flush();
            }
        }
        // Any event counts, including hang-up and error, so the recv that follows sees the closed
        // peer and throws.
        if (fds[0].revents) return;
    }
}

// Returns at least one byte or throws. A recv result of 0 (the peer closed) ends the session, as
// does any SSL error other than WANT_READ or WANT_WRITE, which simply retry.
size_t Channel::recvSome(char *dst, size_t n) {
    for (;;) {
        if (ssl_) {
            int got = SSL_read(ssl_, dst, static_cast<int>(n));
            if (got > 0) return static_cast<size_t>(got);
            int err = SSL_get_error(ssl_, got);
            if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
            throw ConnectionClosed{};
        }
        ssize_t got = recv(fd_, dst, n, 0);
        if (got > 0) return static_cast<size_t>(got);
        if (got < 0 && errno == EINTR) continue;
        throw ConnectionClosed{};
    }
}

void Channel::fill() {
    // Output is flushed before blocking so that a reply the peer is waiting for has been sent;
    // otherwise both ends could wait on each other forever.
    flush();
    // Unread bytes are never moved to the front; positions go back to 0 only once every buffered
    // byte has been used.
    if (inPos_ == inEnd_) inPos_ = inEnd_ = 0;
    waitReadable();
    size_t got = recvSome(in_.data() + inEnd_, in_.size() - inEnd_);
    // Only the bytes just received are recorded. A failed write stops recording for good without
    // throwing.
    if (recordFd_ >= 0 && write(recordFd_, in_.data() + inEnd_, got) < 0) {
        close(recordFd_);  // a full disk ends the recording, not the session
        recordFd_ = -1;
    }
    inEnd_ += got;
}

uint8_t Channel::readByte() {
    if (inPos_ == inEnd_) fill();
    return static_cast<uint8_t>(in_[inPos_++]);
}

// Copies across as many refills as needed. Each fill adds at least one byte, so the loop always
// makes progress.
void Channel::readExact(void *dst, size_t n) {
    char *p = static_cast<char *>(dst);
    while (n > 0) {
        if (inPos_ == inEnd_) fill();
        size_t take = std::min(n, inEnd_ - inPos_);
        memcpy(p, in_.data() + inPos_, take);
        inPos_ += take;
        p += take;
        n -= take;
    }
}

void Channel::skip(size_t n) {
    while (n > 0) {
        if (inPos_ == inEnd_) fill();
        size_t take = std::min(n, inEnd_ - inPos_);
        inPos_ += take;
        n -= take;
    }
}

// Big-endian: the bytes 00 00 01 02 give 258, and FF FF FF FF gives -1.
int32_t Channel::readInt32() {
    unsigned char b[4];
    readExact(b, 4);
    return static_cast<int32_t>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) |
                                (uint32_t{b[2]} << 8) | uint32_t{b[3]});
}

// Grows the string chunk by chunk, so a huge n claimed by the peer only uses memory as bytes
// actually arrive.
std::string Channel::readBytes(size_t n) {
    std::string s;
    while (s.size() < n) {
        if (inPos_ == inEnd_) fill();
        size_t take = std::min(n - s.size(), inEnd_ - inPos_);
        s.append(in_.data() + inPos_, take);
        inPos_ += take;
    }
    return s;
}

// Searches only the buffered bytes. Without a delimiter it takes them all and refills, checking
// the running size each time. With limit 4, for example, "abcde" followed by the delimiter throws
// after 5 bytes, while "abcd" passes.
std::string Channel::readCString(size_t limit, char delimiter) {
    std::string s;
    for (;;) {
        if (inPos_ == inEnd_) fill();
        const char *start = in_.data() + inPos_;
        const void *nul = memchr(start, delimiter, inEnd_ - inPos_);
        size_t take =
            nul ? static_cast<size_t>(static_cast<const char *>(nul) - start) : inEnd_ - inPos_;
        if (s.size() + take > limit) throw ProtocolViolation{"invalid string in message"};
        s.append(start, take);
        inPos_ += take;
        if (nul) {
            // Steps past the delimiter so the next read starts after it.
            ++inPos_;
            return s;
        }
    }
}

// A type of 0 writes no type byte. The length field counts itself but not the type byte.
// hasLength_ captures protocol3_ here, so endMessage patches only a field that was reserved. Only
// one message can be open at a time, because lengthPos_ holds a single position.
void Channel::beginMessage(char type) {
    if (type) out_.push_back(type);
    lengthPos_ = out_.size();
    hasLength_ = protocol3_;
    if (hasLength_) out_.append(4, '\0');
}

void Channel::endMessage() {
    if (hasLength_) {
        size_t lengthPos = lengthPos_;
        // For example, with 4 length bytes and a 6-byte body, len is 10 and the field becomes 00
        // 00 00 0A.
        uint32_t len = static_cast<uint32_t>(out_.size() - lengthPos);
        out_[lengthPos] = static_cast<char>(len >> 24);
        out_[lengthPos + 1] = static_cast<char>(len >> 16);
        out_[lengthPos + 2] = static_cast<char>(len >> 8);
        out_[lengthPos + 3] = static_cast<char>(len);
    }
    maybeFlush();
}

void Channel::maybeFlush() {
    if (out_.size() >= kFlushThreshold) flush();
}

// Writes the low 16 bits, high byte first; 258 becomes 01 02.
void Channel::putInt16(int v) {
    out_.push_back(static_cast<char>(v >> 8));
    out_.push_back(static_cast<char>(v));
}

void Channel::putInt32(int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                 static_cast<char>(u)};
    out_.append(b, 4);
}

void Channel::putString(std::string_view s) {
    out_.append(s);
    out_.push_back('\0');
}

// SSL_write takes an int count, so each chunk is capped at 2^30 bytes. MSG_NOSIGNAL turns a
// vanished peer into an error return instead of a SIGPIPE that would end the process. Partial
// sends advance the pointer and the loop continues.
void Channel::sendAll(const char *p, size_t n) {
    while (n > 0) {
        if (ssl_) {
            int sent = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
            if (sent <= 0) {
                int err = SSL_get_error(ssl_, sent);
                if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) continue;
                throw ConnectionClosed{};
            }
            p += sent;
            n -= static_cast<size_t>(sent);
            continue;
        }
        ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            throw ConnectionClosed{};
        }
        p += sent;
        n -= static_cast<size_t>(sent);
    }
}

void Channel::sendRaw(std::string_view bytes) {
    // With byteAtATime off, the whole buffer goes out in as few sends as the kernel allows.
    if (!config_.byteAtATime) {
        sendAll(bytes.data(), bytes.size());
        return;
    }
    // Each byte is a separate send followed by the configured pause, so the client receives
    // replies split across many reads.
    for (char c : bytes) {
        sendAll(&c, 1);
        if (config_.byteDelayMicros > 0) usleep(static_cast<useconds_t>(config_.byteDelayMicros));
    }
}

void Channel::flush() {
    if (out_.empty()) return;
    sendRaw(out_);
    out_.clear();
    // shrink_to_fit followed by reserve gives back memory that one long message grew, and restores
    // the usual 128 KiB.
    if (out_.capacity() > kKeptOutput) {
        out_.shrink_to_fit();
        out_.reserve(2 * kFlushThreshold);
    }
}

}  // namespace kxtestd
