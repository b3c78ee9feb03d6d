// Reading SQL text: tokens, statement boundaries, and the few rewrites that
// let SQLite run the dialect clients send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kxtestd {

struct Token {
    enum Kind { Word, QuotedName, Number, String, Punct };
    Kind kind;
    std::string text;  // words lower-cased, strings unescaped
    size_t offset;     // where the token starts in the statement
    size_t end;        // just past it
};

// Words, quoted names, numbers, string literals (doubled quotes and backslash
// escapes undone) and single punctuation characters; comments are skipped.
// An unterminated literal or comment yields no token for it.
std::vector<Token> tokenize(std::string_view sql);

struct Statement {
    std::string_view text;  // without the ';'
    size_t offset;          // in the whole query string
};

// Splits at ';' outside literals, quoted names and comments; drops statements
// that hold nothing but blanks and comments.
std::vector<Statement> splitStatements(std::string_view sql);

// True when the text holds nothing but blanks and comments.
bool isBlank(std::string_view sql);

// The statement in SQLite's dialect, and for each of its bytes the offset of
// the byte it came from in the original.
struct Rewritten {
    std::string text;
    std::vector<size_t> origin;  // empty when text equals the original
    size_t originalOffset(size_t at) const;
};
Rewritten rewriteForSqlite(std::string_view sql);

}  // namespace kxtestd
