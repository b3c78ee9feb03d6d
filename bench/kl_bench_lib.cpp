// The library side of kl_bench: the same runs as the raw client, through
// libkl's public interface only (linked as the shared library applications
// use).
#include <stdexcept>
#include <string>

#include "libkl.h"
#include "worker.h"

namespace {

class LibClient final : public klbench::Client {
  public:
    explicit LibClient(const klbench::Target &target) {
        const std::string conninfo = "host=" + target.host +
                                     " port=" + std::to_string(target.port) +
                                     " dbname=bench user=bench connect_timeout=10";
        conn_ = KLconnectdb(conninfo.c_str());
        if (conn_ == nullptr) throw std::runtime_error("no connection object");
        if (KLstatus(conn_) != KXCONN_READY) {
            std::string text = KLerrorMessage(conn_);
            KLfinish(conn_);
            throw std::runtime_error(text);
        }
    }
    ~LibClient() override {
        KLclear(kept_);
        KLclear(warm_);
        KLfinish(conn_);
    }
    LibClient(const LibClient &) = delete;
    LibClient &operator=(const LibClient &) = delete;

    klbench::Shape fetchAndKeep(const std::string &query) override { return run(query, kept_); }
    void release() override {
        KLclear(kept_);
        kept_ = nullptr;
    }
    klbench::Shape fetchWarm(const std::string &query) override { return run(query, warm_); }
    void releaseWarm() override {
        KLclear(warm_);
        warm_ = nullptr;
    }
    void runAndDrop(const std::string &query) override {
        KXresult *res = nullptr;
        run(query, res);
        KLclear(res);
    }

  private:
    klbench::Shape run(const std::string &query, KXresult *&slot) {
        KLclear(slot);
        slot = KLexec(conn_, query.c_str());
        if (KLresultStatus(slot) != KXRES_TUPLES_OK)
            throw std::runtime_error(slot ? KLresultErrorMessage(slot) : KLerrorMessage(conn_));
        return {KLntuples(slot), KLnfields(slot)};
    }

    KXconn *conn_ = nullptr;
    KXresult *kept_ = nullptr;
    KXresult *warm_ = nullptr;
};

std::unique_ptr<klbench::Client> connectLib(const klbench::Target &target) {
    return std::make_unique<LibClient>(target);
}

}  // namespace

int main(int argc, char **argv) {
    return klbench::runClient(argc, argv, connectLib);
}
