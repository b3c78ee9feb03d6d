// Path names with either separator, error texts, user and host lookups into
// caller storage, and signal handler installation.
#include "libkl.h"
#include "kl_port.h"

#include <netdb.h>
#include <pwd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

// One expected outcome per path, with positions given as byte offsets into path so that each
// function's result can be checked as a pointer into the same string, not as a copy of its text.
struct PathCase {
    const char *path;
    int absolute;
    int first;     // offset of first_path_separator, -1 for NULL
    int last;      // offset of last_path_separator, -1 for NULL
    int progname;  // offset of get_progname
};

// A drive prefix makes a path absolute only when it is an ASCII letter, a colon and then a
// separator: "C:x" has no separator at all, and "1:/x" and ":/x" are relative with the separator
// at the slash. The program name starts one byte past the last separator, or at offset 0 when
// there is none. For example, "dir/sub\\prog.exe" has its last separator at 7, so its name starts
// at 8.
constexpr PathCase kPathCases[] = {
    {"/x", 1, 0, 0, 1},
    {"\\x", 1, 0, 0, 1},
    {"c:/x", 1, 2, 2, 3},
    {"C:\\x", 1, 2, 2, 3},
    {"C:x", 0, -1, -1, 0},
    {"C:", 0, -1, -1, 0},
    {"1:/x", 0, 2, 2, 3},
    {":/x", 0, 1, 1, 2},
    {"\xc4:/x", 0, 2, 2, 3},  // bytes above 0x7f are never letters
    {"x/y", 0, 1, 1, 2},
    {"", 0, -1, -1, 0},
    {"a\\b/c", 0, 1, 3, 4},
    {"a/b\\c", 0, 1, 3, 4},
    {"dir/sub\\prog.exe", 0, 3, 7, 8},
    {"prog", 0, -1, -1, 0},
    {"dir/", 0, 3, 3, 4},  // an empty name: the terminating NUL
    {"C:prog", 0, -1, -1, 0},
};

// Offset -1 stands for an expected null pointer. Any other offset becomes the address inside path
// itself.
const char *at(const char *path, int offset) {
    return offset < 0 ? nullptr : path + offset;
}

TEST(PathFunctions, Table) {
    for (const PathCase &c : kPathCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_absolute_path(c.path), c.absolute);
        EXPECT_EQ(first_path_separator(c.path), at(c.path, c.first));
        EXPECT_EQ(last_path_separator(c.path), at(c.path, c.last));
        EXPECT_EQ(get_progname(c.path), at(c.path, c.progname));
    }
}

// klStrerror returns the caller's buffer every time. A size of 0 writes nothing, so "intact"
// survives. A size of 1 holds only the terminating NUL.
TEST(KlStrerror, CopiesTheSystemTextCutToTheBuffer) {
    char buf[8] = "intact";
    EXPECT_EQ(klStrerror(ENOENT, buf, 0), buf);
    EXPECT_STREQ(buf, "intact");
    EXPECT_EQ(klStrerror(ENOENT, buf, 1), buf);
    EXPECT_STREQ(buf, "");

    const std::string full = strerror(ENOENT);
    char cut[5];
    // A five-byte buffer keeps four characters of the system text plus the NUL.
    klStrerror(ENOENT, cut, sizeof cut);
    EXPECT_EQ(cut, full.substr(0, 4));
    char text[256];
    EXPECT_EQ(klStrerror(ENOENT, text, sizeof text), full);
    // A code with no known meaning must still give exactly the text strerror gives for it.
    EXPECT_EQ(klStrerror(123456, text, sizeof text), std::string(strerror(123456)));
}

TEST(KlGetpwuid, EntryLivesInTheCallersStorage) {
    passwd record;
    char scratch[5120];
    passwd *entry = &record;
    // entry is preset to &record so that resetting it to null on a missing uid can be seen.
    EXPECT_EQ(klGetpwuid(0x7ffffffe, &record, scratch, sizeof scratch, &entry), -1);
    EXPECT_EQ(entry, nullptr);

    ASSERT_EQ(klGetpwuid(0, &record, scratch, sizeof scratch, &entry), 0);
    EXPECT_EQ(entry, &record);
    EXPECT_EQ(record.pw_uid, 0u);
    // The name must point inside scratch, which shows the strings were copied into the caller's
    // storage.
    EXPECT_GE(record.pw_name, scratch);
    EXPECT_LT(record.pw_name, scratch + sizeof scratch);

    char tiny[1];
    // A one-byte buffer cannot hold the entry: the lookup fails and clears the out-parameter.
    EXPECT_EQ(klGetpwuid(0, &record, tiny, sizeof tiny, &entry), -1);
    EXPECT_EQ(entry, nullptr);
}

TEST(KlGethostbyname, ResultAndErrorCodeWhereCallersLookForThem) {
    hostent record;
    char scratch[5120];
    hostent *entry = nullptr;
    // Preset so that the success code written here can be told apart from an untouched value.
    int herrno = 77;
    ASSERT_EQ(klGethostbyname("127.0.0.1", &record, scratch, sizeof scratch, &entry, &herrno), 0);
    EXPECT_EQ(entry, &record);
    EXPECT_EQ(herrno, NETDB_SUCCESS);
    ASSERT_EQ(record.h_addrtype, AF_INET);
    ASSERT_EQ(record.h_length, 4);
    in_addr addr;
    memcpy(&addr, record.h_addr_list[0], sizeof addr);
    EXPECT_EQ(ntohl(addr.s_addr), INADDR_LOOPBACK);

    // A failed lookup leaves its code in h_errno and the out-parameter alone.
    char tiny[1];
    herrno = 77;
    h_errno = 55;
    EXPECT_EQ(klGethostbyname("127.0.0.1", &record, tiny, sizeof tiny, &entry, &herrno), -1);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(h_errno, NETDB_INTERNAL);
    EXPECT_EQ(herrno, 77);
}

// The handler writes this, so it is a volatile sig_atomic_t.
volatile sig_atomic_t usr1_count = 0;
void count_usr1(int) {
    usr1_count = usr1_count + 1;
}
void other_handler(int) {}

TEST(Klsignal, InstallsForGoodAndReturnsThePreviousHandler) {
    const klsigfunc before = klsignal(SIGUSR1, count_usr1);
    ASSERT_NE(before, SIG_ERR);
    // Two raises give a count of 2 only if the handler stays installed after the first delivery.
    raise(SIGUSR1);
    raise(SIGUSR1);
    EXPECT_EQ(usr1_count, 2);
    // Putting back the handler that was there before must return count_usr1, the one this test
    // installed.
    EXPECT_EQ(klsignal(SIGUSR1, before), count_usr1);
}

TEST(Klsignal, FailuresReturnSigErrAndChangeNothing) {
    // SIGKILL can be neither caught nor ignored, so the call fails.
    EXPECT_EQ(klsignal(SIGKILL, SIG_IGN), SIG_ERR);
    const klsigfunc before = klsignal(SIGUSR2, other_handler);
    errno = 0;
    // SIG_ERR is not a handler and is refused with EINVAL. The following restore returning
    // other_handler shows the refused call left SIGUSR2 as it was.
    EXPECT_EQ(klsignal(SIGUSR2, SIG_ERR), SIG_ERR);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(klsignal(SIGUSR2, before), other_handler);
}

}  // namespace
