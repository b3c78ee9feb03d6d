// One client connection's byte stream: plain or TLS, buffered both ways,
// with the test controls (byte-at-a-time replies, recording of input).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace kxtestd {

// The peer is gone (or the server stops): the session ends quietly.
struct ConnectionClosed {};

// The peer broke the protocol: the session reports it and ends.
struct ProtocolViolation {
    std::string message;
};

class Channel {
  public:
    Channel(int fd, int wakeFd, const Config &config, int connectionNumber);
    ~Channel();
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    int fd() const { return fd_; }
    bool startTls(SSL_CTX *ctx);
    bool tlsActive() const { return ssl_ != nullptr; }

    // Input. Each call flushes queued output before it waits for the peer.
    uint8_t readByte();
    void readExact(void *dst, size_t n);
    int32_t readInt32();
    // Reads n bytes, growing with what arrives rather than with what was claimed.
    std::string readBytes(size_t n);
    // Reads n bytes and drops them.
    void skip(size_t n);
    // Reads up to and including a delimiter (a NUL by default), at most
    // limit bytes before it; the delimiter is not returned.
    std::string readCString(size_t limit, char delimiter = '\0');

    // While idle, a wake-up (notification) runs this hook before waiting on.
    void setIdleHook(std::function<void()> hook) { idleHook_ = std::move(hook); }
    void setIdle(bool idle) { idle_ = idle; }

    // Output. Messages get a length word when protocol 3 is on.
    void setProtocol3(bool on) { protocol3_ = on; }
    bool protocol3() const { return protocol3_; }
    void beginMessage(char type);
    void endMessage();
    void putByte(uint8_t b) { out_.push_back(static_cast<char>(b)); }
    void putInt16(int v);
    void putInt32(int32_t v);
    void putString(std::string_view s);  // with its NUL
    void putBytes(const void *p, size_t n) { out_.append(static_cast<const char *>(p), n); }
    void putBytes(std::string_view s) { out_.append(s); }
    // The output buffer itself, for encoders that write values in place.
    std::string &output() { return out_; }
    // Ends the message if it made the buffer large; call after endMessage-free appends.
    void maybeFlush();
    // Sends raw bytes at once (scripted answers); honours byte-at-a-time.
    void sendRaw(std::string_view bytes);
    void flush();

  private:
    void fill();
    void waitReadable();
    size_t recvSome(char *dst, size_t n);
    void sendAll(const char *p, size_t n);

    int fd_;
    int wakeFd_;
    const Config &config_;
    SSL *ssl_ = nullptr;
    int recordFd_ = -1;
    bool protocol3_ = true;
    bool idle_ = false;
    std::function<void()> idleHook_;
    std::vector<char> in_;
    size_t inPos_ = 0, inEnd_ = 0;
    std::string out_;
    size_t lengthPos_ = 0;
    bool hasLength_ = false;
};

}  // namespace kxtestd
