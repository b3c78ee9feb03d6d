// The parsers and the result accessors without a server. A whole reply is
// placed in a connection's input buffer and parsed into a result, so the
// numbers show the library's own work and not the kernel's; each iteration
// parses the same bytes again and frees the result (KLclear is part of the
// cost, as it is for every application).
#include "kl_io.h"
#include "kl_protocol.h"
#include "kl_result.h"
#include "scripted_peer.h"
#include "test_conn.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

using kltest::be16;
using kltest::be32;
using kltest::cstr;
using kltest::msg3;

namespace {

constexpr int kTextOid = 25;
constexpr int kByteaOid = 17;

struct Shape {
    int rows;
    int columns;
    int width;
    bool binary;
};

Shape shapeOf(const benchmark::State &state) {
    return {static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
            static_cast<int>(state.range(2)), state.range(3) != 0};
}

// The value of every column of a row: the row number zero-padded to the
// width (its last digits when the width is smaller), as the test server's
// generator makes them.
std::string cellText(int row, int width) {
    std::string digits = std::to_string(row);
    const auto w = static_cast<size_t>(width);
    if (digits.size() >= w) return digits.substr(digits.size() - w);
    return std::string(w - digits.size(), '0') + digits;
}

std::string columnName(int i) {
    return "c" + std::to_string(i + 1);
}

int typeOf(const Shape &s) {
    return s.binary ? kByteaOid : kTextOid;
}

// Row description, rows and command completion under protocol 3.0.
std::string reply3(const Shape &s) {
    std::string desc = be16(s.columns);
    for (int c = 0; c < s.columns; ++c)
        desc += cstr(columnName(c)) + be32(0) + be16(0) + be32(typeOf(s)) + be16(-1) + be32(-1) +
                be16(s.binary ? 1 : 0);
    std::string out = msg3('T', desc);
    for (int r = 0; r < s.rows; ++r) {
        const std::string value = be32(s.width) + cellText(r, s.width);
        std::string body = be16(s.columns);
        for (int c = 0; c < s.columns; ++c) body += value;
        out += msg3('D', body);
    }
    return out + msg3('C', cstr("SELECT"));
}

// The same under protocol 2.0: no length words, every column set in the
// null bitmap, text lengths counting their own length word.
std::string reply2(const Shape &s) {
    std::string out = "T" + be16(s.columns);
    for (int c = 0; c < s.columns; ++c)
        out += cstr(columnName(c)) + be32(typeOf(s)) + be16(-1) + be32(-1);
    const std::string start =
        (s.binary ? "B" : "D") + std::string((static_cast<size_t>(s.columns) + 7) / 8, '\xff');
    for (int r = 0; r < s.rows; ++r) {
        const std::string value = be32(s.binary ? s.width : s.width + 4) + cellText(r, s.width);
        out += start;
        for (int c = 0; c < s.columns; ++c) out += value;
    }
    return out + "C" + cstr("SELECT");
}

// A ready connection without a socket whose input buffer holds one reply.
class LoadedConn {
  public:
    LoadedConn(uint32_t protocol, const std::string &reply) : conn_(makeEmptyKXconn()) {
        if (conn_ == nullptr || reply.size() > static_cast<size_t>(kMaxConnBufferSize) ||
            klCheckInBufferSpace(static_cast<int64_t>(reply.size()), conn_.get()) != 0)
            return;
        conn_->protoVersion = protocol;
        conn_->connStatus = KXCONN_READY;
        memcpy(conn_->inBuf, reply.data(), reply.size());
        size_ = static_cast<int32_t>(reply.size());
    }

    bool ok() const { return size_ > 0; }

    // Parses the reply from its start, as a running command, and hands over
    // the result. The parsers only read the buffer, so it can be reparsed.
    KXresult *parse() {
        KXconn *conn = conn_.get();
        conn->inConsumed = conn->inParsePos = 0;
        conn->inFilled = size_;
        conn->queryState = KXQUERY_BUSY;
        if (klProtocolMajor(conn->protoVersion) >= 3)
            klParseInput3(conn);
        else
            klParseInput2(conn);
        return klPrepareAsyncResult(conn);
    }

    bool allConsumed() const { return conn_->inConsumed == size_; }

  private:
    kltest::ConnPtr conn_;
    int32_t size_ = 0;
};

// Why a parse did not give the expected result, or NULL when it did.
const char *parseFault(LoadedConn &loaded, const Shape &s) {
    if (!loaded.ok()) return "cannot load the reply";
    kltest::ResultPtr res(loaded.parse());
    if (KLresultStatus(res.get()) != KXRES_TUPLES_OK) return "result is not KXRES_TUPLES_OK";
    if (!loaded.allConsumed()) return "reply not consumed";
    if (KLntuples(res.get()) != s.rows || KLnfields(res.get()) != s.columns)
        return "wrong result shape";
    const char *last = KLgetvalue(res.get(), s.rows - 1, s.columns - 1);
    if (last == nullptr || cellText(s.rows - 1, s.width) != last) return "wrong last value";
    return nullptr;
}

void parseReply(benchmark::State &state, uint32_t protocol) {
    const Shape shape = shapeOf(state);
    const std::string reply = protocol == kProtocol3 ? reply3(shape) : reply2(shape);
    LoadedConn loaded(protocol, reply);
    if (const char *fault = parseFault(loaded, shape)) {
        state.SkipWithError(fault);
        return;
    }
    for (auto _ : state) {
        kltest::ResultPtr res(loaded.parse());
        benchmark::DoNotOptimize(res.get());
    }
    state.SetItemsProcessed(state.iterations() * shape.rows);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(reply.size()));
}

void BM_Parse3(benchmark::State &state) {
    parseReply(state, kProtocol3);
}
void BM_Parse2(benchmark::State &state) {
    parseReply(state, kProtocol2);
}

// Many narrow rows (the per-row cost), the usual shape in text and binary,
// wide rows (the per-value cost) and long values (the copying).
void shapes(benchmark::internal::Benchmark *b) {
    b->ArgNames({"rows", "cols", "width", "binary"});
    b->Args({100000, 2, 4, 0});
    b->Args({10000, 10, 10, 0});
    b->Args({10000, 10, 10, 1});
    b->Args({1000, 100, 10, 0});
    b->Args({1000, 4, 1000, 0});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Parse3)->Apply(shapes);
BENCHMARK(BM_Parse2)->Apply(shapes);

size_t firstByte(const KXresult *res, int row, int column) {
    return static_cast<unsigned char>(KLgetvalue(res, row, column)[0]);
}
size_t length(const KXresult *res, int row, int column) {
    return static_cast<size_t>(KLgetlength(res, row, column));
}
size_t isNull(const KXresult *res, int row, int column) {
    return static_cast<size_t>(KLgetisnull(res, row, column));
}

// One accessor over every cell of a 100000 x 10 result, row by row.
void BM_Accessor(benchmark::State &state, size_t (*access)(const KXresult *, int, int)) {
    const Shape shape{100000, 10, 10, false};
    LoadedConn loaded(kProtocol3, reply3(shape));
    if (const char *fault = parseFault(loaded, shape)) {
        state.SkipWithError(fault);
        return;
    }
    kltest::ResultPtr res(loaded.parse());
    for (auto _ : state) {
        size_t sum = 0;
        for (int r = 0; r < shape.rows; ++r)
            for (int c = 0; c < shape.columns; ++c) sum += access(res.get(), r, c);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * shape.rows * shape.columns);
}

BENCHMARK_CAPTURE(BM_Accessor, KLgetvalue, firstByte)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Accessor, KLgetlength, length)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Accessor, KLgetisnull, isNull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
