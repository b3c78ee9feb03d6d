// What every harness shares: the invariants checked on each input, a server
// end for the library's socket, and a reader of every accessor of a result.
//
// A broken invariant prints what broke and aborts, so that the fuzzer keeps
// the input as a finding and the corpus replay fails on it.
#ifndef KLFUZZ_HARNESS_H
#define KLFUZZ_HARNESS_H

#include "kl_connect.h"
#include "kl_records.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace klfuzz {

[[noreturn]] void fail(const char *file, int line, const char *what, const std::string &detail);

#define KLFUZZ_CHECK(cond, detail)                                        \
    do {                                                                  \
        if (!(cond)) ::klfuzz::fail(__FILE__, __LINE__, #cond, (detail)); \
    } while (0)

// Number of descriptors the process has open.
int openDescriptors();

// The limits one input is held to: heap growth within
// bytesPerInputByte * input size + constantBytes, the same descriptors open
// afterwards, and, when leakFree, the heap back where it was.
struct Limits {
    int64_t bytesPerInputByte;
    int64_t constantBytes;
    bool leakFree;
};

// Opened at the start of an input; finish() checks the limits once
// everything the input made has been released.
class InputScope {
  public:
    InputScope(size_t inputSize, Limits limits);
    void finish();

  private:
    size_t inputSize_;
    Limits limits_;
    int descriptors_;
    int64_t heapBefore_;
};

// Takes header bytes off the front of an input; zeros once it is used up.
class InputReader {
  public:
    InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte();
    uint16_t word();
    // The next count bytes (fewer at the end).
    std::string_view take(size_t count);
    std::string_view rest() { return take(size_); }
    size_t remaining() const { return size_; }

  private:
    const uint8_t *data_;
    size_t size_;
};

// A socket pair: the library's end (non-blocking, as the connect code leaves
// a socket) and the server's end, which the harness writes replies into.
class ServerEnd {
  public:
    ServerEnd();
    ~ServerEnd();
    ServerEnd(const ServerEnd &) = delete;
    ServerEnd &operator=(const ServerEnd &) = delete;

    // The library's end; the connection object closes it.
    int takeClientFd();
    // Writes what the socket takes now; returns the bytes written.
    size_t send(std::string_view bytes);
    // End of stream for the library: a half close, or a full close (then
    // any bytes the library sent and nobody read make its reads fail).
    void end(bool fullClose);
    size_t sent() const { return sent_; }

  private:
    int fd_ = -1;
    int clientFd_ = -1;
    size_t sent_ = 0;
};

// How the server's bytes arrive, read from one input byte: bits 0-3 the
// largest piece, as a power of two; bits 4-6 the seed of the piece sizes;
// bit 7 notices go to a receiver of the harness rather than the default one.
struct Delivery {
    uint8_t largestPiece;
    uint32_t pieceSeed;
    bool ownReceiver;
};
Delivery readDelivery(InputReader &in);

// Feeds bytes to the library's socket in pieces of pseudo-random size, at
// most 2^largestPiece bytes and at least a 64th of the whole: the splits that
// matter are those inside messages, and a few dozen of them keep an input
// fast.
class PieceFeeder {
  public:
    PieceFeeder(ServerEnd &server, std::string_view bytes, const Delivery &delivery);
    // Sends the next piece: the bytes the socket took (0 when it took none).
    size_t next();
    bool done() const { return done_ >= bytes_.size(); }

  private:
    ServerEnd &server_;
    std::string_view bytes_;
    size_t done_ = 0;
    size_t largest_;
    size_t least_;
    uint32_t seed_;
};

// A connection object on a socket of its own, as if the start-up had
// finished, speaking the given protocol version.
KXconn *openConnection(int fd, uint32_t protoVersion);

// A text of the library's: every failure leaves one that ends in a newline.
bool endsInNewline(std::string_view text);

// The limits every connection must keep: a failed one says why, and its
// input buffer stays in proportion to what the server sent.
void checkConnection(const KXconn *conn, size_t bytesSent);

// Reads every accessor of the result, every cell included, checking what
// each answer promises. A fatal error has a text, except where the caller
// says none is promised (a fast-path call the server ended without a reply).
void inspectResult(const KXresult *res, bool fatalHasText = true);
// inspectResult, then frees the result; its status.
ExecStatusType takeResult(KXresult *res);
bool isCopyStatus(ExecStatusType status);

// Frees every queued notification after reading it.
void drainNotifications(KXconn *conn);

// Notice callbacks that read each notice and print nothing.
void readingReceiver(void *arg, const KXresult *res);
void quietProcessor(void *arg, const char *message);

// A stream that swallows the protocol trace; opened once per process.
FILE *traceSink();

// A private directory for files a harness writes; made once per process
// and removed at exit.
const std::string &scratchDirectory();

// Once per process, before the first input: no KX... variable comes from the
// environment the harness runs in, HOME is the scratch directory, and what
// the harnesses keep for the whole process (the trace sink) exists, so that
// no input is charged for it. The default LLVMFuzzerInitialize calls it.
void prepareProcess();

}  // namespace klfuzz

#endif  // KLFUZZ_HARNESS_H
