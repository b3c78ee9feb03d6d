// The connection object: its construction and release, the accessors and
// settings applications call on it, the connection options, and the connect
// state machine with reset and teardown.
#include "kl_int.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <strings.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hands the notice text to the processor copied into the notice itself, so a
// processor installed later does not see notices of older results.
void defaultNoticeReceiver(void * /*arg*/, const KXresult *res) {
    if (res->resultHandlers.noticeProcessor != nullptr)
        res->resultHandlers.noticeProcessor(res->resultHandlers.processorArg,
                                            KLresultErrorMessage(res));
}

void defaultNoticeProcessor(void * /*arg*/, const char *message) {
    fprintf(stderr, "%s", message);
}

void freeNotifyQueue(DLList *queue) {
    for (DLElem *elem = queue->head; elem != nullptr; elem = elem->next) free(elem->value);
    DLFreeList(queue);
}

void freeServerParams(KXserverParam *param) {
    while (param != nullptr) {
        KXserverParam *next = param->nextParam;
        free(param);
        param = next;
    }
}

// Stores a non-NULL handler with its argument; NULL only reads the current one.
template <typename Fn>
Fn swapHandler(Fn &slot, void *&slotArg, Fn proc, void *arg) {
    Fn previous = slot;
    if (proc != nullptr) {
        slot = proc;
        slotArg = arg;
    }
    return previous;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and release

KXconn *makeEmptyKXconn() {
    auto *conn = static_cast<KXconn *>(calloc(1, sizeof(KXconn)));
    if (conn == nullptr) return nullptr;

    conn->noticeHandlers.noticeReceiver = defaultNoticeReceiver;
    conn->noticeHandlers.noticeProcessor = defaultNoticeProcessor;
    conn->connStatus = KXCONN_FAILED;
    conn->queryState = KXQUERY_IDLE;
    conn->transStatus = KXTX_IDLE;
    conn->setenvState = SETENV_IDLE;
    conn->clientEncoding = 0;
    conn->errVerbosity = KXVERB_DEFAULT;
    conn->notifyQueue = DLNewList();
    conn->socketFd = -1;
    conn->sslAllowed = 1;
    conn->sslDeferred = 0;
    conn->inBufSize = kInitialBufferSize;
    conn->inBuf = static_cast<char *>(malloc(kInitialBufferSize));
    conn->outBufSize = kInitialBufferSize;
    conn->outBuf = static_cast<char *>(malloc(kInitialBufferSize));
    conn->nonBlocking = 0;
    initKLExpBuffer(&conn->errorText);
    initKLExpBuffer(&conn->scratchBuffer);

    if (conn->inBuf == nullptr || conn->outBuf == nullptr || conn->errorText.text == nullptr ||
        conn->scratchBuffer.text == nullptr) {
        freeKXconn(conn);
        return nullptr;
    }
    return conn;
}

void freeKXconn(KXconn *conn) {
    if (conn == nullptr) return;

    klClearAsyncResult(conn);
    if (conn->socketFd >= 0) {
        klsecure_close(conn);
        close(conn->socketFd);
        conn->socketFd = -1;
    }
    for (char *text : {conn->hostName, conn->hostAddress, conn->portText, conn->socketDir,
                       conn->ttyText, conn->timeoutText, conn->optionText, conn->databaseName,
                       conn->userName, conn->passwordText, conn->sslModeText})
        free(text);
    if (conn->notifyQueue != nullptr) freeNotifyQueue(conn->notifyQueue);
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    freeServerParams(conn->serverParams);
    free(conn->loFunctionIds);
    free(conn->inBuf);
    free(conn->outBuf);
    termKLExpBuffer(&conn->errorText);
    termKLExpBuffer(&conn->scratchBuffer);
    free(conn);
}

// ---------------------------------------------------------------------------
// Accessors

char *KLdb(const KXconn *conn) {
    return conn != nullptr ? conn->databaseName : nullptr;
}

char *KLuser(const KXconn *conn) {
    return conn != nullptr ? conn->userName : nullptr;
}

char *KLpass(const KXconn *conn) {
    return conn != nullptr ? conn->passwordText : nullptr;
}

char *KLhost(const KXconn *conn) {
    if (conn == nullptr) return nullptr;
    return conn->hostName != nullptr ? conn->hostName : conn->socketDir;
}

char *KLport(const KXconn *conn) {
    return conn != nullptr ? conn->portText : nullptr;
}

char *KLtty(const KXconn *conn) {
    return conn != nullptr ? conn->ttyText : nullptr;
}

char *KLoptions(const KXconn *conn) {
    return conn != nullptr ? conn->optionText : nullptr;
}

KXconnStatus KLstatus(const KXconn *conn) {
    return conn != nullptr ? conn->connStatus : KXCONN_FAILED;
}

KXtransStatus KLtransactionStatus(const KXconn *conn) {
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return KXTX_UNKNOWN;
    if (conn->queryState != KXQUERY_IDLE) return KXTX_ACTIVE;
    return conn->transStatus;
}

const char *KLparameterStatus(const KXconn *conn, const char *paramName) {
    if (conn == nullptr || paramName == nullptr) return nullptr;
    for (const KXserverParam *param = conn->serverParams; param != nullptr;
         param = param->nextParam)
        if (strcmp(param->paramName, paramName) == 0) return param->paramValue;
    return nullptr;
}

int KLprotocolVersion(const KXconn *conn) {
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return 0;
    return klProtocolMajor(conn->protoVersion);
}

char *KLerrorMessage(const KXconn *conn) {
    // The caller must not write to the returned text.
    if (conn == nullptr) return const_cast<char *>("connection pointer is NULL\n");
    return conn->errorText.text;
}

int KLsocket(const KXconn *conn) {
    return conn != nullptr ? conn->socketFd : -1;
}

int KLbackendPID(const KXconn *conn) {
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return 0;
    return conn->serverPid;
}

int KLclientEncoding(const KXconn *conn) {
    if (conn == nullptr || conn->connStatus != KXCONN_READY) return -1;
    return conn->clientEncoding;
}

// ---------------------------------------------------------------------------
// Settings

KXverbosity KLsetErrorVerbosity(KXconn *conn, KXverbosity verbosity) {
    if (conn == nullptr) return KXVERB_DEFAULT;
    KXverbosity previous = conn->errVerbosity;
    conn->errVerbosity = verbosity;
    return previous;
}

void KLtrace(KXconn *conn, FILE *debug_port) {
    if (conn == nullptr) return;
    KLuntrace(conn);
    conn->traceStream = debug_port;
}

void KLuntrace(KXconn *conn) {
    if (conn == nullptr || conn->traceStream == nullptr) return;
    fflush(conn->traceStream);
    conn->traceStream = nullptr;
}

KXnoticeReceiverFn KLsetNoticeReceiver(KXconn *conn, KXnoticeReceiverFn proc, void *arg) {
    if (conn == nullptr) return nullptr;
    return swapHandler(conn->noticeHandlers.noticeReceiver, conn->noticeHandlers.receiverArg, proc,
                       arg);
}

KXnoticeProcessorFn KLsetNoticeProcessor(KXconn *conn, KXnoticeProcessorFn proc, void *arg) {
    if (conn == nullptr) return nullptr;
    return swapHandler(conn->noticeHandlers.noticeProcessor, conn->noticeHandlers.processorArg,
                       proc, arg);
}

// ---------------------------------------------------------------------------
// Connection options

const KXenvOption EnvironmentOptions[] = {{"KXDATESTYLE", "datestyle"},
                                          {"KXTZ", "timezone"},
                                          {"KXCLIENTENCODING", "client_encoding"},
                                          {"KXGEQO", "geqo"},
                                          {nullptr, nullptr}};

namespace {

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

constexpr const char *kServiceFile = "/kx_service.conf";
constexpr const char *kPasswordFile = ".kxpass";
constexpr const char *kDefaultPort = "5432";
constexpr const char *kKnownSslModes[] = {"disable", "allow", "prefer", "require"};

bool knownSslMode(const char *mode) {
    if (mode == nullptr) return false;
    for (const char *known : kKnownSslModes)
        if (strcmp(mode, known) == 0) return true;
    return false;
}
// A service-file line may hold this many characters with its line feed.
constexpr size_t kMaxServiceLine = 253;
constexpr size_t kAuthNameBufferSize = 1024;

constexpr const char *kOutOfMemory = "out of memory\n";

// Connection-string white space: the six characters of the C locale.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char *skipSpace(char *p) {
    while (isSpace(*p)) ++p;
    return p;
}

KLconninfoOption *findOption(KLconninfoOption *options, const char *keyword) {
    for (KLconninfoOption *option = options; option->keyword != nullptr; ++option)
        if (strcmp(option->keyword, keyword) == 0) return option;
    return nullptr;
}

// Replaces *slot by a heap copy of value; false when memory runs out, with
// *slot left as it was.
bool replaceString(char *&slot, const char *value) {
    char *copy = strdup(value);
    if (copy == nullptr) return false;
    free(slot);
    slot = copy;
    return true;
}

bool failConnection(KXconn *conn, const char *fmt, const char *arg) {
    conn->connStatus = KXCONN_FAILED;
    printfKLExpBuffer(&conn->errorText, fmt, arg);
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
    if (*p != '\0') ++p;  // the white space that ended the value
    *out = '\0';
    return value;
}

// Up to the next unescaped quote; nullptr when the string ends first.
char *cutQuoted(char *&p) {
    char *value = ++p;
    char *out = p;
    while (*p != '\'') {
        if (*p == '\\') ++p;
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
        if (isSpace(*p)) {
            *p = '\0';
            p = skipSpace(p + 1);
        }
        if (*p != '=') {
            printfKLExpBuffer(errorMessage,
                              "missing \"=\" after \"%s\" in connection info string\n", keyword);
            return false;
        }
        *p = '\0';
        p = skipSpace(p + 1);

        char *value = *p == '\'' ? cutQuoted(p) : cutUnquoted(p);
        if (value == nullptr) {
            printfKLExpBuffer(errorMessage,
                              "unterminated quoted string in connection info string\n");
            return false;
        }
        KLconninfoOption *option = findOption(options, keyword);
        if (option == nullptr) {
            printfKLExpBuffer(errorMessage, "invalid connection option \"%s\"\n", keyword);
            return false;
        }
        if (!replaceString(option->value, value)) {
            printfKLExpBuffer(errorMessage, "%s", kOutOfMemory);
            return false;
        }
    }
}

// The first source that has a value for the option, after the string and the
// service file: its variable (set counts, even empty), its default, and for
// the user the system's user name. False when memory runs out.
bool fillFromDefaults(KLconninfoOption *option) {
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
    kServiceDone,
    kServiceMissing,
    kServiceLineTooLong,
    kServiceSyntax,
    kServiceNoMemory
};

int serviceFileError(KLExpBuffer errorMessage, ServiceResult result, int lineNo) {
    if (result == kServiceLineTooLong)
        printfKLExpBuffer(errorMessage, "ERROR: line %d too long in service file '%s'\n", lineNo,
                          kServiceFile);
    else if (result == kServiceSyntax)
        printfKLExpBuffer(errorMessage, "ERROR: syntax error in service file '%s', line %d\n",
                          kServiceFile, lineNo);
    else
        printfKLExpBuffer(errorMessage, "%s", kOutOfMemory);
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
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        fprintf(stderr,
                "WARNING: Password file %s has world or group read access; permission should be "
                "u=rw (0600)\n",
                path);
        close(fd);
        return nullptr;
    }
    FileHandle file(fdopen(fd, "r"));
    if (file == nullptr) close(fd);
    return file;
}

}  // namespace

KLconninfoOption *conninfo_parse(const char *conninfo, KLExpBuffer errorMessage) {
    auto *options = static_cast<KLconninfoOption *>(malloc(sizeof KLconninfoOptions));
    if (options == nullptr) {
        printfKLExpBuffer(errorMessage, "%s", kOutOfMemory);
        return nullptr;
    }
    memcpy(options, KLconninfoOptions, sizeof KLconninfoOptions);

    char *work = strdup(conninfo != nullptr ? conninfo : "");
    if (work == nullptr) {
        printfKLExpBuffer(errorMessage, "%s", kOutOfMemory);
        KLconninfoFree(options);
        return nullptr;
    }
    bool parsed = parsePairs(work, options, errorMessage);
    free(work);
    if (!parsed || parseServiceInfo(options, errorMessage) != 0) {
        KLconninfoFree(options);
        return nullptr;
    }
    for (KLconninfoOption *option = options; option->keyword != nullptr; ++option) {
        if (option->value == nullptr && !fillFromDefaults(option)) {
            printfKLExpBuffer(errorMessage, "%s", kOutOfMemory);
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
    if (service == nullptr) service = getenv("KXSERVICE");
    if (service == nullptr) return kServiceDone;

    FileHandle file(fopen(kServiceFile, "r"));
    if (file == nullptr) {
        printfKLExpBuffer(errorMessage, "ERROR: Service file '%s' not found\n", kServiceFile);
        return kServiceMissing;
    }
    const size_t serviceLen = strlen(service);
    bool inGroup = false;
    char buf[kMaxServiceLine + 3];  // one character more than a line may hold, and the NUL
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
            inGroup = strncmp(line + 1, service, serviceLen) == 0 && line[serviceLen + 1] == ']';
            continue;
        }
        if (!inGroup) continue;
        char *equals = strchr(line, '=');
        if (equals == nullptr) return serviceFileError(errorMessage, kServiceSyntax, lineNo);
        *equals = '\0';
        KLconninfoOption *option = findOption(options, line);
        if (option == nullptr) return serviceFileError(errorMessage, kServiceSyntax, lineNo);
        if (option->value == nullptr && !replaceString(option->value, equals + 1))
            return serviceFileError(errorMessage, kServiceNoMemory, lineNo);
    }
    return kServiceDone;
}

KLconninfoOption *KLconndefaults(void) {
    KLExpBufferData dropped;
    initKLExpBuffer(&dropped);
    KLconninfoOption *options = conninfo_parse("", &dropped);
    termKLExpBuffer(&dropped);
    return options;
}

void KLconninfoFree(KLconninfoOption *connOptions) {
    if (connOptions == nullptr) return;
    for (KLconninfoOption *option = connOptions; option->keyword != nullptr; ++option)
        free(option->value);
    free(connOptions);
}

bool connectOptions1(KXconn *conn, const char *conninfo) {
    KLconninfoOption *options = conninfo_parse(conninfo, &conn->errorText);
    if (options == nullptr) {
        conn->connStatus = KXCONN_FAILED;
        return false;
    }
    bool copied = true;
    for (const OptionField &target : kOptionFields) {
        const char *value = conninfo_getval(options, target.keyword);
        if (value != nullptr) copied = copied && replaceString(conn->*target.field, value);
    }
    const char *requireSsl = conninfo_getval(options, "requiressl");
    if (requireSsl != nullptr && requireSsl[0] == '1')
        copied = copied && replaceString(conn->sslModeText, "require");
    KLconninfoFree(options);
    return copied || failConnection(conn, "%s", kOutOfMemory);
}

bool connectOptions2(KXconn *conn) {
    if ((conn->databaseName == nullptr || conn->databaseName[0] == '\0') &&
        conn->userName != nullptr && !replaceString(conn->databaseName, conn->userName))
        return failConnection(conn, "%s", kOutOfMemory);

    if (conn->passwordText == nullptr || conn->passwordText[0] == '\0') {
        free(conn->passwordText);
        conn->passwordText =
            PasswordFromFile(conn->hostName, conn->portText, conn->databaseName, conn->userName);
        if (conn->passwordText == nullptr && !replaceString(conn->passwordText, ""))
            return failConnection(conn, "%s", kOutOfMemory);
    }

    if (conn->hostName != nullptr && is_absolute_path(conn->hostName)) {
        free(conn->socketDir);
        conn->socketDir = conn->hostName;
        conn->hostName = nullptr;
    }

    if (conn->sslModeText == nullptr)
        return replaceString(conn->sslModeText, "prefer") ||
               failConnection(conn, "%s", kOutOfMemory);
    if (knownSslMode(conn->sslModeText)) return true;
    return failConnection(conn, "invalid sslmode value: \"%s\"\n", conn->sslModeText);
}

char *PasswordFromFile(const char *hostname, const char *port, const char *dbname,
                       const char *username) {
    if (dbname == nullptr || dbname[0] == '\0' || username == nullptr || username[0] == '\0')
        return nullptr;
    if (hostname == nullptr) hostname = "localhost";
    if (port == nullptr) port = kDefaultPort;

    const char *home = getenv("HOME");
    if (home == nullptr) return nullptr;
    const size_t pathSize = strlen(home) + strlen(kPasswordFile) + 2;
    auto *path = static_cast<char *>(malloc(pathSize));
    if (path == nullptr) {
        fprintf(stderr, "%s", kOutOfMemory);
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
    for (ssize_t len; match == nullptr && (len = getline(&line, &capacity, file.get())) > 0;) {
        if (line[len - 1] == '\n') line[len - 1] = '\0';
        match = line;
        for (const char *field : {hostname, port, dbname, username})
            match = pwdfMatchesString(match, field);
    }
    char *password = match != nullptr ? strdup(match) : nullptr;
    free(line);
    return password;
}

const char *pwdfMatchesString(const char *buf, const char *token) {
    if (buf == nullptr || token == nullptr) return nullptr;
    if (buf[0] == '*' && buf[1] == ':') return buf + 2;
    for (const char *p = buf; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (*++p == '\0') return nullptr;
        } else if (*p == ':' && *token == '\0') {
            return p + 1;
        }
        if (*p != *token) return nullptr;
        ++token;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Protocol 2.0 environment set-up: the settings a 3.0 start-up packet would
// carry are sent as commands, and the server's version and client encoding,
// which a 3.0 server reports, are asked for.

namespace {

// How one step of the set-up ended: go on with the next state, or return.
enum class Setup { kNext, kReading, kOk, kFailed };

constexpr char kVersionPrefix[] = "Orvane ";
constexpr char kVersionQuery[] = "begin; select version(); end";

// Fails the set-up; a result that is no error leaves no text of its own.
Setup setupFailed(KXconn *conn) {
    if (conn->errorText.length == 0)
        printfKLExpBuffer(&conn->errorText, "unexpected message from server during startup\n");
    return Setup::kFailed;
}

// Sends a query whose results the next call collects.
Setup sendSetupQuery(KXconn *conn, const char *query, KXsetenvState waitState) {
    if (!KLsendQuery(conn, query)) return Setup::kFailed;
    conn->setenvState = waitState;
    return Setup::kReading;
}

// "SET name = DEFAULT", or "SET name = '...'" with the first 60 characters
// of the value, quotes and backslashes then doubled so that the value stays
// one literal. Written into buf when given; returns the length with the NUL.
size_t writeSetCommand(char *buf, const char *setting, const char *value) {
    size_t len = 0;
    auto put = [&](std::string_view text) {
        if (buf != nullptr) memcpy(buf + len, text.data(), text.size());
        len += text.size();
    };
    put("SET ");
    put(setting);
    put(" = ");
    if (strcasecmp(value, "default") == 0) {
        put("DEFAULT");
    } else {
        put("'");
        len += klQuoteLiteral(buf != nullptr ? buf + len : nullptr, value, strnlen(value, 60));
        put("'");
    }
    put({"", 1});
    return len;
}

Setup sendOption(KXconn *conn) {
    const KXenvOption *option = conn->setenvNext;
    if (option == nullptr || option->envName == nullptr) {
        conn->setenvState = SETENV_SEND_VERSION_QUERY;
        return Setup::kNext;
    }
    const char *value = getenv(option->envName);
    if (value == nullptr) {
        conn->setenvNext = option + 1;
        return Setup::kNext;
    }
    MallocHandle<char> command(
        static_cast<char *>(malloc(writeSetCommand(nullptr, option->settingName, value))));
    if (command == nullptr) {
        printfKLExpBuffer(&conn->errorText, "out of memory\n");
        return Setup::kFailed;
    }
    writeSetCommand(command.get(), option->settingName, value);
    if (!KLsendQuery(conn, command.get())) return Setup::kFailed;
    conn->setenvState = SETENV_WAIT_OPTION;
    return Setup::kNext;
}

// The next result of the command being collected; NULL when it has ended.
// A still busy connection makes the set-up wait for the socket.
ResultHandle nextResult(KXconn *conn, bool &busy) {
    busy = KLisBusy(conn) != 0;
    return ResultHandle(busy ? nullptr : KLgetResult(conn));
}

// The value of the only row's first column, or NULL for any other result.
char *singleValue(const KXresult *res) {
    if (KLresultStatus(res) != KXRES_TUPLES_OK || KLntuples(res) != 1 || KLnfields(res) < 1)
        return nullptr;
    return KLgetvalue(res, 0, 0);
}

Setup waitOption(KXconn *conn) {
    bool busy;
    ResultHandle res = nextResult(conn, busy);
    if (busy) return Setup::kReading;
    if (res == nullptr) {
        conn->setenvNext++;
        conn->setenvState = SETENV_SEND_OPTION;
        return Setup::kNext;
    }
    return KLresultStatus(res.get()) == KXRES_COMMAND_OK ? Setup::kNext : setupFailed(conn);
}

Setup waitVersion(KXconn *conn) {
    bool busy;
    ResultHandle res = nextResult(conn, busy);
    if (busy) return Setup::kReading;
    if (res == nullptr) {
        conn->setenvState = SETENV_SEND_ENCODING_QUERY;
        return Setup::kNext;
    }
    if (KLresultStatus(res.get()) == KXRES_COMMAND_OK) return Setup::kNext;
    char *version = singleValue(res.get());
    if (version == nullptr) return setupFailed(conn);
    if (strncmp(version, kVersionPrefix, strlen(kVersionPrefix)) == 0) {
        version += strlen(kVersionPrefix);
        // The value is ours to cut: the result is freed right after.
        if (char *blank = strchr(version, ' ')) *blank = '\0';
        klSaveParameterStatus(conn, "server_version", version);
    }
    return Setup::kNext;
}

Setup waitEncoding(KXconn *conn) {
    bool busy;
    ResultHandle res = nextResult(conn, busy);
    if (busy) return Setup::kReading;
    if (res == nullptr) {
        conn->setenvState = SETENV_IDLE;
        return Setup::kOk;
    }
    const ExecStatusType status = KLresultStatus(res.get());
    if (status == KXRES_COMMAND_OK) return Setup::kNext;
    // A COPY state gives its result again on every call and never ends here.
    if (status == KXRES_COPY_IN || status == KXRES_COPY_OUT) return setupFailed(conn);
    if (const char *encoding = singleValue(res.get())) {
        if (*encoding != '\0') klSaveParameterStatus(conn, "client_encoding", encoding);
        return Setup::kNext;
    }
    // The server could not say: what the environment asked for, else the default.
    const char *fallback = getenv("KXCLIENTENCODING");
    klSaveParameterStatus(conn, "client_encoding",
                          fallback != nullptr && *fallback != '\0' ? fallback : "SQL_ASCII");
    return Setup::kNext;
}

Setup runSetupStep(KXconn *conn) {
    switch (conn->setenvState) {
        case SETENV_SEND_OPTION:
            return sendOption(conn);
        case SETENV_WAIT_OPTION:
            return waitOption(conn);
        case SETENV_SEND_VERSION_QUERY:
            return sendSetupQuery(conn, kVersionQuery, SETENV_WAIT_VERSION_QUERY);
        case SETENV_WAIT_VERSION_QUERY:
            return waitVersion(conn);
        case SETENV_SEND_ENCODING_QUERY: {
            bool old = conn->serverVersionNum >= 70300 && conn->serverVersionNum <= 70399;
            const char *query = old ? "begin; select kx_catalog.kx_client_encoding(); end"
                                    : "select kx_client_encoding()";
            return sendSetupQuery(conn, query, SETENV_WAIT_ENCODING_QUERY);
        }
        case SETENV_WAIT_ENCODING_QUERY:
            return waitEncoding(conn);
        default:
            printfKLExpBuffer(&conn->errorText,
                              "invalid state %c, probably indicative of memory corruption\n",
                              static_cast<char>(conn->setenvState));
            return Setup::kFailed;
    }
}

bool isWaitingState(KXsetenvState state) {
    return state == SETENV_WAIT_OPTION || state == SETENV_WAIT_VERSION_QUERY ||
           state == SETENV_WAIT_ENCODING_QUERY;
}

}  // namespace

KXpollStatus klSetenvPoll(KXconn *conn) {
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return KXPOLL_FAILED;
    if (conn->setenvState > SETENV_IDLE) {
        printfKLExpBuffer(&conn->errorText,
                          "invalid setenv state %c, probably indicative of memory corruption\n",
                          static_cast<char>(conn->setenvState));
        conn->setenvState = SETENV_IDLE;
        return KXPOLL_FAILED;
    }
    if (conn->setenvState == SETENV_IDLE) return KXPOLL_OK;
    if (isWaitingState(conn->setenvState)) {
        int n = klReadData(conn);
        if (n < 0) {
            conn->setenvState = SETENV_IDLE;
            return KXPOLL_FAILED;
        }
        if (n == 0) return KXPOLL_READING;
    }
    for (;;) {
        switch (runSetupStep(conn)) {
            case Setup::kNext:
                break;
            case Setup::kReading:
                return KXPOLL_READING;
            case Setup::kOk:
                return KXPOLL_OK;
            case Setup::kFailed:
                conn->setenvState = SETENV_IDLE;
                return KXPOLL_FAILED;
        }
    }
}

// ---------------------------------------------------------------------------
// Connect state machine, reset and teardown

namespace {

constexpr int kDefaultPortNumber = 5432;
constexpr const char *kDefaultSocketDir = "/tmp";
constexpr size_t kSocketNameSize = 128;
constexpr size_t kErrnoTextSize = 256;
constexpr size_t kServiceTextSize = 1025;
// 1234 in the upper half, 5679 in the lower: no protocol version looks like it.
constexpr uint32_t kSslRequestCode = (1234u << 16) | 5679u;
constexpr int kMinAuthLength = 8;
constexpr int kMaxAuthLength = 100;
constexpr int kMinErrorLength = 8;
constexpr int kMaxErrorLength = 30008;

// A step's answer: a poll result to hand back, or none to run the step of
// the status it has just set.
using Step = std::optional<KXpollStatus>;
constexpr Step kGoOn = std::nullopt;

bool isSet(const char *text) {
    return text != nullptr && text[0] != '\0';
}

// The number atoi would read, held to int range instead of overflowing.
int readNumber(const char *text) {
    const long value = strtol(text, nullptr, 10);
    return static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX));
}

bool sslModeIs(const KXconn *conn, const char *mode) {
    return conn->sslModeText != nullptr && strcmp(conn->sslModeText, mode) == 0;
}

void setErrnoText(KXconn *conn, const char *fmt, int errnum) {
    char buf[kErrnoTextSize];
    printfKLExpBuffer(&conn->errorText, fmt, klStrerror(errnum, buf, sizeof buf));
}

KXpollStatus failPoll(KXconn *conn) {
    conn->connStatus = KXCONN_FAILED;
    return KXPOLL_FAILED;
}

void emptyBuffers(KXconn *conn) {
    conn->inConsumed = conn->inParsePos = conn->inFilled = 0;
    conn->outCommitted = 0;
}

void closeSocket(KXconn *conn) {
    klsecure_close(conn);
    if (conn->socketFd >= 0) close(conn->socketFd);
    conn->socketFd = -1;
}

// Nothing of an abandoned attempt may be read or sent on the next socket.
void abandonAttempt(KXconn *conn) {
    closeSocket(conn);
    emptyBuffers(conn);
    klClearAsyncResult(conn);
}

void retryAddress(KXconn *conn) {
    abandonAttempt(conn);
    conn->connStatus = KXCONN_OPEN_SOCKET;
}

void nextAddress(KXconn *conn) {
    abandonAttempt(conn);
    conn->addrCurrent = conn->addrCurrent->ai_next;
}

int connectNoDelay(KXconn *conn) {
    int on = 1;
    if (setsockopt(conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) return 1;
    setErrnoText(conn, "could not set socket to TCP no delay mode: %s\n", errno);
    return 0;
}

int connectMakeNonblocking(KXconn *conn) {
    const int flags = fcntl(conn->socketFd, F_GETFL);
    if (flags >= 0 && fcntl(conn->socketFd, F_SETFL, flags | O_NONBLOCK) == 0) return 1;
    setErrnoText(conn, "could not set socket to non-blocking mode: %s\n", errno);
    return 0;
}

void connectFailureMessage(KXconn *conn, int errnum) {
    char reason[kErrnoTextSize];
    klStrerror(errnum, reason, sizeof reason);
    if (conn->serverAddr.ss_family == AF_UNIX) {
        char service[kServiceTextSize];
        getnameinfo_all(&conn->serverAddr, conn->serverAddrLen, nullptr, 0, service, sizeof service,
                        NI_NUMERICSERV);
        printfKLExpBuffer(&conn->errorText,
                          "could not connect to server: %s\n"
                          "\tIs the server running locally and accepting\n"
                          "\tconnections on Unix domain socket \"%s\"?\n",
                          reason, service);
        return;
    }
    // The host that was resolved: the address wins over the name.
    const char *host = isSet(conn->hostAddress) ? conn->hostAddress
                       : isSet(conn->hostName)  ? conn->hostName
                                                : "???";
    printfKLExpBuffer(&conn->errorText,
                      "could not connect to server: %s\n"
                      "\tIs the server running on host \"%s\" and accepting\n"
                      "\tTCP/IP connections on port %s?\n",
                      reason, host, conn->portText != nullptr ? conn->portText : kDefaultPort);
}

// Linux must not repeat a connect that a signal interrupted: it goes on in
// the background and ends in the writable wait. A full backlog of a local
// socket is a refusal, not a connect under way.
bool connectUnderWay(int err, int family) {
    return err == 0 || err == EINPROGRESS || err == EINTR ||
           (err == EWOULDBLOCK && family != AF_UNIX);
}

Step openSocketStep(KXconn *conn) {
    for (;;) {
        const addrinfo *ai = conn->addrCurrent;
        if (ai == nullptr) return failPoll(conn);

        const size_t addrLen = std::min<size_t>(ai->ai_addrlen, sizeof conn->serverAddr);
        memset(&conn->serverAddr, 0, sizeof conn->serverAddr);
        memcpy(&conn->serverAddr, ai->ai_addr, addrLen);
        conn->serverAddrLen = static_cast<uint32_t>(addrLen);
        conn->socketFd = socket(ai->ai_family, SOCK_STREAM, 0);
        if (conn->socketFd < 0) {
            if (ai->ai_next == nullptr) {
                setErrnoText(conn, "could not create socket: %s\n", errno);
                return failPoll(conn);
            }
            conn->addrCurrent = ai->ai_next;
            continue;
        }
        if ((ai->ai_family != AF_UNIX && !connectNoDelay(conn)) || !connectMakeNonblocking(conn)) {
            nextAddress(conn);
            continue;
        }
        if (connect(conn->socketFd, ai->ai_addr, ai->ai_addrlen) == 0) {
            conn->connStatus = KXCONN_CONNECTING;
            return kGoOn;
        }
        const int err = errno;
        if (connectUnderWay(err, ai->ai_family)) {
            conn->connStatus = KXCONN_CONNECTING;
            return KXPOLL_WRITING;
        }
        connectFailureMessage(conn, err);
        nextAddress(conn);
    }
}

Step connectingStep(KXconn *conn) {
    int pending = 0;
    socklen_t pendingLen = sizeof pending;
    if (getsockopt(conn->socketFd, SOL_SOCKET, SO_ERROR, &pending, &pendingLen) != 0) {
        setErrnoText(conn, "could not get socket error status: %s\n", errno);
        return failPoll(conn);
    }
    if (pending != 0) {
        connectFailureMessage(conn, pending);
        if (conn->addrCurrent == nullptr || conn->addrCurrent->ai_next == nullptr)
            return failPoll(conn);
        nextAddress(conn);
        conn->connStatus = KXCONN_OPEN_SOCKET;
        return kGoOn;
    }
    socklen_t localLen = sizeof conn->localAddr;
    if (getsockname(conn->socketFd, reinterpret_cast<sockaddr *>(&conn->localAddr), &localLen) !=
        0) {
        setErrnoText(conn, "could not get client address from socket: %s\n", errno);
        return failPoll(conn);
    }
    conn->localAddrLen = localLen;
    conn->connStatus = KXCONN_CONNECTED;
    return KXPOLL_WRITING;
}

KXpollStatus sendSslRequest(KXconn *conn) {
    const unsigned char code[4] = {static_cast<unsigned char>(kSslRequestCode >> 24),
                                   static_cast<unsigned char>(kSslRequestCode >> 16),
                                   static_cast<unsigned char>(kSslRequestCode >> 8),
                                   static_cast<unsigned char>(kSslRequestCode)};
    if (klPacketSend(conn, 0, code, sizeof code) != 0) {
        setErrnoText(conn, "could not send SSL negotiation packet: %s\n", errno);
        return failPoll(conn);
    }
    conn->connStatus = KXCONN_SSL_NEGOTIATE;
    return KXPOLL_READING;
}

KXpollStatus sendStartupPacket(KXconn *conn) {
    int length = 0;
    char *packet = klProtocolMajor(conn->protoVersion) > 2
                       ? klBuildStartupPacket3(conn, &length, EnvironmentOptions)
                       : klBuildStartupPacket2(conn, &length, EnvironmentOptions);
    if (packet == nullptr) {
        printfKLExpBuffer(&conn->errorText, "%s", kOutOfMemory);
        return failPoll(conn);
    }
    const int sent = klPacketSend(conn, 0, packet, static_cast<size_t>(length));
    const int err = errno;
    free(packet);
    if (sent != 0) {
        setErrnoText(conn, "could not send startup packet: %s\n", err);
        return failPoll(conn);
    }
    conn->connStatus = KXCONN_AWAIT_AUTH;
    return KXPOLL_READING;
}

Step connectedStep(KXconn *conn) {
    if (conn->serverAddr.ss_family == AF_UNIX) conn->sslAllowed = 0;
    if (conn->sslAllowed && !conn->sslDeferred && conn->sslHandle == nullptr)
        return sendSslRequest(conn);
    return sendStartupPacket(conn);
}

KXpollStatus sslRequired(KXconn *conn) {
    printfKLExpBuffer(&conn->errorText, "server does not support SSL, but SSL was required\n");
    return failPoll(conn);
}

// The one-byte answer to the SSL request, read past the input buffer: the
// SSL records that may follow it belong to the handshake.
Step sslAnswer(KXconn *conn) {
    char answer = 0;
    ssize_t n;
    do {
        n = recv(conn->socketFd, &answer, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        setErrnoText(conn, "could not receive server response to SSL negotiation packet: %s\n",
                     errno);
        return failPoll(conn);
    }
    if (n == 0) {
        // Waiting again would find the same end of stream.
        printfKLExpBuffer(&conn->errorText,
                          "could not receive server response to SSL negotiation packet: server "
                          "closed the connection unexpectedly\n");
        return failPoll(conn);
    }
    switch (answer) {
        case 'S':
            if (klsecure_initialize(conn) != 0) return failPoll(conn);
            return kGoOn;
        case 'N':
            if (sslModeIs(conn, "require")) return sslRequired(conn);
            conn->sslAllowed = 0;
            conn->connStatus = KXCONN_CONNECTED;
            return KXPOLL_WRITING;
        case 'E':
            if (conn->traceStream != nullptr)
                fprintf(conn->traceStream,
                        "Hubkeeper reports error, attempting fallback to pre-7.0.\n");
            if (sslModeIs(conn, "require")) return sslRequired(conn);
            conn->sslAllowed = 0;
            conn->protoVersion = kProtocol2;
            retryAddress(conn);
            return kGoOn;
        default:
            printfKLExpBuffer(&conn->errorText,
                              "received invalid response to SSL negotiation: %c\n", answer);
            return failPoll(conn);
    }
}

Step sslNegotiateStep(KXconn *conn) {
    if (conn->sslHandle == nullptr) {
        Step answered = sslAnswer(conn);
        // Only an 'S' goes on here, to the handshake; the other answers have
        // set their own status.
        if (answered.has_value() || conn->connStatus != KXCONN_SSL_NEGOTIATE) return answered;
    }
    switch (const KXpollStatus handshake = klsecure_open_client(conn)) {
        case KXPOLL_OK:
            conn->connStatus = KXCONN_CONNECTED;
            return KXPOLL_WRITING;
        case KXPOLL_READING:
        case KXPOLL_WRITING:
            return handshake;
        default:
            return failPoll(conn);
    }
}

KXpollStatus expectedAuthRequest(KXconn *conn, char type) {
    printfKLExpBuffer(&conn->errorText,
                      "expected authentication request from server, but received %c\n", type);
    return failPoll(conn);
}

// A server older than protocol 3.0 sent a bare text after the 'E'.
Step oldStyleError(KXconn *conn, int32_t messageStart) {
    conn->inParsePos = messageStart + 1;
    if (klGets(&conn->errorText, conn) != 0) return KXPOLL_READING;
    conn->inConsumed = conn->inParsePos;
    appendKLExpBufferChar(&conn->errorText, '\n');
    conn->protoVersion = kProtocol2;
    retryAddress(conn);
    return kGoOn;
}

Step authError(KXconn *conn, bool protocol3) {
    if ((protocol3 ? klGetErrorNotice3(conn, true) : klGetErrorNotice2(conn, true)) != 0)
        return KXPOLL_READING;
    conn->inConsumed = conn->inParsePos;
    // Each retry clears the flag that allowed it, so it happens once per start.
    if (sslModeIs(conn, "allow") && conn->sslHandle == nullptr && conn->sslAllowed &&
        conn->sslDeferred) {
        conn->sslDeferred = 0;
        retryAddress(conn);
        return kGoOn;
    }
    if (sslModeIs(conn, "prefer") && conn->sslHandle != nullptr && conn->sslAllowed &&
        !conn->sslDeferred) {
        conn->sslAllowed = 0;
        retryAddress(conn);
        return kGoOn;
    }
    return failPoll(conn);
}

// The answer's text goes straight into the error buffer's block.
bool answerRequest(KXconn *conn, uint32_t request) {
    KLExpBufferData &text = conn->errorText;
    if (text.text == nullptr) return false;
    const int rc =
        fe_sendauth(request, conn, conn->hostName, conn->passwordText, text.text, text.capacity);
    text.length = static_cast<unsigned int>(strlen(text.text));
    return rc == 0;
}

// bodyLength: the bytes after the length word under protocol 3.0, -1 under
// 2.0, whose request has no length and whose salt is simply awaited.
Step authRequest(KXconn *conn, int32_t bodyLength) {
    int code = 0;
    if (klGetInt(&code, 4, conn) != 0) return KXPOLL_READING;
    const auto request = static_cast<uint32_t>(code);
    const size_t saltLength = request == KXAUTH_MD5     ? sizeof conn->saltMd5
                              : request == KXAUTH_CRYPT ? sizeof conn->saltCrypt
                                                        : 0;
    // A salt the length leaves out would be read from beyond the message.
    if (bodyLength >= 0 && static_cast<size_t>(bodyLength) < 4 + saltLength)
        return expectedAuthRequest(conn, 'R');
    char *salt = request == KXAUTH_MD5 ? conn->saltMd5 : conn->saltCrypt;
    if (saltLength > 0 && klGetnchar(salt, saltLength, conn) != 0) return KXPOLL_READING;
    if (bodyLength >= 0) conn->inParsePos = conn->inConsumed + 5 + bodyLength;
    conn->inConsumed = conn->inParsePos;

    if (!answerRequest(conn, request) || klFlush(conn) < 0) return failPoll(conn);
    if (request == KXAUTH_OK) {
        conn->connStatus = KXCONN_AUTH_DONE;
        conn->queryState = KXQUERY_BUSY;
    }
    return kGoOn;
}

Step awaitAuthStep(KXconn *conn) {
    const int32_t messageStart = conn->inConsumed;
    conn->inParsePos = messageStart;
    char type = 0;
    if (klGetc(&type, conn) != 0) return KXPOLL_READING;
    if (type != 'R' && type != 'E') return expectedAuthRequest(conn, type);

    const bool protocol3 = klProtocolMajor(conn->protoVersion) > 2;
    int length = 8;
    if (protocol3 && klGetInt(&length, 4, conn) != 0) return KXPOLL_READING;
    if (type == 'R' && (length < kMinAuthLength || length > kMaxAuthLength))
        return expectedAuthRequest(conn, 'R');
    if (type == 'E' && (length < kMinErrorLength || length > kMaxErrorLength))
        return oldStyleError(conn, messageStart);

    const int32_t bodyLength = length - 4;
    if (conn->inFilled - conn->inParsePos < bodyLength) {
        if (klCheckInBufferSpace(int64_t{conn->inParsePos} + bodyLength, conn) != 0)
            return failPoll(conn);
        return KXPOLL_READING;
    }
    if (type == 'E') return authError(conn, protocol3);
    return authRequest(conn, protocol3 ? bodyLength : -1);
}

Step authDoneStep(KXconn *conn) {
    if (KLisBusy(conn)) return KXPOLL_READING;
    if (KXresult *res = KLgetResult(conn)) {
        if (KLresultStatus(res) != KXRES_FATAL_ERROR)
            printfKLExpBuffer(&conn->errorText, "unexpected message from server during startup\n");
        const KLExpBufferData &text = conn->errorText;
        if (text.length == 0 || text.text[text.length - 1] != '\n')
            appendKLExpBufferChar(&conn->errorText, '\n');
        KLclear(res);
        return failPoll(conn);
    }
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    conn->addrList = conn->addrCurrent = nullptr;
    if (klProtocolMajor(conn->protoVersion) > 2) {
        conn->connStatus = KXCONN_READY;
        return KXPOLL_OK;
    }
    conn->connStatus = KXCONN_ENV_SETUP;
    conn->setenvState = SETENV_SEND_OPTION;
    conn->setenvNext = EnvironmentOptions;
    return KXPOLL_WRITING;
}

Step envSetupStep(KXconn *conn) {
    conn->connStatus = KXCONN_READY;  // so that the set-up may send its commands
    switch (const KXpollStatus setup = klSetenvPoll(conn)) {
        case KXPOLL_READING:
        case KXPOLL_WRITING:
            // A server the parser had to give up on leaves no socket to wait on.
            if (conn->connStatus == KXCONN_FAILED) return failPoll(conn);
            conn->connStatus = KXCONN_ENV_SETUP;
            return setup;
        case KXPOLL_OK:
            return KXPOLL_OK;
        default:
            return failPoll(conn);
    }
}

Step runStep(KXconn *conn) {
    switch (conn->connStatus) {
        case KXCONN_OPEN_SOCKET:
            return openSocketStep(conn);
        case KXCONN_CONNECTING:
            return connectingStep(conn);
        case KXCONN_CONNECTED:
            return connectedStep(conn);
        case KXCONN_SSL_NEGOTIATE:
            return sslNegotiateStep(conn);
        case KXCONN_AWAIT_AUTH:
            return awaitAuthStep(conn);
        case KXCONN_AUTH_DONE:
            return authDoneStep(conn);
        case KXCONN_ENV_SETUP:
            return envSetupStep(conn);
        default:
            printfKLExpBuffer(&conn->errorText,
                              "invalid connection state %c, probably indicative of memory "
                              "corruption\n",
                              static_cast<char>(conn->connStatus));
            return failPoll(conn);
    }
}

int startFailed(KXconn *conn) {
    closeSocket(conn);
    conn->connStatus = KXCONN_FAILED;
    return 0;
}

int connectDBStart(KXconn *conn) {
    if (conn == nullptr) return 0;
    emptyBuffers(conn);
    // Options that never passed their checks (a reset of a connection that
    // failed there) must not connect: an unknown SSL mode would act as "prefer".
    if (!knownSslMode(conn->sslModeText)) {
        printfKLExpBuffer(&conn->errorText, "invalid sslmode value: \"%s\"\n",
                          conn->sslModeText != nullptr ? conn->sslModeText : "");
        return startFailed(conn);
    }

    const int port = isSet(conn->portText) ? readNumber(conn->portText) : kDefaultPortNumber;
    char service[kSocketNameSize];
    snprintf(service, sizeof service, "%d", port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    const char *host = nullptr;
    if (isSet(conn->hostAddress)) {
        host = conn->hostAddress;
        hints.ai_flags = AI_NUMERICHOST;
    } else if (isSet(conn->hostName)) {
        host = conn->hostName;
    } else {
        hints.ai_family = AF_UNIX;
        const char *dir = isSet(conn->socketDir) ? conn->socketDir : kDefaultSocketDir;
        snprintf(service, sizeof service, "%s/.s.KXSQL.%d", dir, port);
    }

    addrinfo *list = nullptr;
    const int rc = getaddrinfo_all(host, service, &hints, &list);
    if (rc != 0 || list == nullptr) {
        if (host != nullptr)
            printfKLExpBuffer(&conn->errorText,
                              "could not translate host name \"%s\" to address: %s\n", host,
                              kx_gai_strerror(rc));
        else
            printfKLExpBuffer(&conn->errorText,
                              "could not translate Unix-domain socket path \"%s\" to address: %s\n",
                              service, kx_gai_strerror(rc));
        freeaddrinfo_all(hints.ai_family, list);
        return startFailed(conn);
    }

    if (conn->sslModeText != nullptr && conn->sslModeText[0] == 'd') conn->sslAllowed = 0;
    if (conn->sslModeText != nullptr && conn->sslModeText[0] == 'a') conn->sslDeferred = 1;
    freeaddrinfo_all(conn->addrListFamily, conn->addrList);
    conn->addrList = conn->addrCurrent = list;
    conn->addrListFamily = hints.ai_family;
    conn->protoVersion = kProtocol3;
    conn->connStatus = KXCONN_OPEN_SOCKET;

    if (KLconnectPoll(conn) == KXPOLL_WRITING) return 1;
    return startFailed(conn);
}

// A deadline of connect_timeout whole seconds from now; a limit of one
// second would end at once when the clock ticks right after the start.
time_t connectDeadline(const KXconn *conn) {
    if (conn->timeoutText == nullptr) return static_cast<time_t>(-1);
    const int seconds = readNumber(conn->timeoutText);
    if (seconds <= 0) return static_cast<time_t>(-1);
    return time(nullptr) + std::max(seconds, 2);
}

int connectDBComplete(KXconn *conn) {
    if (conn == nullptr || conn->connStatus == KXCONN_FAILED) return 0;
    const time_t finish = connectDeadline(conn);
    KXpollStatus wanted = KXPOLL_WRITING;
    for (;;) {
        if (klWaitTimed(wanted == KXPOLL_READING, wanted == KXPOLL_WRITING, conn, finish) != 0) {
            conn->connStatus = KXCONN_FAILED;
            return 0;
        }
        wanted = KLconnectPoll(conn);
        if (wanted == KXPOLL_OK) return 1;
        if (wanted != KXPOLL_READING && wanted != KXPOLL_WRITING) {
            conn->connStatus = KXCONN_FAILED;
            return 0;
        }
    }
}

void closeKXconn(KXconn *conn) {
    if (conn->socketFd >= 0 && conn->connStatus == KXCONN_READY) {
        // The server may be gone already; the connection closes either way.
        if (klPutMsgStart('X', false, conn) == 0 && klPutMsgEnd(conn) == 0) (void)klFlush(conn);
    }
    conn->nonBlocking = 0;
    closeSocket(conn);
    conn->connStatus = KXCONN_FAILED;
    conn->queryState = KXQUERY_IDLE;
    klClearAsyncResult(conn);
    free(conn->loFunctionIds);
    conn->loFunctionIds = nullptr;
    emptyBuffers(conn);
}

// Where KLsetdbLogin puts each of its arguments.
constexpr char *KXconn::*kLoginFields[] = {
    &KXconn::hostName,     &KXconn::portText, &KXconn::optionText,  &KXconn::ttyText,
    &KXconn::databaseName, &KXconn::userName, &KXconn::passwordText};

}  // namespace

KXconn *KLconnectStart(const char *conninfo) {
    KXconn *conn = makeEmptyKXconn();
    if (conn == nullptr) return nullptr;
    if (!connectOptions1(conn, conninfo) || !connectOptions2(conn)) return conn;
    if (!connectDBStart(conn)) conn->connStatus = KXCONN_FAILED;
    return conn;
}

KXconn *KLconnectdb(const char *conninfo) {
    KXconn *conn = KLconnectStart(conninfo);
    if (conn != nullptr && conn->connStatus != KXCONN_FAILED) connectDBComplete(conn);
    return conn;
}

KXconn *KLsetdbLogin(const char *host, const char *port, const char *options, const char *tty,
                     const char *dbName, const char *login, const char *pwd) {
    KXconn *conn = makeEmptyKXconn();
    if (conn == nullptr) return nullptr;
    if (!connectOptions1(conn, "")) return conn;
    const char *const arguments[] = {host, port, options, tty, dbName, login, pwd};
    for (size_t i = 0; i < std::size(arguments); ++i) {
        if (isSet(arguments[i]) && !replaceString(conn->*kLoginFields[i], arguments[i])) {
            failConnection(conn, "%s", kOutOfMemory);
            return conn;
        }
    }
    if (!connectOptions2(conn)) return conn;
    if (connectDBStart(conn)) connectDBComplete(conn);
    return conn;
}

KXpollStatus KLconnectPoll(KXconn *conn) {
    if (conn == nullptr) return KXPOLL_FAILED;
    switch (conn->connStatus) {
        case KXCONN_READY:
            return KXPOLL_OK;
        case KXCONN_FAILED:
            return KXPOLL_FAILED;
        case KXCONN_AWAIT_AUTH:
        case KXCONN_AUTH_DONE: {
            const int n = klReadData(conn);
            if (n < 0) return failPoll(conn);
            if (n == 0) return KXPOLL_READING;
            break;
        }
        case KXCONN_CONNECTING:
        case KXCONN_CONNECTED:
        case KXCONN_ENV_SETUP:
        case KXCONN_SSL_NEGOTIATE:
        case KXCONN_OPEN_SOCKET:
            break;
        default:
            printfKLExpBuffer(&conn->errorText,
                              "invalid connection state, probably indicative of memory "
                              "corruption\n");
            return failPoll(conn);
    }
    for (;;) {
        if (const Step step = runStep(conn)) {
            if (*step == KXPOLL_OK) klNoteClientEncoding(conn->clientEncoding);
            return *step;
        }
    }
}

void KLfinish(KXconn *conn) {
    if (conn == nullptr) return;
    closeKXconn(conn);
    freeKXconn(conn);
}

void KLreset(KXconn *conn) {
    if (conn == nullptr) return;
    closeKXconn(conn);
    if (connectDBStart(conn)) connectDBComplete(conn);
}

int KLresetStart(KXconn *conn) {
    if (conn == nullptr) return 0;
    closeKXconn(conn);
    return connectDBStart(conn);
}

KXpollStatus KLresetPoll(KXconn *conn) {
    return KLconnectPoll(conn);
}
