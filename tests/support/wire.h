// What a server sends and the library must send, as bytes: the one builder
// of protocol 3.0 and 2.0 messages for every test.
#ifndef KLTEST_WIRE_H
#define KLTEST_WIRE_H

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kltest {

// Big-endian integers and NUL-terminated strings.
std::string be16(int value);
std::string be32(int value);
// The big-endian word at bytes, which holds four.
uint32_t readBe32(const char *bytes);
std::string cstr(std::string_view text);
// A protocol 3.0 message: type, length word (itself plus body), body.
std::string msg3(char type, std::string_view body = {});
// A protocol 2.0 message: type and fields, no length.
std::string msg2(char type, std::string_view fields = {});

using Value = std::optional<std::string>;  // nullopt: NULL

// One column of a row description. Protocol 2.0 sends only the name, the
// type, its size and its modifier.
struct Column {
    std::string name;
    int typeOid = 25;
    int format = 0;
    int tableOid = 0;
    int tableColumn = 0;
    int typeSize = -1;
    int typeModifier = -1;
};

// Protocol 3.0 pieces: one value with its length word, and the fields of an
// 'E' or 'N' body (codes and texts, then the ending zero byte).
std::string value3(std::string_view bytes);
std::string errorFields3(std::initializer_list<std::pair<char, const char *>> fields);
// Protocol 2.0 pieces: a text value's length word counts itself, a binary
// value's does not; a row's null bitmap has a bit per column, set for a
// value. spareBits sets the bits of the last byte beyond the last column.
std::string textValue2(std::string_view bytes);
std::string binaryValue2(std::string_view bytes);
std::string dataRow2(const std::vector<Value> &values, bool binary = false, bool spareBits = false);

// Messages in the framing of either protocol; texts compose the same way.
struct Wire {
    bool v3;

    std::string frame(char type, std::string_view body = {}) const;
    std::string column(const Column &column) const;
    std::string rowDesc(std::initializer_list<Column> columns) const;
    // Text columns of the given names.
    std::string rowDesc(const std::vector<std::string> &names) const;
    // Under 2.0 a binary row is a 'B' message; 3.0 rows carry no such flag.
    std::string dataRow(const std::vector<Value> &values, bool binary = false) const;
    std::string complete(std::string_view tag) const;
    // "severity:  message" with its newline under 2.0, fields 'S' and 'M' under 3.0.
    std::string error(const char *message, char type = 'E', const char *severity = "ERROR") const;
    std::string notice(const char *message) const;
    std::string empty() const;
    std::string ready(char status = 'I') const;
    // Under 2.0 without the extra text, which that protocol does not send.
    std::string notify(int pid, const char *name, const char *extra = "payload") const;
    std::string keyData(int pid, int key) const;
    // What the library sends for a simple query.
    std::string query(const std::string &text) const;
};

}  // namespace kltest

#endif  // KLTEST_WIRE_H
