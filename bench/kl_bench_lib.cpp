// The library side of kl_bench: the same runs as the raw client, through
// libkl's public interface only (linked as the shared library applications
// use).
#include <cstdint>
#include <stdexcept>
#include <string>

#include "libkl.h"
#include "worker.h"

namespace {

// Implements the benchmark's client interface through libkl's public calls. The constructor
// connects and throws with the library's message on failure, and the destructor clears any held
// result before closing the connection. Both fetch methods go through run and keep their result in
// kept_ until release, the next fetch or destruction. COPY and large-object calls check each
// step's status and throw on the first mismatch. The large-object calls need loBegin first: they
// use the object and descriptor it opens inside a transaction, which loEnd commits.
class LibClient final : public klbench::Client {
  public:
    explicit LibClient(const klbench::Target &target) {
        const std::string conninfo = "host=" + target.host +
                                     " port=" + std::to_string(target.port) +
                                     " dbname=bench user=bench connect_timeout=10";
        conn_ = KLconnectdb(conninfo.c_str());
        if (conn_ == nullptr) throw std::runtime_error("no connection object");
        // A failed connect still returns an object, so its message is copied into a string before
        // KLfinish frees it.
        if (KLstatus(conn_) != KXCONN_READY) {
            std::string text = KLerrorMessage(conn_);
            KLfinish(conn_);
            throw std::runtime_error(text);
        }
    }
    ~LibClient() override {
        KLclear(kept_);
        KLfinish(conn_);
    }
    LibClient(const LibClient &) = delete;
    LibClient &operator=(const LibClient &) = delete;

    klbench::Shape fetchAndKeep(const std::string &query) override { return run(query, kept_); }
    void release() override {
        KLclear(kept_);
        kept_ = nullptr;
    }
    // Uses the same slot as fetchAndKeep, so this result also stays held until the next fetch,
    // release or destruction.
    klbench::Shape fetchAndWalk(const std::string &query) override { return run(query, kept_); }
    void runAndDrop(const std::string &query) override {
        KXresult *res = nullptr;
        run(query, res);
        KLclear(res);
    }

    uint64_t copyOut(const std::string &query) override {
        expect(KLexec(conn_, query.c_str()), KXRES_COPY_OUT);
        uint64_t bytes = 0;
        char *row = nullptr;
        int length;
        // Each positive length is one row the library allocated and this loop frees. The loop
        // stops at the first value that is not positive: only -1 counts as the normal end, and any
        // other value throws with the connection's message.
        while ((length = KLgetCopyData(conn_, &row, 0)) > 0) {
            bytes += static_cast<uint64_t>(length);
            KLfreemem(row);
        }
        if (length != -1) throw std::runtime_error(KLerrorMessage(conn_));
        finish();
        return bytes;
    }

    // data holds rows lines of lineLength bytes, back to back, and each line goes out in one
    // KLputCopyData call; for example, 3 rows of 10 bytes read 30 bytes.
    void copyIn(const std::string &query, const char *data, size_t lineLength, long rows) override {
        expect(KLexec(conn_, query.c_str()), KXRES_COPY_IN);
        for (long i = 0; i < rows; ++i, data += lineLength)
            if (KLputCopyData(conn_, data, static_cast<int>(lineLength)) != 1)
                throw std::runtime_error(KLerrorMessage(conn_));
        if (KLputCopyEnd(conn_, nullptr) != 1) throw std::runtime_error(KLerrorMessage(conn_));
        finish();
    }

    void loBegin() override {
        expect(KLexec(conn_, "begin"), KXRES_COMMAND_OK);
        object_ = lo_creat(conn_, LO_READ | LO_WRITE);
        if (object_ == 0) throw std::runtime_error(KLerrorMessage(conn_));
        descriptor_ = lo_open(conn_, object_, LO_READ | LO_WRITE);
        if (descriptor_ < 0) throw std::runtime_error(KLerrorMessage(conn_));
    }
    void loWrite(const char *chunk, size_t size) override {
        if (lo_write(conn_, descriptor_, chunk, static_cast<int>(size)) != static_cast<int>(size))
            throw std::runtime_error(KLerrorMessage(conn_));
    }
    void loRewind() override {
        if (lo_lseek(conn_, descriptor_, 0, 0) != 0)
            throw std::runtime_error(KLerrorMessage(conn_));
    }
    size_t loRead(char *chunk, size_t size) override {
        const int n = lo_read(conn_, descriptor_, chunk, static_cast<int>(size));
        if (n < 0) throw std::runtime_error(KLerrorMessage(conn_));
        return static_cast<size_t>(n);
    }
    void loEnd() override {
        // Success here means lo_close returns 0 and lo_unlink returns 1; either mismatch throws
        // before the commit is sent.
        if (lo_close(conn_, descriptor_) != 0 || lo_unlink(conn_, object_) != 1)
            throw std::runtime_error(KLerrorMessage(conn_));
        expect(KLexec(conn_, "commit"), KXRES_COMMAND_OK);
    }

  private:
    // Takes the result; it must have the given status.
    void expect(KXresult *res, ExecStatusType status) {
        // The status and the message are both taken before KLclear frees the result; with no
        // result, the message comes from the connection.
        const bool ok = KLresultStatus(res) == status;
        const std::string text = res != nullptr ? KLresultErrorMessage(res) : KLerrorMessage(conn_);
        KLclear(res);
        if (!ok) throw std::runtime_error(text.empty() ? "unexpected result" : text);
    }
    // Collects the results of the command after its COPY.
    void finish() {
        while (KXresult *res = KLgetResult(conn_)) expect(res, KXRES_COMMAND_OK);
    }

    klbench::Shape run(const std::string &query, KXresult *&slot) {
        // Clearing first frees the previous result before the next query runs, so each client
        // holds at most one result at a time.
        KLclear(slot);
        slot = KLexec(conn_, query.c_str());
        if (KLresultStatus(slot) != KXRES_TUPLES_OK)
            throw std::runtime_error(slot ? KLresultErrorMessage(slot) : KLerrorMessage(conn_));
        return {KLntuples(slot), KLnfields(slot)};
    }

    KXconn *conn_ = nullptr;
    KXresult *kept_ = nullptr;
    ObjectId object_ = 0;
    int descriptor_ = -1;
};

// The factory that klbench::runClient calls to get this client for a target.
std::unique_ptr<klbench::Client> connectLib(const klbench::Target &target) {
    return std::make_unique<LibClient>(target);
}

}  // namespace

int main(int argc, char **argv) {
    return klbench::runClient(argc, argv, connectLib);
}
