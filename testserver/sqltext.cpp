/*
 * Scans SQL text by hand into tokens and statements and rewrites it for SQLite. skipSpace and
 * scanQuoted are the shared primitives: tokenize, splitStatements and isBlank all step over
 * blanks, comments and quoted text with them, so a ';' or quote inside a comment or literal never
 * ends a statement. rewriteForSqlite tokenizes first and builds new text only when a string
 * literal or kx_catalog word appears. While doing so it records each output byte's source offset,
 * so originalOffset can map SQLite positions back to the client's text.
 */
#include "sqltext.h"

#include <cctype>

namespace kxtestd {

namespace {

// The unsigned char casts keep bytes above 127 from reaching the <cctype> functions as negative
// values, which they do not accept.
bool isWordStart(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
// '$' may continue a word but not start one, so x$1 is one word while $1 begins with a Punct
// token.
bool isWordChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool isDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c));
}

// Skips blanks and comments from i; returns the new position.
size_t skipSpace(std::string_view s, size_t i) {
    while (i < s.size()) {
        if (std::isspace(static_cast<unsigned char>(s[i]))) {
            ++i;
        } else if (s.compare(i, 2, "--") == 0) {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (s.compare(i, 2, "/*") == 0) {
            size_t close = s.find("*/", i + 2);
            i = close == std::string_view::npos ? s.size() : close + 2;
        } else {
            break;
        }
    }
    return i;
}

// Reads a quoted literal starting at the quote at i; returns the position
// past the closing quote, or npos when it is not closed.
size_t scanQuoted(std::string_view s, size_t i, char quote, bool backslashes, std::string *out) {
    // Starts one past the opening quote; out may be null when only the end position is wanted, as
    // in splitStatements.
    for (++i; i < s.size(); ++i) {
        char c = s[i];
        if (c == quote) {
            // A doubled quote stands for one quote character: 'it''s' yields it's.
            if (i + 1 < s.size() && s[i + 1] == quote) {
                if (out) out->push_back(quote);
                ++i;
                continue;
            }
            return i + 1;
        }
        // Escapes apply only to single-quoted literals; a backslash that is the last byte is
        // copied as is.
        if (c == '\\' && backslashes && i + 1 < s.size()) {
            char e = s[++i];
            // Up to three octal digits form one byte, so \101 gives 65. The inner loop leaves i on
            // the first non-digit, and the --i below steps back for the for-loop's ++i.
            if (e >= '0' && e <= '7') {
                int v = 0, digits = 0;
                while (digits < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') {
                    v = v * 8 + (s[i++] - '0');
                    ++digits;
                }
                --i;
                if (out) out->push_back(static_cast<char>(v));
                continue;
            }
            // b, f, n, r and t map to their control characters; any other escaped character,
            // including a quote or backslash, stands for itself.
            static constexpr std::string_view from = "bfnrt", to = "\b\f\n\r\t";
            size_t k = from.find(e);
            if (out) out->push_back(k == std::string_view::npos ? e : to[k]);
            continue;
        }
        if (out) out->push_back(c);
    }
    return std::string_view::npos;
}

std::string lower(std::string_view s) {
    std::string r(s);
    for (char &c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Text containing a NUL cannot be written inside quotes, so it goes out as a hex blob cast to
// TEXT: the bytes a, NUL, b become CAST(X'610062' AS TEXT). Otherwise quotes are doubled: O'Brien
// becomes 'O''Brien'.
void appendSqliteString(std::string &out, const std::string &value) {
    if (value.find('\0') != std::string::npos) {
        static constexpr char hex[] = "0123456789ABCDEF";
        out += "CAST(X'";
        for (unsigned char c : value) {
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
        out += "' AS TEXT)";
        return;
    }
    out.push_back('\'');
    for (char c : value) {
        if (c == '\'') out.push_back('\'');
        out.push_back(c);
    }
    out.push_back('\'');
}

}  // namespace

std::vector<Token> tokenize(std::string_view s) {
    std::vector<Token> tokens;
    size_t i = skipSpace(s, 0);
    while (i < s.size()) {
        size_t start = i;
        char c = s[i];
        if (isWordStart(c)) {
            while (i < s.size() && isWordChar(s[i])) ++i;
            // Words are stored lower-cased so keywords and unquoted names compare
            // case-insensitively; offset and end still index the original text.
            tokens.push_back({Token::Word, lower(s.substr(start, i - start)), start, i});
        } else if (isDigit(c)) {
            while (i < s.size() && (isDigit(s[i]) || s[i] == '.')) ++i;
            tokens.push_back({Token::Number, std::string(s.substr(start, i - start)), start, i});
        } else if (c == '\'' || c == '"') {
            std::string value;
            size_t end = scanQuoted(s, i, c, c == '\'', &value);
            // An unterminated literal ends tokenizing: no token is made for it or for anything
            // after it.
            if (end == std::string_view::npos) break;
            // The span covers both quotes, while the text is the unescaped content.
            tokens.push_back({c == '\'' ? Token::String : Token::QuotedName, value, start, end});
            i = end;
        } else {
            tokens.push_back({Token::Punct, std::string(1, c), start, i + 1});
            ++i;
        }
        i = skipSpace(s, i);
    }
    return tokens;
}

bool isBlank(std::string_view sql) {
    return skipSpace(sql, 0) == sql.size();
}

std::vector<Statement> splitStatements(std::string_view s) {
    std::vector<Statement> out;
    size_t start = 0, i = 0;
    // Each statement keeps its leading blanks, so its offset is that of the byte right after the
    // previous ';'.
    auto emit = [&](size_t end) {
        std::string_view text = s.substr(start, end - start);
        if (!isBlank(text)) out.push_back({text, start});
    };
    while (i < s.size()) {
        // Blanks and comments are skipped first so a ';' inside a comment does not split.
        size_t next = skipSpace(s, i);
        if (next != i) {
            i = next;
            continue;
        }
        char c = s[i];
        if (c == '\'' || c == '"') {
            size_t end = scanQuoted(s, i, c, c == '\'', nullptr);
            // An unclosed literal runs to the end of the text, so no later ';' splits it.
            i = end == std::string_view::npos ? s.size() : end;
        } else if (c == ';') {
            emit(i);
            start = ++i;
        } else {
            ++i;
        }
    }
    // The tail after the last ';' is emitted too. For 'select 1; ; select 2' the blank middle part
    // is dropped, giving two statements at offsets 0 and 11, the second with text ' select 2'.
    emit(s.size());
    return out;
}

size_t Rewritten::originalOffset(size_t at) const {
    // An empty origin means the text was unchanged, so positions are equal; a position at or past
    // the end maps to the last byte's source.
    if (origin.empty()) return at;
    if (at >= origin.size()) return origin.empty() ? 0 : origin.back();
    return origin[at];
}

Rewritten rewriteForSqlite(std::string_view sql) {
    std::vector<Token> tokens = tokenize(sql);
    bool needed = false;
    for (const Token &t : tokens) {
        // Only string literals and kx_catalog need rewriting; anything else is returned unchanged
        // with an empty origin.
        if (t.kind == Token::String || (t.kind == Token::Word && t.text == "kx_catalog")) {
            needed = true;
            break;
        }
    }
    if (!needed) return {std::string(sql), {}};
    Rewritten r;
    size_t copied = 0;
    // Copies untouched source bytes from the last copied position, recording each byte's own
    // offset.
    auto copyUpTo = [&](size_t end) {
        for (size_t k = copied; k < end; ++k) {
            r.text.push_back(sql[k]);
            r.origin.push_back(k);
        }
        copied = end;
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token &t = tokens[k];
        if (t.kind == Token::String) {
            copyUpTo(t.offset);
            appendSqliteString(r.text, t.text);
            // Every byte of the replacement literal maps back to the literal's opening quote,
            // since its length can differ from the source's.
            r.origin.resize(r.text.size(), t.offset);
            copied = t.end;
        } else if (t.kind == Token::Word && t.text == "kx_catalog" && k + 3 < tokens.size() &&
                   tokens[k + 1].text == "." && tokens[k + 2].kind == Token::Word &&
                   tokens[k + 3].text == "(") {
            // SQLite has no schema-qualified functions; catalog functions live unqualified.
            copyUpTo(t.offset);
            // Moving copied to the function name drops 'kx_catalog', the '.' and any blanks
            // between them from the output: kx_catalog.f(x) becomes f(x).
            copied = tokens[k + 2].offset;
        }
    }
    // Copies whatever follows the last rewritten token, trailing comments included.
    copyUpTo(sql.size());
    return r;
}

}  // namespace kxtestd
