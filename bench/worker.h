// The frame both benchmark clients share: one run of a client process as
// kl_bench starts it, the clocks and memory figures taken around its
// queries, and the one line of figures it prints for kl_bench to read.
//
//   client MODE HOST PORT QUERY COUNT [COLUMNS WIDTH]
//
// MODE "ingest" runs QUERY twice, keeping the rows each time: the first run
// is fresh (the process's first touch of that memory), measured while held
// and then released; the second is the warm run. A COUNT above 0 adds a
// third run in which the raw client only walks the rows. MODE "repeat" runs
// QUERY COUNT times, reading and dropping each answer (round trips,
// streaming). MODE "copyout" runs QUERY, a COPY TO STDOUT, COUNT times,
// taking every row. MODE "copyin" runs QUERY, a COPY FROM STDIN, and sends
// COUNT lines of COLUMNS values of WIDTH characters, as kx_generate makes
// them. MODE "lobj" writes COUNT chunks of QUERY bytes into a new large
// object and reads them back. HOST is a socket directory (leading '/') or an
// IPv4 address.
// Figures go to standard output as "name=value" pairs on one line; a
// failure goes to standard error with exit status 1.
//
// This frame holds no protocol code: the library client and the raw client
// bring their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace klbench {

// The warm run is framed by two calls that fail at once and show these
// numbers in a system-call trace, so that kl_bench counts the calls between.
constexpr long kWindowBegin = 0x4b4c0001;
constexpr long kWindowEnd = 0x4b4c0002;

struct Target {
    std::string host;  // socket directory or IPv4 address
    int port = 0;
    bool local() const { return !host.empty() && host[0] == '/'; }
};

// Rows and columns of one result, checked against the query's shape by
// kl_bench.
struct Shape {
    int64_t rows = 0;
    int64_t columns = 0;
};

// Figures in the order a client adds them.
class Report {
  public:
    void add(std::string name, double value) { figures_.emplace_back(std::move(name), value); }
    void print() const;

  private:
    std::vector<std::pair<std::string, double>> figures_;
};

// One client connection; each call throws std::runtime_error with the
// client's own text when the query fails or the answer is not rows.
class Client {
  public:
    virtual ~Client() = default;
    // Runs the query and keeps its rows until release().
    virtual Shape fetchAndKeep(const std::string &query) = 0;
    virtual void release() = 0;
    // Runs the query reading every field: the raw client keeps nothing; the
    // library cannot read rows without a result, so it keeps one until
    // release().
    virtual Shape fetchAndWalk(const std::string &query) = 0;
    // One query whose answer is read and dropped.
    virtual void runAndDrop(const std::string &query) = 0;
    // Runs a COPY TO STDOUT and takes every row; the bytes of data taken.
    virtual uint64_t copyOut(const std::string &query) = 0;
    // Runs a COPY FROM STDIN and sends rows lines of lineLength bytes each,
    // one after the other from data, one line per call or message.
    virtual void copyIn(const std::string &query, const char *data, size_t lineLength,
                        long rows) = 0;
    // Large objects, inside a transaction: loBegin makes a new object and
    // opens it for reading and writing; loWrite and loRead move one chunk
    // each (loRead gives the bytes read); loRewind puts the position back at
    // 0; loEnd closes and removes the object and ends the transaction.
    virtual void loBegin() = 0;
    virtual void loWrite(const char *chunk, size_t size) = 0;
    virtual void loRewind() = 0;
    virtual size_t loRead(char *chunk, size_t size) = 0;
    virtual void loEnd() = 0;
    // Figures only this client knows (bytes on the wire, record sizes).
    virtual void addFigures(Report &) const {}
};

using Connector = std::unique_ptr<Client> (*)(const Target &target);

// Parses the command line, connects through connect and runs the mode;
// returns the process's exit status.
int runClient(int argc, char **argv, Connector connect);

}  // namespace klbench
