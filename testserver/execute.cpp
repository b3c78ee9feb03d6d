// Running statements: transaction control, settings, cursors, LISTEN and
// NOTIFY, COPY, the generated benchmark results, and SQL through SQLite.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "session.h"

namespace kxtestd {

namespace {

// Caps the bytes of one COPY line, and of one CopyData body, at 64 MiB.
constexpr size_t kMaxCopyLine = 64u << 20;
// kx_generate allows at most 1600 columns and a width of 1 MiB, with columns × width capped at 64
// MiB per row.
constexpr int kMaxColumns = 1600;
constexpr int64_t kMaxWidth = 1 << 20;
constexpr int64_t kMaxRowBytes = 64 << 20;

bool isName(const Token &t) {
    return t.kind == Token::Word || t.kind == Token::QuotedName;
}

std::string upper(std::string s) {
    for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Double quotes inside the name are doubled: a"b becomes "a""b".
std::string quoteIdent(const std::string &name) {
    std::string q = "\"";
    for (char c : name) {
        if (c == '"') q.push_back('"');
        q.push_back(c);
    }
    return q + "\"";
}

// Positions are 1-based in the whole query string, which is why c.offset is added. For example, a
// token at offset 4 of a command starting at offset 10 gives position 15. A missing token points
// just past the end of the command.
SqlError syntaxError(const Command &c, size_t tokenIndex) {
    std::string near = tokenIndex < c.tokens.size() ? c.tokens[tokenIndex].text : "";
    SqlError e =
        makeError("42601", tokenIndex < c.tokens.size() ? "syntax error at or near \"" + near + "\""
                                                        : "syntax error at end of input");
    size_t at = tokenIndex < c.tokens.size() ? c.tokens[tokenIndex].offset : c.text.size();
    e.position = static_cast<int>(c.offset + at + 1);
    return e;
}

// Field text of one COPY row, escapes undone; nullopt for the null marker.
std::vector<std::optional<std::string>> splitCopyLine(std::string_view line, char delimiter,
                                                      const std::string &nullText) {
    std::vector<std::optional<std::string>> fields;
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < line.size() && line[end] != delimiter) end += line[end] == '\\' ? 2 : 1;
        end = std::min(end, line.size());
        std::string_view raw = line.substr(start, end - start);
        // The null marker is compared against the raw, still-escaped text, so the default \N
        // matches only that exact raw field.
        if (raw == nullText) {
            fields.emplace_back();
        } else {
            std::string v;
            for (size_t i = 0; i < raw.size(); ++i) {
                // A lone backslash at the end of the field is kept as a literal backslash.
                if (raw[i] != '\\' || i + 1 == raw.size()) {
                    v.push_back(raw[i]);
                    continue;
                }
                char e = raw[++i];
                // Up to three octal digits form one byte: \012 gives a newline byte.
                if (e >= '0' && e <= '7') {
                    int code = 0;
                    for (int k = 0; k < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '7'; ++k)
                        code = code * 8 + (raw[i++] - '0');
                    // Steps back one, because the for loop's ++i moves past the last digit.
                    --i;
                    v.push_back(static_cast<char>(code));
                    continue;
                }
                static constexpr std::string_view from = "bfnrtv", to = "\b\f\n\r\t\v";
                size_t k = from.find(e);
                v.push_back(k == std::string_view::npos ? e : to[k]);
            }
            fields.emplace_back(std::move(v));
        }
        // A line without a trailing delimiter ends here. An empty line therefore yields one empty
        // field, and a trailing delimiter yields one more empty field.
        if (end >= line.size()) break;
        start = end + 1;
    }
    return fields;
}

// Reverses splitCopyLine's escapes for backslash, newline, carriage return and tab, and puts a
// backslash before the delimiter. Other bytes pass unchanged.
void appendCopyText(std::string &out, std::string_view value, char delimiter) {
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c == delimiter) out.push_back('\\');
                out.push_back(c);
        }
    }
}

void putBigEndian32(char *p, uint32_t v) {
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

// A fixed-width decimal counter that counts up in place.
class Counter {
  public:
    // Starts at all zeros, so the first increment gives ...001, which is row 1.
    explicit Counter(size_t width) : digits_(width, '0') {}
    // Returns how many trailing digits changed.
    size_t increment() {
        // Carries from the right. For example, "0199" becomes "0200" and the call returns 3. All
        // nines wrap to all zeros and return the full width, so numbers too large for the width
        // keep only their last digits.
        for (size_t i = digits_.size(); i-- > 0;) {
            if (digits_[i] != '9') {
                ++digits_[i];
                return digits_.size() - i;
            }
            digits_[i] = '0';
        }
        return digits_.size();
    }
    const std::string &text() const { return digits_; }

  private:
    std::string digits_;
};

// SQLite names an unnamed expression by its text; clients expect a function
// call named after the function and other expressions "?column?".
std::string columnName(sqlite3_stmt *stmt, int i) {
    const char *raw = sqlite3_column_name(stmt, i);
    std::string name = raw ? raw : "";
    // A name with an origin column comes straight from a table column, so SQLite's name, or the
    // alias given for it, is kept.
    if (sqlite3_column_origin_name(stmt, i)) return name;
    // Measures the leading run of letters, digits and underscores.
    size_t end = 0;
    while (end < name.size() &&
           (std::isalnum(static_cast<unsigned char>(name[end])) || name[end] == '_'))
        ++end;
    // The whole name is an identifier not starting with a digit, as in "select 1 as x", so it is
    // kept. "count(*)" becomes "count" on the next line, and "1+2" becomes "?column?".
    if (end > 0 && end == name.size() && !std::isdigit(static_cast<unsigned char>(name[0])))
        return name;
    if (end > 0 && end < name.size() && name[end] == '(') return name.substr(0, end);
    return "?column?";
}

}  // namespace

SqlError abortedError() {
    return makeError("25P02",
                     "current transaction is aborted, commands ignored until end of transaction "
                     "block");
}

// A text with no tokens returns with the kind that Command starts with. Otherwise every rule is
// tried against the first token, and a text matching none of them runs as Sql.
Command classify(std::string_view text, size_t offset) {
    Command c;
    c.text = std::string(text);
    c.offset = offset;
    c.tokens = tokenize(text);
    const auto &t = c.tokens;
    if (t.empty()) return c;
    auto word = [&](size_t i, const char *w) {
        return i < t.size() && t[i].kind == Token::Word && t[i].text == w;
    };
    struct Rule {
        const char *word;
        Command::Kind kind;
    };
    static constexpr Rule rules[] = {
        {"begin", Command::Begin},     {"commit", Command::Commit},
        {"end", Command::Commit},      {"rollback", Command::Rollback},
        {"abort", Command::Rollback},  {"set", Command::Set},
        {"reset", Command::Reset},     {"show", Command::Show},
        {"declare", Command::Declare}, {"fetch", Command::Fetch},
        {"move", Command::Move},       {"close", Command::Close},
        {"listen", Command::Listen},   {"unlisten", Command::Unlisten},
        {"notify", Command::Notify},   {"copy", Command::Copy},
    };
    c.kind = Command::Sql;
    for (const Rule &r : rules)
        if (word(0, r.word)) c.kind = r.kind;
    if (word(0, "start") && word(1, "transaction")) c.kind = Command::Begin;
    // Only the exact 11-token shape "select * from kx_generate ( n , n , n )" is recognized here.
    // The three numbers at tokens 5, 7 and 9 are checked later by generatedShape.
    if (t.size() == 11 && word(0, "select") && t[1].text == "*" && word(2, "from") &&
        word(3, "kx_generate") && t[4].text == "(" && t[6].text == "," && t[8].text == "," &&
        t[10].text == ")")
        c.kind = Command::Generate;
    return c;
}

// ---- portals and SQL -------------------------------------------------------

sqlite3_stmt *Session::prepareSql(std::string_view text, size_t offset) {
    // SQLite's error offset refers to the rewritten text, so it is mapped back through
    // originalOffset and then made 1-based in the whole query.
    Rewritten rw = rewriteForSqlite(text);
    sqlite3_stmt *stmt = nullptr;
    // Clears any kx_raise error left from an earlier statement, so that sqliteError does not
    // report it in place of this one.
    context_.raised.reset();
    if (sqlite3_prepare_v2(db_, rw.text.data(), static_cast<int>(rw.text.size()), &stmt, nullptr) !=
        SQLITE_OK) {
        SqlError e = sqliteError(db_, context_);
        int at = sqlite3_error_offset(db_);
        if (at >= 0) e.position = static_cast<int>(offset + rw.originalOffset(at) + 1);
        throw StatementError{e};
    }
    // A successful prepare with no statement means that the text held only whitespace or comments.
    if (!stmt) throw StatementError{makeError("42601", "empty statement")};
    return stmt;
}

std::unique_ptr<Portal> Session::makePortal(const Command &command,
                                            const std::vector<std::optional<std::string>> *params,
                                            const std::vector<int16_t> *paramFormats,
                                            const std::vector<uint32_t> *paramTypes,
                                            std::vector<int16_t> resultFormats) {
    // Inside a failed transaction block, only COMMIT and ROLLBACK may still get a portal.
    if (failed_ && command.kind != Command::Commit && command.kind != Command::Rollback)
        throw StatementError{abortedError()};
    auto portal = std::make_unique<Portal>();
    portal->command = command;
    portal->resultFormats = std::move(resultFormats);
    if (command.kind != Command::Sql) return portal;
    portal->stmt = prepareSql(command.text, command.offset);
    size_t given = params ? params->size() : 0;
    int wanted = sqlite3_bind_parameter_count(portal->stmt);
    for (int j = 1; j <= wanted; ++j) {
        const char *name = sqlite3_bind_parameter_name(portal->stmt, j);
        // Only parameters named $n are bound, by their number. An unnamed ? or a :name parameter
        // gets k = 0 and fails below.
        size_t k = name && name[0] == '$' ? static_cast<size_t>(atoi(name + 1)) : 0;
        if (k == 0 || k > given) {
            std::string which = name ? name : "?";
            // Without params the statement came through the simple path, so any parameter is an
            // error in the query itself (42P02). With params, the Bind supplied too few values,
            // which is a protocol error (08P01).
            throw StatementError{
                params ? makeError("08P01", "bind message supplies " + std::to_string(given) +
                                                " parameters, but the statement uses " + which)
                       : makeError("42P02", "there is no parameter " + which)};
        }
        // Reaching this point means k is between 1 and given, so params is non-null and k - 1 is
        // in range.
        const std::optional<std::string> &value = (*params)[k - 1];
        int format = 0;
        // No format codes means all parameters are text, one code applies to all of them, and
        // otherwise each parameter has its own code.
        if (paramFormats && !paramFormats->empty())
            format = paramFormats->size() == 1 ? (*paramFormats)[0] : (*paramFormats)[k - 1];
        uint32_t type = paramTypes && k <= paramTypes->size() ? (*paramTypes)[k - 1] : 0;
        sqlite3_stmt *st = portal->stmt;
        if (!value) {
            sqlite3_bind_null(st, j);
        } else if (format == 0) {
            sqlite3_bind_text(st, j, value->data(), static_cast<int>(value->size()),
                              SQLITE_TRANSIENT);
        } else {
            const std::string &v = *value;
            auto bigEndian = [&v] {
                uint64_t x = 0;
                for (char ch : v) x = (x << 8) | static_cast<uint8_t>(ch);
                return x;
            };
            bool integerType = type == 20 || type == 21 || type == 23 || type == 26 || type == 16;
            // A binary value with no declared type is taken as an integer when it is 2, 4 or 8
            // bytes long.
            bool untypedInteger = type == 0 && (v.size() == 2 || v.size() == 4 || v.size() == 8);
            if ((integerType || untypedInteger) && v.size() >= 1 && v.size() <= 8) {
                uint64_t x = bigEndian();
                int bits = static_cast<int>(v.size()) * 8;
                // Shorter values are sign-extended by shifting their top bit into bit 63 and back.
                // For example, the two bytes ff fe give 0xfffe, which becomes -2.
                int64_t signedValue = bits == 64
                                          ? static_cast<int64_t>(x)
                                          : static_cast<int64_t>(x << (64 - bits)) >> (64 - bits);
                // An oid value is never sign-extended: ff ff ff ff binds 4294967295, not -1.
                if (type == 26) signedValue = static_cast<int64_t>(x);  // oids are unsigned
                sqlite3_bind_int64(st, j, signedValue);
            } else if ((type == 701 && v.size() == 8) || (type == 700 && v.size() == 4)) {
                double d;
                if (v.size() == 8) {
                    uint64_t bits = bigEndian();
                    memcpy(&d, &bits, 8);
                } else {
                    uint32_t bits = static_cast<uint32_t>(bigEndian());
                    float f;
                    memcpy(&f, &bits, 4);
                    d = f;
                }
                sqlite3_bind_double(st, j, d);
            } else if (type == 25 || type == 1043 || type == 1042 || type == 19) {
                sqlite3_bind_text(st, j, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_blob(st, j, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
            }
        }
    }
    return portal;
}

bool Session::stepRow(sqlite3_stmt *stmt) {
    context_.raised.reset();
    int rc = sqlite3_step(stmt);
    // Notices raised during the step, such as kx_raise notices, are sent at once, whether or not
    // the step succeeded.
    sendPendingNotices();
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    SqlError e = sqliteError(db_, context_);
    // The error is read before the reset, because resetting changes the connection's error.
    // Clearing raised keeps the error from leaking into the next statement.
    context_.raised.reset();
    sqlite3_reset(stmt);
    throw StatementError{e};
}

// Called every 1024 rows by the row loops, so a long result stops soon after a cancel request.
void Session::checkCanceled() {
    if (backend_.cancelRequested)
        throw StatementError{makeError("57014", "canceling statement due to user request")};
}

std::vector<Column> Session::describeColumns(sqlite3_stmt *stmt, bool haveRow,
                                             const std::vector<int16_t> &formats) {
    std::vector<Column> columns;
    int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
        int16_t format = 0;
        if (formats.size() == 1) format = formats[0];
        // With several format codes, each column takes its own code. Columns beyond the list stay
        // text.
        if (formats.size() > 1 && static_cast<size_t>(i) < formats.size()) format = formats[i];
        columns.push_back({columnName(stmt, i), columnType(stmt, i, haveRow), format});
    }
    return columns;
}

void Session::sendDataRow(sqlite3_stmt *stmt, const std::vector<Column> &columns, bool binaryRow) {
    std::string &out = channel_.output();
    size_t n = columns.size();
    // Under 3.0, each value carries a 4-byte length, or -1 (four 0xff bytes) for NULL. The message
    // length is patched in at the end, and it counts itself but not the type byte.
    if (protocol3_) {
        out.push_back('D');
        size_t lengthPos = out.size();
        out.append(4, '\0');
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
        for (size_t i = 0; i < n; ++i) {
            int col = static_cast<int>(i);
            if (sqlite3_column_type(stmt, col) == SQLITE_NULL) {
                out.append(4, '\xff');
                continue;
            }
            size_t valuePos = out.size();
            out.append(4, '\0');
            appendValue(out, stmt, col, columns[i].type, columns[i].format);
            putBigEndian32(&out[valuePos], static_cast<uint32_t>(out.size() - valuePos - 4));
        }
        putBigEndian32(&out[lengthPos], static_cast<uint32_t>(out.size() - lengthPos));
    } else {
        // Under 2.0, a bitmap marks the non-null columns, most significant bit first: three
        // columns with only the second NULL give 0xA0. A text value's length counts its own 4
        // bytes, and a binary value's length does not.
        out.push_back(binaryRow ? 'B' : 'D');
        size_t bitmapPos = out.size();
        out.append((n + 7) / 8, '\0');
        for (size_t i = 0; i < n; ++i) {
            int col = static_cast<int>(i);
            if (sqlite3_column_type(stmt, col) == SQLITE_NULL) continue;
            out[bitmapPos + i / 8] = static_cast<char>(out[bitmapPos + i / 8] | (0x80 >> (i % 8)));
            size_t valuePos = out.size();
            out.append(4, '\0');
            appendValue(out, stmt, col, columns[i].type, binaryRow ? 1 : 0);
            uint32_t len = static_cast<uint32_t>(out.size() - valuePos - 4);
            putBigEndian32(&out[valuePos], binaryRow ? len : len + 4);
        }
    }
    channel_.maybeFlush();
}

void Session::describePortal(Portal &portal) {
    // Other commands describe their own results when they run.
    if (portal.command.kind != Command::Sql) return;  // answered at execution
    sqlite3_stmt *st = portal.stmt;
    // A statement without result columns is answered with NoData ('n').
    if (sqlite3_column_count(st) == 0) {
        channel_.beginMessage('n');
        channel_.endMessage();
        portal.described = true;
        return;
    }
    // The first row is stepped now so that columnType can use the row's value for undeclared
    // columns. The row stays in rowPending, so runSql sends it without stepping again.
    if (!portal.described && portal.rowsSent == 0 && !portal.finished && !portal.rowPending) {
        portal.rowPending = stepRow(st);
        portal.finished = !portal.rowPending;
    }
    portal.columns = describeColumns(st, portal.rowPending, portal.resultFormats);
    sendRowDescription(portal.columns);
    portal.described = true;
}

std::string Session::sqlTag(const Command &c) const {
    const auto &t = c.tokens;
    std::string first = t.empty() ? "" : t[0].text;
    // Counts the rows changed by the most recent INSERT, UPDATE or DELETE on the connection; the
    // tag uses it only for those kinds.
    long long changes = sqlite3_changes64(db_);
    if (first == "select" || first == "values" || first == "with" || first == "pragma" ||
        first == "explain")
        return "SELECT";
    if (first == "insert") {
        // The oid part is the new rowid only for a single-row insert that fits in 32 bits.
        // Inserting three rows gives "INSERT 0 3".
        long long rowid = changes == 1 ? sqlite3_last_insert_rowid(db_) : 0;
        if (rowid < 0 || rowid > UINT32_MAX) rowid = 0;
        return "INSERT " + std::to_string(rowid) + " " + std::to_string(changes);
    }
    if (first == "update" || first == "delete") return upper(first) + " " + std::to_string(changes);
    if (first == "create" || first == "drop" || first == "alter") {
        size_t i = 1;
        // Modifiers are skipped so that the object kind names the tag: "create unique index" gives
        // "CREATE INDEX", and "create or replace view" gives "CREATE VIEW".
        while (i < t.size() &&
               (t[i].text == "temp" || t[i].text == "temporary" || t[i].text == "unique" ||
                t[i].text == "or" || t[i].text == "replace"))
            ++i;
        return upper(first) + (i < t.size() ? " " + upper(t[i].text) : "");
    }
    return upper(first);
}

void Session::runSql(Portal &portal, bool describe, int64_t maxRows) {
    sqlite3_stmt *st = portal.stmt;
    // A statement without result columns is stepped to its end once. A later Execute of the same
    // portal only repeats the tag.
    if (sqlite3_column_count(st) == 0) {
        if (!portal.finished) {
            while (stepRow(st)) {
            }
            portal.finished = true;
        }
        sendComplete(sqlTag(portal.command));
        return;
    }
    if (describe && !portal.described) describePortal(portal);
    // Without a Describe the columns are still needed for formatting, so they are worked out here,
    // stepping the first row if none is pending yet.
    if (portal.columns.empty()) {
        if (!portal.finished && !portal.rowPending && portal.rowsSent == 0) {
            portal.rowPending = stepRow(st);
            portal.finished = !portal.rowPending;
        }
        portal.columns = describeColumns(st, portal.rowPending, portal.resultFormats);
    }
    int64_t sent = 0;
    while (portal.rowPending) {
        // Stops after maxRows rows with PortalSuspended ('s'). The pending row stays in
        // rowPending, so the next Execute sends it first.
        if (maxRows > 0 && sent == maxRows) {
            channel_.beginMessage('s');
            channel_.endMessage();
            return;
        }
        sendDataRow(st, portal.columns, false);
        ++sent;
        ++portal.rowsSent;
        // Cleared before stepping, so that a failing step does not leave the sent row marked as
        // pending.
        portal.rowPending = false;
        if ((portal.rowsSent & 1023) == 0) checkCanceled();
        portal.rowPending = stepRow(st);
    }
    portal.finished = true;
    sendComplete(sqlTag(portal.command));
}

void Session::execSimple(const char *sql) {
    context_.raised.reset();
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        SqlError e = sqliteError(db_, context_);
        context_.raised.reset();
        throw StatementError{e};
    }
}

void Session::beginBlock() {
    // A BEGIN inside a block only warns and keeps the current transaction.
    if (inBlock_) {
        sendNotice({"WARNING", "25001", "there is already a transaction in progress", "", "", 0});
        return;
    }
    execSimple("begin");
    inBlock_ = true;
}

void Session::endBlock(bool commit) {
    if (!inBlock_) {
        sendNotice({"WARNING", "25P01", "there is no transaction in progress", "", "", 0});
        return;
    }
    // Cursors and open large objects belong to the transaction, so they are dropped before it
    // ends.
    cursors_.clear();
    largeObjects_->closeAll();
    std::vector<Notification> notifies;
    notifies.swap(pendingNotifies_);
    // The flags are cleared before the commit, so a failing COMMIT still leaves the session
    // outside a block, matching the rollback that commitTransaction then does.
    inBlock_ = false;
    failed_ = false;
    if (commit) {
        commitTransaction();
        // Queued notifications go out only after a successful commit. They are lost on rollback or
        // when the commit throws.
        for (const Notification &n : notifies) registry::notify(n.channel, n.payload, n.senderPid);
    } else {
        rollbackTransaction();
    }
}

// A COMMIT that fails may leave SQLite in the transaction (one interrupted
// by a cancel does), so it is rolled back before the error is reported: the
// transaction ends either way, as the session then says.
void Session::commitTransaction() {
    try {
        // The hook applies only when SQLite holds a write transaction; a read-only transaction
        // commits normally.
        if (config_.cancelCommitWaitMs > 0 && sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE) {
            interruptedCommit();
        } else {
            execSimple("commit");
        }
    } catch (const StatementError &) {
        rollbackTransaction();
        throw;
    }
}

// Leaves SQLite's transaction, if it is still in one, whatever cancel is
// pending. SQLite drops an interrupt when a statement starts while none
// runs; while one runs, the interrupt fails the ROLLBACK too. Cancels wait
// meanwhile (they interrupt under the backend's lock), and if the ROLLBACK
// fails all the same, the statements still running, which belong to the
// ending transaction, are stopped first.
void Session::rollbackTransaction() {
    // In autocommit mode SQLite has no transaction open, so there is nothing to end.
    if (sqlite3_get_autocommit(db_)) return;
    std::lock_guard lock(backend_.mutex);
    if (sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr) == SQLITE_OK) return;
    // Busy statements are reset so that the second ROLLBACK is not refused because of statements
    // still running.
    for (sqlite3_stmt *s = sqlite3_next_stmt(db_, nullptr); s; s = sqlite3_next_stmt(db_, s))
        if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
    sqlite3_exec(db_, "rollback", nullptr, nullptr, nullptr);
    // Still inside a transaction after both attempts, the session can no longer keep SQLite and
    // its own state in step. That is why this throws SessionFailure rather than StatementError.
    if (!sqlite3_get_autocommit(db_))
        throw SessionFailure{makeError(
            "XX000", std::string("cannot roll back the transaction: ") + sqlite3_errmsg(db_))};
}

// Test hook (--cancel-commit-wait), for transactions that wrote: a cancel
// requested while the COMMIT waits interrupts it, as one does that lands
// while the COMMIT runs.
void Session::interruptedCommit() {
    context_.raised.reset();
    // A failed prepare is reported through sqliteError, with raised cleared just before.
    Stmt commit(db_, "commit");
    if (!commit) throw StatementError{sqliteError(db_, context_)};
    CancelWait cancel;
    // sqliteError runs while cancel still holds its running statement, so the error is read before
    // the destructor resets it, as CancelWait requires.
    if (!cancel.wait(db_, backend_.cancelRequested, config_.cancelCommitWaitMs) ||
        sqlite3_step(commit.get()) != SQLITE_DONE)
        throw StatementError{sqliteError(db_, context_)};
}

void Session::runCommand(Portal &portal, bool describe, int64_t maxRows) {
    const Command &c = portal.command;
    // Checked again here, because a portal made earlier, before the block failed, can still be
    // executed afterwards.
    if (failed_ && c.kind != Command::Commit && c.kind != Command::Rollback)
        throw StatementError{abortedError()};
    switch (c.kind) {
        case Command::Empty:
            sendEmptyQuery();
            return;
        case Command::Begin:
            beginBlock();
            sendComplete(c.tokens[0].text == "start" ? "START TRANSACTION" : "BEGIN");
            return;
        case Command::Commit: {
            // COMMIT of a failed block rolls back and reports ROLLBACK.
            bool wasFailed = failed_;
            endBlock(!wasFailed);
            sendComplete(wasFailed ? "ROLLBACK" : "COMMIT");
            return;
        }
        case Command::Rollback:
            endBlock(false);
            sendComplete("ROLLBACK");
            return;
        case Command::Set:
            runSet(c);
            return;
        case Command::Reset:
            // RESET takes exactly one name, and "reset all" just erases a setting named all.
            if (c.tokens.size() != 2 || !isName(c.tokens[1]))
                throw StatementError{syntaxError(c, 2)};
            settings_.erase(c.tokens[1].text);
            // Resetting client_encoding returns it to SQL_ASCII and reports the new value to the
            // client as a parameter status.
            if (c.tokens[1].text == "client_encoding") {
                context_.clientEncoding = "SQL_ASCII";
                sendParameter("client_encoding", context_.clientEncoding);
            }
            sendComplete("RESET");
            return;
        case Command::Show:
            runShow(c);
            return;
        case Command::Declare:
            runDeclare(c);
            return;
        case Command::Fetch:
        case Command::Move:
            runFetch(c, c.kind == Command::Move);
            return;
        case Command::Close:
            runClose(c);
            return;
        case Command::Listen:
        case Command::Unlisten:
            runListen(c, c.kind == Command::Listen);
            return;
        case Command::Notify:
            runNotify(c);
            return;
        case Command::Copy:
            runCopy(c);
            return;
        case Command::Generate:
            runGenerate(c);
            return;
        case Command::Sql:
            runSql(portal, describe, maxRows);
            return;
    }
}

// ---- settings --------------------------------------------------------------

void Session::runSet(const Command &c) {
    const auto &t = c.tokens;
    size_t i = 1;
    // An optional SESSION or LOCAL scope word is skipped.
    if (i < t.size() && (t[i].text == "session" || t[i].text == "local") &&
        t[i].kind == Token::Word)
        ++i;
    // SET TRANSACTION and SET SESSION CHARACTERISTICS are accepted and ignored.
    if (i < t.size() && (t[i].text == "transaction" || t[i].text == "characteristics")) {
        sendComplete("SET");
        return;
    }
    if (i >= t.size() || !isName(t[i])) throw StatementError{syntaxError(c, i)};
    std::string name = t[i].text;
    ++i;
    if (i >= t.size() || (t[i].text != "=" && t[i].text != "to"))
        throw StatementError{syntaxError(c, i)};
    ++i;
    if (i >= t.size()) throw StatementError{syntaxError(c, i)};
    std::string value;
    // Only a lone unquoted word "default" means the default; a quoted 'default' is stored as a
    // value.
    bool isDefault = t.size() == i + 1 && t[i].kind == Token::Word && t[i].text == "default";
    // The value is rebuilt from tokens, with commas written as ", " and only - and . allowed among
    // the punctuation. For example, "set x = -1" stores "-1", and "set p = a,b" stores "a, b".
    for (; i < t.size(); ++i) {
        if (t[i].text == ",") {
            value += ", ";
        } else if (t[i].kind == Token::Punct && t[i].text != "-" && t[i].text != ".") {
            throw StatementError{syntaxError(c, i)};
        } else {
            value += t[i].text;
        }
    }
    if (name == "client_encoding") {
        if (isDefault) value = "SQL_ASCII";
        // Only letters, digits, _ and - are accepted. The value is stored upper-cased, so "utf8"
        // becomes UTF8.
        bool valid = !value.empty() && std::all_of(value.begin(), value.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-';
        });
        if (!valid)
            throw StatementError{makeError(
                "22023", "invalid value for parameter \"client_encoding\": \"" + value + "\"")};
        context_.clientEncoding = upper(value);
        sendParameter("client_encoding", context_.clientEncoding);
    } else if (isDefault) {
        settings_.erase(name);
    } else {
        settings_[name] = value;
    }
    sendComplete("SET");
}

void Session::runShow(const Command &c) {
    if (c.tokens.size() != 2 || !isName(c.tokens[1])) throw StatementError{syntaxError(c, 2)};
    std::string name = c.tokens[1].text;
    std::string value;
    // client_encoding, server_version and server_encoding are answered from fixed values. Any
    // other name must have been SET earlier.
    if (name == "client_encoding") {
        value = context_.clientEncoding;
    } else if (name == "server_version") {
        value = kServerVersion;
    } else if (name == "server_encoding") {
        value = "SQL_ASCII";
    } else if (auto it = settings_.find(name); it != settings_.end()) {
        value = it->second;
    } else {
        throw StatementError{
            makeError("42704", "unrecognized configuration parameter \"" + name + "\"")};
    }
    sendRowDescription({{name, kTextType, 0}});
    channel_.beginMessage('D');
    // The single value is never NULL. Under 3.0 a column count and its length precede it; under
    // 2.0 it is bitmap 0x80 and a length that counts its own 4 bytes.
    if (protocol3_) {
        channel_.putInt16(1);
        channel_.putInt32(static_cast<int32_t>(value.size()));
    } else {
        channel_.putByte(0x80);
        channel_.putInt32(static_cast<int32_t>(value.size() + 4));
    }
    channel_.putBytes(value);
    channel_.endMessage();
    sendComplete("SHOW");
}

// ---- cursors ---------------------------------------------------------------

void Session::runDeclare(const Command &c) {
    const auto &t = c.tokens;
    if (t.size() < 2 || !isName(t[1])) throw StatementError{syntaxError(c, 1)};
    std::string name = t[1].text;
    size_t i = 2;
    bool binary = false;
    // Options up to CURSOR may be BINARY, INSENSITIVE, NO or SCROLL. Only BINARY changes anything,
    // and it makes all columns use binary format.
    for (; i < t.size() && t[i].text != "cursor"; ++i) {
        if (t[i].text == "binary") {
            binary = true;
        } else if (t[i].text != "insensitive" && t[i].text != "no" && t[i].text != "scroll") {
            throw StatementError{syntaxError(c, i)};
        }
    }
    ++i;
    // "with hold" and "without hold" are skipped as two tokens and have no effect.
    if (i < t.size() && (t[i].text == "with" || t[i].text == "without")) i += 2;
    if (i >= t.size() || t[i].text != "for" || i + 1 >= t.size())
        throw StatementError{syntaxError(c, i + 1 < t.size() ? i : t.size())};
    if (!inBlock_)
        throw StatementError{
            makeError("25P01", "DECLARE CURSOR may only be used in transaction blocks")};
    if (cursors_.count(name))
        throw StatementError{makeError("42P03", "cursor \"" + name + "\" already exists")};
    // The query is prepared from the token after FOR. Passing its offset makes error positions
    // point into the original query.
    size_t queryStart = t[i + 1].offset;
    auto cursor = std::make_unique<Cursor>();
    cursor->stmt = prepareSql(std::string_view(c.text).substr(queryStart), c.offset + queryStart);
    cursor->binary = binary;
    // A statement without result columns, such as an INSERT, cannot back a cursor.
    if (sqlite3_column_count(cursor->stmt) == 0)
        throw StatementError{makeError("42P11", "cursor query must return rows")};
    cursors_[name] = std::move(cursor);
    sendComplete("DECLARE CURSOR");
}

void Session::runFetch(const Command &c, bool move) {
    const auto &t = c.tokens;
    size_t i = 1;
    int64_t count = 1;
    // Every form that moves backwards, or a negative count, is refused: the statement can only
    // step forward.
    if (i < t.size() && t[i].text == "forward") ++i;
    if (i < t.size()) {
        static constexpr const char *backwards[] = {"backward", "prior",    "first",
                                                    "last",     "absolute", "relative"};
        for (const char *b : backwards)
            if (t[i].text == b)
                throw StatementError{makeError("55000", "cursor can only scan forward")};
        // ALL takes every remaining row, a number takes that many, and the default is one. "fetch
        // 0 c" sends no rows and reports "FETCH 0".
        if (t[i].text == "all") {
            count = INT64_MAX;
            ++i;
        } else if (t[i].text == "next") {
            ++i;
        } else if (t[i].kind == Token::Number) {
            count = std::strtoll(t[i].text.c_str(), nullptr, 10);
            ++i;
        } else if (t[i].text == "-") {
            throw StatementError{makeError("55000", "cursor can only scan forward")};
        }
    }
    if (i < t.size() && (t[i].text == "in" || t[i].text == "from")) ++i;
    // Exactly one token, the cursor name, must remain after the count and IN or FROM.
    if (i + 1 != t.size() || !isName(t[i])) throw StatementError{syntaxError(c, i)};
    auto it = cursors_.find(t[i].text);
    if (it == cursors_.end())
        throw StatementError{makeError("34000", "cursor \"" + t[i].text + "\" does not exist")};
    Cursor &cur = *it->second;
    // Steps only when no row is waiting, so the row stepped for the description is sent, not
    // skipped. Once finished, the cursor never steps again.
    auto advance = [&] {
        if (!cur.rowPending && !cur.finished) {
            cur.rowPending = stepRow(cur.stmt);
            cur.finished = !cur.rowPending;
        }
        return cur.rowPending;
    };
    if (!move) {
        // Columns are described once, on the first FETCH; later FETCHes repeat the same row
        // description.
        if (!cur.described) {
            advance();
            cur.columns =
                describeColumns(cur.stmt, cur.rowPending,
                                cur.binary ? std::vector<int16_t>{1} : std::vector<int16_t>{});
            cur.described = true;
        }
        sendRowDescription(cur.columns);
    }
    int64_t done = 0;
    while (done < count && advance()) {
        if (!move) sendDataRow(cur.stmt, cur.columns, cur.binary);
        cur.rowPending = false;
        ++done;
        if ((done & 1023) == 0) checkCanceled();
    }
    sendComplete((move ? "MOVE " : "FETCH ") + std::to_string(done));
}

void Session::runClose(const Command &c) {
    const auto &t = c.tokens;
    if (t.size() != 2 || !isName(t[1])) throw StatementError{syntaxError(c, 2)};
    // An unquoted "all" closes every cursor, while a quoted "all" names a single cursor.
    if (t[1].kind == Token::Word && t[1].text == "all") {
        cursors_.clear();
        sendComplete("CLOSE CURSOR ALL");
        return;
    }
    if (!cursors_.erase(t[1].text))
        throw StatementError{makeError("34000", "cursor \"" + t[1].text + "\" does not exist")};
    sendComplete("CLOSE CURSOR");
}

// ---- LISTEN and NOTIFY -----------------------------------------------------

void Session::runListen(const Command &c, bool listen) {
    const auto &t = c.tokens;
    // Only UNLISTEN accepts *, which clears every channel.
    bool all = !listen && t.size() == 2 && t[1].text == "*";
    if (t.size() != 2 || (!isName(t[1]) && !all)) throw StatementError{syntaxError(c, 2)};
    {
        // The listening set is shared with code outside this session, so it is changed only under
        // backend_.mutex.
        std::lock_guard lock(backend_.mutex);
        if (listen) {
            backend_.listening.insert(t[1].text);
        } else if (all) {
            backend_.listening.clear();
        } else {
            backend_.listening.erase(t[1].text);
        }
    }
    sendComplete(listen ? "LISTEN" : "UNLISTEN");
}

void Session::runNotify(const Command &c) {
    const auto &t = c.tokens;
    std::string payload;
    // Accepts "notify ch" or "notify ch, 'payload'"; the payload is empty unless it is given.
    if (t.size() == 4 && t[2].text == "," && t[3].kind == Token::String) {
        payload = t[3].text;
    } else if (t.size() != 2) {
        throw StatementError{syntaxError(c, 2)};
    }
    if (!isName(t[1])) throw StatementError{syntaxError(c, 1)};
    // Inside a block the notification waits for the commit; otherwise it goes out at once.
    if (inBlock_) {
        pendingNotifies_.push_back({t[1].text, payload, backend_.pid});
    } else {
        registry::notify(t[1].text, payload, backend_.pid);
    }
    sendComplete("NOTIFY");
}

// ---- generated results -----------------------------------------------------

namespace {

struct Shape {
    int64_t rows;
    int columns;
    int width;
};

// kx_generate(rows, columns, width), its numbers at token positions first..first+4.
Shape generatedShape(const Command &c, size_t first) {
    // Only integer literals of at most 18 digits are accepted, so strtoll cannot overflow. rows
    // may be anything up to INT64_MAX.
    auto number = [&](size_t i, int64_t max) {
        const Token &tok = c.tokens[i];
        if (tok.kind != Token::Number || tok.text.find('.') != std::string::npos ||
            tok.text.size() > 18)
            throw StatementError{syntaxError(c, i)};
        int64_t v = std::strtoll(tok.text.c_str(), nullptr, 10);
        if (v > max) throw StatementError{makeError("22023", "kx_generate argument out of range")};
        return v;
    };
    Shape s{number(first, INT64_MAX), static_cast<int>(number(first + 2, kMaxColumns)),
            static_cast<int>(number(first + 4, kMaxWidth))};
    // A row must have at least one column and at most kMaxRowBytes of values. For example, 64
    // columns of width 1 MiB are allowed, but 65 are not.
    if (s.columns < 1 || static_cast<int64_t>(s.columns) * s.width > kMaxRowBytes)
        throw StatementError{makeError("22023", "kx_generate argument out of range")};
    return s;
}

}  // namespace

// Rows straight from memory: every value is the row number, zero-padded to
// the width (its last digits when the width is smaller).
void Session::runGenerate(const Command &c) {
    // For a statement of the form classify recognized, the numbers sit at tokens 5, 7 and 9.
    Shape shape = generatedShape(c, 5);
    std::vector<Column> columns;
    for (int i = 1; i <= shape.columns; ++i)
        columns.push_back({"c" + std::to_string(i), kTextType, 0});
    sendRowDescription(columns);
    std::string row;
    std::vector<size_t> valueAt;
    row.push_back('D');
    if (protocol3_) {
        row.append(4, '\0');
        row.push_back(static_cast<char>(shape.columns >> 8));
        row.push_back(static_cast<char>(shape.columns));
    } else {
        // Under 2.0 every bit of the null bitmap is set, because generated values are never NULL.
        row.append(static_cast<size_t>(shape.columns + 7) / 8, '\xff');
    }
    for (int i = 0; i < shape.columns; ++i) {
        char len[4];
        // Every value has the same length. Under 2.0 the length counts its own 4 bytes as well.
        putBigEndian32(len, static_cast<uint32_t>(shape.width + (protocol3_ ? 0 : 4)));
        row.append(len, 4);
        valueAt.push_back(row.size());
        row.append(static_cast<size_t>(shape.width), '0');
    }
    // The message length, which counts everything after the type byte, is known only once the row
    // is built.
    if (protocol3_) putBigEndian32(&row[1], static_cast<uint32_t>(row.size() - 1));
    streamNumbered(row, valueAt, static_cast<size_t>(shape.width), shape.rows);
    sendComplete("SELECT");
}

void Session::copyGenerated(int64_t rows, int columns, int width) {
    std::string line;
    std::vector<size_t> valueAt;
    // Under 3.0 each line is a CopyData message: the first 'd' is its type, and the other four
    // bytes are overwritten by the length below. Under 2.0 the line is sent bare.
    if (protocol3_) line.append(5, 'd');
    for (int i = 0; i < columns; ++i) {
        valueAt.push_back(line.size());
        line.append(static_cast<size_t>(width), '0');
        line.push_back(i + 1 == columns ? '\n' : '\t');
    }
    if (protocol3_) putBigEndian32(&line[1], static_cast<uint32_t>(line.size() - 1));
    streamNumbered(line, valueAt, static_cast<size_t>(width), rows);
}

// Sends `rows` copies of a message in which the values at valueAt are the
// row number, counted from 1. Only the digits that change are written, so a
// row costs little more than copying it into the output buffer.
void Session::streamNumbered(std::string message, const std::vector<size_t> &valueAt, size_t width,
                             int64_t rows) {
    Counter counter(width);
    std::string &out = channel_.output();
    for (int64_t r = 0; r < rows; ++r) {
        const size_t changed = counter.increment();
        // Only the trailing digits that changed are copied. For example, at width 4 row 10 turns
        // "0009" into "0010" and copies "10" into the last two places of each value.
        const char *digits = counter.text().data() + (width - changed);
        for (size_t at : valueAt) memcpy(&message[at + width - changed], digits, changed);
        out += message;
        channel_.maybeFlush();
        // Cancels are checked after every 1024th row.
        if ((r & 1023) == 1023) checkCanceled();
    }
}

// ---- COPY ------------------------------------------------------------------

void Session::runCopy(const Command &c) {
    const auto &t = c.tokens;
    size_t i = 1;
    // A COPY whose table name is binary is refused at once.
    if (i < t.size() && t[i].text == "binary")
        throw StatementError{makeError("0A000", "binary COPY is not supported")};
    if (i >= t.size() || !isName(t[i])) throw StatementError{syntaxError(c, i)};
    std::string table = t[i].text;
    bool generated = t[i].kind == Token::Word && table == "kx_generate" && i + 1 < t.size() &&
                     t[i + 1].text == "(";
    Shape shape{};
    std::vector<std::string> columns;
    if (generated) {
        // The shape is kx_generate ( r , c , w ), which fills tokens i to i+7, with the numbers at
        // i+2, i+4 and i+6.
        if (i + 7 >= t.size() || t[i + 3].text != "," || t[i + 5].text != "," ||
            t[i + 7].text != ")")
            throw StatementError{syntaxError(c, i + 1)};
        shape = generatedShape(c, i + 2);
        i += 8;
    } else {
        ++i;
        if (i < t.size() && t[i].text == "(") {
            // The column list alternates names and commas up to ")". A name followed by anything
            // else is a syntax error at that token.
            for (++i; i < t.size() && isName(t[i]); ++i) {
                columns.push_back(t[i].text);
                if (++i >= t.size() || t[i].text == ")") break;
                if (t[i].text != ",") throw StatementError{syntaxError(c, i)};
            }
            if (i >= t.size() || t[i].text != ")") throw StatementError{syntaxError(c, i)};
            ++i;
        }
    }
    if (i + 1 >= t.size()) throw StatementError{syntaxError(c, i + 1)};
    bool from = t[i].text == "from";
    if (!from && t[i].text != "to") throw StatementError{syntaxError(c, i)};
    // A quoted file name is refused with its own message; only STDIN for FROM and STDOUT for TO
    // are accepted.
    if (t[i + 1].kind == Token::String)
        throw StatementError{makeError("42501",
                                       "COPY to or from a file is not supported by this server; "
                                       "use STDIN or STDOUT")};
    if (t[i + 1].text != (from ? "stdin" : "stdout")) throw StatementError{syntaxError(c, i + 1)};
    i += 2;
    if (i < t.size() && t[i].text == "with") ++i;
    char delimiter = '\t';
    std::string nullText = "\\N";
    // DELIMITER and NULL take a string, with an optional AS before it. A later occurrence
    // overrides an earlier one.
    while (i < t.size()) {
        const std::string &opt = t[i].text;
        if (opt == "delimiter" || opt == "null") {
            ++i;
            if (i < t.size() && t[i].text == "as") ++i;
            if (i >= t.size() || t[i].kind != Token::String)
                throw StatementError{syntaxError(c, i)};
            if (opt == "delimiter") {
                if (t[i].text.size() != 1)
                    throw StatementError{
                        makeError("22023", "COPY delimiter must be a single character")};
                delimiter = t[i].text[0];
            } else {
                nullText = t[i].text;
            }
            ++i;
        } else if (opt == "binary" || opt == "csv" || opt == "oids") {
            throw StatementError{
                makeError("0A000", "COPY option " + upper(opt) + " is not supported")};
        } else {
            throw StatementError{syntaxError(c, i)};
        }
    }
    if (generated) {
        if (from) throw StatementError{makeError("42809", "cannot copy to the generated result")};
        copyOutPhase(shape.columns, [&] { copyGenerated(shape.rows, shape.columns, shape.width); });
        return;
    }
    // kx_sink takes any input and stores none of it.
    if (from && table == "kx_sink") {
        copyToSink();
        return;
    }
    if (from) {
        copyIn(table, columns, delimiter, nullText);
        return;
    }
    std::string list;
    // Without a column list, COPY TO reads every column with select *.
    for (const std::string &col : columns) list += (list.empty() ? "" : ", ") + quoteIdent(col);
    copyOut(c, "select " + (list.empty() ? std::string("*") : list) + " from " + quoteIdent(table),
            delimiter, nullText);
}

// An error after the start ends the data before the session reports it.
// Under 3.0 the error message itself does; a 2.0 client cannot tell an
// error from a row, so the end line goes first, or the client would read
// the error as data and wait for the end line forever.
void Session::copyOutPhase(int columns, const std::function<void()> &sendRows) {
    // Under 3.0 the CopyOutResponse says overall text format and text for each column; under 2.0
    // the message has no body.
    channel_.beginMessage('H');
    if (protocol3_) {
        channel_.putByte(0);
        channel_.putInt16(columns);
        for (int k = 0; k < columns; ++k) channel_.putInt16(0);
    }
    channel_.endMessage();
    try {
        sendRows();
    } catch (const StatementError &e) {
        if (!protocol3_) {
            // The end line must start a line: after a row cut short, the
            // client could not find it, and the connection ends instead.
            const std::string &out = channel_.output();
            // A failure in the middle of a 2.0 line ends the connection, because no end line can
            // follow a partial row.
            if (!out.empty() && out.back() != '\n') throw SessionFailure{e.error};
            channel_.putBytes("\\.\n");
        }
        throw;
    }
    if (protocol3_) {
        channel_.beginMessage('c');
        channel_.endMessage();
    } else {
        channel_.putBytes("\\.\n");
    }
    sendComplete("COPY");
}

void Session::copyOut(const Command &c, const std::string &query, char delimiter,
                      const std::string &nullText) {
    sqlite3_stmt *raw = prepareSql(query, c.offset);
    // The statement is finalized whenever this returns or throws.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(raw, sqlite3_finalize);
    int n = sqlite3_column_count(raw);
    // Any error from the first row is raised before the CopyOutResponse is sent.
    bool row = stepRow(raw);  // errors surface before the COPY starts
    copyOutPhase(n, [&] { copyRows(raw, row, delimiter, nullText); });
}

// The rows of a COPY OUT from its statement, the first already stepped to.
void Session::copyRows(sqlite3_stmt *raw, bool row, char delimiter, const std::string &nullText) {
    const int n = sqlite3_column_count(raw);
    std::string line;
    std::string bytea;
    int64_t rows = 0;
    for (; row; row = stepRow(raw)) {
        line.clear();
        for (int k = 0; k < n; ++k) {
            if (k) line.push_back(delimiter);
            int type = sqlite3_column_type(raw, k);
            // NULL is written as the null text without escaping, while values are escaped. For
            // example, a value equal to \N goes out as \\N.
            if (type == SQLITE_NULL) {
                line += nullText;
            } else if (type == SQLITE_BLOB) {
                bytea.clear();
                appendByteaText(bytea,
                                static_cast<const unsigned char *>(sqlite3_column_blob(raw, k)),
                                static_cast<size_t>(sqlite3_column_bytes(raw, k)));
                // A blob is escaped twice, once as bytea and once for COPY: a newline byte becomes
                // \012 and then \\012.
                appendCopyText(line, bytea, delimiter);
            } else {
                const char *text = reinterpret_cast<const char *>(sqlite3_column_text(raw, k));
                appendCopyText(
                    line, std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(raw, k))),
                    delimiter);
            }
        }
        line.push_back('\n');
        if (protocol3_) {
            channel_.beginMessage('d');
            channel_.putBytes(line);
            channel_.endMessage();
        } else {
            channel_.putBytes(line);
            channel_.maybeFlush();
        }
        if ((++rows & 1023) == 0) checkCanceled();
    }
}

namespace {

// The lines of a COPY IN, from protocol 3.0 messages or raw protocol 2.0
// text; both end at a "\." line, 3.0 also at CopyDone or CopyFail.
class CopyInReader {
  public:
    CopyInReader(Channel &channel, bool protocol3) : channel_(channel), protocol3_(protocol3) {}

    // False at the end of the data.
    bool next(std::string &line) {
        // Under 2.0 the data arrives as raw lines, read up to each newline and limited to
        // kMaxCopyLine bytes.
        if (!protocol3_) {
            if (ended_) return false;
            line = channel_.readCString(kMaxCopyLine, '\n');
            if (line == "\\.") ended_ = true;
            return !ended_;
        }
        for (;;) {
            size_t nl = buffer_.find('\n', pos_);
            // Lines may span CopyData messages, so data is buffered until a newline arrives. After
            // CopyDone or CopyFail, a last line without a newline is still returned.
            if (nl != std::string::npos || (done_ && pos_ < buffer_.size())) {
                size_t end = nl == std::string::npos ? buffer_.size() : nl;
                line.assign(buffer_, pos_, end - pos_);
                pos_ = end + 1;
                if (line == "\\.") ended_ = true;
                // After the "\." line, next returns false. Any data that follows is ignored.
                if (!ended_) return true;
            }
            if (done_) return false;
            readMessage();
        }
    }
    // Reads what is left of the data so that the connection stays in step.
    void drain() {
        std::string ignored;
        // next keeps returning false after the end marker, so the second loop still consumes
        // messages until CopyDone or CopyFail.
        while (next(ignored)) {
        }
        while (protocol3_ && !done_) readMessage();
    }
    // The same, without looking into 3.0 data messages.
    void discard() {
        discarding_ = true;
        drain();
    }
    const std::optional<std::string> &failure() const { return failure_; }

  private:
    void readMessage() {
        uint8_t type = channel_.readByte();
        int32_t len = channel_.readInt32();
        // Lengths include their own 4 bytes. Anything shorter than 4, or longer than the line
        // limit, breaks the framing.
        if (len < 4 || static_cast<size_t>(len) - 4 > kMaxCopyLine)
            throw ProtocolViolation{"invalid message length"};
        if (type == 'd' && discarding_) {
            channel_.skip(static_cast<size_t>(len) - 4);
            return;
        }
        std::string body = channel_.readBytes(static_cast<size_t>(len) - 4);
        switch (type) {
            case 'd':
                if (ended_) return;  // data after the end marker is ignored
                // Consumed text is dropped before appending, so the buffer holds only the
                // unfinished line and the limit applies to that line.
                if (pos_ > 0) {
                    buffer_.erase(0, pos_);
                    pos_ = 0;
                }
                if (buffer_.size() + body.size() > kMaxCopyLine)
                    throw ProtocolViolation{"COPY line too long"};
                buffer_ += body;
                return;
            case 'c':
                done_ = true;
                return;
            case 'f':
                done_ = true;
                // The CopyFail body is a C string; only the text before its terminating NUL is
                // kept.
                failure_ = body.substr(0, body.find('\0'));
                return;
            // Flush ('H') and Sync ('S') from the client are ignored while COPY data is being
            // read.
            case 'H':
            case 'S':
                return;
            default: {
                char text[64];
                snprintf(text, sizeof text, "unexpected message type 0x%02X during COPY from stdin",
                         type);
                throw ProtocolViolation{text};
            }
        }
    }

    Channel &channel_;
    bool protocol3_;
    std::string buffer_;
    size_t pos_ = 0;
    bool done_ = false;        // CopyDone or CopyFail arrived
    bool ended_ = false;       // the "\." line arrived
    bool discarding_ = false;  // data messages are dropped unread
    std::optional<std::string> failure_;
};

}  // namespace

void Session::copyToSink() {
    channel_.beginMessage('G');
    if (protocol3_) {
        channel_.putByte(0);
        channel_.putInt16(0);
    }
    channel_.endMessage();
    CopyInReader reader(channel_, protocol3_);
    reader.discard();
    // Even for the sink, a CopyFail from the client fails the statement.
    if (reader.failure())
        throw StatementError{makeError("57014", "COPY from stdin failed: " + *reader.failure())};
    sendComplete("COPY");
}

void Session::copyIn(const std::string &table, const std::vector<std::string> &requested,
                     char delimiter, const std::string &nullText) {
    std::vector<std::string> columns = requested;
    // Without a column list, the table's own columns, taken from a probe statement, set the order
    // in which the fields are read.
    if (columns.empty()) {
        std::string probe = "select * from " + quoteIdent(table);
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(prepareSql(probe, 0),
                                                                    sqlite3_finalize);
        for (int k = 0; k < sqlite3_column_count(stmt.get()); ++k)
            columns.push_back(sqlite3_column_name(stmt.get(), k));
    }
    std::string insert = "insert into " + quoteIdent(table) + " (";
    for (size_t k = 0; k < columns.size(); ++k) insert += (k ? ", " : "") + quoteIdent(columns[k]);
    insert += ") values (";
    for (size_t k = 0; k < columns.size(); ++k) insert += k ? ", ?" : "?";
    insert += ")";
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmt(prepareSql(insert, 0),
                                                                sqlite3_finalize);
    // Outside a block, the whole COPY runs in its own transaction, so a bad line leaves none of
    // the rows in the table.
    bool implicit = !inBlock_;
    if (implicit) execSimple("begin");
    channel_.beginMessage('G');
    if (protocol3_) {
        channel_.putByte(0);
        channel_.putInt16(static_cast<int>(columns.size()));
        for (size_t k = 0; k < columns.size(); ++k) channel_.putInt16(0);
    }
    channel_.endMessage();
    CopyInReader reader(channel_, protocol3_);
    std::optional<SqlError> error;
    std::string line;
    int64_t rows = 0;
    try {
        while (!error && reader.next(line)) {
            // A trailing carriage return is removed, so lines ending in CRLF split the same way as
            // lines ending in LF.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto fields = splitCopyLine(line, delimiter, nullText);
            if (fields.size() != columns.size()) {
                error = makeError("22P04",
                                  fields.size() < columns.size()
                                      ? "missing data for column \"" + columns[fields.size()] + "\""
                                      : "extra data after last expected column");
                // Line numbers count from 1 over the rows read so far, so the first bad line
                // reports as line rows + 1.
                error->detail = "COPY " + table + ", line " + std::to_string(rows + 1);
                break;
            }
            // The insert is reset before it is bound again for the next row.
            sqlite3_reset(stmt.get());
            for (size_t k = 0; k < fields.size(); ++k) {
                int idx = static_cast<int>(k) + 1;
                if (fields[k]) {
                    sqlite3_bind_text(stmt.get(), idx, fields[k]->data(),
                                      static_cast<int>(fields[k]->size()), SQLITE_TRANSIENT);
                } else {
                    sqlite3_bind_null(stmt.get(), idx);
                }
            }
            try {
                stepRow(stmt.get());
            } catch (const StatementError &e) {
                // A failed insert is recorded and ends the loop. Reading still goes on to the end
                // of the data.
                error = e.error;
            }
            ++rows;
        }
        // The rest of the data is read even after an error, so that the next message read is the
        // one after the COPY.
        reader.drain();
    } catch (...) {
        // Errors while reading the data, such as protocol violations, also roll back the implicit
        // transaction before they propagate.
        if (implicit) rollbackTransaction();
        throw;
    }
    // A CopyFail is reported only when no line has failed before it.
    if (!error && reader.failure())
        error = makeError("57014", "COPY from stdin failed: " + *reader.failure());
    if (error) {
        if (implicit) rollbackTransaction();
        throw StatementError{*error};
    }
    if (implicit) commitTransaction();
    sendComplete("COPY");
}

}  // namespace kxtestd
