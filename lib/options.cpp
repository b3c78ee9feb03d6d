// Connection options: the connection string, the service file, the
// environment and built-in defaults, the password file, and their copy into
// the connection.
#include "kl_connect.h"

#include "kl_buffer.h"
#include "kl_port.h"
#include "kl_testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

// Pairs of an environment variable and a setting name; the all-null pair ends the list for code
// that walks it.
const KXenvOption EnvironmentOptions[] = {{"KXDATESTYLE", "datestyle"},
                                          {"KXTZ", "timezone"},
                                          {"KXCLIENTENCODING", "client_encoding"},
                                          {"KXGEQO", "geqo"},
                                          {nullptr, nullptr}};

namespace {

// Template copied whole by conninfo_parse, so every parse starts with each value null; the third
// column is the default fillFromDefaults falls back to, and the all-null entry ends every walk
// over the array.
constexpr KLconninfoOption KLconninfoOptions[] = {
    {"authtype", "KXAUTHTYPE", "", nullptr, "Database-Authtype", "D", 20},
    {"service", "KXSERVICE", nullptr, nullptr, "Database-Service", "", 20},
    {"user", "KXUSER", nullptr, nullptr, "Database-User", "", 20},
    {"password", "KXPASSWORD", nullptr, nullptr, "Database-Password", "*", 20},
    {"connect_timeout", "KXCONNECT_TIMEOUT", nullptr, nullptr, "Connect-timeout", "", 10},
    {"dbname", "KXDATABASE", nullptr, nullptr, "Database-Name", "", 20},
    {"host", "KXHOST", nullptr, nullptr, "Database-Host", "", 40},
    {"hostaddr", "KXHOSTADDR", nullptr, nullptr, "Database-Host-IP-Address", "", 45},
    {"port", "KXPORT", "5432", nullptr, "Database-Port", "", 6},
    {"tty", "KXTTY", "", nullptr, "Backend-Debug-TTY", "D", 40},
    {"options", "KXOPTIONS", "", nullptr, "Backend-Debug-Options", "D", 40},
    {"requiressl", "KXREQUIRESSL", "0", nullptr, "Require-SSL", "D", 1},
    {"sslmode", "KXSSLMODE", "prefer", nullptr, "SSL-Mode", "", 8},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};

// Where connectOptions1 puts each option, in the order it copies them.
struct OptionField {
    const char *keyword;
    // A pointer to member, so one loop in connectOptions1 can store into ten different KXconn
    // fields.
    char *KXconn::*field;
};
constexpr OptionField kOptionFields[] = {{"hostaddr", &KXconn::hostAddress},
                                         {"host", &KXconn::hostName},
                                         {"port", &KXconn::portText},
                                         {"tty", &KXconn::ttyText},
                                         {"options", &KXconn::optionText},
                                         {"dbname", &KXconn::databaseName},
                                         {"user", &KXconn::userName},
                                         {"password", &KXconn::passwordText},
                                         {"connect_timeout", &KXconn::timeoutText},
                                         {"sslmode", &KXconn::sslModeText}};

// An absolute path, not under the home directory.
constexpr const char *kServiceFile = "/kx_service.conf";
// Looked for in the directory named by HOME.
constexpr const char *kPasswordFile = ".kxpass";
// The only sslmode values klKnownSslMode accepts.
constexpr const char *kKnownSslModes[] = {"disable", "allow", "prefer", "require"};

// A service-file line may hold this many characters with its line feed.
constexpr size_t kMaxServiceLine = 253;
constexpr size_t kAuthNameBufferSize = 1024;

constexpr const char *kOutOfMemory = "out of memory";

// Connection-string white space: the six characters of the C locale.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *skipSpace(char *p) {
    while (isSpace(*p)) ++p;
    return p;
}

// Linear search that stops at the null keyword; nullptr when the keyword is absent.
KLconninfoOption *findOption(KLconninfoOption *options, const char *keyword) {
    for (KLconninfoOption *option = options; option->keyword != nullptr; ++option)
        if (strcmp(option->keyword, keyword) == 0) return option;
    return nullptr;
}

// Replaces *slot by a heap copy of value; false when memory runs out, with
// *slot left as it was.
bool replaceString(char *&slot, const char *value) {
    // The copy is made before the old string is freed, so value may point into *slot itself.
    char *copy = strdup(value);
    if (copy == nullptr) return false;
    free(slot);
    slot = copy;
    return true;
}

// Always false, so callers can write return failConnection(...) in one statement.
bool failConnection(KXconn *conn, const char *fmt, const char *arg) {
    conn->connStatus = KXCONN_FAILED;
    klSetErrorText(&conn->errorText, fmt, arg);
    return false;
}

// Values are cut out of the work string in place, their escapes undone; p
// moves to where parsing goes on.

// Up to white space or the end; a backslash takes the next character.
char *cutUnquoted(char *&p) {
    char *value = p;
    char *out = p;
    while (*p != '\0' && !isSpace(*p)) {
        if (*p == '\\' && *++p == '\0') break;  // a final backslash is dropped
        *out++ = *p++;
    }
    // The terminator goes at out, which is at or before the blank just passed, so no unread text
    // is overwritten.
    if (*p != '\0') ++p;  // the white space that ended the value
    *out = '\0';
    return value;
}

// Up to the next unescaped quote; nullptr when the string ends first.
char *cutQuoted(char *&p) {
    // Skips the opening quote. Example: 'it\'s' x gives "it's" and leaves p at the blank after the
    // closing quote.
    char *value = ++p;
    char *out = p;
    while (*p != '\'') {
        if (*p == '\\') ++p;
        // Checked after the escape step, so a backslash right before the end also counts as
        // unterminated.
        if (*p == '\0') return nullptr;
        *out++ = *p++;
    }
    ++p;
    *out = '\0';
    return value;
}

// Parses the pairs of the work string into the array; false with a text.
bool parsePairs(char *work, KLconninfoOption *options, KLExpBuffer errorMessage) {
    char *p = work;
    for (;;) {
        p = skipSpace(p);
        if (*p == '\0') return true;

        char *keyword = p;
        while (*p != '\0' && *p != '=' && !isSpace(*p)) ++p;
        // A blank after the keyword is overwritten with NUL to end the keyword, then blanks up to
        // '=' are skipped: "host = x" parses, while "host port=1" reports the missing "=" after
        // "host".
        if (isSpace(*p)) {
            *p = '\0';
            p = skipSpace(p + 1);
        }
        if (*p != '=') {
            klSetErrorText(errorMessage, "missing \"=\" after \"%s\" in connection info string",
                           keyword);
            return false;
        }
        *p = '\0';
        p = skipSpace(p + 1);

        // A value may be empty: "port=" stores "". On a duplicate keyword the later value replaces
        // the earlier one.
        char *value = *p == '\'' ? cutQuoted(p) : cutUnquoted(p);
        if (value == nullptr) {
            klSetErrorText(errorMessage, "unterminated quoted string in connection info string");
            return false;
        }
        // The keyword is looked up only after its value is cut; an unknown one fails the whole
        // parse, and conninfo_parse then frees everything parsed before it.
        KLconninfoOption *option = findOption(options, keyword);
        if (option == nullptr) {
            klSetErrorText(errorMessage, "invalid connection option \"%s\"", keyword);
            return false;
        }
        if (!replaceString(option->value, value)) {
            klSetErrorText(errorMessage, "%s", kOutOfMemory);
            return false;
        }
    }
}

// The first source that has a value for the option, after the string and the
// service file: its variable (set counts, even empty), its default, and for
// the user the system's user name. False when memory runs out.
bool fillFromDefaults(KLconninfoOption *option) {
    // envVar may be null for an option; replaceString copies the environment's string rather than
    // keeping getenv's pointer.
    const char *source = option->envVar != nullptr ? getenv(option->envVar) : nullptr;
    if (source == nullptr) source = option->defaultValue;
    if (source != nullptr) return replaceString(option->value, source);
    if (strcmp(option->keyword, "user") == 0) {
        char dropped[kAuthNameBufferSize] = "";
        option->value = fe_getauthname(dropped, sizeof dropped);
    }
    return true;
}

// Results of parseServiceInfo.
enum ServiceResult {
    // kServiceDone is 0, so parseServiceInfo returns zero exactly on success and conninfo_parse
    // tests it against 0.
    kServiceDone,
    kServiceMissing,
    kServiceLineTooLong,
    kServiceSyntax,
    kServiceNoMemory
};

int serviceFileError(KLExpBuffer errorMessage, ServiceResult result, int lineNo) {
    if (result == kServiceLineTooLong)
        klSetErrorText(errorMessage, "ERROR: line %d too long in service file '%s'", lineNo,
                       kServiceFile);
    else if (result == kServiceSyntax)
        klSetErrorText(errorMessage, "ERROR: syntax error in service file '%s', line %d",
                       kServiceFile, lineNo);
    else
        klSetErrorText(errorMessage, "%s", kOutOfMemory);
    // Returns the result code, so parseServiceInfo can report and return in one statement.
    return result;
}

// Reads the password file once it is known to be a regular file that only its
// owner may read. The descriptor is checked before it is read, so the checked
// file is the read one; O_NONBLOCK keeps a FIFO planted there from hanging us.
FileHandle openPasswordFile(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Any group or other permission bit, not only read, makes the file be ignored with a warning.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fprintf(stderr,
                "WARNING: Password file %s has world or group read access; permission should be "
                "u=rw (0600)\n",
                path);
        close(fd);
        return nullptr;
    }
    // Once fdopen succeeds the FILE owns the descriptor; only on failure is it closed here.
    FileHandle file(fdopen(fd, "r"));
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

KLconninfoOption *conninfo_parse(const char *conninfo, KLExpBuffer errorMessage) {
    // The copy includes the terminating entry, so the array can be walked and freed like the
    // template.
    auto *options = static_cast<KLconninfoOption *>(malloc(sizeof KLconninfoOptions));
    if (options == nullptr) {
        klSetErrorText(errorMessage, "%s", kOutOfMemory);
        return nullptr;
    }
    memcpy(options, KLconninfoOptions, sizeof KLconninfoOptions);

    // A null string parses as empty, so all values then come from the service file and defaults.
    char *work = strdup(conninfo != nullptr ? conninfo : "");
    if (work == nullptr) {
        klSetErrorText(errorMessage, "%s", kOutOfMemory);
        KLconninfoFree(options);
        return nullptr;
    }
    bool parsed = parsePairs(work, options, errorMessage);
    // The work string can be freed here because replaceString copied each value out of it.
    free(work);
    // The order sets precedence: the string first, the service file only filling what it left
    // null, defaults the rest; a failed parsePairs skips the service file.
    if (!parsed || parseServiceInfo(options, errorMessage) != 0) {
        KLconninfoFree(options);
        return nullptr;
    }
    for (KLconninfoOption *option = options; option->keyword != nullptr; ++option) {
        if (option->value == nullptr && !fillFromDefaults(option)) {
            klSetErrorText(errorMessage, "%s", kOutOfMemory);
            KLconninfoFree(options);
            return nullptr;
        }
    }
    return options;
}

char *conninfo_getval(KLconninfoOption *connOptions, const char *keyword) {
    KLconninfoOption *option = findOption(connOptions, keyword);
    return option != nullptr ? option->value : nullptr;
}

int parseServiceInfo(KLconninfoOption *options, KLExpBuffer errorMessage) {
    const char *service = conninfo_getval(options, "service");
    // The service name falls back to KXSERVICE here because defaults are applied only after the
    // service file.
    if (service == nullptr) service = getenv("KXSERVICE");
    // With no service named no file is read, and that counts as success.
    if (service == nullptr) return kServiceDone;

    FileHandle file(fopen(kServiceFile, "re"));
    if (file == nullptr) {
        klSetErrorText(errorMessage, "ERROR: Service file '%s' not found", kServiceFile);
        return kServiceMissing;
    }
    const size_t serviceLen = strlen(service);
    bool inGroup = false;
    char buf[kMaxServiceLine + 3];  // one character more than a line may hold, and the NUL
    // fgets reads at most kMaxServiceLine + 1 characters, so a line that fits gives len of
    // kMaxServiceLine or less, while a longer one shows as len kMaxServiceLine + 1.
    for (int lineNo = 1; fgets(buf, static_cast<int>(kMaxServiceLine + 2), file.get()) != nullptr;
         ++lineNo) {
        size_t len = strlen(buf);
        if (len > kMaxServiceLine)
            return serviceFileError(errorMessage, kServiceLineTooLong, lineNo);
        if (len > 0 && buf[len - 1] == '\n') buf[len - 1] = '\0';
        char *line = skipSpace(buf);
        if (*line == '\0' || *line == '#') continue;
        if (*line == '[') {
            if (inGroup) break;  // the wanted group has ended
            // The name must fill the brackets exactly: for service "prod", "[prod]" matches and
            // "[production]" does not, as line[5] is then 'u'. The index stays in bounds because
            // strncmp matched serviceLen characters.
            inGroup = strncmp(line + 1, service, serviceLen) == 0 && line[serviceLen + 1] == ']';
            continue;
        }
        if (!inGroup) continue;
        // Key and value are taken as written, with no blanks trimmed around '='; "host = x" looks
        // up "host " and fails as a syntax error.
        char *equals = strchr(line, '=');
        if (equals == nullptr) return serviceFileError(errorMessage, kServiceSyntax, lineNo);
        *equals = '\0';
        KLconninfoOption *option = findOption(options, line);
        if (option == nullptr) return serviceFileError(errorMessage, kServiceSyntax, lineNo);
        // A value from the connection string is kept, and within the group the first line for a
        // key wins over later ones.
        if (option->value == nullptr && !replaceString(option->value, equals + 1))
            return serviceFileError(errorMessage, kServiceNoMemory, lineNo);
    }
    return kServiceDone;
}

KLconninfoOption *KLconndefaults(void) {
    KLlocalBuffer dropped;
    // The parse's error text is discarded; a null result still means failure.
    return conninfo_parse("", dropped.get());
}

void KLconninfoFree(KLconninfoOption *connOptions) {
    if (connOptions == nullptr) return;
    // Only values are freed; the other strings point to the template's literals.
    for (KLconninfoOption *option = connOptions; option->keyword != nullptr; ++option)
        free(option->value);
    free(connOptions);
}

bool connectOptions1(KXconn *conn, const char *conninfo) {
    // On failure conninfo_parse has already written the reason into conn->errorText.
    KLconninfoOption *options = conninfo_parse(conninfo, &conn->errorText);
    if (options == nullptr) {
        conn->connStatus = KXCONN_FAILED;
        return false;
    }
    bool copied = true;
    for (const OptionField &target : kOptionFields) {
        const char *value = conninfo_getval(options, target.keyword);
        // After the first failed copy the && skips the rest, so no more memory is asked for; an
        // option with no value leaves its field as it was.
        if (value != nullptr) copied = copied && replaceString(conn->*target.field, value);
    }
    const char *requireSsl = conninfo_getval(options, "requiressl");
    // Applied after the loop, so requiressl=1 overrides any sslmode.
    if (requireSsl != nullptr && requireSsl[0] == '1')
        copied = copied && replaceString(conn->sslModeText, "require");
    KLconninfoFree(options);
    // True when every copy worked; otherwise the connection is marked failed and false returned.
    return copied || failConnection(conn, "%s", kOutOfMemory);
}

bool connectOptions2(KXconn *conn) {
    // An empty or missing database name becomes the user name, when there is one.
    if ((conn->databaseName == nullptr || conn->databaseName[0] == '\0') &&
        conn->userName != nullptr && !replaceString(conn->databaseName, conn->userName))
        return failConnection(conn, "%s", kOutOfMemory);

    // The password file is read only when no password was given; afterwards passwordText is
    // non-null, empty when the file had none.
    if (conn->passwordText == nullptr || conn->passwordText[0] == '\0') {
        free(conn->passwordText);
        conn->passwordText =
            PasswordFromFile(conn->hostName, conn->portText, conn->databaseName, conn->userName);
        if (conn->passwordText == nullptr && !replaceString(conn->passwordText, ""))
            return failConnection(conn, "%s", kOutOfMemory);
    }

    // An absolute host is a socket directory: the pointer moves to socketDir and hostName becomes
    // null, so the string has one owner and is freed once.
    if (conn->hostName != nullptr && is_absolute_path(conn->hostName)) {
        free(conn->socketDir);
        conn->socketDir = conn->hostName;
        conn->hostName = nullptr;
    }

    // A missing mode becomes "prefer" without a check; a given one must be in kKnownSslModes, or
    // the connection fails naming the value.
    if (conn->sslModeText == nullptr)
        return replaceString(conn->sslModeText, "prefer") ||
               failConnection(conn, "%s", kOutOfMemory);
    if (klKnownSslMode(conn->sslModeText)) return true;
    return failConnection(conn, "invalid sslmode value: \"%s\"", conn->sslModeText);
}

char *PasswordFromFile(const char *hostname, const char *port, const char *dbname,
                       const char *username) {
    // Without a database and user name no line could match, so the file is not opened.
    if (dbname == nullptr || dbname[0] == '\0' || username == nullptr || username[0] == '\0')
        return nullptr;
    if (hostname == nullptr) hostname = "localhost";
    if (port == nullptr) port = kDefaultPortText;

    const char *home = getenv("HOME");
    if (home == nullptr) return nullptr;
    // The 2 bytes are the '/' and the NUL.
    const size_t pathSize = strlen(home) + strlen(kPasswordFile) + 2;
    auto *path = static_cast<char *>(malloc(pathSize));
    if (path == nullptr) {
        fprintf(stderr, "%s\n", kOutOfMemory);
        return nullptr;
    }
    snprintf(path, pathSize, "%s/%s", home, kPasswordFile);
    FileHandle file = openPasswordFile(path);
    free(path);
    if (file == nullptr) return nullptr;

    // Lines of any length: a long line is never examined as several.
    char *line = nullptr;
    size_t capacity = 0;
    const char *match = nullptr;
    // Stops at the first line that matches; getline returns -1 at the end or on error, and no line
    // it reads has length 0.
    for (ssize_t len; match == nullptr && (len = getline(&line, &capacity, file.get())) > 0;) {
        if (line[len - 1] == '\n') line[len - 1] = '\0';
        match = line;
        // Fields in the order host:port:database:user:password; each step returns the rest after a
        // matched field, and nullptr passes through. Example: "*:*:app:alice:secret" with database
        // app and user alice yields "secret".
        for (const char *field : {hostname, port, dbname, username})
            match = pwdfMatchesString(match, field);
    }
    // Copied because match points into line, which is freed next.
    char *password = match != nullptr ? strdup(match) : nullptr;
    free(line);
    return password;
}

// Returns the text after the field and its ':' when buf's first field is "*" or equals token, else
// nullptr. A backslash makes the next character literal: "a\:b:x" matches token "a:b" and returns
// "x".
const char *pwdfMatchesString(const char *buf, const char *token) {
    if (buf == nullptr || token == nullptr) return nullptr;
    if (buf[0] == '*' && buf[1] == ':') return buf + 2;
    for (const char *p = buf; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (*++p == '\0') return nullptr;
        } else if (*p == ':' && *token == '\0') {
            return p + 1;
        }
        // Also catches a field longer than the token: its next byte meets the token's NUL.
        if (*p != *token) return nullptr;
        ++token;
    }
    // buf ended before a ':' closed the field.
    return nullptr;
}

bool klKnownSslMode(const char *mode) {
    if (mode == nullptr) return false;
    for (const char *known : kKnownSslModes)
        if (strcmp(mode, known) == 0) return true;
    return false;
}

// Sets any KXconn string field by member pointer; the old value stays and the connection is marked
// failed when memory runs out.
bool klSetConnOption(KXconn *conn, char *KXconn::*field, const char *value) {
    return replaceString(conn->*field, value) || failConnection(conn, "%s", kOutOfMemory);
}
