// KLprint byte for byte in every layout, the numeric alignment test, the
// pager decision, and one run through a pager on a pseudo-terminal.
#include "kl_print.h"
#include "test_result.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kltest::captured;
using kltest::makeTable;

// A writable array, because the options take the separator as a char pointer.
char kBar[] = "|";

// The options with the flags named in layout: h headings, a align, b boxed,
// t HTML, x expanded, p pager.
KLprintOptions options(const std::string &layout, char *separator = kBar) {
    // Each letter found in layout becomes 1 in its field and each missing letter becomes 0. The
    // three pointers after the separator start null, and tests set them later by name.
    auto has = [&](char flag) { return static_cast<char>(layout.find(flag) != std::string::npos); };
    return KLprintOptions{has('h'), has('a'),  has('b'), has('t'), has('x'),
                          has('p'), separator, nullptr,  nullptr,  nullptr};
}

// Runs KLprint on a capturing stream and returns all it wrote as one string.
std::string print(const KXresult *res, const KLprintOptions &po) {
    return captured([&](FILE *out) { KLprint(out, res, &po); });
}

// id and name, the rows (1, ann) and (22, bo).
ResultHandle people() {
    return makeTable({"id", "name"}, {{"1", "ann"}, {"22", "bo"}});
}

struct LayoutCase {
    const char *layout;
    std::string output;
};

// Compares the whole output of each layout and names the layout in any failure.
void expectLayouts(const KXresult *res, const std::vector<LayoutCase> &cases) {
    for (const LayoutCase &c : cases)
        EXPECT_EQ(print(res, options(c.layout)), c.output) << c.layout;
}

// With "ha", each column is as wide as its widest text: id gets 2 (from "22") and name gets 4
// (from the heading). Numbers are padded on the left (" 1"), text on the right ("ann "). Without
// alignment, the dash line is as long as the heading line "id|name", 7 characters, and boxing
// changes nothing. Expanded aligned output pads the field names to 4, the width of "name", and
// numbers records from 0.
TEST(Print, EveryTextLayoutWithHeadings) {
    expectLayouts(
        people().get(),
        {
            {"ha", "id|name\n--+----\n 1|ann \n22|bo  \n(2 rows)\n\n"},
            {"hab",
             "+----+------+\n| id | name |\n+----+------+\n|  1 | ann  |\n+----+------+\n"
             "| 22 | bo   |\n+----+------+\n(2 rows)\n\n"},
            {"h", "id|name\n-------\n1|ann\n22|bo\n(2 rows)\n\n"},
            {"hb", "id|name\n-------\n1|ann\n22|bo\n(2 rows)\n\n"},
            {"hxa",
             "Field| Value\n-- RECORD 0 --\nid  | 1\nname| ann\n-- RECORD 1 --\nid  | 22\n"
             "name| bo\n(2 rows)\n\n"},
            {"hx",
             "Field|Value\n-- RECORD 0 --\nid|1\nname|ann\n-- RECORD 1 --\nid|22\n"
             "name|bo\n(2 rows)\n\n"},
        });
}

// Without headings, the "(n rows)" footer goes too. A boxed table still draws the border under
// each row but none above the first.
TEST(Print, EveryTextLayoutWithoutHeadings) {
    expectLayouts(
        people().get(),
        {
            {"a", " 1|ann \n22|bo  \n"},
            // The border the header row would have drawn.
            {"ab", "|  1 | ann  |\n+----+------+\n| 22 | bo   |\n+----+------+\n"},
            {"", "1|ann\n22|bo\n"},
            {"xa", "-- RECORD 0 --\nid  | 1\nname| ann\n-- RECORD 1 --\nid  | 22\nname| bo\n"},
        });
}

// Without a caption of its own, HTML output gives the row and field counts. Each cell and heading
// is aligned by its column's numeric test, so id is right-aligned and name left-aligned.
TEST(Print, HtmlTables) {
    expectLayouts(
        people().get(),
        {
            {"hta",
             "<table ><caption align=high>Retrieved 2 rows * 2 fields</caption>\n"
             "<tr><th align=right>id</th><th align=left>name</th></tr>\n"
             "<tr><td align=right>1</td><td align=left>ann</td></tr>\n"
             "<tr><td align=right>22</td><td align=left>bo</td></tr>\n</table>\n"},
            // Without alignment nothing is tested: every cell counts as numeric.
            {"t",
             "<table ><tr><td align=right>1</td><td align=right>ann</td></tr>\n"
             "<tr><td align=right>22</td><td align=right>bo</td></tr>\n</table>\n"},
            {"hxta",
             "<centre><h2>Query retrieved 2 rows * 2 fields</h2></centre>\n"
             "<table ><caption align=high>0</caption>\n"
             "<tr><td align=left><b>id</b></td><td align=right>1</td></tr>\n"
             "<tr><td align=left><b>name</b></td><td align=left>ann</td></tr>\n</table>\n"
             "<table ><caption align=high>1</caption>\n"
             "<tr><td align=left><b>id</b></td><td align=right>22</td></tr>\n"
             "<tr><td align=left><b>name</b></td><td align=left>bo</td></tr>\n</table>\n"},
        });

    // Without 'a', both columns stay right-aligned.
    KLprintOptions po = options("ht");
    char attributes[] = "border=1";
    char caption[] = "People";
    // The attribute text goes straight after "<table ", and the caption takes the place of the
    // generated one.
    po.tableAttributes = attributes;
    po.caption = caption;
    EXPECT_EQ(print(people().get(), po),
              "<table border=1><caption align=high>People</caption>\n"
              "<tr><th align=right>id</th><th align=right>name</th></tr>\n"
              "<tr><td align=right>1</td><td align=right>ann</td></tr>\n"
              "<tr><td align=right>22</td><td align=right>bo</td></tr>\n</table>\n");
    // In expanded HTML the caption becomes the h2 heading, and each record's table gets its record
    // number as caption.
    po.expandedFormat = 1;
    EXPECT_EQ(print(makeTable({"v"}, {{"1"}}).get(), po),
              "<centre><h2>People</h2></centre>\n<table border=1><caption align=high>0</caption>\n"
              "<tr><td align=left><b>v</b></td><td align=right>1</td></tr>\n</table>\n");
}

// Expanded HTML aligns a cell by the values written so far.
TEST(Print, ExpandedHtmlAlignsByTheRowsSoFar) {
    // The first value "1" is right-aligned. "x" fails the numeric test, and from then on "2" is
    // left-aligned as well.
    const std::string out = print(makeTable({"v"}, {{"1"}, {"x"}, {"2"}}).get(), options("xta"));
    const char *aligns[] = {"right>1<", "left>x<", "left>2<"};
    // Each search starts where the last one matched, so the three alignments must appear in this
    // order.
    size_t at = 0;
    for (const char *align : aligns) {
        at = out.find(align, at);
        EXPECT_NE(at, std::string::npos) << align << " in " << out;
    }
}

// With no rows, nothing fails the numeric test, so both HTML headings are right-aligned, unlike
// the people table where name is left-aligned. Expanded output has only its heading line and the
// footer.
TEST(Print, NoneOneAndManyRows) {
    ResultHandle none = makeTable({"id", "name"}, {});
    expectLayouts(none.get(),
                  {
                      {"ha", "id|name\n--+----\n(0 rows)\n\n"},
                      {"hab", "+----+------+\n| id | name |\n+----+------+\n(0 rows)\n\n"},
                      {"h", "id|name\n-------\n(0 rows)\n\n"},
                      {"hx", "Field|Value\n(0 rows)\n\n"},
                      {"hta",
                       "<table ><caption align=high>Retrieved 0 rows * 2 fields</caption>\n"
                       "<tr><th align=right>id</th><th align=right>name</th></tr>\n"
                       "</table>\n"},
                  });
    ResultHandle one = makeTable({"id"}, {{"7"}});
    // One row takes the singular "(1 row)".
    EXPECT_EQ(print(one.get(), options("ha")), "id\n--\n 7\n(1 row)\n\n");
}

// A result with no columns and a null result both print nothing in every layout, headings
// included.
TEST(Print, NothingForAResultWithoutColumns) {
    ResultHandle empty(KLmakeEmptyKXresult(nullptr, KXRES_COMMAND_OK));
    for (const char *layout : {"h", "ha", "hab", "hx", "ht", "hxt"}) {
        EXPECT_EQ(print(empty.get(), options(layout)), "") << layout;
        EXPECT_EQ(print(nullptr, options(layout)), "") << layout;
    }
}

TEST(Print, NullAndEmptyValues) {
    // Row 0 has a NULL, an empty string and "x". Row 1 has "1" and two NULLs.
    ResultHandle res = makeTable({"a", "b", "c"}, {{nullptr, "", "x"}, {"1", nullptr, nullptr}});
    // Unaligned and aligned output show NULL and empty alike as nothing. In the expanded records,
    // only the fields with text are printed: c alone in record 0, a alone in record 1.
    expectLayouts(res.get(), {
                                 {"h", "a|b|c\n-----\n||x\n1||\n(2 rows)\n\n"},
                                 {"ha", "a|b|c\n-+-+-\n | |x\n1| | \n(2 rows)\n\n"},
                                 {"hxa",
                                  "Field| Value\n-- RECORD 0 --\nc| x\n-- RECORD 1 --\na| 1\n"
                                  "(2 rows)\n\n"},
                                 {"t",
                                  "<table ><tr><td align=right></td><td align=right></td>"
                                  "<td align=right>x</td></tr>\n<tr><td align=right>1</td>"
                                  "<td align=right></td><td align=right></td></tr>\n</table>\n"},
                             });
}

TEST(Print, NumericColumnsAlignRight) {
    const struct {
        const char *value;
        bool numeric;
    } cases[] = {{"1E5", true},  {"-3.5", true}, {"12", true},        {"1 000", true},
                 {".5", true},   {"E5", false},  {"e5", false},       {"5-", false},
                 {"12a", false}, {"-", false},   {"1\xC3\xA9", false}};
    for (const auto &c : cases) {
        // A wide name, so that the padding shows the side.
        ResultHandle res = makeTable({"column"}, {{c.value}}, 6);
        const std::string out = print(res.get(), options("a"));
        const std::string pad(6 - strlen(c.value), ' ');
        EXPECT_EQ(out, c.numeric ? pad + c.value + "\n" : c.value + pad + "\n") << c.value;
    }
    // One value that fails makes the whole column left-aligned.
    EXPECT_EQ(print(makeTable({"n"}, {{"1"}, {"x"}, {"22"}}).get(), options("a")), "1 \nx \n22\n");
}

TEST(Print, ReplacementNamesAndMissingNames) {
    char id[] = "ID";
    char empty[] = "";
    char shortName[] = "a";
    // Null-terminated: the empty entry, and every column past the list's end, fall back to the
    // server's name.
    char *names[] = {id, empty, nullptr};
    char *longNames[] = {shortName, nullptr};

    KLprintOptions po = options("h");
    po.replacementNames = names;
    ResultHandle res = makeTable({"a", "b", "c"}, {{"1", "2", "3"}});
    // Only "a" is replaced, so the dash line is 6 wide, matching "ID|b|c".
    EXPECT_EQ(print(res.get(), po), "ID|b|c\n------\n1|2|3\n(1 row)\n\n");
    po.expandedFormat = po.alignColumns = 1;
    EXPECT_EQ(print(res.get(), po),
              "Field| Value\n-- RECORD 0 --\nID| 1\nb | 2\nc | 3\n(1 row)\n\n");
    // The header row shows the server's names, widened after the border.
    po.expandedFormat = 0;
    // Aligned, column a takes width 2 from "ID", but the heading shows the server's "a", padded to
    // " a".
    EXPECT_EQ(print(res.get(), po), " a|b|c\n--+-+-\n 1|2|3\n(1 row)\n\n");
    po.replacementNames = longNames;
    // The one-character replacement sets the dash line to 1, while the heading "longname" and the
    // value padded to 8 still take the full width.
    EXPECT_EQ(print(makeTable({"longname"}, {{"1"}}).get(), po),
              "longname\n-\n       1\n(1 row)\n\n");

    // A column without a name prints as an empty name.
    ResultHandle unnamed = makeTable({nullptr, "x"}, {{"1", "2"}});
    expectLayouts(unnamed.get(),
                  {
                      {"h", "|x\n--\n1|2\n(1 row)\n\n"},
                      {"ha", " |x\n-+-\n1|2\n(1 row)\n\n"},
                      {"hxa", "Field| Value\n-- RECORD 0 --\n | 1\nx| 2\n(1 row)\n\n"},
                      {"hta",
                       "<table ><caption align=high>Retrieved 1 rows * 2 fields"
                       "</caption>\n<tr><th align=right></th><th align=right>x</th>"
                       "</tr>\n<tr><td align=right>1</td><td align=right>2</td>"
                       "</tr>\n</table>\n"},
                  });
}

TEST(Print, LongerSeparatorsAndTheDefaultStream) {
    char separator[] = " : ";
    // A three-character separator: the boxed borders repeat "+" once per separator character
    // ("+++"), and each cell gets one space of padding on either side.
    EXPECT_EQ(print(people().get(), options("hab", separator)),
              "+++----+++------+++\n :  id  :  name  : \n+++----+++------+++\n"
              " :   1  :  ann   : \n+++----+++------+++\n :  22  :  bo    : \n"
              "+++----+++------+++\n(2 rows)\n\n");
    char none[] = "";
    // An empty separator and a null one both join the columns with nothing, so the dash line is 6
    // long, the length of "idname".
    for (char *empty : {none, static_cast<char *>(nullptr)})
        EXPECT_EQ(print(people().get(), options("h", empty)),
                  "idname\n------\n1ann\n22bo\n(2 rows)\n\n");

    const KLprintOptions po = options("h");
    testing::internal::CaptureStdout();
    // A null stream sends the output to standard output.
    KLprint(nullptr, people().get(), &po);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "id|name\n-------\n1|ann\n22|bo\n(2 rows)\n\n");
}

// ---------------------------------------------------------------------------
// The pager

TEST(Pager, DecidesByTheOptionsTheTerminalsAndTheSize) {
    // All four facts favour a pager. In each case below, at most one fact is changed.
    const KLpagerFacts yes{true, true, true, "less"};
    const struct {
        const char *layout;
        int rows;
        int columns;
        int64_t width;
        KLpagerFacts facts;
        bool pager;
    } cases[] = {
        {"hap", 20, 2, 79, yes, true},  // 20 lines against 20
        {"hap", 19, 2, 79, yes, false},
        {"ha", 1000, 2, 79, yes, false},                           // not asked for
        {"hap", 1000, 2, 79, {false, true, true, "less"}, false},  // not standard output
        {"hap", 1000, 2, 79, {true, false, true, "less"}, false},  // input redirected
        {"hap", 1000, 2, 79, {true, true, false, "less"}, false},
        {"hap", 1000, 2, 79, {true, true, true, nullptr}, false},
        {"hap", 1000, 2, 79, {true, true, true, ""}, false},
        {"htp", 1000, 2, 79, yes, false},
        {"hap", 6, 2, 160, yes, true},  // three screen lines a row against 16
        {"hap", 5, 2, 160, yes, false},
        {"habp", 10, 2, 79, yes, true},  // boxed rows count twice
        {"habp", 9, 2, 79, yes, false},
        {"ap", 24, 2, 79, yes, true},  // without headings, against the whole screen
        {"ap", 23, 2, 79, yes, false},
        {"hap", 0, 2, 800, yes, true},  // too wide even when empty
        {"hap", 0, 2, 799, yes, false},
        {"hxp", 8, 2, 79, yes, true},  // rows x (columns + 1) against 24
        {"hxp", 7, 2, 79, yes, false},
        {"hxp", INT_MAX, INT_MAX, INT64_MAX, yes, true},
        {"hap", INT_MAX, 2, INT64_MAX, yes, true},
    };
    // The HTML layout is never paged. A width of 800 asks for the pager even with no rows. The
    // cases at the limits of int and int64_t must still give true.
    for (const auto &c : cases) {
        EXPECT_EQ(klWantPager(options(c.layout), c.rows, c.columns, c.width, c.facts), c.pager)
            << c.layout << " rows " << c.rows << " width " << c.width;
    }
}

// Set only by the SIGPIPE handler. The tests read it to tell whether that handler ran.
bool sawMarker = false;
void markSigpipe(int) {
    sawMarker = true;
}

// Everything the child writes to the terminal until it closes, its carriage
// returns dropped; gives up after a minute.
std::string readTerminal(int master) {
    // Loops until a minute has passed or a read ends the stream.
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{master, POLLIN, 0};
        // A one-second timeout, so the deadline is checked even when the child writes nothing.
        if (poll(&pfd, 1, 1000) <= 0) continue;
        const ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once the child's side is closed
        text.append(buf, static_cast<size_t>(n));
    }
    // The terminal turns each newline into a carriage return plus newline. Dropping the returns
    // lets tests compare plain text.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

// Prints far more than a pipe holds to a pager that reads ten bytes and
// quits, in a child on a terminal of its own: body installs the child's
// SIGPIPE handler, prints res and returns the child's exit status. What the
// terminal showed and how the child ended.
struct PagerRun {
    std::string terminal;
    int status = -1;
};

PagerRun printToAQuittingPager(int (*body)(const KXresult *res)) {
    // Each aligned line is 6 + 1 + 26 + 1 = 34 bytes, so 5000 rows make about 170000 bytes of
    // output.
    std::vector<std::vector<const char *>> rows(5000, {"12345", "some text to fill the pipe"});
    ResultHandle res = makeTable({"number", "text"}, rows);
    // Flushed before forking, so text still buffered is not written a second time by the child.
    fflush(stdout);
    fflush(stderr);
    int master = -1;
    // The child gets a new terminal as its standard input and output, and the parent reads that
    // terminal through master.
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    // A failed fork puts the reason where the terminal text would be and a status that
    // expectExitedWell rejects.
    if (child < 0) return {strerror(errno), -1};
    if (child == 0) {
        // Set only in the child. head prints the first ten bytes, "number|tex", and exits, so
        // every later write to it fails.
        setenv("PAGER", "head -c 10", 1);
        const int code = body(res.get());
        fflush(stdout);
        // _exit skips the exit handlers the child inherited, so the child's own printf output is
        // flushed first.
        _exit(code);
    }
    PagerRun run;
    run.terminal = readTerminal(master);
    close(master);
    // If waitpid does not report this child, status -1 counts as a failure.
    if (waitpid(child, &run.status, 0) != child) run.status = -1;
    return run;
}

void expectExitedWell(const PagerRun &run) {
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << "status " << run.status;
}

// The writes fail, the process goes on, and its own SIGPIPE handler is back
// afterwards.
TEST(Pager, PagerThatQuitsEarlyOnATerminal) {
    const PagerRun run = printToAQuittingPager([](const KXresult *res) {
        // SA_NODEFER, SIGUSR1 in the mask and no SA_RESTART give a setting whose every part can be
        // checked afterwards.
        struct sigaction mine {};
        mine.sa_handler = markSigpipe;
        sigemptyset(&mine.sa_mask);
        sigaddset(&mine.sa_mask, SIGUSR1);
        mine.sa_flags = SA_NODEFER;
        sigaction(SIGPIPE, &mine, nullptr);
        const KLprintOptions po = options("hap");
        KLprint(stdout, res, &po);
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        // The whole action: handler, flags and mask.
        const bool restored = now.sa_handler == markSigpipe && (now.sa_flags & SA_NODEFER) &&
                              !(now.sa_flags & SA_RESTART) && sigismember(&now.sa_mask, SIGUSR1) &&
                              !sawMarker;
        // The verdict is printed to the terminal, the only thing the parent sees besides the exit
        // status. Status 3 marks a loss as well.
        printf("\n[after the pager: %s]\n", restored ? "restored" : "lost");
        return restored ? 0 : 3;
    });
    expectExitedWell(run);
    EXPECT_EQ(run.terminal, "number|tex\n[after the pager: restored]\n");
}

// The same while another thread watches SIGPIPE's action: it never changes,
// the failed writes' signals never reach the application, and the printing
// thread takes SIGPIPE again afterwards.
TEST(Pager, PagerThatQuitsLeavesTheSigpipeActionAlone) {
    const PagerRun run = printToAQuittingPager([](const KXresult *res) {
        struct sigaction mine {};
        mine.sa_handler = markSigpipe;
        sigemptyset(&mine.sa_mask);
        sigaction(SIGPIPE, &mine, nullptr);
        std::atomic<bool> printing{true};
        std::atomic<bool> changed{false};
        // Reads the SIGPIPE action over and over while printing goes on, so even a brief change
        // sets changed.
        std::thread watcher([&] {
            while (printing) {
                struct sigaction now {};
                sigaction(SIGPIPE, nullptr, &now);
                if (now.sa_handler != markSigpipe) changed = true;
            }
        });
        const KLprintOptions po = options("hap");
        KLprint(stdout, res, &po);
        printing = false;
        watcher.join();
        // Taken before the raise, since the raise itself sets sawMarker.
        const bool unseen = !sawMarker;
        // Raised on this thread after printing: the handler must now run, which shows SIGPIPE
        // reaches the application again.
        raise(SIGPIPE);
        printf("\n[after the pager: %s]\n", !changed && unseen && sawMarker ? "alone" : "touched");
        return 0;
    });
    expectExitedWell(run);
    EXPECT_EQ(run.terminal, "number|tex\n[after the pager: alone]\n");
}

}  // namespace
