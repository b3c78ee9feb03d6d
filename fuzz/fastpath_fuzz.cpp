// Fast-path replies, under either protocol: KLfn for an integer or for bytes,
// and lo_read, whose function id comes from the catalog query the library
// runs first (answered by the input too). A second call then meets whatever
// the first left unread.
//
// Input: a flags byte, then the server's bytes, all of which are there
// before the first call (a call waits until the exchange is over).
//   flags: bit 0 protocol 2.0 instead of 3.0; bits 1-2 the first call
//          (KLfn for an integer, KLfn for bytes, lo_read, lo_read then
//          lo_tell); bits 3-5 lo_read's length (kReadLengths); bit 6
//          non-blocking; bit 7 notices to a receiver of the harness.
#include <cstring>
#include <memory>
#include <string_view>

#include "harness.h"

namespace {

// A reply is read from the input buffer and lands in the caller's buffer.
constexpr int64_t kBytesPerByte = 32;
constexpr int64_t kConstantBytes = 2 << 20;
constexpr int kReadLengths[] = {0, 1, 3, 16, 100, 1000, 8192, 65536};
constexpr ObjectId kFunction = 1234;
constexpr int kDescriptor = 0;

enum class Call : uint8_t { kIntFn, kBytesFn, kRead, kReadTell };

KLfnArg intArg(int value) {
    KLfnArg arg{};
    arg.argLength = 4;
    arg.isInteger = 1;
    arg.u.intValue = value;
    return arg;
}

KLfnArg bytesArg(std::string_view bytes) {
    KLfnArg arg{};
    arg.argLength = static_cast<int>(bytes.size());
    arg.u.argBytes = bytes.data();
    return arg;
}

// A result says how the call went: OK with a value, or an error, with a
// text unless the server ended the exchange without any reply.
void checkOutcome(const KXresult *res, KXconn *conn) {
    if (res == nullptr) {
        KLFUZZ_CHECK(KLerrorMessage(conn)[0] != '\0', "nothing sent, and no text why");
        return;
    }
    klfuzz::inspectResult(res, false);
}

void intCall(KXconn *conn) {
    const KLfnArg args[] = {intArg(7), bytesArg("abc")};
    int value = 0;
    int length = 0;
    KXresult *res = KLfn(conn, kFunction, &value, &length, 1, args, 2);
    checkOutcome(res, conn);
    if (KLresultStatus(res) == KXRES_COMMAND_OK)
        KLFUZZ_CHECK(length >= -1 && length <= 4, "an integer of " + std::to_string(length));
    KLclear(res);
}

// KLfn cannot limit what it writes: the buffer holds any value the input can
// carry, and not a byte more, so that the sanitizer sees a write past it.
void bytesCall(KXconn *conn, size_t inputSize) {
    const size_t words = inputSize / sizeof(int) + 1;
    const std::unique_ptr<int[]> buffer(new int[words]);
    const KLfnArg args[] = {intArg(kDescriptor)};
    int length = 0;
    KXresult *res = KLfn(conn, kFunction, buffer.get(), &length, 0, args, 1);
    checkOutcome(res, conn);
    if (KLresultStatus(res) == KXRES_COMMAND_OK)
        KLFUZZ_CHECK(length == -1 || (length >= 0 && static_cast<size_t>(length) <= inputSize),
                     "a value of " + std::to_string(length) + " bytes");
    KLclear(res);
}

// lo_read never writes past the length asked for.
void readCall(KXconn *conn, int length) {
    const std::unique_ptr<char[]> buffer(new char[static_cast<size_t>(length)]);
    const int n = lo_read(conn, kDescriptor, buffer.get(), length);
    // A failure may come without a text: a server that ends the exchange, or
    // the lookup, without any reply leaves none.
    KLFUZZ_CHECK(n >= -1 && n <= length,
                 "lo_read of " + std::to_string(length) + " bytes gave " + std::to_string(n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const uint8_t flags = in.byte();
        const std::string_view bytes = in.rest();
        klfuzz::ServerEnd server;
        KXconn *conn = klfuzz::openConnection(server.takeClientFd(),
                                              (flags & 1) != 0 ? kProtocol2 : kProtocol3);
        if ((flags & 128) != 0)
            KLsetNoticeReceiver(conn, klfuzz::readingReceiver, nullptr);
        else
            KLsetNoticeProcessor(conn, klfuzz::quietProcessor, nullptr);
        if ((flags & 64) != 0) KLFUZZ_CHECK(KLsetnonblocking(conn, 1) == 0, "non-blocking switch");
        server.send(bytes);
        server.end(false);

        switch (static_cast<Call>((flags >> 1) & 3)) {
            case Call::kIntFn:
                intCall(conn);
                break;
            case Call::kBytesFn:
                bytesCall(conn, bytes.size());
                break;
            case Call::kRead:
                readCall(conn, kReadLengths[(flags >> 3) & 7]);
                break;
            case Call::kReadTell:
                readCall(conn, kReadLengths[(flags >> 3) & 7]);
                (void)lo_tell(conn, kDescriptor);
                break;
        }
        intCall(conn);
        klfuzz::drainNotifications(conn);
        klfuzz::checkConnection(conn, server.sent());
        KLfinish(conn);
    }
    scope.finish();
    return 0;
}
