// Connection options: the connection-string grammar, the sources an option
// takes its value from, the service file and the password file.
//
// The service file's fixed path is reached through fopen, wrapped at link
// time in this program only: that one path is redirected to a test file.
#include "kl_connect.h"
#include "kl_testing.h"
#include "test_conn.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Set by writeServiceFile and cleared in TearDown; while empty, the wrapped fopen reports the
// fixed service path as missing, so a test sees no service file unless it writes one.
std::string gServiceFile;  // where "/kx_service.conf" leads; empty: nowhere
// Counts down once per wrapped strdup call, and the call that brings it to zero returns null.
// Example: with 2, the first call copies (2→1), the second fails (1→0), and later calls copy again
// because the count stays at 0.
int gStrdupFailsAt = 0;    // the n-th wrapped strdup from now fails; 0: none

}  // namespace

extern "C" {
// Under link-time wrapping, these names reach the library's own functions, while calls to fopen
// and strdup in the linked code land in the __wrap_ versions below.
FILE *__real_fopen(const char *path, const char *mode);
char *__real_strdup(const char *text);

// Only the exact string "/kx_service.conf" is redirected and every other path passes through
// unchanged. With no file armed, it returns null with ENOENT, as opening a missing file would.
FILE *__wrap_fopen(const char *path, const char *mode) {
    if (strcmp(path, "/kx_service.conf") != 0) return __real_fopen(path, mode);
    if (gServiceFile.empty()) {
        errno = ENOENT;
        return nullptr;
    }
    return __real_fopen(gServiceFile.c_str(), mode);
}

char *__wrap_strdup(const char *text) {
    // The decrement happens only while the count is positive, so 0 means no failures and exactly
    // one call fails per arming.
    if (gStrdupFailsAt > 0 && --gStrdupFailsAt == 0) return nullptr;
    return __real_strdup(text);
}
}

namespace {

namespace fs = std::filesystem;

// SetUp clears every variable listed here and TearDown restores it. HOME is included because the
// fixture points it at its own directory.
constexpr const char *kOptionVars[] = {
    "KXAUTHTYPE", "KXSERVICE", "KXUSER", "KXPASSWORD", "KXCONNECT_TIMEOUT", "KXDATABASE", "KXHOST",
    "KXHOSTADDR", "KXPORT",    "KXTTY",  "KXOPTIONS",  "KXREQUIRESSL",      "KXSSLMODE",  "HOME"};

// Lets unique_ptr release an options array through KLconninfoFree instead of delete.
struct OptionsDeleter {
    void operator()(KLconninfoOption *options) const { KLconninfoFree(options); }
};
using OptionsPtr = std::unique_ptr<KLconninfoOption, OptionsDeleter>;

using kltest::ConnPtr;

using Value = std::optional<std::string>;  // nullopt: NULL

// Keeps null and "" distinct, so EXPECT_EQ can tell a missing value from an empty one.
Value textOf(const char *text) {
    return text != nullptr ? Value(text) : std::nullopt;
}

// The user name the defaults are expected to fall back to; it is "" if the effective uid has no
// passwd entry.
std::string systemUserName() {
    const passwd *entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "";
}

// Every test starts with none of the option variables set and HOME in a
// fresh directory that also holds the service file.
class OptionsTest : public testing::Test {
  protected:
    // Each old value is saved before unsetting, with nullopt for an unset variable, so TearDown
    // can tell "unset" from "set to empty" and restore that exact state.
    void SetUp() override {
        for (const char *name : kOptionVars) {
            const char *value = getenv(name);
            saved_.emplace_back(name, textOf(value));
            unsetenv(name);
        }
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal. A failed ASSERT here ends the test before its body runs.
        char pattern[] = "/tmp/kl_options_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        // writePasswordFile puts .kxpass in this directory, and the lookups below find it through
        // HOME.
        setenv("HOME", home_.c_str(), 1);
    }

    void TearDown() override {
        // The globals are reset first, so a test that stopped midway cannot carry a redirect or a
        // pending strdup failure into the next test.
        gServiceFile.clear();
        gStrdupFailsAt = 0;
        fs::remove_all(home_);
        for (const auto &[name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

    // Writing the file also arms the fopen redirect. The temporary ofstream is closed at the end
    // of the statement, so the text is on disk before the next parse reads it.
    void writeServiceFile(const std::string &text) {
        gServiceFile = home_ + "/service.conf";
        std::ofstream(gServiceFile) << text;
    }

    // The file is created with the default umask and then given the exact mode with chmod. The
    // default 0600 is the mode the lookup accepts.
    std::string writePasswordFile(const std::string &text, mode_t mode = 0600) {
        std::string path = home_ + "/.kxpass";
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    }

    // Parses the string; on failure the error text is left in error_.
    OptionsPtr parse(const char *conninfo) {
        // The buffer is cleared first so error() holds only this parse's text.
        resetKLExpBuffer(&error_);
        // Ownership passes to OptionsPtr, which is null when the parse failed.
        return OptionsPtr(conninfo_parse(conninfo, &error_));
    }

    std::string error() const { return error_.text; }

    // The connection after both option steps, and whether they succeeded.
    std::pair<ConnPtr, bool> connect(const char *conninfo) {
        ConnPtr conn(makeEmptyKXconn());
        // This is EXPECT rather than ASSERT because fatal gtest assertions can only be used in
        // functions that return void.
        EXPECT_NE(conn, nullptr);
        // && skips the second step when the first fails, so a failed connection reflects whichever
        // step failed first.
        bool ok = connectOptions1(conn.get(), conninfo) && connectOptions2(conn.get());
        return {std::move(conn), ok};
    }

    std::string home_;

  private:
    std::vector<std::pair<std::string, Value>> saved_;
    // Ties initKLExpBuffer and termKLExpBuffer to the fixture's lifetime, so each test gets one
    // buffer and releases it.
    struct BufferHolder : KLExpBufferData {
        BufferHolder() { initKLExpBuffer(this); }
        ~BufferHolder() { termKLExpBuffer(this); }
    } error_;
};

// conninfo_getval's null, for a keyword with no value or one it does not know, becomes nullopt.
Value valueOf(const OptionsPtr &options, const char *keyword) {
    return textOf(conninfo_getval(options.get(), keyword));
}

// ---------------------------------------------------------------------------
// The connection-string grammar

struct GrammarCase {
    const char *conninfo;
    // Only the keywords listed are checked; others may hold anything.
    std::vector<std::pair<const char *, Value>> want;  // empty when it fails
    const char *error;                                 // nullptr when it succeeds
};

// Traced rules: blanks after '=' are skipped, so in "host= port=5433" the next word becomes host's
// value and port keeps 5432. A quote opens a quoted value only as its first character, as
// "o'brien" shows. A trailing backslash is dropped. A keyword may follow a closing quote with no
// blank between them. Keywords are case-sensitive. A repeated keyword keeps its last value. A
// string of whitespace alone yields the defaults.
const GrammarCase kGrammarCases[] = {
    {"dbname = template1", {{"dbname", "template1"}}, nullptr},
    {"port   =   5433", {{"port", "5433"}}, nullptr},
    {"host=''", {{"host", ""}}, nullptr},
    {"host=", {{"host", ""}}, nullptr},
    {"host =  ", {{"host", ""}}, nullptr},
    {"host= port=5433", {{"host", "port=5433"}, {"port", "5432"}}, nullptr},
    {"host='a b'", {{"host", "a b"}}, nullptr},
    {"host=a\\ b", {{"host", "a b"}}, nullptr},
    {"host=a\\'b", {{"host", "a'b"}}, nullptr},
    {"host=o'brien", {{"host", "o'brien"}}, nullptr},
    {"host=ab\\", {{"host", "ab"}}, nullptr},
    {"host='a\\\\b\\'c'", {{"host", "a\\b'c"}}, nullptr},
    {"host='a'port=1", {{"host", "a"}, {"port", "1"}}, nullptr},
    {"host=a\tport=2\n", {{"host", "a"}, {"port", "2"}}, nullptr},
    {"host=a host=b", {{"host", "b"}}, nullptr},
    {" \t\r\n\v\f ", {{"host", std::nullopt}, {"port", "5432"}}, nullptr},
    {"port 5432", {}, "missing \"=\" after \"port\" in connection info string\n"},
    {"host=a port", {}, "missing \"=\" after \"port\" in connection info string\n"},
    {"host=a 'b'=c", {}, "invalid connection option \"'b'\"\n"},
    {"host='ab", {}, "unterminated quoted string in connection info string\n"},
    {"host='ab\\", {}, "unterminated quoted string in connection info string\n"},
    {"host='ab\\'", {}, "unterminated quoted string in connection info string\n"},
    {"Host=a", {}, "invalid connection option \"Host\"\n"},
    {"host=a bogus=1 port=2", {}, "invalid connection option \"bogus\"\n"},
    {"=x", {}, "invalid connection option \"\"\n"},
};

// ASSERT_NE inside the loop stops the whole test at the first unexpected failure; SCOPED_TRACE
// names the case in each message.
TEST_F(OptionsTest, ConnectionStringGrammar) {
    for (const GrammarCase &c : kGrammarCases) {
        SCOPED_TRACE(c.conninfo);
        OptionsPtr options = parse(c.conninfo);
        if (c.error != nullptr) {
            EXPECT_EQ(options, nullptr);
            EXPECT_EQ(error(), c.error);
            continue;
        }
        ASSERT_NE(options, nullptr) << error();
        for (const auto &[keyword, want] : c.want) EXPECT_EQ(valueOf(options, keyword), want);
    }
}

// A null string is parsed like an empty one, so the defaults are still filled in.
TEST_F(OptionsTest, NullStringIsEmpty) {
    OptionsPtr options = parse(nullptr);
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(valueOf(options, "port"), "5432");
}

// Lookup is exact and case-sensitive: "PORT" and unknown keywords both give null.
TEST_F(OptionsTest, GetvalMatchesKeywordsExactly) {
    OptionsPtr options = parse("port=1");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(valueOf(options, "port"), "1");
    EXPECT_EQ(conninfo_getval(options.get(), "PORT"), nullptr);
    EXPECT_EQ(conninfo_getval(options.get(), "nosuch"), nullptr);
}

// ---------------------------------------------------------------------------
// Where an option's value comes from

TEST_F(OptionsTest, DefaultsWithNothingSet) {
    // These defaults come from environment and built-in values only, and SetUp has cleared the
    // variables. The table ends with a row whose keyword is null, and counting up to that row
    // gives the number of options.
    OptionsPtr options(KLconndefaults());
    ASSERT_NE(options, nullptr);
    int rows = 0;
    while (options.get()[rows].keyword != nullptr) ++rows;
    EXPECT_EQ(rows, 13);
    // Even in the bare defaults, user is filled in from the system name. nullopt marks options
    // with no source at all.
    const std::pair<const char *, Value> want[] = {{"authtype", ""},
                                                   {"service", std::nullopt},
                                                   {"user", systemUserName()},
                                                   {"password", std::nullopt},
                                                   {"connect_timeout", std::nullopt},
                                                   {"dbname", std::nullopt},
                                                   {"host", std::nullopt},
                                                   {"hostaddr", std::nullopt},
                                                   {"port", "5432"},
                                                   {"tty", ""},
                                                   {"options", ""},
                                                   {"requiressl", "0"},
                                                   {"sslmode", "prefer"}};
    for (const auto &[keyword, value] : want)
        EXPECT_EQ(valueOf(options, keyword), value) << keyword;
    // Passing null to KLconninfoFree is accepted.
    KLconninfoFree(nullptr);
}

// Trace: dbname takes "strdb" from the string over the service's svcdb and the environment's
// envdb. port takes 7000 from the service over 6000. host has only KXHOST. sslmode falls to its
// default "prefer".
TEST_F(OptionsTest, StringBeatsServiceBeatsEnvironmentBeatsDefault) {
    writeServiceFile("[grp]\nport=7000\ndbname=svcdb\n");
    setenv("KXSERVICE", "grp", 1);
    setenv("KXPORT", "6000", 1);
    setenv("KXDATABASE", "envdb", 1);
    setenv("KXHOST", "envhost", 1);

    OptionsPtr options = parse("dbname=strdb");
    ASSERT_NE(options, nullptr) << error();
    EXPECT_EQ(valueOf(options, "dbname"), "strdb");
    EXPECT_EQ(valueOf(options, "port"), "7000");
    EXPECT_EQ(valueOf(options, "host"), "envhost");
    EXPECT_EQ(valueOf(options, "sslmode"), "prefer");

    // With no service named, the file is not consulted, so port and dbname drop to the environment
    // values.
    unsetenv("KXSERVICE");
    options = parse("");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(valueOf(options, "port"), "6000");
    EXPECT_EQ(valueOf(options, "dbname"), "envdb");
}

// A variable set to "" still counts as a value: the empty KXUSER keeps the system name from being
// used, and dbname then copies that empty user.
TEST_F(OptionsTest, VariableSetButEmptyCounts) {
    setenv("KXPORT", "", 1);
    setenv("KXHOST", "", 1);
    setenv("KXUSER", "", 1);
    auto [conn, ok] = connect("");
    ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
    EXPECT_STREQ(KLport(conn.get()), "");
    EXPECT_STREQ(KLhost(conn.get()), "");
    EXPECT_STREQ(KLuser(conn.get()), "");  // the system's name is not asked
    EXPECT_STREQ(KLdb(conn.get()), "");
}

// A quoted empty value in the string still outranks KXHOST.
TEST_F(OptionsTest, EmptyStringValueHidesVariable) {
    setenv("KXHOST", "envhost", 1);
    OptionsPtr options = parse("host=''");
    ASSERT_NE(options, nullptr);
    EXPECT_EQ(valueOf(options, "host"), "");
}

// user falls back to the system name, and dbname then falls back to user.
TEST_F(OptionsTest, UserFallsBackToSystemNameAndDatabaseToUser) {
    auto [conn, ok] = connect("");
    ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
    EXPECT_EQ(textOf(KLuser(conn.get())), systemUserName());
    EXPECT_EQ(textOf(KLdb(conn.get())), systemUserName());
    EXPECT_STREQ(KLpass(conn.get()), "");
    EXPECT_STREQ(conn->sslModeText, "prefer");

    // An explicit empty dbname in the string is also replaced by the user, here "alice".
    auto [named, namedOk] = connect("user=alice dbname=''");
    ASSERT_TRUE(namedOk);
    EXPECT_STREQ(KLdb(named.get()), "alice");
}

// socketDir stays null because host is not an absolute path.
TEST_F(OptionsTest, ValuesReachTheirFields) {
    auto [conn, ok] = connect(
        "hostaddr=10.1.2.3 host=db port=6543 tty=t options='-c geqo=off' dbname=d user=u "
        "password=p connect_timeout=7 sslmode=require");
    ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
    EXPECT_STREQ(conn->hostAddress, "10.1.2.3");
    EXPECT_STREQ(conn->hostName, "db");
    EXPECT_STREQ(conn->portText, "6543");
    EXPECT_STREQ(conn->ttyText, "t");
    EXPECT_STREQ(conn->optionText, "-c geqo=off");
    EXPECT_STREQ(conn->databaseName, "d");
    EXPECT_STREQ(conn->userName, "u");
    EXPECT_STREQ(conn->passwordText, "p");
    EXPECT_STREQ(conn->timeoutText, "7");
    EXPECT_STREQ(conn->sslModeText, "require");
    EXPECT_EQ(conn->socketDir, nullptr);
}

// requiressl=1 forces "require" whatever sslmode says, and "1x" counts as set too. sslmode is
// matched case-sensitively, and an empty sslmode is rejected.
TEST_F(OptionsTest, SslModeRules) {
    struct Case {
        const char *conninfo;
        const char *mode;  // nullptr: fails
        const char *error;
    };
    const Case cases[] = {
        {"requiressl=1 sslmode=disable", "require", nullptr},
        {"requiressl=1x", "require", nullptr},
        {"requiressl=0 sslmode=allow", "allow", nullptr},
        {"sslmode=disable", "disable", nullptr},
        {"sslmode=Prefer", nullptr, "invalid sslmode value: \"Prefer\"\n"},
        {"sslmode=''", nullptr, "invalid sslmode value: \"\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conninfo);
        auto [conn, ok] = connect(c.conninfo);
        if (c.mode != nullptr) {
            ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
            EXPECT_STREQ(conn->sslModeText, c.mode);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
            EXPECT_STREQ(KLerrorMessage(conn.get()), c.error);
        }
    }
}

// After a parse failure, user is never filled in, so KLuser is still null.
TEST_F(OptionsTest, BadStringFailsTheConnection) {
    auto [conn, ok] = connect("user=u nonsense");
    EXPECT_FALSE(ok);
    EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
    EXPECT_STREQ(KLerrorMessage(conn.get()),
                 "missing \"=\" after \"nonsense\" in connection info string\n");
    EXPECT_EQ(KLuser(conn.get()), nullptr);
}

// The password line matches host "/run/kx", so the lookup runs while the path is still the host.
// Afterwards the path moves to socketDir, hostName becomes null, and KLhost reports the directory.
TEST_F(OptionsTest, AbsoluteHostBecomesSocketDirAfterPasswordLookup) {
    writePasswordFile("/run/kx:5432:d:u:bypath\n");
    auto [conn, ok] = connect("host=/run/kx dbname=d user=u");
    ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
    EXPECT_EQ(conn->hostName, nullptr);
    EXPECT_STREQ(conn->socketDir, "/run/kx");
    EXPECT_STREQ(KLhost(conn.get()), "/run/kx");
    EXPECT_STREQ(KLpass(conn.get()), "bypath");
}

// A value that cannot be copied fails the whole step with a clear text; it
// never silently falls back to a later source.
TEST_F(OptionsTest, OutOfMemoryFailsInsteadOfFallingBack) {
    // KXPORT is set so that a copy failure which quietly fell back to the environment would show
    // up as port 6000 instead of 1.
    setenv("KXPORT", "6000", 1);
    const char *conninfo = "host=h port=1 dbname=d user=u password=p sslmode=allow requiressl=1";
    // The reference run happens before any failure is armed, so it records the fields a normal run
    // gives.
    auto [reference, referenceOk] = connect(conninfo);
    ASSERT_TRUE(referenceOk);
    bool sawFailure = false;
    // Each pass fails the failAt-th copy: 1 fails the first strdup, 2 the second, and so on.
    for (int failAt = 1; failAt < 100; ++failAt) {
        SCOPED_TRACE(failAt);
        ConnPtr conn(makeEmptyKXconn());
        ASSERT_NE(conn, nullptr);
        gStrdupFailsAt = failAt;
        bool ok = connectOptions1(conn.get(), conninfo) && connectOptions2(conn.get());
        // A count still above zero means this run made fewer than failAt copies, so no copy failed
        // and every earlier position has already been tried.
        bool exhausted = gStrdupFailsAt > 0;
        gStrdupFailsAt = 0;
        if (!ok) {
            sawFailure = true;
            EXPECT_EQ(KLstatus(conn.get()), KXCONN_FAILED);
            EXPECT_STREQ(KLerrorMessage(conn.get()), "out of memory\n");
            continue;
        }
        // A run that succeeded must match the reference field by field, which shows that no source
        // was swapped in.
        for (auto field : {&KXconn::hostName, &KXconn::portText, &KXconn::databaseName,
                           &KXconn::userName, &KXconn::passwordText, &KXconn::sslModeText})
            EXPECT_STREQ(conn.get()->*field, reference.get()->*field);
        if (exhausted) break;  // every copy has been made to fail once
    }
    EXPECT_TRUE(sawFailure);
}

// ---------------------------------------------------------------------------
// The service file

TEST_F(OptionsTest, NamedServiceWithoutFileFailsEverything) {
    // Once a service is named and its file is missing, parsing, the defaults and connecting all
    // fail, even when the string gives every keyword itself.
    setenv("KXSERVICE", "grp", 1);
    const char *full =
        "host=h hostaddr=1.2.3.4 port=1 dbname=d user=u password=p connect_timeout=1 tty=t "
        "options=o sslmode=allow requiressl=0 authtype=a";
    EXPECT_EQ(parse(full), nullptr);
    EXPECT_EQ(error(), "ERROR: Service file '/kx_service.conf' not found\n");
    EXPECT_EQ(KLconndefaults(), nullptr);
    auto [conn, ok] = connect("");
    EXPECT_FALSE(ok);
    EXPECT_STREQ(KLerrorMessage(conn.get()), "ERROR: Service file '/kx_service.conf' not found\n");

    unsetenv("KXSERVICE");
    // With no service named, the same full string parses without any file.
    EXPECT_NE(parse(full), nullptr);  // no service named: the file is not needed
}

struct ServiceCase {
    const char *name;
    std::string file;
    Value port;         // when it succeeds
    const char *error;  // nullptr when it succeeds
};

// Trace: "port=" (5) + 247 nines + '\n' (1) = 253 characters, the longest accepted line; the case
// with one more nine is rejected.
const std::string kLongValue(253 - 6, '9');  // "port=" + value + '\n' is 253 characters

// A group header must match the name inside the brackets exactly, with no blanks. Reading stops at
// the next header, and the first value wins. Line lengths are checked on every line, even outside
// the group. Reported line numbers count comments and blank lines too. A blank between keyword and
// '=' is a syntax error.
const ServiceCase kServiceCases[] = {
    {"plain", "[grp]\nport=7777\n", "7777", nullptr},
    {"comments, blanks and indent", "# c\n\n   \n[grp]\n \t port=7777\n#port=1\n", "7777", nullptr},
    {"what follows ']' is ignored", "[grp] trailing\nport=7777", "7777", nullptr},
    {"blank after '['", "[ grp]\nport=1\n", "5432", nullptr},
    {"blank before ']'", "[grp ]\nport=1\n", "5432", nullptr},
    {"name only begins with the service", "[grp2]\nport=1\n", "5432", nullptr},
    {"shorter name", "[gr]\nport=1\n", "5432", nullptr},
    {"other groups are not examined", "[other]\nnot a setting\n[grp]\nport=7\n", "7", nullptr},
    {"next group ends the search", "[grp]\nport=7\n[other]\nnot a setting\n", "7", nullptr},
    {"first value wins", "[grp]\nport=7\nport=8\n", "7", nullptr},
    {"longest line", "[grp]\nport=" + kLongValue + "\n", kLongValue, nullptr},
    {"line too long", "[grp]\nport=" + kLongValue + "9\n", std::nullopt,
     "ERROR: line 2 too long in service file '/kx_service.conf'\n"},
    {"long line outside the group", "[x]\n#" + std::string(400, 'x') + "\n", std::nullopt,
     "ERROR: line 2 too long in service file '/kx_service.conf'\n"},
    {"blank before '='", "[grp]\nport =7\n", std::nullopt,
     "ERROR: syntax error in service file '/kx_service.conf', line 2\n"},
    {"no '='", "# c\n[grp]\nport\n", std::nullopt,
     "ERROR: syntax error in service file '/kx_service.conf', line 3\n"},
    {"unknown keyword", "[grp]\nPort=7\n", std::nullopt,
     "ERROR: syntax error in service file '/kx_service.conf', line 2\n"},
};

// Every case overwrites the same file, and parse("") takes the service name from KXSERVICE.
TEST_F(OptionsTest, ServiceFileCases) {
    setenv("KXSERVICE", "grp", 1);
    for (const ServiceCase &c : kServiceCases) {
        SCOPED_TRACE(c.name);
        writeServiceFile(c.file);
        OptionsPtr options = parse("");
        if (c.error != nullptr) {
            EXPECT_EQ(options, nullptr);
            EXPECT_EQ(error(), c.error);
        } else {
            ASSERT_NE(options, nullptr) << error();
            EXPECT_EQ(valueOf(options, "port"), c.port);
        }
    }
}

// The service is named by the string's own keyword, values keep their surrounding blanks, and the
// string's host still beats the file's.
TEST_F(OptionsTest, ServiceFileValuesKeepBlanksAndNeverReplaceTheString) {
    writeServiceFile("[grp]\noptions= -c a \nhost=svchost\n");
    OptionsPtr options = parse("service=grp host=strhost");
    ASSERT_NE(options, nullptr) << error();
    EXPECT_EQ(valueOf(options, "options"), " -c a ");
    EXPECT_EQ(valueOf(options, "host"), "strhost");
    EXPECT_EQ(valueOf(options, "service"), "grp");
}

// ---------------------------------------------------------------------------
// The password file

struct LookupCase {
    const char *file;
    const char *host, *port, *dbname, *user;
    Value password;
};

// Traced rules: a null host and port match "localhost" and "5432". The first matching line wins. A
// line with four fields yields nothing. The password is the rest of the line taken literally, '\r'
// included. A colon in a value matches a colon in the line, escaped or not. A null user matches
// even all-wildcard lines, and an empty dbname does not match "d".
const LookupCase kLookupCases[] = {
    {"*:*:*:*:secret\n", "h", "1", "d", "u", "secret"},
    {"*:*:*:*:\n", "h", "1", "d", "u", ""},
    {"localhost:5432:d:u:pw\n", nullptr, nullptr, "d", "u", "pw"},
    {"h:1:d:u:first\nh:1:d:u:second\n", "h", "1", "d", "u", "first"},
    {"x:1:d:u:no\n*:1:d:u:yes\n", "h", "1", "d", "u", "yes"},
    {"h:1:d:u\n", "h", "1", "d", "u", std::nullopt},
    {"h:1:d:u:pa:ss\\:x\n", "h", "1", "d", "u", "pa:ss\\:x"},
    {"h\\:x:1:d:u:pw\n", "h:x", "1", "d", "u", "pw"},
    {"h:x:1:d:u:pw\n", "h:x", "1", "d", "u", "pw"},
    {"a\\\\b:1:d:u:pw\n", "a\\b", "1", "d", "u", "pw"},
    {"h:1:d:u:pw\n", "h2", "1", "d", "u", std::nullopt},
    {"h:1:d:u:pw\n", "", "1", "d", "u", std::nullopt},
    {":1:d:u:pw\n", "", "1", "d", "u", "pw"},
    {"h::d:u:pw\n", "h", "", "d", "u", "pw"},
    {"h:1:d:u:pw\n", "h", "1", "", "u", std::nullopt},
    {"*:*:*:*:pw\n", "h", "1", "d", nullptr, std::nullopt},
    {"h:1:d:u:pw\r\n", "h", "1", "d", "u", "pw\r"},
    {"h:1:d:u:pw", "h", "1", "d", "u", "pw"},
};

TEST_F(OptionsTest, PasswordFileLookup) {
    for (const LookupCase &c : kLookupCases) {
        SCOPED_TRACE(c.file);
        writePasswordFile(c.file);
        // The returned password is heap memory owned by the caller, hence the free below.
        char *password = PasswordFromFile(c.host, c.port, c.dbname, c.user);
        EXPECT_EQ(textOf(password), c.password);
        free(password);
    }
}

// A line is matched only as a whole: the 318 x's prefix the line, so its "*:*:*:*:wrong" tail must
// not be treated as a line of its own.
TEST_F(OptionsTest, PasswordFileLongLinesAreReadWhole) {
    const std::string longPassword(5000, 'p');
    writePasswordFile("*:*:*:*:" + longPassword + "\n");
    char *password = PasswordFromFile("h", "1", "d", "u");
    EXPECT_EQ(textOf(password), longPassword);
    free(password);

    // Read in chunks, this line's tail would match on its own.
    writePasswordFile(std::string(318, 'x') + "*:*:*:*:wrong\n");
    EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);
}

TEST_F(OptionsTest, PasswordFileWithGroupOrOtherAccessIsRefused) {
    // Each mode sets exactly one group or other bit, and any one of them makes the lookup refuse
    // the file and print the warning.
    for (mode_t mode : {0640, 0604, 0620, 0601}) {
        SCOPED_TRACE(mode);
        std::string path = writePasswordFile("*:*:*:*:secret\n", mode);
        testing::internal::CaptureStderr();
        EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "WARNING: Password file " + path +
                      " has world or group read access; permission should be u=rw (0600)\n");
    }
}

TEST_F(OptionsTest, PasswordFileThatIsNoRegularFileGivesNothing) {
    std::string path = home_ + "/.kxpass";
    // A FIFO with no writer would block a plain open, so a return here shows the lookup does not
    // wait on it.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // opening must not wait for a writer
    EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);
    fs::remove(path);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);
    fs::remove(path);
    EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);  // missing
    writePasswordFile("*:*:*:*:pw\n");
    // Without HOME, even a valid file in the old directory is not found.
    unsetenv("HOME");
    EXPECT_EQ(PasswordFromFile("h", "1", "d", "u"), nullptr);
}

TEST_F(OptionsTest, PasswordFileIsReadOnlyWithoutPassword) {
    writePasswordFile("*:*:*:*:fromfile\n");
    struct Case {
        const char *conninfo;
        const char *password;
    };
    // The file is consulted only when no password or an empty one was given. With user='', even
    // the wildcard line gives no password.
    const Case cases[] = {{"user=u password=given", "given"},
                          {"user=u password=''", "fromfile"},
                          {"user=u", "fromfile"},
                          {"user='' dbname=d", ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.conninfo);
        auto [conn, ok] = connect(c.conninfo);
        ASSERT_TRUE(ok) << KLerrorMessage(conn.get());
        EXPECT_STREQ(KLpass(conn.get()), c.password);
    }
}

// The matcher returns the text after the field's closing colon, or null on a mismatch. Only a
// whole field of "*" is a wildcard, so "*x" and "\*" compare literally. Backslash escapes the next
// character, and a field with no closing colon never matches.
TEST(PasswordField, Matching) {
    struct Case {
        const char *line;
        const char *value;
        const char *rest;  // nullptr: no match
    };
    const Case cases[] = {
        {"*:rest", "anything", "rest"}, {"*:rest", "", "rest"},
        {"*x:rest", "*x", "rest"},      {"abc:rest", "abc", "rest"},
        {"abc:rest", "ab", nullptr},    {"ab:rest", "abc", nullptr},
        {":rest", "", "rest"},          {"", "", nullptr},
        {"abc", "abc", nullptr},        {"a:b:rest", "a:b", "rest"},
        {"a\\:b:rest", "a:b", "rest"},  {"a\\\\:rest", "a\\", "rest"},
        {"a\\", "a", nullptr},          {"a\\", "a\\", nullptr},
        {"\\*:rest", "*", "rest"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.line << " / " << c.value);
        EXPECT_EQ(textOf(pwdfMatchesString(c.line, c.value)), textOf(c.rest));
    }
    EXPECT_EQ(pwdfMatchesString(nullptr, "a"), nullptr);
    EXPECT_EQ(pwdfMatchesString("*:x", nullptr), nullptr);
}

// The rows must come in this order, followed by a row whose two names are both null.
TEST(EnvironmentTable, SettingsInOrder) {
    const std::pair<const char *, const char *> want[] = {{"KXDATESTYLE", "datestyle"},
                                                          {"KXTZ", "timezone"},
                                                          {"KXCLIENTENCODING", "client_encoding"},
                                                          {"KXGEQO", "geqo"}};
    const KXenvOption *row = EnvironmentOptions;
    for (const auto &[envName, setting] : want) {
        EXPECT_STREQ(row->envName, envName);
        EXPECT_STREQ(row->settingName, setting);
        ++row;
    }
    EXPECT_EQ(row->envName, nullptr);
    EXPECT_EQ(row->settingName, nullptr);
}

}  // namespace
