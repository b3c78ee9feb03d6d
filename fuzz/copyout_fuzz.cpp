// COPY data from the server, under either protocol. A connection on a socket
// pair runs a COPY command, and the input is the server's side: a COPY OUT
// start, rows or lines, the end of the data and the command's end. The data
// are read with KLgetCopyData (waiting or not), KLgetline or KLgetlineAsync
// into a buffer of a chosen size, and the COPY ends as that interface says
// (KLgetResult, or KLendcopy). A COPY IN start is answered with a row and
// the end of the data, by the interface the reader bits name.
//
// Input: a flags byte, a delivery byte (readDelivery), then the server's bytes.
//   flags: bit 0 protocol 2.0 instead of 3.0; bits 1-2 the reader
//          (KLgetCopyData waiting, KLgetCopyData not waiting, KLgetline,
//          KLgetlineAsync); bits 3-5 the line buffer's size (kLineSizes);
//          bit 6 the bytes arrive in pieces while a reader that does not
//          wait reads (else all of them before the command); bit 7
//          non-blocking.
#include <cstring>
#include <memory>
#include <string_view>

#include "harness.h"

namespace {

// The input buffer holds the data once, and rows are freed as they are read.
constexpr int64_t kBytesPerByte = 32;
constexpr int64_t kConstantBytes = 2 << 20;
// Calls of a reader, or results taken, before the harness stops.
constexpr int kMaxSteps = 1 << 16;
// COPY IN starts answered per input, each with one send.
constexpr int kMaxCopyInAnswers = 32;
constexpr int kLineSizes[] = {1, 2, 3, 4, 8, 16, 100, 8192};

enum class Reader : uint8_t { kCopyData, kCopyDataAsync, kGetline, kGetlineAsync };

bool waits(Reader reader) {
    return reader == Reader::kCopyData || reader == Reader::kGetline;
}

struct Plan {
    uint32_t protoVersion;
    Reader reader;
    int lineSize;
    bool inPieces;
    bool nonBlocking;
    klfuzz::Delivery delivery;
};

Plan readPlan(klfuzz::InputReader &in) {
    const uint8_t flags = in.byte();
    const auto reader = static_cast<Reader>((flags >> 1) & 3);
    return {(flags & 1) != 0 ? kProtocol2 : kProtocol3,
            reader,
            kLineSizes[(flags >> 3) & 7],
            (flags & 64) != 0 && !waits(reader),
            (flags & 128) != 0,
            klfuzz::readDelivery(in)};
}

// How one call of the reader went.
enum class Step { kData, kNothingYet, kEnd };

class CopyRun {
  public:
    CopyRun(KXconn *conn, const Plan &plan)
        : conn_(conn), plan_(plan), line_(new char[static_cast<size_t>(plan.lineSize)]) {}

    // Reads one row or line; what the call says about the data.
    Step read() {
        switch (plan_.reader) {
            case Reader::kCopyData:
            case Reader::kCopyDataAsync:
                return copyData(plan_.reader == Reader::kCopyDataAsync);
            case Reader::kGetline:
                return getline();
            case Reader::kGetlineAsync:
                return getlineAsync();
        }
        return Step::kEnd;
    }

    // Ends the COPY as the reader's interface does, then takes what is left
    // of the command; every wait ends, the stream being over.
    void finish() {
        // KLendcopy says 1 for a failure, for a result other than the
        // command's success, and, when non-blocking, for one still to come.
        if (plan_.reader == Reader::kGetline || plan_.reader == Reader::kGetlineAsync)
            (void)KLendcopy(conn_);
        (void)takeResults(true);
    }

    // A COPY IN: one row and the end, by the interface the reader bits name;
    // KLendcopy waits for the command's end, so not while bytes are to come.
    void answerCopyIn(bool mayWait) {
        const bool oldInterface =
            plan_.reader == Reader::kGetline || plan_.reader == Reader::kGetlineAsync;
        if (oldInterface && mayWait) {
            (void)KLputline(conn_, "1\tone\n");
            if (plan_.protoVersion == kProtocol2) (void)KLputnbytes(conn_, "\\.\n", 3);
            (void)KLendcopy(conn_);
            return;
        }
        (void)KLputCopyData(conn_, "1\tone\n", 6);
        // Under 2.0 an end with a reason is refused, and the plain end follows.
        if (plan_.reader == Reader::kCopyDataAsync && KLputCopyEnd(conn_, "stopped") == 1) return;
        (void)KLputCopyEnd(conn_, nullptr);
    }

    // Takes results until the command is over, or only those that are
    // complete when the rest of the bytes is still to come: true once a COPY
    // OUT is on.
    bool takeResults(bool wait) {
        for (int i = 0; i < kMaxSteps && (wait || !KLisBusy(conn_)); ++i) {
            KXresult *res = KLgetResult(conn_);
            if (res == nullptr) return false;
            klfuzz::drainNotifications(conn_);
            const ExecStatusType status = klfuzz::takeResult(res);
            if (status == KXRES_COPY_OUT) return true;
            if (status != KXRES_COPY_IN) continue;
            // The server end reads nothing: past a few dozen answers their
            // sends would fill the socket and wait for it for ever.
            if (copyInAnswers_ == kMaxCopyInAnswers) return false;
            ++copyInAnswers_;
            answerCopyIn(wait);
            // A COPY IN that could not be ended answers every call.
            if (conn_->queryState == KXQUERY_COPY_IN) return false;
        }
        return false;
    }

  private:
    Step copyData(bool async) {
        char *row = nullptr;
        const int n = KLgetCopyData(conn_, &row, async ? 1 : 0);
        const std::unique_ptr<char, void (*)(void *)> owned(row, KLfreemem);
        KLFUZZ_CHECK((n > 0) == (row != nullptr), "a row and its length disagree");
        if (n > 0) KLFUZZ_CHECK(row[n] == '\0', "a row not followed by a NUL");
        KLFUZZ_CHECK(n >= -2, "KLgetCopyData returned " + std::to_string(n));
        if (n == -2) KLFUZZ_CHECK(KLerrorMessage(conn_)[0] != '\0', "a failed read without a text");
        return n > 0 ? Step::kData : n == 0 ? Step::kNothingYet : Step::kEnd;
    }

    Step getline() {
        const int rc = KLgetline(conn_, line_.get(), plan_.lineSize);
        KLFUZZ_CHECK(rc >= -1 && rc <= 1, "KLgetline returned " + std::to_string(rc));
        KLFUZZ_CHECK(strnlen(line_.get(), static_cast<size_t>(plan_.lineSize)) <
                         static_cast<size_t>(plan_.lineSize),
                     "a line without its NUL");
        if (rc == -1) return Step::kEnd;
        // The end of the data comes as this line under both protocols.
        return rc == 0 && strcmp(line_.get(), "\\.") == 0 ? Step::kEnd : Step::kData;
    }

    Step getlineAsync() {
        const int n = KLgetlineAsync(conn_, line_.get(), plan_.lineSize);
        KLFUZZ_CHECK(n >= -1 && n <= plan_.lineSize,
                     "KLgetlineAsync returned " + std::to_string(n));
        return n > 0 ? Step::kData : n == 0 ? Step::kNothingYet : Step::kEnd;
    }

    KXconn *conn_;
    const Plan &plan_;
    std::unique_ptr<char[]> line_;  // exactly lineSize bytes
    int copyInAnswers_ = 0;
};

// Reads until the data end, or, with nothing buffered, until no more can be
// read.
void readAll(CopyRun &run, KXconn *conn) {
    for (int i = 0; i < kMaxSteps; ++i) {
        const Step step = run.read();
        klfuzz::drainNotifications(conn);
        if (step == Step::kEnd) return;
        if (step == Step::kNothingYet && KLconsumeInput(conn) == 0) return;
    }
}

// The bytes in pieces: the command's results and then the rows are taken
// as they arrive, without waiting. True once a COPY OUT is on.
bool readInPieces(CopyRun &run, KXconn *conn, klfuzz::ServerEnd &server, std::string_view bytes,
                  const Plan &plan) {
    bool copying = false;
    for (klfuzz::PieceFeeder feeder(server, bytes, plan.delivery); !feeder.done();) {
        if (feeder.next() == 0 && KLsocket(conn) < 0) break;
        (void)KLconsumeInput(conn);
        if (!copying && !(copying = run.takeResults(false))) continue;
        for (Step step = Step::kData; step == Step::kData;) step = run.read();
        klfuzz::drainNotifications(conn);
    }
    return copying;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::InputScope scope(size, {kBytesPerByte, kConstantBytes, true});
    {
        klfuzz::InputReader in(data, size);
        const Plan plan = readPlan(in);
        const std::string_view bytes = in.rest();
        klfuzz::ServerEnd server;
        KXconn *conn = klfuzz::openConnection(server.takeClientFd(), plan.protoVersion);
        if (plan.delivery.ownReceiver)
            KLsetNoticeReceiver(conn, klfuzz::readingReceiver, nullptr);
        else
            KLsetNoticeProcessor(conn, klfuzz::quietProcessor, nullptr);
        if (plan.nonBlocking) KLFUZZ_CHECK(KLsetnonblocking(conn, 1) == 0, "non-blocking switch");

        CopyRun run(conn, plan);
        if (KLsendQuery(conn, "copy t to stdout")) {
            const bool copying = plan.inPieces && readInPieces(run, conn, server, bytes, plan);
            // Whatever is left arrives at once, and the stream ends.
            server.send(bytes.substr(std::min(server.sent(), bytes.size())));
            server.end(false);
            if (copying || run.takeResults(true)) {
                readAll(run, conn);
                run.finish();
            }
        }
        klfuzz::drainNotifications(conn);
        klfuzz::checkConnection(conn, server.sent());
        KLfinish(conn);
    }
    scope.finish();
    return 0;
}
