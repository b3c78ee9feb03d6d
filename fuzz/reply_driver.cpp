#include "reply_driver.h"

#include <algorithm>
#include <string_view>

#include "harness.h"

namespace klfuzz {

namespace {

// Heap growth allowed per input byte. A 2.0 row marks a NULL value with one
// bit and the result keeps a 16-byte cell for it: 128 bytes of cells for one
// byte of row, the most any message costs. Under 3.0 a NULL value takes 4
// bytes and a notification or error field a few bytes more than its record.
constexpr int64_t kBytesPerByte3 = 32;
constexpr int64_t kBytesPerByte2 = 160;
// The connection's buffers, result blocks and the harness's own strings.
constexpr int64_t kConstantBytes = 2 << 20;
// Results any one wait may hand over before the harness stops asking; a
// COPY state answers every call.
constexpr int kMaxResults = 4096;

enum class Drive : uint8_t { kExec, kAsync, kExecExtended, kAsyncExtended };

struct Plan {
    Drive drive;
    bool prepared;
    bool fullClose;
    bool nonBlocking;
    KXverbosity verbosity;
    bool trace;
    Delivery delivery;
};

Plan readPlan(InputReader &in) {
    const uint8_t flags = in.byte();
    return {static_cast<Drive>(flags & 3),
            (flags & 4) != 0,
            (flags & 8) != 0,
            (flags & 16) != 0,
            static_cast<KXverbosity>(((flags >> 5) & 3) % 3),
            (flags & 128) != 0,
            readDelivery(in)};
}

// Three parameters: text, NULL and binary; the statement's result in binary
// when prepared.
const char *const kValues[] = {"42", nullptr, "\x01\x00\x02"};
const int kLengths[] = {0, 0, 3};
const int kFormats[] = {0, 0, 1};
const ObjectId kTypes[] = {23, 25, 17};

int sendCommand(KXconn *conn, const Plan &plan, const char *query) {
    if (plan.drive != Drive::kAsyncExtended) return KLsendQuery(conn, query);
    return plan.prepared
               ? KLsendQueryPrepared(conn, "stmt", 3, kValues, kLengths, kFormats, 1)
               : KLsendQueryParams(conn, query, 3, kTypes, kValues, kLengths, kFormats, 0);
}

KXresult *execCommand(KXconn *conn, const Plan &plan, const char *query) {
    if (plan.drive != Drive::kExecExtended) return KLexec(conn, query);
    return plan.prepared ? KLexecPrepared(conn, "stmt", 3, kValues, kLengths, kFormats, 1)
                         : KLexecParams(conn, query, 3, kTypes, kValues, kLengths, kFormats, 0);
}

// The asynchronous side: the bytes arrive in pieces, and between pieces the
// library reads and parses as an event loop would make it. Once the first
// command has ended the second one goes out, so the rest of the bytes
// answer it.
class AsyncRun {
  public:
    AsyncRun(KXconn *conn, ServerEnd &server, const Plan &plan)
        : conn_(conn), server_(server), plan_(plan) {}

    void run(std::string_view bytes) {
        if (!sendCommand(conn_, plan_, "select 1")) {
            checkConnection(conn_, server_.sent());
            return;
        }
        for (PieceFeeder feeder(server_, bytes, plan_.delivery); !feeder.done();) {
            const size_t piece = feeder.next();
            if (collect()) sendSecond();
            // A connection the library closed takes nothing more.
            if (piece == 0 && KLsocket(conn_) < 0) break;
        }
        server_.end(plan_.fullClose);
        drainBlocking();
    }

  private:
    // Takes every result that is complete without waiting; true once the
    // command has ended.
    bool collect() {
        (void)KLconsumeInput(conn_);
        drainNotifications(conn_);
        for (int i = 0; i < kMaxResults && !KLisBusy(conn_); ++i) {
            KXresult *res = KLgetResult(conn_);
            if (res == nullptr) return true;
            drainNotifications(conn_);
            // Only the COPY calls could go on from a COPY state.
            if (isCopyStatus(takeResult(res))) return false;
        }
        return false;
    }

    void sendSecond() {
        if (secondSent_) return;
        secondSent_ = true;
        (void)sendCommand(conn_, plan_, "select 2");
    }

    // After the last byte every wait ends: the stream is over.
    void drainBlocking() {
        for (int i = 0; i < kMaxResults; ++i) {
            KXresult *res = KLgetResult(conn_);
            if (res == nullptr) {
                if (secondSent_ || KLstatus(conn_) != KXCONN_READY) return;
                sendSecond();
                continue;
            }
            drainNotifications(conn_);
            if (isCopyStatus(takeResult(res))) return;
        }
    }

    KXconn *conn_;
    ServerEnd &server_;
    const Plan &plan_;
    bool secondSent_ = false;
};

// The synchronous side: every byte is there before the command starts.
void runExec(KXconn *conn, ServerEnd &server, const Plan &plan, std::string_view bytes) {
    server.send(bytes);
    server.end(plan.fullClose);
    (void)takeResult(execCommand(conn, plan, "select 1"));
    drainNotifications(conn);
    checkConnection(conn, server.sent());
    // A second command meets whatever the first left behind.
    (void)takeResult(KLexec(conn, "select 2"));
}

}  // namespace

void fuzzReplies(const uint8_t *data, size_t size, uint32_t protoVersion) {
    const bool v3 = klProtocolMajor(protoVersion) >= 3;
    InputScope scope(size, {v3 ? kBytesPerByte3 : kBytesPerByte2, kConstantBytes, true});
    {
        InputReader in(data, size);
        const Plan plan = readPlan(in);
        ServerEnd server;
        KXconn *conn = openConnection(server.takeClientFd(), protoVersion);
        if (plan.delivery.ownReceiver)
            KLsetNoticeReceiver(conn, readingReceiver, nullptr);
        else
            KLsetNoticeProcessor(conn, quietProcessor, nullptr);
        KLsetErrorVerbosity(conn, plan.verbosity);
        if (plan.trace) KLtrace(conn, traceSink());
        if (plan.nonBlocking) KLFUZZ_CHECK(KLsetnonblocking(conn, 1) == 0, "non-blocking switch");

        const std::string_view bytes = in.rest();
        if (plan.drive == Drive::kAsync || plan.drive == Drive::kAsyncExtended)
            AsyncRun(conn, server, plan).run(bytes);
        else
            runExec(conn, server, plan, bytes);
        drainNotifications(conn);
        checkConnection(conn, server.sent());
        KLfinish(conn);
    }
    scope.finish();
}

}  // namespace klfuzz
