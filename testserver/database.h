// The server's SQLite database: created once per run, opened once per
// connection, with the catalog, the sample data and the server's functions.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kxtestd {

constexpr const char *kServerVersion = "7.4.8";

// Function ids of the large-object functions, as the catalog lists them.
enum LoFunction : uint32_t {
    kLoOpen = 7101,
    kLoClose = 7102,
    kLoCreat = 7103,
    kLoUnlink = 7104,
    kLoLseek = 7105,
    kLoTell = 7106,
    kLoReadFn = 7107,
    kLoWriteFn = 7108,
};

struct SqlError {
    std::string severity = "ERROR";
    std::string code;
    std::string message;
    std::string detail;
    std::string hint;
    int position = 0;  // 1-based character in the query, 0 for none
};

SqlError makeError(std::string code, std::string message);

// What the server's SQL functions reach of their connection.
struct SqlContext {
    std::string clientEncoding = "SQL_ASCII";
    std::vector<SqlError> notices;       // raised while a statement runs
    std::optional<SqlError> raised;      // an error raised on purpose
    std::atomic<bool> *cancelRequested;  // set by a cancel request
};

class ServerDatabase {
  public:
    // Creates the database files: in dir when path is empty (a fresh temporary
    // directory, removed again by the destructor), else at path.
    bool create(const std::string &path, std::string &error);
    ~ServerDatabase();

    // A new connection to the database, with the catalog attached and the
    // server's functions bound to context; nullptr on failure.
    sqlite3 *open(SqlContext *context, std::string &error) const;

  private:
    std::string tempDir_;
    std::string mainPath_;
    std::string catalogPath_;
};

// A prepared statement that finalizes itself.
class Stmt {
  public:
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    ~Stmt() { sqlite3_finalize(stmt_); }
    Stmt(const Stmt &) = delete;
    Stmt &operator=(const Stmt &) = delete;
    sqlite3_stmt *get() const { return stmt_; }
    explicit operator bool() const { return stmt_ != nullptr; }

  private:
    sqlite3_stmt *stmt_ = nullptr;
};

// The error a failed SQLite call left, mapped to a status code. Read it
// right after the call: the next one resets it.
SqlError sqliteError(sqlite3 *db, const SqlContext &context);

// Test hooks that make a cancel land at a chosen point. wait() waits up to
// ms for a cancel request; one that comes interrupts the connection, and the
// interrupt stays in force while this object lives, as when the cancel lands
// while the next statement runs. SQLite drops an interrupt when a statement
// starts while none runs, so one is kept running; ending it resets the
// connection's error, so read an error before this ends.
class CancelWait {
  public:
    CancelWait() = default;
    CancelWait(const CancelWait &) = delete;
    CancelWait &operator=(const CancelWait &) = delete;
    ~CancelWait() { sqlite3_finalize(running_); }
    // False, with the connection's error to report, when the interrupt
    // cannot be held.
    bool wait(sqlite3 *db, const std::atomic<bool> &cancelRequested, int ms);

  private:
    sqlite3_stmt *running_ = nullptr;
};

struct TypeInfo {
    uint32_t oid;
    int16_t size;
};
constexpr TypeInfo kTextType{25, -1};
constexpr TypeInfo kInt4Type{23, 4};
constexpr TypeInfo kInt8Type{20, 8};
constexpr TypeInfo kFloat8Type{701, 8};
constexpr TypeInfo kByteaType{17, -1};
constexpr TypeInfo kBoolType{16, 1};

// The type of a result column: from its declaration, else from the value in
// the current row when there is one, else text.
TypeInfo columnType(sqlite3_stmt *stmt, int column, bool haveRow);

// Appends the value in text form (format 0) or binary form (format 1).
void appendValue(std::string &out, sqlite3_stmt *stmt, int column, TypeInfo type, int format);

// Text form of bytes as the bytea type writes it.
void appendByteaText(std::string &out, const unsigned char *p, size_t n);

}  // namespace kxtestd
