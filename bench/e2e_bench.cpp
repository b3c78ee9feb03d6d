// End to end against the bundled test server over loopback TCP: KLexec of
// the server's row generator, from the query to the finished result. Besides
// time it reports the memory a result holds per byte of rows received, and
// how far the connection's input buffer grew for it.
#include "kl_connect.h"
#include "kl_result.h"
#include "test_server.h"
#include "test_conn.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct ConnCloser {
    void operator()(KXconn *conn) const { KLfinish(conn); }
};
using ClientPtr = std::unique_ptr<KXconn, ConnCloser>;

// One server for the whole run, started on first use and stopped at exit.
kltest::TestServer &server() {
    static kltest::TestServer instance;
    return instance;
}

// Bytes the C heap has handed out; 0 under the sanitizers, whose allocator
// the C library cannot see.
int64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<int64_t>(info.uordblks + info.hblkhd);
}

// What the row description and the data rows of the result took on the
// wire under protocol 3.0: type byte, length word, column count, then per
// column its fixed fields or its length word and bytes.
int64_t rowBytesOnWire(const KXresult *res) {
    constexpr int64_t kHeader = 1 + 4 + 2;
    constexpr int64_t kColumnFixed = 18;
    const int columns = KLnfields(res);
    int64_t total = kHeader;
    for (int c = 0; c < columns; ++c)
        total += static_cast<int64_t>(strlen(KLfname(res, c))) + 1 + kColumnFixed;
    for (int r = 0; r < KLntuples(res); ++r) {
        total += kHeader;
        for (int c = 0; c < columns; ++c) total += 4 + KLgetlength(res, r, c);
    }
    return total;
}

// Why the result is not the generator's rows x columns, or NULL.
const char *resultFault(const KXresult *res, int rows, int columns) {
    if (KLresultStatus(res) != KXRES_TUPLES_OK) return "query failed";
    if (KLntuples(res) != rows || KLnfields(res) != columns) return "wrong result shape";
    return nullptr;
}

void BM_Exec(benchmark::State &state) {
    const int rows = static_cast<int>(state.range(0));
    const int columns = static_cast<int>(state.range(1));
    const int width = static_cast<int>(state.range(2));
    if (!server().ok()) {
        state.SkipWithError(server().error().c_str());
        return;
    }
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(server().port()) +
                                 " dbname=bench user=bench connect_timeout=10";
    ClientPtr conn(KLconnectdb(conninfo.c_str()));
    if (conn == nullptr || KLstatus(conn.get()) != KXCONN_READY) {
        state.SkipWithError(conn ? KLerrorMessage(conn.get()) : "no connection object");
        return;
    }
    const std::string query = "select * from kx_generate(" + std::to_string(rows) + ", " +
                              std::to_string(columns) + ", " + std::to_string(width) + ")";

    // Untimed: the first run grows the connection's buffers; the second
    // shows what the result alone holds.
    KLclear(KLexec(conn.get(), query.c_str()));
    const int64_t before = heapInUse();
    kltest::ResultPtr res(KLexec(conn.get(), query.c_str()));
    const int64_t held = heapInUse() - before;
    if (const char *fault = resultFault(res.get(), rows, columns)) {
        state.SkipWithError(fault);
        return;
    }
    const int64_t wire = rowBytesOnWire(res.get());
    res.reset();

    for (auto _ : state) {
        kltest::ResultPtr timed(KLexec(conn.get(), query.c_str()));
        if (const char *fault = resultFault(timed.get(), rows, columns)) {
            state.SkipWithError(fault);
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.SetBytesProcessed(state.iterations() * wire);
    if (held > 0)
        state.counters["result_bytes_per_byte"] =
            static_cast<double>(held) / static_cast<double>(wire);
    state.counters["in_buffer_bytes"] = conn->inBufSize;
}

BENCHMARK(BM_Exec)
    ->ArgNames({"rows", "cols", "width"})
    ->Args({100000, 10, 10})
    ->Args({10000, 100, 10})
    ->Args({1000, 4, 10000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
