// kl_bench: libkl against the raw limit. Starts the bundled test server,
// runs the library client (kl_bench_lib) and the raw client (kl_bench_raw)
// as separate processes one after the other on the same server, repeats,
// and prints a table of ratios with their median, minimum and maximum over
// the repetitions. bench/README.md explains every row.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "worker.h"

namespace {

using Figures = std::map<std::string, double>;

constexpr int kReadyTimeoutMs = 10000;
constexpr int kClientTimeoutMs = 900000;
// Large objects: this many calls of this many bytes each way.
constexpr long kLoChunk = 65536;
constexpr long kLoChunks = 256;

struct Options {
    long rows = 1000000;
    int columns = 10;
    int width = 8;
    int reps = 7;
    long roundTrips = 10000;
    bool syscalls = true;
};

void usage(const char *program) {
    printf(
        "usage: %s [--rows N] [--cols N] [--width N] [--reps N] [--round-trips N] "
        "[--no-syscalls]\n"
        "  defaults: 1000000 rows x 10 text columns x 8 bytes, 7 repetitions,\n"
        "  10000 round trips; --no-syscalls skips the traced runs (they need strace)\n",
        program);
}

Options parseOptions(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto number = [&](long min) {
            if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
            char *end = nullptr;
            const long v = strtol(argv[++i], &end, 10);
            if (*end != '\0' || v < min) throw std::runtime_error("bad value for " + arg);
            return v;
        };
        if (arg == "--rows") {
            o.rows = number(1);
        } else if (arg == "--cols") {
            o.columns = static_cast<int>(number(1));
        } else if (arg == "--width") {
            o.width = static_cast<int>(number(1));
        } else if (arg == "--reps") {
            o.reps = static_cast<int>(number(1));
        } else if (arg == "--round-trips") {
            o.roundTrips = number(1);
        } else if (arg == "--no-syscalls") {
            o.syscalls = false;
        } else if (arg == "--help") {
            usage(argv[0]);
            exit(0);
        } else {
            throw std::runtime_error("unknown option " + arg);
        }
    }
    return o;
}

// Reads a child's standard output to its end, killing it after timeoutMs.
std::string drain(int fd, pid_t pid, int timeoutMs) {
    std::string out;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            kill(pid, SIGKILL);
            throw std::runtime_error("a client ran out of time");
        }
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Starts argv[0] with its standard output on a pipe and env ("NAME=VALUE")
// added to its environment; returns the read end.
pid_t spawn(const std::vector<std::string> &args, int &outFd,
            const std::vector<std::string> &env = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        execvp(argv[0], argv.data());
        fprintf(stderr, "kl_bench: cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(fds[1]);
    outFd = fds[0];
    return pid;
}

// kxtestd on a free port and a private socket directory.
class Server {
  public:
    explicit Server(const std::string &dir) {
        pid_ = spawn({KXTESTD_PATH, "--port", "0", "--socket-dir", dir}, out_);
        port_ = readyPort();
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("the test server did not start");
        }
    }
    ~Server() { stop(); }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    int port() const { return port_; }

    // CPU time of all its threads so far, in nanoseconds (clock-tick steps).
    double cpuNs() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
        double user = 0, system = 0;
        fields >> user >> system;
        return (user + system) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

  private:
    // The port of the ready line "kxtestd ready port=N ...", or 0.
    int readyPort() const {
        std::string line;
        char c;
        pollfd p{out_, POLLIN, 0};
        while (line.find('\n') == std::string::npos) {
            if (poll(&p, 1, kReadyTimeoutMs) <= 0 || read(out_, &c, 1) != 1) return 0;
            line.push_back(c);
        }
        const size_t at = line.find("port=");
        return at == std::string::npos ? 0 : atoi(line.c_str() + at + 5);
    }
    void stop() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
};

Figures parseFigures(const std::string &line) {
    Figures f;
    std::istringstream in(line);
    std::string pair;
    while (in >> pair) {
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) f[pair.substr(0, eq)] = atof(pair.c_str() + eq + 1);
    }
    return f;
}

// System calls between the window marks of a trace, by name, as "sys_<name>"
// figures and their total as "syscalls".
Figures countWindow(const std::string &tracePath) {
    std::ifstream in(tracePath);
    const std::string begin = "lseek(-1, " + std::to_string(klbench::kWindowBegin) + ",";
    const std::string end = "lseek(-1, " + std::to_string(klbench::kWindowEnd) + ",";
    Figures f{{"syscalls", 0}};
    bool inside = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(begin) != std::string::npos) {
            inside = true;
        } else if (line.find(end) != std::string::npos) {
            return f;
        } else if (inside && !line.empty() && line[0] != '-' && line[0] != '+') {
            const std::string name = line.substr(0, line.find('('));
            f["sys_" + name] += 1;
            f["syscalls"] += 1;
        }
    }
    throw std::runtime_error("the trace " + tracePath + " has no complete window");
}

// The heap an application keeps: glibc neither trims the top of the heap
// nor maps large blocks of their own, so freed memory stays with the
// process. Read by glibc at start-up; the library has no part in it.
const std::vector<std::string> kKeepHeap = {
    "GLIBC_TUNABLES=glibc.malloc.trim_threshold=1073741824:glibc.malloc.mmap_threshold=33554432"};

// One run of a client process: its mode and arguments (worker.h), whether
// it runs under strace, and what its environment adds.
struct Job {
    std::string mode, host, query;
    long count = 0;
    std::vector<std::string> tail{};  // COLUMNS WIDTH, for COPY IN
    bool traced = false;
    std::vector<std::string> env{};
};

class Bench {
  public:
    Bench(const Options &o, const std::string &dir) : o_(o), dir_(dir), server_(dir) {}

    // One client process; with a trace, the counts of its window are added.
    Figures runClient(const char *program, const Job &job) {
        std::vector<std::string> args;
        const std::string trace = dir_ + "/trace.txt";
        if (job.traced) args = {"strace", "-qq", "-s", "0", "-o", trace, "--"};
        args.insert(args.end(), {program, job.mode, job.host, std::to_string(server_.port()),
                                 job.query, std::to_string(job.count)});
        args.insert(args.end(), job.tail.begin(), job.tail.end());
        const double cpuBefore = server_.cpuNs();
        int out = -1;
        const pid_t pid = spawn(args, out, job.env);
        std::string text;
        try {
            text = drain(out, pid, kClientTimeoutMs);
        } catch (...) {
            close(out);
            waitpid(pid, nullptr, 0);
            throw;
        }
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error(std::string(program) + " " + job.mode + " failed");
        Figures f = parseFigures(text);
        f["server_cpu_ns"] = server_.cpuNs() - cpuBefore;
        if (job.traced) {
            for (const auto &[name, value] : countWindow(trace)) f[name] = value;
            std::filesystem::remove(trace);
        }
        return f;
    }

    // One repetition of a job on both sides, in alternating order.
    std::pair<Figures, Figures> runPair(int rep, const Job &job) {
        Figures lib, raw;
        if (rep % 2 == 0) lib = runClient(KL_BENCH_LIB, job);
        raw = runClient(KL_BENCH_RAW, job);
        if (rep % 2 != 0) lib = runClient(KL_BENCH_LIB, job);
        checkShape(lib);
        checkShape(raw);
        return {lib, raw};
    }

  private:
    void checkShape(const Figures &f) const {
        auto it = f.find("rows");
        if (it != f.end() && (it->second != static_cast<double>(o_.rows) ||
                              f.at("values") != static_cast<double>(o_.rows) * o_.columns))
            throw std::runtime_error("a client read a result of the wrong shape");
    }

    Options o_;
    std::string dir_;
    Server server_;
};

// One row of the table: a figure taken on both sides per repetition. A
// target always bounds libkl against the raw client doing the same work.
struct Row {
    enum Check {
        kRatio,       // libkl / raw
        kDifference,  // libkl - raw, for shares: in percentage points
        kOwn,         // libkl's own figure; informs, takes no target
    };
    std::string figure;
    // The figure of one side; rawSide adds what only the raw client knows
    // (bytes on the wire, the records' size).
    std::function<double(const Figures &side, const Figures &rawSide)> measure;
    Check check = kRatio;
    double target = 0;  // 0: no target, the row informs
    bool percent = false;
};

struct Samples {
    std::vector<std::pair<Figures, Figures>> pairs;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string format(double v, bool percent = false) {
    if (std::isnan(v)) return "—";
    char buf[32];
    if (percent) {
        snprintf(buf, sizeof buf, "%.1f %%", v * 100);
    } else {
        const double a = std::fabs(v);
        snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
    }
    return buf;
}

// Prints the row; false when its target is missed.
bool printRow(const Row &row, const Samples &s) {
    std::vector<double> lib, raw, checked;
    for (const auto &[l, r] : s.pairs) {
        lib.push_back(row.measure(l, r));
        raw.push_back(row.measure(r, r));
        checked.push_back(row.check == Row::kRatio        ? lib.back() / raw.back()
                          : row.check == Row::kDifference ? lib.back() - raw.back()
                                                          : lib.back());
    }
    auto show = [&](double v, bool sign = true) -> std::string {
        if (row.check == Row::kRatio) return format(v) + "×";
        if (row.check == Row::kOwn) return format(v, row.percent);
        double shown = std::round((row.percent ? v * 100 : v) * 10) / 10;
        if (shown == 0) shown = 0;  // no "-0.0"
        char buf[32];
        snprintf(buf, sizeof buf, sign ? "%+.1f%s" : "%.1f%s", shown, row.percent ? " pt" : "");
        return buf;
    };
    const double med = median(checked);
    const bool met = row.target == 0 || med <= row.target;
    const std::string verdict =
        row.target == 0 ? "—" : "≤ " + show(row.target, false) + (met ? " met" : " **missed**");
    printf("| %s | %s | %s | %s | %s | %s | %s |\n", row.figure.c_str(),
           format(median(lib), row.percent).c_str(), format(median(raw), row.percent).c_str(),
           show(med).c_str(), show(*std::min_element(checked.begin(), checked.end())).c_str(),
           show(*std::max_element(checked.begin(), checked.end())).c_str(), verdict.c_str());
    return met;
}

std::function<double(const Figures &, const Figures &)> perValue(const char *key) {
    return [key](const Figures &f, const Figures &) { return f.at(key) / f.at("values"); };
}

// The release's time over the fresh ingest's wall. Checked as libkl's share
// less the raw client's: the system's unmapping of the trimmed heap is in
// both, and what is left is the library's own release in percent of the
// ingest, which does not swell as a ratio of two small shares would.
Row clearRow(const std::string &figure) {
    return {
        figure,
        [](const Figures &f, const Figures &) { return f.at("clear_ns") / f.at("fresh_wall_ns"); },
        Row::kDifference, 0.05, true};
}

// Rows of one transport's ingest runs with glibc's defaults. Both clients
// store the records in every run, so both give the heap back at the release
// and touch it anew in the warm run: that run is first touches of memory as
// much as the fresh one, whose row bounds them, and its own bounds hold
// where the heap is kept.
std::vector<Row> ingestRows(const std::string &t) {
    return {
        {t + ": warm ingest (raw stores the records), client CPU, ns/value",
         perValue("warm_cpu_ns")},
        {t + ": warm ingest (raw stores the records), wall, ns/value", perValue("warm_wall_ns")},
        {t + ": fresh ingest (raw stores the records), wall, ns/value", perValue("fresh_wall_ns"),
         Row::kRatio, 1.3},
        {t + ": fresh ingest (raw stores the records), client CPU, ns/value",
         perValue("fresh_cpu_ns")},
        clearRow(t + ": KLclear (raw: free) of the fresh result, share of its ingest wall"),
        {t + ": peak RSS holding the result (raw: the records), per byte of the records",
         [](const Figures &f, const Figures &r) { return f.at("peak_rss") / r.at("record_bytes"); },
         Row::kRatio, 1.1},
        {t + ": peak RSS holding the result, per byte of the values",
         [](const Figures &f, const Figures &r) { return f.at("peak_rss") / r.at("value_bytes"); },
         Row::kOwn},
        {t + ": server CPU while serving the client, ns/value (2 queries)",
         [](const Figures &f, const Figures &) {
             return f.at("server_cpu_ns") / (2 * f.at("values"));
         }},
    };
}

// The same runs where the application keeps its heap: what the library's own
// work costs once no page is touched for the first time, the fair limit for
// warm ingest. The walking run shows what keeping the records adds to
// reading them.
std::vector<Row> keptHeapRows(const std::string &t) {
    const std::string kept = t + ", heap kept by the application: ";
    return {
        {kept + "warm ingest (raw stores the records), client CPU, ns/value",
         perValue("warm_cpu_ns"), Row::kRatio, 1.5},
        {kept + "warm ingest (raw stores the records), wall, ns/value", perValue("warm_wall_ns"),
         Row::kRatio, 1.2},
        {kept + "warm ingest (raw walks, keeps nothing), client CPU, ns/value",
         perValue("walk_cpu_ns")},
        {kept + "warm ingest (raw walks, keeps nothing), wall, ns/value", perValue("walk_wall_ns")},
        clearRow(kept + "KLclear (raw: free) of the fresh result, share of its ingest wall"),
    };
}

std::vector<Row> syscallRows(const std::string &t) {
    // The calls that read the socket or wait for it, whatever their names.
    auto socketCalls = [](const Figures &f) {
        double n = 0;
        for (const char *name : {"sys_read", "sys_recvfrom", "sys_recvmsg", "sys_poll", "sys_ppoll",
                                 "sys_select", "sys_pselect6"})
            if (auto it = f.find(name); it != f.end()) n += it->second;
        return n;
    };
    return {
        {t + ": system calls per MB received (warm ingest, raw stores the records)",
         [](const Figures &f, const Figures &r) {
             return f.at("syscalls") / (r.at("wire_bytes") / 1e6);
         },
         Row::kRatio, 2.0},
        {t + ": of them reading and waiting (read, recv, poll), per MB",
         [socketCalls](const Figures &f, const Figures &r) {
             return socketCalls(f) / (r.at("wire_bytes") / 1e6);
         }},
    };
}

// COPY over the local socket: ns per row, the client's whole exchange from
// sending the command to its completion.
std::vector<Row> copyRows(const char *direction, const char *against, double rows) {
    auto perRow = [rows](const char *key) {
        return [key, rows](const Figures &f, const Figures &) {
            return f.at(key) / (f.at("count") * rows);
        };
    };
    const std::string what = std::string("local socket: COPY ") + direction;
    return {
        {what + " (raw: " + against + "), wall, ns/row", perRow("copy_wall_ns"), Row::kRatio, 1.2},
        {what + " (raw: " + against + "), client CPU, ns/row", perRow("copy_cpu_ns")},
    };
}

// Large objects over the local socket: µs per call of kLoChunk bytes.
std::vector<Row> largeObjectRows() {
    auto perCall = [](const char *key) {
        return [key](const Figures &f, const Figures &) { return f.at(key) / f.at("count") / 1e3; };
    };
    const std::string chunk = std::to_string(kLoChunk / 1024) + " KiB";
    return {
        {"local socket: lo_write of " + chunk + " (raw: its own fast-path call), wall, µs/call",
         perCall("lo_write_wall_ns")},
        {"local socket: lo_read of " + chunk + " (raw: its own fast-path call), wall, µs/call",
         perCall("lo_read_wall_ns")},
    };
}

Row roundTripRow(const std::string &t, long count) {
    return {t + ": round trip of `select 1`, µs (" + std::to_string(count) + " per run)",
            [](const Figures &f, const Figures &) {
                return f.at("repeat_wall_ns") / f.at("count") / 1e3;
            },
            Row::kRatio, 1.1};
}

// Medians per query of what explains the rows: system calls by name, page
// faults, blocking waits.
void printDetails(const std::string &t, const Samples &ingest, const Samples &keptHeap,
                  const Samples *traced) {
    auto show = [](const std::string &what, const Samples &s, const std::string &key) {
        std::vector<double> lib, raw;
        for (const auto &[l, r] : s.pairs) {
            lib.push_back(l.count(key) ? l.at(key) : 0);
            raw.push_back(r.count(key) ? r.at(key) : 0);
        }
        printf("| %s | %s | %s |\n", what.c_str(), format(median(lib)).c_str(),
               format(median(raw)).c_str());
    };
    show(t + ": fresh ingest, minor page faults", ingest, "fresh_minflt");
    show(t + ": warm ingest, minor page faults", ingest, "warm_minflt");
    show(t + ": warm ingest, blocking waits (voluntary context switches)", ingest, "warm_waits");
    show(t + ": warm ingest, heap kept by the application, minor page faults", keptHeap,
         "warm_minflt");
    if (traced == nullptr) return;
    std::map<std::string, int> names;
    for (const auto &[l, r] : traced->pairs) {
        for (const auto &[k, v] : l)
            if (k.rfind("sys_", 0) == 0) names[k] = 1;
        for (const auto &[k, v] : r)
            if (k.rfind("sys_", 0) == 0) names[k] = 1;
    }
    for (const auto &[key, unused] : names)
        show(t + ": warm ingest, `" + key.substr(4) + "` calls", *traced, key);
}

bool haveStrace() {
    return system("strace -V >/dev/null 2>&1") == 0;
}

struct Transport {
    std::string name, host;
    Samples ingest{}, syscalls{}, keptHeap{};
    std::vector<Figures> streamRows{}, streamCopy{};  // the raw client alone
};

struct Results {
    std::vector<Transport> transports;
    Samples roundTrips, copyOut, copyIn, largeObjects;
    bool traced = false;
};

constexpr long kStreamRuns = 3;
constexpr long kCopyOutRuns = 3;

Results measure(const Options &o, const std::string &dir, bool traced) {
    const std::string shape = "kx_generate(" + std::to_string(o.rows) + ", " +
                              std::to_string(o.columns) + ", " + std::to_string(o.width) + ")";
    const std::string query = "select * from " + shape;
    const std::string copy = "copy " + shape + " to stdout";
    Results r{{{"local socket", dir}, {"TCP", "127.0.0.1"}}, {}, {}, {}, {}, traced};
    Bench bench(o, dir);
    auto progress = [&](const std::string &what, int rep) {
        fprintf(stderr, "kl_bench: %s %d/%d\n", what.c_str(), rep + 1, o.reps);
    };
    for (Transport &t : r.transports) {
        const Job ingest{"ingest", t.host, query};
        for (int rep = 0; rep < o.reps; ++rep) {
            progress(t.name + " ingest", rep);
            t.ingest.pairs.push_back(bench.runPair(rep, ingest));
        }
        Job kept = ingest;
        kept.env = kKeepHeap;
        kept.count = 1;  // and the walking run
        for (int rep = 0; rep < o.reps; ++rep) {
            progress(t.name + " ingest, heap kept", rep);
            t.keptHeap.pairs.push_back(bench.runPair(rep, kept));
        }
        Job strace = ingest;
        strace.traced = true;
        for (int rep = 0; traced && rep < o.reps; ++rep) {
            progress(t.name + " ingest under strace", rep);
            t.syscalls.pairs.push_back(bench.runPair(rep, strace));
        }
        for (int rep = 0; rep < o.reps; ++rep) {
            progress(t.name + " server streaming", rep);
            t.streamRows.push_back(
                bench.runClient(KL_BENCH_RAW, {"repeat", t.host, query, kStreamRuns}));
            t.streamCopy.push_back(
                bench.runClient(KL_BENCH_RAW, {"repeat", t.host, copy, kStreamRuns}));
        }
    }
    const Job roundTrip{"repeat", dir, "select 1", o.roundTrips};
    const Job copyOut{"copyout", dir, copy, kCopyOutRuns};
    const Job copyIn{"copyin",
                     dir,
                     "copy kx_sink from stdin",
                     o.rows,
                     {std::to_string(o.columns), std::to_string(o.width)}};
    const Job largeObjects{"lobj", dir, std::to_string(kLoChunk), kLoChunks};
    for (int rep = 0; rep < o.reps; ++rep) {
        progress("round trips", rep);
        r.roundTrips.pairs.push_back(bench.runPair(rep, roundTrip));
    }
    for (int rep = 0; rep < o.reps; ++rep) {
        progress("COPY OUT and IN", rep);
        r.copyOut.pairs.push_back(bench.runPair(rep, copyOut));
        r.copyIn.pairs.push_back(bench.runPair(rep, copyIn));
    }
    for (int rep = 0; rep < o.reps; ++rep) {
        progress("large objects", rep);
        r.largeObjects.pairs.push_back(bench.runPair(rep, largeObjects));
    }
    return r;
}

// How fast the test server hands its generated answers to the raw client,
// and how busy that keeps it.
void printStreaming(const std::string &what, const std::vector<Figures> &runs) {
    std::vector<double> rate, busy;
    for (const Figures &f : runs) {
        rate.push_back(f.at("wire_bytes") * f.at("count") / f.at("repeat_wall_ns"));
        busy.push_back(f.at("server_cpu_ns") / f.at("repeat_wall_ns"));
    }
    printf("| %s | %s | %s | %s | %s |\n", what.c_str(), format(median(rate)).c_str(),
           format(*std::min_element(rate.begin(), rate.end())).c_str(),
           format(*std::max_element(rate.begin(), rate.end())).c_str(),
           format(median(busy), true).c_str());
}

void printReport(const Options &o, const Results &r) {
    const Figures &shape = r.transports[0].ingest.pairs[0].second;
    printf(
        "kl_bench: %ld rows x %d text columns x %d bytes: %.0f values, %.1f MB of values, "
        "%.1f MB on the wire; %d repetitions\n\n",
        o.rows, o.columns, o.width, shape.at("values"), shape.at("value_bytes") / 1e6,
        shape.at("wire_bytes") / 1e6, o.reps);
    printf("| figure | libkl | raw | checked: median | min | max | target |\n");
    printf("|---|---|---|---|---|---|---|\n");
    bool allMet = true;
    for (const Transport &t : r.transports) {
        for (const Row &row : ingestRows(t.name)) allMet &= printRow(row, t.ingest);
        if (r.traced)
            for (const Row &row : syscallRows(t.name)) allMet &= printRow(row, t.syscalls);
        for (const Row &row : keptHeapRows(t.name)) allMet &= printRow(row, t.keptHeap);
    }
    allMet &= printRow(roundTripRow("local socket", o.roundTrips), r.roundTrips);
    const auto rows = static_cast<double>(o.rows);
    for (const Row &row : copyRows("OUT through KLgetCopyData", "drain", rows))
        allMet &= printRow(row, r.copyOut);
    for (const Row &row : copyRows("IN through KLputCopyData", "send", rows))
        allMet &= printRow(row, r.copyIn);
    for (const Row &row : largeObjectRows()) printRow(row, r.largeObjects);

    printf("\nThe test server streaming to the raw client (%ld runs per process):\n\n",
           kStreamRuns);
    printf("| answer | GB/s median | min | max | server CPU / wall |\n|---|---|---|---|---|\n");
    for (const Transport &t : r.transports) {
        printStreaming(t.name + ": `select * from kx_generate(...)`", t.streamRows);
        printStreaming(t.name + ": `copy kx_generate(...) to stdout`", t.streamCopy);
    }

    printf("\nPer query, medians:\n\n| detail | libkl | raw |\n|---|---|---|\n");
    for (const Transport &t : r.transports)
        printDetails(t.name, t.ingest, t.keptHeap, r.traced ? &t.syscalls : nullptr);
    printf("\n%s\n", allMet ? "every target met" : "targets missed: see **missed** above");
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const Options o = parseOptions(argc, argv);
        char templ[] = "/tmp/kl_bench.XXXXXX";
        if (mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
        const std::string dir = templ;
        const bool traced = o.syscalls && haveStrace();
        if (o.syscalls && !traced)
            fprintf(stderr,
                    "kl_bench: strace not found (apt-get install strace); "
                    "the system-call rows are left out\n");
        Results results;
        try {
            results = measure(o, dir, traced);
        } catch (...) {
            std::filesystem::remove_all(dir);
            throw;
        }
        std::filesystem::remove_all(dir);
        printReport(o, results);
        return 0;
    } catch (const std::exception &e) {
        fprintf(stderr, "kl_bench: %s\n", e.what());
        return 1;
    }
}
