// The example programs, both builds of each, run as programs against the
// test server: their exact output, failure texts and exit status.
#include "scripted_peer.h"
#include "test_server.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using kltest::be32;
using kltest::cstr;
using kltest::msg3;
using kltest::TestServer;

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // exit status; -1 when it did not exit by itself in time
};

// The example programs are built beside the tests.
std::string examplePath(const std::string &name) {
    // The test binary's own path is read from /proc, and two parent steps climb to the build
    // directory above it; for example /b/tests/examples_test gives /b/examples/<name>.
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
            "examples" / name)
        .string();
}

// Runs the program with the arguments and extra environment, bounded in time.
ProgramRun runProgram(const std::string &path, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}) {
    // Stdout and stderr get separate pipes. O_CLOEXEC keeps the original pipe ends out of the
    // executed program, while the dup2 copies on descriptors 1 and 2 survive exec because dup2
    // does not carry that flag.
    int out[2], err[2];
    // If a pipe cannot be made, an empty run is returned whose status stays -1, so the caller's
    // expectations fail instead of waiting.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The extra variables are added to the inherited environment in the child only, and execv
        // passes the result on to the program.
        for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Path doubles as argv[0], so the program sees its full path as its own name. If exec
        // fails, the child leaves with 127 through _exit, which skips the forked copy's exit
        // handlers and buffered output.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write ends; otherwise read would never see end of file and the loop
    // would run until the deadline.
    close(out[1]);
    close(err[1]);
    ProgramRun run;
    // Both streams are drained together, so a child that fills one pipe while the test waits on
    // the other cannot block.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&run.out, &run.err};
    // The deadline bounds the whole run. Poll wakes at least once a second, so the deadline is
    // checked even while the child prints nothing. Timeouts and poll errors simply go round again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int open = 2;
    while (open > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 1000) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            // A read of zero (end of file) or an error closes that stream. A hang-up also lands
            // here, since any nonzero revents is read. The fd set to -1 makes poll skip the entry
            // from then on.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd &p : fds)
        if (p.fd >= 0) close(p.fd);
    // Streams still open mean the deadline passed, so the child is killed first and waitpid cannot
    // block on it.
    if (open > 0) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that writes and exits 0 closes both streams, giving open 0 and status 0. A run cut
    // off at the deadline, or ended by a signal, reports -1.
    run.status = open == 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Builds one table line the way the example prints it: each value left-aligned and padded to 15
// characters with no separator. For example {"a","bc"} gives "a" plus 14 spaces, then "bc" plus
// 13. Longer values are kept whole, up to 63 characters, and push later cells right.
std::string columns(const std::vector<std::string> &values) {
    std::string line;
    char cell[64];
    for (const std::string &v : values) {
        snprintf(cell, sizeof cell, "%-15s", v.c_str());
        line += cell;
    }
    return line;
}

// A scripted server: start-up accepted, then one reply per query.
std::string script(const std::vector<std::string> &replies) {
    const std::string ready = msg3('Z', "I");
    // The start-up is answered with the same two messages every time. Each later query then takes
    // the next reply in order, and the script ends with a stall line.
    std::string text = "read-startup\nsend " + kltest::hex(msg3('R', be32(0)) + ready) + "\n";
    for (const std::string &reply : replies)
        text += "read-message\nsend " + kltest::hex(reply) + "\n";
    return text + "stall\n";
}

std::string commandDone(const std::string &tag, char txStatus) {
    // A completion carrying the tag, then a ready message whose single status byte is txStatus;
    // the tests pass 'T' for stages inside the example's transaction.
    return msg3('C', cstr(tag)) + msg3('Z', std::string(1, txStatus));
}

std::string serverError(const std::string &message) {
    // Each error field is a NUL-ended string and the list ends with one more NUL; a ready message
    // with "E" follows. The case table below shows the example printing this as "ERROR:  " plus
    // the text.
    return msg3('E', cstr("SERROR") + cstr("M" + message) + std::string(1, '\0')) + msg3('Z', "E");
}

// One text column of the row description.
std::string textColumn(const std::string &name) {
    // The name as a NUL-ended string, then fixed binary fields that are the same for every column.
    return cstr(name) + be32(0) + std::string(2, '\0') + be32(25) + std::string("\xff\xff", 2) +
           be32(-1) + std::string(2, '\0');
}

class CatScan : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        // Only the sanitizer builds skip the static program.
        if (std::string(GetParam()) == "catscan")
            GTEST_SKIP() << "the static build exists only without the sanitizers";
#endif
        program_ = examplePath(GetParam());
        ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " was not built";
        kltest::clearConnectionEnvironment(true);
    }

    static std::string localSocket(const TestServer &server) {
        // The socket directory stands in as host, so the program connects through the local socket
        // rather than TCP.
        return "host=" + server.socketDir() + " port=" + std::to_string(server.port());
    }

    std::string program_;
};

TEST_P(CatScan, ListsTheDatabases) {
    TestServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    ProgramRun run = runProgram(
        program_, {"host=127.0.0.1 port=" + std::to_string(server.port()) + " dbname=template1"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
    // One header line and an empty line, then one row per database in the server's order, each
    // padded as columns builds it.
    EXPECT_EQ(run.out, columns({"datname", "datdba", "encoding", "datistemplate", "datallowconn"}) +
                           "\n\n" + columns({"template1", "1", "0", "t", "t"}) + "\n" +
                           columns({"template0", "1", "0", "t", "f"}) + "\n" +
                           columns({"orvane", "1", "0", "f", "t"}) + "\n");
}

TEST_P(CatScan, WithoutArgumentConnectsToTemplateOneThroughTheEnvironment) {
    // Record keeps what the server received, so it can be read back after stop.
    TestServer server({.record = true});
    ASSERT_TRUE(server.ok()) << server.error();
    ProgramRun run = runProgram(
        program_, {}, {"KXHOST=" + server.socketDir(), "KXPORT=" + std::to_string(server.port())});
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the first 15-character cell is compared: the header must begin with "datname" padded.
    EXPECT_EQ(run.out.substr(0, 15), columns({"datname"}));
    server.stop();
    // No argument was given, yet the recorded start-up must name template1 as its database.
    EXPECT_NE(server.received(1).find(cstr("database") + cstr("template1")), std::string::npos);
}

TEST_P(CatScan, ConnectionFailureNamesTheDatabase) {
    // Port 1 refuses the connection. The second argument is extra and must not change the outcome.
    ProgramRun run = runProgram(program_, {"host=127.0.0.1 port=1 dbname=nosuch", "ignored"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Connection to database 'nosuch' failed.\n"
              "could not connect to server: Connection refused\n"
              "\tIs the server running on host \"127.0.0.1\" and accepting\n"
              "\tTCP/IP connections on port 1?\n");
}

TEST_P(CatScan, EachRefusedCommandIsReportedWithTheServerText) {
    const std::string begun = commandDone("BEGIN", 'T');
    const std::string declared = commandDone("DECLARE CURSOR", 'T');
    // Each case stops the program at one stage of BEGIN, DECLARE CURSOR, FETCH ALL; the replies
    // run up to the failing answer. The last case has no server text, so the message ends after
    // "failed: ".
    const struct {
        std::vector<std::string> replies;
        std::string err;
    } cases[] = {
        {{serverError("no transactions")}, "BEGIN command failed: ERROR:  no transactions\n"},
        {{begun, serverError("no cursors")}, "DECLARE CURSOR failed: ERROR:  no cursors\n"},
        {{begun, declared, serverError("no rows")}, "FETCH ALL failed: ERROR:  no rows\n"},
        // A command answer where rows were expected is a failure too.
        {{begun, declared, commandDone("FETCH 0", 'T')}, "FETCH ALL failed: "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // Each case gets its own server, since a script is used up by one run.
        TestServer server({.script = script(c.replies)});
        ASSERT_TRUE(server.ok()) << server.error();
        ProgramRun run = runProgram(program_, {localSocket(server)});
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.status, 1);
    }
}

TEST_P(CatScan, NoRowsPrintsOnlyTheHeader) {
    // A row description of two columns, then a completion with no data rows.
    const std::string rows =
        msg3('T', std::string("\0\2", 2) + textColumn("a") + textColumn("a much longer name")) +
        commandDone("FETCH 0", 'T');
    TestServer server(
        {.script = script({commandDone("BEGIN", 'T'), commandDone("DECLARE CURSOR", 'T'), rows,
                           serverError("CLOSE refused"), serverError("END refused")})});
    ASSERT_TRUE(server.ok()) << server.error();
    ProgramRun run = runProgram(program_, {localSocket(server)});
    EXPECT_EQ(run.err, "");
    // A name longer than the column runs straight into the next.
    EXPECT_EQ(run.out, columns({"a", "a much longer name"}) + "\n\n");
    EXPECT_EQ(run.status, 0);  // failures of CLOSE and END are not reported
}

// The generator puts the program name in the test name, for example
// CatScan.ListsTheDatabases/catscand.
INSTANTIATE_TEST_SUITE_P(BothBuilds, CatScan, ::testing::Values("catscand", "catscan"),
                         [](const auto &param) { return std::string(param.param); });

// ---------------------------------------------------------------------------
// The large-object example

class ChunkCopy : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        if (std::string(GetParam()) == "chunkcopy")
            GTEST_SKIP() << "the static build exists only without the sanitizers";
#endif
        program_ = examplePath(GetParam());
        ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " was not built";
        kltest::clearConnectionEnvironment(true);
        // The server is built with the fixture, so its readiness is checked here before each test.
        ASSERT_TRUE(server_.ok()) << server_.error();
        // mkdtemp fills in the six X's in place, so templ then holds the created directory's name.
        char templ[] = "/tmp/klchunk.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // Dir_ stays empty when SetUp stopped before mkdtemp, as for the skipped static build, so
        // nothing is removed then.
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // The program with these arguments, reaching the server through the environment.
    ProgramRun run(const std::vector<std::string> &args) {
        // The program reaches the fixture's server only through KXHOST and KXPORT, since the
        // arguments carry no connection settings.
        return runProgram(
            program_, args,
            {"KXHOST=" + server_.socketDir(), "KXPORT=" + std::to_string(server_.port())});
    }
    std::string path(const char *name) const {
        return dir_ + "/" + name;
    }

    static std::string importLine(const std::string &file) {
        return "importing file \"" + file + "\" ...\n";
    }

    std::string program_;
    TestServer server_;
    std::string dir_;
};

TEST_P(ChunkCopy, CopiesTheFileThroughALargeObject) {
    std::string bytes;
    // Each 19-byte piece holds a NUL byte and a CR LF pair, so 2000 pieces give 38,000 bytes. A
    // copy that stopped at NUL or changed line ends would differ.
    for (int i = 0; i < 2000; ++i) bytes += std::string("NUL \0 CR LF \r\n EOF \x1a\n", 19);
    const std::string in = path("in.bin"), out = path("out.bin");
    // The temporary stream is flushed and closed at the end of the statement, before the program
    // reads the file.
    std::ofstream(in, std::ios::binary) << bytes;
    ProgramRun r = run({"orvane", in, out});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Three lines: the import, the new object's id, the export.
    const std::string head = importLine(in) + "\tas large object ";
    // Rfind at position 0 returning 0 is a starts-with test.
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The id is the text between the fixed head and the first '.' after it.
    const std::string id = r.out.substr(head.size(), r.out.find('.', head.size()) - head.size());
    EXPECT_EQ(r.out, head + id + ".\nexporting large object to file \"" + out + "\" ...\n");
    EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(std::strtoul(id.c_str(), nullptr, 10), 0ul);
    std::ifstream copy(out, std::ios::binary);
    // The exported file must match the input byte for byte.
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(copy), {}) == bytes);
}

TEST_P(ChunkCopy, FailuresAreReportedWithStatusOne) {
    // The output path lies under directories that do not exist, so creating it fails.
    const std::string in = path("in.bin"), missing = path("missing"), out = path("no/dir/out");
    std::ofstream(in, std::ios::binary) << "data";
    // The input cannot be read: no export lines.
    ProgramRun r = run({"orvane", missing, path("out")});
    // Only the import line reaches stdout. The error text ends with an empty line.
    EXPECT_EQ(r.out, importLine(missing));
    EXPECT_EQ(r.err, "could not open file \"" + missing + "\": No such file or directory\n\n");
    EXPECT_EQ(r.status, 1);
    // The output cannot be created: all three lines, then the error.
    r = run({"orvane", in, out});
    // The id line is not compared exactly here, only the start and the export line.
    EXPECT_EQ(r.out.rfind(importLine(in) + "\tas large object ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("exporting large object to file \"" + out + "\" ...\n"),
              std::string::npos);
    EXPECT_EQ(r.err, "could not open file \"" + out + "\": No such file or directory\n\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(ChunkCopy, WrongArgumentsAndFailedConnection) {
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"orvane", "in"}, std::vector<std::string>{"a", "b", "c", "d"}}) {
        ProgramRun r = run(args);
        EXPECT_EQ(r.out, "");
        // Two arguments and four arguments both get the usage text, which names the program by the
        // full path passed as argv[0].
        EXPECT_EQ(r.err, "Usage: " + program_ + " database_name in_filename out_filename\n");
        EXPECT_EQ(r.status, 1);
    }
    ProgramRun r =
        runProgram(program_, {"nosuch", path("in"), path("out")}, {"KXHOST=127.0.0.1", "KXPORT=1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "Connection to database 'nosuch' failed.\n"
              "could not connect to server: Connection refused\n"
              "\tIs the server running on host \"127.0.0.1\" and accepting\n"
              "\tTCP/IP connections on port 1?\n");
    EXPECT_EQ(r.status, 1);
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, ChunkCopy, ::testing::Values("chunkcopyd", "chunkcopy"),
                         [](const auto &param) { return std::string(param.param); });

}  // namespace
