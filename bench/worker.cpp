/*
 * Runs one benchmark mode against a Client and prints its figures as one line. Each timed stretch
 * uses a Span, which samples wall clock, process CPU time, minor faults and voluntary context
 * switches when it is built and again in finish, then adds the differences to a Report under a
 * prefix. runClient parses the arguments, connects through the Connector and dispatches to ingest,
 * repeat, copyOut, copyIn or largeObject. It then lets the client append its own figures and
 * prints the report. ingest also reads resident memory from /proc/self/status, resetting the
 * kernel's peak counter first, so that peak_rss is measured from the start of the fresh run.
 */
#include "worker.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace klbench {

namespace {

// The seconds are widened to 64 bits before the multiply, so the product holds any realistic clock
// value in nanoseconds.
int64_t clockNs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A "Vm...:  N kB" line of /proc/self/status, in bytes.
int64_t statusBytes(const char *field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const size_t n = strlen(field);
    // Requiring ':' right after the name keeps a field from matching a longer name that starts
    // with it; strtoll skips the spaces and stops at " kB", so "VmRSS:   2048 kB" gives 2097152.
    while (std::getline(in, line))
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
            return std::strtoll(line.c_str() + n + 1, nullptr, 10) * 1024;
    // Reached when the file ends, or cannot be opened, without the field.
    throw std::runtime_error(std::string("no ") + field + " in /proc/self/status");
}

// The peak starts again from the present size.
void resetPeakRss() {
    int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open /proc/self/clear_refs");
    // The descriptor is closed before the result is checked, so a failed write does not leak it.
    const bool ok = write(fd, "5", 1) == 1;
    close(fd);
    if (!ok) throw std::runtime_error("cannot reset the peak RSS");
}

// The offset carries the mark; descriptor -1 is never open, so the call fails with EBADF and
// changes nothing.
void markWindow(long mark) {
    (void)lseek(-1, mark, SEEK_SET);
}

// Wall and CPU time, page faults and blocking waits over one stretch.
class Span {
  public:
    // The start sample is taken here; finish is const and leaves it alone, so each figure is
    // measured from construction.
    Span() { take(wall_, cpu_, faults_, waits_); }
    void finish(Report &report, const std::string &prefix) const {
        int64_t wall, cpu, faults, waits;
        take(wall, cpu, faults, waits);
        report.add(prefix + "_wall_ns", static_cast<double>(wall - wall_));
        report.add(prefix + "_cpu_ns", static_cast<double>(cpu - cpu_));
        report.add(prefix + "_minflt", static_cast<double>(faults - faults_));
        report.add(prefix + "_waits", static_cast<double>(waits - waits_));
    }

  private:
    // Minor faults come from ru_minflt and waits from ru_nvcsw, the voluntary context switches.
    static void take(int64_t &wall, int64_t &cpu, int64_t &faults, int64_t &waits) {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        faults = usage.ru_minflt;
        waits = usage.ru_nvcsw;
        cpu = clockNs(CLOCK_PROCESS_CPUTIME_ID);
        wall = clockNs(CLOCK_MONOTONIC);
    }
    int64_t wall_, cpu_, faults_, waits_;
};

void addShape(Report &report, const Shape &shape) {
    report.add("rows", static_cast<double>(shape.rows));
    // values is rows times columns, e.g. 1000 rows of 3 columns gives 3000.
    report.add("values", static_cast<double>(shape.rows * shape.columns));
}

void ingest(Client &client, const std::string &query, bool walk, Report &report) {
    resetPeakRss();
    // base is taken after the reset, so peak_rss is the growth of the high-water mark above the
    // size at the start.
    const int64_t base = statusBytes("VmRSS");
    Span fresh;
    const Shape shape = client.fetchAndKeep(query);
    fresh.finish(report, "fresh");
    report.add("peak_rss", static_cast<double>(statusBytes("VmHWM") - base));
    // clear_ns times only the release of the fresh rows.
    const int64_t clearStart = clockNs(CLOCK_MONOTONIC);
    client.release();
    report.add("clear_ns", static_cast<double>(clockNs(CLOCK_MONOTONIC) - clearStart));

    // Every later run must match the fresh run's row and column counts.
    auto sameShape = [&shape](const Shape &other) {
        if (other.rows != shape.rows || other.columns != shape.columns)
            throw std::runtime_error("the runs of the query differ in shape");
    };
    Span warm;
    // Only the warm fetch sits between the two marks.
    markWindow(kWindowBegin);
    const Shape again = client.fetchAndKeep(query);
    markWindow(kWindowEnd);
    warm.finish(report, "warm");
    client.release();
    sameShape(again);
    // runClient sets walk when COUNT is above 0.
    if (walk) {
        Span walking;
        const Shape walked = client.fetchAndWalk(query);
        walking.finish(report, "walk");
        client.release();
        sameShape(walked);
    }
    // The shape is added last, so rows and values follow the timing figures in the printed line.
    addShape(report, shape);
}

void repeat(Client &client, const std::string &query, long count, Report &report) {
    Span span;
    // A count of 0 runs nothing and reports an empty span.
    for (long i = 0; i < count; ++i) client.runAndDrop(query);
    span.finish(report, "repeat");
    report.add("count", static_cast<double>(count));
}

void copyOut(Client &client, const std::string &query, long count, Report &report) {
    uint64_t bytes = 0;
    Span span;
    // The byte total is summed in 64 bits over all runs.
    for (long i = 0; i < count; ++i) bytes += client.copyOut(query);
    span.finish(report, "copy");
    report.add("count", static_cast<double>(count));
    report.add("copy_bytes", static_cast<double>(bytes));
}

// Lines as kx_generate's COPY makes them: each value the row number (from 1)
// zero-padded to the width, its last digits when the width is smaller.
std::string generatedLines(long rows, int columns, int width) {
    std::string data;
    data.reserve(static_cast<size_t>(rows) * static_cast<size_t>(columns) * (width + 1));
    const std::string zeros(static_cast<size_t>(width), '0');
    for (long r = 1; r <= rows; ++r) {
        std::string value = zeros + std::to_string(r);
        // Keeps the last width characters: with width 3, row 7 gives "0007" then "007", and row
        // 12345 gives "00012345" then "345".
        value.erase(0, value.size() - static_cast<size_t>(width));
        for (int c = 0; c < columns; ++c) {
            data += value;
            // Values are separated by tabs and each line ends in a newline, so every line is
            // columns*(width+1) bytes, which is what the reserve above allows for.
            data += c + 1 < columns ? '\t' : '\n';
        }
    }
    return data;
}

void copyIn(Client &client, const std::string &query, long rows, int columns, int width,
            Report &report) {
    // A positive row count is needed because the line length below divides by it.
    if (rows < 1) throw std::runtime_error("COPY IN needs at least a row");
    const std::string data = generatedLines(rows, columns, width);
    // Every line has the same length, e.g. 2 columns of width 4 give 10 bytes per line.
    const size_t lineLength = data.size() / static_cast<size_t>(rows);
    Span span;
    // The data is generated before the span starts, so only the send is timed.
    client.copyIn(query, data.data(), lineLength, rows);
    span.finish(report, "copy");
    report.add("count", 1);
    report.add("copy_bytes", static_cast<double>(data.size()));
}

void largeObject(Client &client, size_t chunkSize, long chunks, Report &report) {
    if (chunkSize == 0) throw std::runtime_error("a chunk needs at least a byte");
    std::string chunk(chunkSize, '\0');
    // A repeating a-to-z pattern, so each read can be compared with the chunk written.
    for (size_t i = 0; i < chunkSize; ++i) chunk[i] = static_cast<char>('a' + i % 26);
    std::string back(chunkSize, '\0');
    // Creating the object happens before the write span, so it is not timed.
    client.loBegin();
    Span writing;
    for (long i = 0; i < chunks; ++i) client.loWrite(chunk.data(), chunkSize);
    writing.finish(report, "lo_write");
    client.loRewind();
    Span reading;
    for (long i = 0; i < chunks; ++i)
        if (client.loRead(back.data(), chunkSize) != chunkSize || back != chunk)
            throw std::runtime_error("a large object read gave other bytes");
    reading.finish(report, "lo_read");
    client.loEnd();
    report.add("count", static_cast<double>(chunks));
    // Computed in double, so a large product cannot overflow.
    report.add("lo_bytes", static_cast<double>(chunkSize) * static_cast<double>(chunks));
}

}  // namespace

void Report::print() const {
    // Pairs are separated by single spaces and values are printed rounded to whole numbers.
    for (size_t i = 0; i < figures_.size(); ++i)
        printf("%s%s=%.0f", i ? " " : "", figures_[i].first.c_str(), figures_[i].second);
    printf("\n");
    // Flushed so the line reaches the reader even if the process ends abruptly.
    fflush(stdout);
}

int runClient(int argc, char **argv, Connector connect) {
    // Either the five base arguments or the five plus COLUMNS and WIDTH.
    if (argc != 6 && argc != 8) {
        fprintf(stderr,
                "usage: %s ingest|repeat|copyout|copyin|lobj HOST PORT QUERY COUNT "
                "[COLUMNS WIDTH]\n",
                argv[0]);
        return 1;
    }
    const std::string mode = argv[1];
    const Target target{argv[2], atoi(argv[3])};
    const std::string query = argv[4];
    // atol gives 0 for non-numeric text, which passes the check below as a count of 0.
    const long count = atol(argv[5]);
    const int columns = argc == 8 ? atoi(argv[6]) : 1;
    const int width = argc == 8 ? atoi(argv[7]) : 1;
    try {
        // The check sits inside the try so that bad arguments are reported on standard error with
        // status 1, like any other failure.
        if (count < 0 || columns < 1 || width < 1) throw std::runtime_error("bad arguments");
        std::unique_ptr<Client> client = connect(target);
        Report report;
        if (mode == "ingest") {
            ingest(*client, query, count > 0, report);
        } else if (mode == "repeat") {
            repeat(*client, query, count, report);
        } else if (mode == "copyout") {
            copyOut(*client, query, count, report);
        } else if (mode == "copyin") {
            copyIn(*client, query, count, columns, width, report);
        } else if (mode == "lobj") {
            // In this mode QUERY holds the chunk size in bytes, not a query.
            largeObject(*client, static_cast<size_t>(atol(query.c_str())), count, report);
        } else {
            throw std::runtime_error("unknown mode " + mode);
        }
        // Client figures come after the mode's, at the end of the line.
        client->addFigures(report);
        report.print();
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
}

}  // namespace klbench
