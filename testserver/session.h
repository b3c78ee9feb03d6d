// One client connection served from start-up to Terminate, under protocol
// 3.0 or 2.0.
#pragma once

#include <openssl/ssl.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel.h"
#include "config.h"
#include "database.h"
#include "largeobject.h"
#include "registry.h"
#include "sqltext.h"

namespace kxtestd {

// A statement classified by what the server does with it.
struct Command {
    enum Kind {
        Empty,
        Begin,
        Commit,
        Rollback,
        Set,
        Reset,
        Show,
        Declare,
        Fetch,
        Move,
        Close,
        Listen,
        Unlisten,
        Notify,
        Copy,
        Generate,
        Sql
    };
    Kind kind = Empty;
    std::string text;
    size_t offset = 0;  // of the statement in the query string
    std::vector<Token> tokens;
};
Command classify(std::string_view text, size_t offset);

struct Column {
    std::string name;
    TypeInfo type;
    int16_t format;
};

// A statement ready to run: bound parameters, result formats, and for SQL
// the prepared SQLite statement with its first row possibly fetched.
struct Portal {
    Command command;
    sqlite3_stmt *stmt = nullptr;
    bool rowPending = false;  // stmt holds a row not yet sent
    bool finished = false;
    bool described = false;
    std::vector<int16_t> resultFormats;
    std::vector<Column> columns;
    uint64_t rowsSent = 0;
    Portal() = default;
    Portal(const Portal &) = delete;
    Portal &operator=(const Portal &) = delete;
    ~Portal() { sqlite3_finalize(stmt); }
};

struct Cursor {
    sqlite3_stmt *stmt = nullptr;
    bool binary = false;
    bool rowPending = false;
    bool finished = false;
    bool described = false;
    std::vector<Column> columns;
    Cursor() = default;
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;
    ~Cursor() { sqlite3_finalize(stmt); }
};

struct PreparedStatement {
    Command command;
    std::vector<uint32_t> paramTypes;
};

// The answer to any command but the end of a failed block.
SqlError abortedError();

// Thrown by a statement that fails; the session reports it.
struct StatementError {
    SqlError error;
};

// The session cannot go on: it reports the error as fatal and ends.
struct SessionFailure {
    SqlError error;
};

class Session {
  public:
    Session(int fd, const Config &config, const ServerDatabase &database, SSL_CTX *tls,
            int connectionNumber);
    ~Session();
    void run();

  private:
    // Start-up and authentication.
    bool readStartup();
    bool authenticate();
    std::string readPassword();
    void sendAuthRequest(int32_t code, std::string_view salt);
    void sendStartupReplies();
    void sendParameter(std::string_view name, std::string_view value);
    void handleCancelRequest(std::string_view body);

    // Message loops.
    void loop3();
    void loop2();
    void simpleQuery(std::string_view sql);
    void extendedMessage(char type, std::string_view body);
    void parseMessage(std::string_view body);
    void bindMessage(std::string_view body);
    void describeMessage(std::string_view body);
    void executeMessage(std::string_view body);
    void closeMessage(std::string_view body);
    void functionCall3(std::string_view body);
    void functionCall2();

    // Replies.
    void sendError(const SqlError &e, bool fatal = false);
    void sendLastWords(const SqlError &error);
    void sendNotice(const SqlError &e);
    void sendReady();
    void sendComplete(std::string_view tag);
    void sendEmptyQuery();
    void sendRowDescription(const std::vector<Column> &columns);
    void sendPendingNotices();
    void deliverNotifications();
    void failStatement(const SqlError &e);

    // Statement execution (execute.cpp).
    void runCommand(Portal &portal, bool describe, int64_t maxRows);
    std::unique_ptr<Portal> makePortal(const Command &command,
                                       const std::vector<std::optional<std::string>> *params,
                                       const std::vector<int16_t> *paramFormats,
                                       const std::vector<uint32_t> *paramTypes,
                                       std::vector<int16_t> resultFormats);
    sqlite3_stmt *prepareSql(std::string_view text, size_t offset);
    void describePortal(Portal &portal);
    void runSql(Portal &portal, bool describe, int64_t maxRows);
    bool stepRow(sqlite3_stmt *stmt);
    void sendDataRow(sqlite3_stmt *stmt, const std::vector<Column> &columns, bool binaryRow);
    std::vector<Column> describeColumns(sqlite3_stmt *stmt, bool haveRow,
                                        const std::vector<int16_t> &formats);
    std::string sqlTag(const Command &command) const;
    void beginBlock();
    void endBlock(bool commit);
    void commitTransaction();
    void rollbackTransaction();
    void interruptedCommit();
    void execSimple(const char *sql);
    void runSet(const Command &c);
    void runShow(const Command &c);
    void runDeclare(const Command &c);
    void runFetch(const Command &c, bool move);
    void runClose(const Command &c);
    void runListen(const Command &c, bool listen);
    void runNotify(const Command &c);
    void runGenerate(const Command &c);
    void runCopy(const Command &c);
    // A COPY OUT from its start to its completion, with the rows sendRows
    // sends, whole.
    void copyOutPhase(int columns, const std::function<void()> &sendRows);
    void copyOut(const Command &c, const std::string &query, char delimiter,
                 const std::string &nullText);
    void copyRows(sqlite3_stmt *stmt, bool row, char delimiter, const std::string &nullText);
    // COPY kx_sink FROM STDIN: the data is read and dropped, for benchmarks.
    void copyToSink();
    void copyIn(const std::string &table, const std::vector<std::string> &columns, char delimiter,
                const std::string &nullText);
    void copyGenerated(int64_t rows, int columns, int width);
    void streamNumbered(std::string message, const std::vector<size_t> &valueAt, size_t width,
                        int64_t rows);
    bool nextCopyInLine(std::string &line, std::string &buffered, bool &ended,
                        std::optional<SqlError> &failure);
    void checkCanceled();

    // Large objects through the fast path.
    std::optional<std::string> callFunction(uint32_t fn,
                                            const std::vector<std::optional<std::string>> &args,
                                            const std::vector<int16_t> &formats,
                                            bool &integerResult);
    int32_t intArg(const std::vector<std::optional<std::string>> &args,
                   const std::vector<int16_t> &formats, size_t i);

    char transactionStatus() const { return failed_ ? 'E' : inBlock_ ? 'T' : 'I'; }

    const Config &config_;
    const ServerDatabase &database_;
    SSL_CTX *tls_;
    Backend backend_;
    Channel channel_;
    bool protocol3_ = true;
    std::string user_;
    std::string databaseName_;
    std::map<std::string, std::string> settings_;

    SqlContext context_;
    sqlite3 *db_ = nullptr;
    std::unique_ptr<LargeObjects> largeObjects_;
    bool inBlock_ = false;
    bool failed_ = false;
    bool skipUntilSync_ = false;
    std::map<std::string, std::unique_ptr<Cursor>> cursors_;
    std::map<std::string, PreparedStatement> statements_;
    std::map<std::string, std::unique_ptr<Portal>> portals_;
    std::vector<Notification> pendingNotifies_;  // sent at commit
};

}  // namespace kxtestd
