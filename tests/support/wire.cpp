/*
 * Builds the exact bytes of client and server messages for tests, in either protocol's framing.
 * The free functions produce the pieces: big-endian integers, NUL-terminated strings, 3.0 frames
 * with a length word, 2.0 messages with none, and the 2.0 row with its null bitmap. Wire picks
 * between the two framings by its v3 flag. Its builders (rowDesc, dataRow, error, ready and the
 * rest) assemble a body from those pieces and hand it to frame, so every message follows one
 * length rule. Nothing is kept between calls; each call returns a new string.
 */
#include "wire.h"

namespace kltest {

// Keeps only the low 16 bits, high byte first; -1 becomes two 0xff bytes, which is how a size of
// -1 goes out.
std::string be16(int value) {
    return {static_cast<char>((value >> 8) & 0xff), static_cast<char>(value & 0xff)};
}

// Going through unsigned makes a negative value come out in two's complement: -1 gives four 0xff
// bytes, the NULL length of a 3.0 value.
std::string be32(int value) {
    auto u = static_cast<unsigned>(value);
    return {static_cast<char>(u >> 24), static_cast<char>((u >> 16) & 0xff),
            static_cast<char>((u >> 8) & 0xff), static_cast<char>(u & 0xff)};
}

// The caller must supply four readable bytes. Each byte is widened through uint8_t so that bytes
// above 0x7f do not sign-extend into the result.
uint32_t readBe32(const char *bytes) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<uint8_t>(bytes[i]);
    return value;
}

std::string cstr(std::string_view text) {
    std::string out(text);
    out.push_back('\0');
    return out;
}

// The length word counts its own four bytes plus the body but not the type byte: a 10-byte body
// gives length 14 and a 15-byte message.
std::string msg3(char type, std::string_view body) {
    std::string out(1, type);
    out.reserve(5 + body.size());
    out += be32(static_cast<int>(body.size()) + 4);
    out += body;
    return out;
}

std::string msg2(char type, std::string_view fields) {
    return std::string(1, type) + std::string(fields);
}

std::string value3(std::string_view bytes) {
    return be32(static_cast<int>(bytes.size())) + std::string(bytes);
}

// Each field is its code letter followed by its NUL-terminated text; one more zero byte ends the
// list, so an empty list is a single zero byte.
std::string errorFields3(std::initializer_list<std::pair<char, const char *>> fields) {
    std::string body;
    for (const auto &[code, text] : fields) body += std::string(1, code) + cstr(text);
    return body + std::string(1, '\0');
}

std::string textValue2(std::string_view bytes) {
    return be32(static_cast<int>(bytes.size()) + 4) + std::string(bytes);
}

std::string binaryValue2(std::string_view bytes) {
    return be32(static_cast<int>(bytes.size())) + std::string(bytes);
}

// Bit i, counted from the high bit of byte i/8, marks column i as present, and NULL columns add no
// field. For example, three values with the middle one NULL give bitmap 0xA0; with spareBits, 0xff
// >> 3 fills the five unused bits and gives 0xBF.
std::string dataRow2(const std::vector<Value> &values, bool binary, bool spareBits) {
    std::string bitmap((values.size() + 7) / 8, '\0');
    std::string fields;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i]) continue;
        bitmap[i / 8] = static_cast<char>(bitmap[i / 8] | (0x80 >> (i % 8)));
        fields += binary ? binaryValue2(*values[i]) : textValue2(*values[i]);
    }
    if (spareBits && values.size() % 8 != 0)
        bitmap.back() = static_cast<char>(bitmap.back() | (0xff >> (values.size() % 8)));
    return msg2(binary ? 'B' : 'D', bitmap + fields);
}

std::string Wire::frame(char type, std::string_view body) const {
    return v3 ? msg3(type, body) : msg2(type, body);
}

std::string Wire::column(const Column &c) const {
    if (v3)
        return cstr(c.name) + be32(c.tableOid) + be16(c.tableColumn) + be32(c.typeOid) +
               be16(c.typeSize) + be32(c.typeModifier) + be16(c.format);
    return cstr(c.name) + be32(c.typeOid) + be16(c.typeSize) + be32(c.typeModifier);
}

std::string Wire::rowDesc(std::initializer_list<Column> columns) const {
    std::string body = be16(static_cast<int>(columns.size()));
    for (const Column &c : columns) body += column(c);
    return frame('T', body);
}

std::string Wire::rowDesc(const std::vector<std::string> &names) const {
    std::string body = be16(static_cast<int>(names.size()));
    for (const std::string &name : names) body += column({name});
    return frame('T', body);
}

std::string Wire::dataRow(const std::vector<Value> &values, bool binary) const {
    // Under 3.0 a row is a column count followed by each value with its length word, and a NULL is
    // a length of -1 with no bytes.
    if (!v3) return dataRow2(values, binary);
    std::string body = be16(static_cast<int>(values.size()));
    for (const Value &v : values) body += v ? value3(*v) : be32(-1);
    return msg3('D', body);
}

std::string Wire::complete(std::string_view tag) const {
    return frame('C', cstr(tag));
}

std::string Wire::error(const char *message, char type, const char *severity) const {
    if (v3) return frame(type, errorFields3({{'S', severity}, {'M', message}}));
    return frame(type, cstr(std::string(severity) + ":  " + message + "\n"));
}

std::string Wire::notice(const char *message) const {
    return error(message, 'N', "NOTICE");
}

std::string Wire::empty() const {
    // The empty-query message carries one zero byte as its field under 2.0 and has an empty body
    // under 3.0.
    return v3 ? msg3('I') : msg2('I', std::string(1, '\0'));
}

std::string Wire::ready(char status) const {
    // The 2.0 ready message has no status byte, so status is ignored there.
    return v3 ? msg3('Z', std::string(1, status)) : msg2('Z');
}

std::string Wire::notify(int pid, const char *name, const char *extra) const {
    return frame('A', be32(pid) + cstr(name) + (v3 ? cstr(extra) : ""));
}

std::string Wire::keyData(int pid, int key) const {
    return frame('K', be32(pid) + be32(key));
}

std::string Wire::query(const std::string &text) const {
    return frame('Q', cstr(text));
}

}  // namespace kltest
