/*
 * Builds the server's SQLite storage and the per-connection handles onto it, and maps SQLite
 * failures to status codes. create() writes a writable main file and a separate catalog file once
 * per run. open() then gives each connection its own handle with the catalog attached read-only
 * under the kx_catalog schema, and with the server's SQL functions bound to that connection's
 * SqlContext. Those functions reach their session only through that context: fnRaise fills raised
 * or notices, and fnSleep polls cancelRequested. sqliteError reads raised before anything else.
 * columnType and appendValue turn a stepped statement's columns into wire types and bytes.
 */
#include "database.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace kxtestd {

namespace {

// The function oids 7101 to 7108 here match the LoFunction ids in database.h, so a caller can look
// the large-object functions up by name in kx_proc and get ids the server recognizes.
constexpr const char *kCatalogSchema = R"(
create table kx_namespace (oid integer primary key, nspname name);
insert into kx_namespace values (100, 'kx_catalog'), (101, 'public');
create table kx_proc (oid integer primary key, proname name, pronamespace oid,
                      pronargs smallint, prorettype oid);
insert into kx_proc values
  (7101, 'lo_open', 100, 2, 23), (7102, 'lo_close', 100, 1, 23),
  (7103, 'lo_creat', 100, 1, 26), (7104, 'lo_unlink', 100, 1, 23),
  (7105, 'lo_lseek', 100, 3, 23), (7106, 'lo_tell', 100, 1, 23),
  (7107, 'loread', 100, 2, 17), (7108, 'lowrite', 100, 2, 23),
  (7201, 'version', 100, 0, 25), (7202, 'kx_client_encoding', 100, 0, 19),
  (7203, 'kx_sleep', 100, 1, 2278), (7204, 'kx_raise', 100, 4, 2278);
create table kx_database (datname name, datdba integer, encoding integer,
                          datistemplate boolean, datallowconn boolean);
insert into kx_database values ('template1', 1, 0, 1, 1), ('template0', 1, 0, 1, 0),
                               ('orvane', 1, 0, 0, 1);
)";

// Every statement is guarded by "if not exists" or "where not exists", so running it again on a
// file given by --path keeps the existing data and does not add the sample cities a second time.
constexpr const char *kMainSchema = R"(
create table if not exists kx_largeobject_meta (loid integer primary key);
create table if not exists kx_largeobject (loid integer, pageno integer, data blob,
                                           primary key (loid, pageno));
create table if not exists cities (name varchar(80), country varchar(80), population integer);
insert into cities select * from (values ('Lisbon', 'Portugal', 545000),
  ('Oslo', 'Norway', 709000), ('Quito', 'Ecuador', 2011000), ('Perth', 'Australia', 2125000),
  ('Nairobi', 'Kenya', 4397000)) where not exists (select 1 from cities);
)";

// Prefers the message that sqlite3_exec allocated and frees it; when there is none, it falls back
// to the connection's current message.
bool execScript(sqlite3 *db, const char *sql, std::string &error) {
    char *msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    error = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return false;
}

// The && chain stops at the first failing step. error is set only by execScript, so a failed open
// leaves it empty, and the fallback after the chain fills it in.
bool createFile(const std::string &path, const char *schema, bool wal, std::string &error) {
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              execScript(db, "pragma synchronous = off", error) &&
              (!wal || execScript(db, "pragma journal_mode = wal", error)) &&
              execScript(db, schema, error);
    if (!ok && error.empty()) error = sqlite3_errmsg(db);
    // The handle is closed on success and on failure alike, because sqlite3_open can return a
    // handle even when opening fails.
    sqlite3_close(db);
    return ok;
}

// The user data is the SqlContext pointer that registerFunctions passes to
// sqlite3_create_function_v2, so each connection's functions see only that connection's context.
SqlContext *contextOf(sqlite3_context *ctx) {
    return static_cast<SqlContext *>(sqlite3_user_data(ctx));
}

void fnVersion(sqlite3_context *ctx, int, sqlite3_value **) {
    std::string v = std::string("Orvane ") + kServerVersion + " on x86_64-pc-linux-gnu, kxtestd";
    sqlite3_result_text(ctx, v.c_str(), -1, SQLITE_TRANSIENT);
}

void fnClientEncoding(sqlite3_context *ctx, int, sqlite3_value **) {
    sqlite3_result_text(ctx, contextOf(ctx)->clientEncoding.c_str(), -1, SQLITE_TRANSIENT);
}

// Sleeps in short steps so that a cancel request or a stop ends it soon.
void fnSleep(sqlite3_context *ctx, int, sqlite3_value **argv) {
    using namespace std::chrono;
    // The argument is read as a double, so fractional seconds work; a zero or negative length
    // skips the loop and returns NULL at once.
    auto until = steady_clock::now() + duration<double>(sqlite3_value_double(argv[0]));
    while (steady_clock::now() < until) {
        if (*contextOf(ctx)->cancelRequested) {
            // SQLITE_INTERRUPT is one of the codes that sqliteError turns into 57014, the same
            // status a real interrupt gets.
            sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
            return;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    sqlite3_result_null(ctx);
}

// A NULL argument becomes an empty string, so fnRaise never copies from a null pointer.
std::string textArg(sqlite3_value *v) {
    const unsigned char *t = sqlite3_value_text(v);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// kx_raise(severity, message [, detail [, hint]]): an ERROR fails the
// statement with these fields; any other severity becomes a notice.
void fnRaise(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
    SqlError e;
    e.severity = textArg(argv[0]);
    e.message = textArg(argv[1]);
    if (argc > 2) e.detail = textArg(argv[2]);
    if (argc > 3) e.hint = textArg(argv[3]);
    SqlContext *c = contextOf(ctx);
    // The comparison is exact and case-sensitive: "error" becomes a notice, not a failure.
    if (e.severity == "ERROR") {
        e.code = "P0001";
        // The error is kept in the context so that sqliteError returns these exact fields instead
        // of guessing a code from SQLite's message.
        c->raised = e;
        sqlite3_result_error(ctx, e.message.c_str(), -1);
        return;
    }
    e.code = "00000";
    c->notices.push_back(std::move(e));
    sqlite3_result_null(ctx);
}

// kx_raise is registered once for each of 2, 3 and 4 arguments. Any other count fails at prepare
// time with "wrong number of arguments", which sqliteError maps to 42883.
bool registerFunctions(sqlite3 *db, SqlContext *context) {
    struct Fn {
        const char *name;
        int args;
        void (*fn)(sqlite3_context *, int, sqlite3_value **);
    };
    static constexpr Fn fns[] = {
        {"version", 0, fnVersion}, {"kx_client_encoding", 0, fnClientEncoding},
        {"kx_sleep", 1, fnSleep},  {"kx_raise", 2, fnRaise},
        {"kx_raise", 3, fnRaise},  {"kx_raise", 4, fnRaise},
    };
    for (const Fn &f : fns) {
        if (sqlite3_create_function_v2(db, f.name, f.args, SQLITE_UTF8, context, f.fn, nullptr,
                                       nullptr, nullptr) != SQLITE_OK)
            return false;
    }
    return true;
}

bool contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

SqlError makeError(std::string code, std::string message) {
    SqlError e;
    e.code = std::move(code);
    e.message = std::move(message);
    return e;
}

// In both branches a temporary directory is made, because the catalog always lives there. With a
// given path, only the main file sits outside it, and that file survives the destructor.
bool ServerDatabase::create(const std::string &path, std::string &error) {
    std::string dir;
    if (path.empty()) {
        const char *tmp = getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in
        // place, which is why templ.data() is passed.
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/kxtestd.XXXXXX";
        if (!mkdtemp(templ.data())) {
            error = std::string("cannot create a temporary directory: ") + strerror(errno);
            return false;
        }
        tempDir_ = dir = templ;
        mainPath_ = dir + "/main.db";
    } else {
        mainPath_ = path;
        // This branch uses /tmp directly and does not consult TMPDIR.
        if (!mkdtemp((tempDir_ = "/tmp/kxtestd.XXXXXX").data())) {
            error = std::string("cannot create a temporary directory: ") + strerror(errno);
            tempDir_.clear();
            return false;
        }
        dir = tempDir_;
    }
    catalogPath_ = dir + "/catalog.db";
    // The catalog is created only after the main file succeeds; the main file is put in WAL mode
    // and the catalog is not.
    return createFile(mainPath_, kMainSchema, true, error) &&
           createFile(catalogPath_, kCatalogSchema, false, error);
}

ServerDatabase::~ServerDatabase() {
    if (tempDir_.empty()) return;
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(tempDir_, ec);
}

sqlite3 *ServerDatabase::open(SqlContext *context, std::string &error) const {
    sqlite3 *db = nullptr;
    // NOMUTEX drops SQLite's own locking on this handle, so each handle must stay with one thread.
    // The URI flag is what lets the attach below pass "mode=ro" in a file: name.
    if (sqlite3_open_v2(mainPath_.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                        nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    // A lock held by another connection is retried for up to 5000 ms. Only after that does the
    // call return BUSY, which sqliteError maps to 40001.
    sqlite3_busy_timeout(db, 5000);
    std::string quoted;
    // Doubles single quotes so that the path stays inside the SQL string literal: a path a'b
    // becomes a''b.
    for (char c : catalogPath_) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    std::string attach = "attach database 'file:" + quoted + "?mode=ro' as kx_catalog";
    // Extended result codes are turned off so that sqlite3_errcode returns primary codes such as
    // SQLITE_CONSTRAINT, which is what sqliteError compares against.
    sqlite3_extended_result_codes(db, 0);
    // With double-quoted strings disabled in DML, "x" always names an identifier and never
    // silently becomes a string literal.
    if (!execScript(db, "pragma synchronous = off", error) ||
        sqlite3_db_config(db, SQLITE_DBCONFIG_DQS_DML, 0, nullptr) != SQLITE_OK ||
        !execScript(db, attach.c_str(), error) || !registerFunctions(db, context)) {
        if (error.empty()) error = sqlite3_errmsg(db);
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// The order of the checks matters. A kx_raise error wins, then any interrupt or pending cancel,
// then the primary code, then substrings of the message. For example, "UNIQUE constraint failed:
// t.a" becomes 23505, and "near \"x\": syntax error" becomes 42601.
SqlError sqliteError(sqlite3 *db, const SqlContext &context) {
    int rc = sqlite3_errcode(db);
    std::string msg = sqlite3_errmsg(db);
    if (context.raised) return *context.raised;
    if (rc == SQLITE_INTERRUPT || *context.cancelRequested)
        return makeError("57014", "canceling statement due to user request");
    std::string code = "XX000";
    if (rc == SQLITE_CONSTRAINT) {
        code = contains(msg, "UNIQUE") ? "23505" : contains(msg, "NOT NULL") ? "23502" : "23000";
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
        code = "40001";
    } else if (contains(msg, "syntax error") || contains(msg, "incomplete input")) {
        code = "42601";
    } else if (contains(msg, "no such table")) {
        code = "42P01";
    } else if (contains(msg, "no such column")) {
        code = "42703";
    } else if (contains(msg, "no such function") || contains(msg, "wrong number of arguments")) {
        code = "42883";
    } else if (contains(msg, "already exists")) {
        code = "42P07";
    } else if (rc == SQLITE_ERROR) {
        // A plain SQLITE_ERROR whose message matched none of the patterns above gets the generic
        // 42000; any other code stays XX000.
        code = "42000";
    }
    return makeError(code, msg);
}

bool CancelWait::wait(sqlite3 *db, const std::atomic<bool> &cancelRequested, int ms) {
    using namespace std::chrono;
    // Polls every millisecond until a cancel arrives or ms have passed; with ms at zero or below,
    // only the flag is checked once.
    auto until = steady_clock::now() + milliseconds(ms);
    while (!cancelRequested && steady_clock::now() < until)
        std::this_thread::sleep_for(milliseconds(1));
    // No cancel arrived, so nothing is left running and the caller's next statement runs normally.
    if (!cancelRequested) return true;
    // A two-row query stepped only once stays busy, which keeps a statement running on the
    // connection. The interrupt set next is therefore held until running_ is finalized.
    constexpr const char *kRunning = "select 1 union all select 2";
    if (sqlite3_prepare_v2(db, kRunning, -1, &running_, nullptr) != SQLITE_OK ||
        sqlite3_step(running_) != SQLITE_ROW)
        return false;
    sqlite3_interrupt(db);
    return true;
}

// The first rule word found anywhere in the upper-cased declaration wins, so the order matters.
// "BIGINT" is tried before "INT", and "VARCHAR(80)" matches VARCHAR before CHAR and gives {1043,
// -1}. A declaration matching no rule is text.
TypeInfo columnType(sqlite3_stmt *stmt, int column, bool haveRow) {
    if (const char *decl = sqlite3_column_decltype(stmt, column)) {
        std::string d = decl;
        for (char &c : d) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        struct Rule {
            const char *word;
            TypeInfo type;
        };
        static constexpr Rule rules[] = {
            {"BIGINT", kInt8Type}, {"INT8", kInt8Type},     {"SMALLINT", {21, 2}},
            {"INT2", {21, 2}},     {"OID", {26, 4}},        {"INT", kInt4Type},
            {"BOOL", kBoolType},   {"VARCHAR", {1043, -1}}, {"CHAR", {1042, -1}},
            {"NAME", {19, 64}},    {"TEXT", kTextType},     {"BYTEA", kByteaType},
            {"BLOB", kByteaType},  {"REAL", kFloat8Type},   {"FLOA", kFloat8Type},
            {"DOUB", kFloat8Type}, {"NUMERIC", {1700, -1}}, {"TIMESTAMP", {1114, 8}},
            {"DATE", {1082, 4}},
        };
        for (const Rule &r : rules)
            if (d.find(r.word) != std::string::npos) return r.type;
        return kTextType;
    }
    if (!haveRow) return kTextType;
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: {
            sqlite3_int64 v = sqlite3_column_int64(stmt, column);
            // An integer that fits in 32 bits is typed as kInt4Type; for example, 3000000000 is
            // typed as kInt8Type.
            return v >= INT32_MIN && v <= INT32_MAX ? kInt4Type : kInt8Type;
        }
        case SQLITE_FLOAT:
            return kFloat8Type;
        case SQLITE_BLOB:
            return kByteaType;
        default:
            return kTextType;
    }
}

// Backslash is doubled. Bytes below 0x20 or above 0x7e become a backslash and three octal digits,
// so 0xff becomes \377 and a newline becomes \012. All other bytes are copied as they are.
void appendByteaText(std::string &out, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c > 0x7e) {
            char buf[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), 0};
            out.append(buf, 4);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
}

namespace {

// Writes the low `bytes` bytes of v, most significant first. For example, 300 with bytes 2 gives
// 0x01 0x2C.
void appendBigEndian(std::string &out, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

}  // namespace

void appendValue(std::string &out, sqlite3_stmt *stmt, int column, TypeInfo type, int format) {
    int storage = sqlite3_column_type(stmt, column);
    // A boolean stored as an integer is sent as 't' or 'f' in text, or as one byte 1 or 0 in
    // binary.
    if (type.oid == kBoolType.oid && storage == SQLITE_INTEGER) {
        bool b = sqlite3_column_int64(stmt, column) != 0;
        if (format == 1) {
            out.push_back(b ? 1 : 0);
        } else {
            out.push_back(b ? 't' : 'f');
        }
        return;
    }
    if (format == 1) {
        // 21, 23, 26 and 20 are the smallint, kInt4Type, OID and kInt8Type oids from columnType's
        // table. Each is written in type.size bytes (2, 4, 4 or 8), truncating the 64-bit value.
        switch (type.oid) {
            case 21:
            case 23:
            case 26:
            case 20:
                appendBigEndian(out, static_cast<uint64_t>(sqlite3_column_int64(stmt, column)),
                                type.size);
                return;
            case 701: {
                double d = sqlite3_column_double(stmt, column);
                uint64_t bits;
                // The double's bit pattern is copied out unchanged, so the 8 bytes sent are its
                // IEEE representation, most significant byte first.
                memcpy(&bits, &d, sizeof bits);
                appendBigEndian(out, bits, 8);
                return;
            }
            default:
                break;
        }
        // Any other type in binary form is sent as SQLite's raw bytes for the value. For text that
        // means its UTF-8 bytes, and an empty value appends nothing.
        const void *p = sqlite3_column_blob(stmt, column);
        size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, column));
        if (n > 0) out.append(static_cast<const char *>(p), n);
        return;
    }
    // In text form a blob uses the bytea escaping; every other storage class uses SQLite's text
    // conversion of the value.
    if (storage == SQLITE_BLOB) {
        const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, column));
        appendByteaText(out, p, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
        return;
    }
    const unsigned char *t = sqlite3_column_text(stmt, column);
    out.append(reinterpret_cast<const char *>(t),
               static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace kxtestd
