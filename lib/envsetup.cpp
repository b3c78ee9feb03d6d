// Protocol 2.0 environment set-up: the settings a 3.0 start-up packet would
// carry are sent as commands, and the server's version and client encoding,
// which a 3.0 server reports, are asked for.
#include "kl_connect.h"

#include "kl_buffer.h"
#include "kl_exec.h"
#include "kl_io.h"
#include "kl_port.h"
#include "kl_protocol.h"
#include "kl_result.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// How one step of the set-up ended: go on with the next state, or return.
enum class Setup { kNext, kReading, kOk, kFailed };

constexpr char kVersionPrefix[] = "Orvane ";
constexpr char kVersionQuery[] = "begin; select version(); end";

// Fails the set-up; a result that is no error leaves no text of its own.
Setup setupFailed(KXconn *conn) {
    if (conn->errorText.length == 0)
        klSetErrorText(&conn->errorText, "unexpected message from server during startup");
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
        klSetErrorText(&conn->errorText, "out of memory");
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
            klSetErrorText(&conn->errorText,
                           "invalid state %c, probably indicative of memory corruption",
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
        klSetErrorText(&conn->errorText,
                       "invalid setenv state %c, probably indicative of memory corruption",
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
        const Setup step = runSetupStep(conn);
        // A step may take a failed command's result as an answer; a lost
        // connection still ends the set-up, with the text it left.
        if (conn->connStatus == KXCONN_FAILED) {
            conn->setenvState = SETENV_IDLE;
            return KXPOLL_FAILED;
        }
        switch (step) {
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
