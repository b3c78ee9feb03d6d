// Writes the seed corpora: valid exchanges of both protocols, start-ups,
// option strings and files, names and addresses, each in the input layout
// its harness reads (see the harness sources). Run once to (re)make the
// seeds; campaigns grow the corpora from them.
//
//   fuzz_seeds DIRECTORY    writes DIRECTORY/<harness>/seed-<name>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "wire.h"

namespace {

using kltest::be16;
using kltest::be32;
using kltest::binaryValue2;
using kltest::cstr;
using kltest::msg3;
using kltest::textValue2;
using kltest::value3;

// Turns each int into one char, so values from 0 to 255 come out as single raw bytes. For example,
// bytes({0x00, 0x80}) is two bytes, and bytes({at >> 8, at & 255}) splits a number across two
// bytes. Callers keep to that range, since a larger value keeps only what fits in a char.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// The output directory that main sets before any writer runs. Every path write builds starts from
// it, so it must be set first.
std::filesystem::path root;

// Writes one seed as root/<harness>/seed-<name>. The file holds exactly the contents given, with
// no framing added.
void write(const std::string &harness, const std::string &name, const std::string &contents) {
    // Each harness gets a directory of its own under root, which keeps the corpora apart.
    const std::filesystem::path dir = root / harness;
    // create_directories succeeds quietly when the directory is already there, so every call may
    // ask for it.
    std::filesystem::create_directories(dir);
    // Binary mode keeps embedded NULs and bytes above 127 unchanged. The default open mode
    // truncates a seed of the same name, so a run rewrites earlier seeds rather than adding to
    // them.
    std::ofstream(dir / ("seed-" + name), std::ios::binary) << contents;
}

// ---------------------------------------------------------------------------
// Protocol 3.0 replies

std::string column3(const char *name, int typeOid, int format) {
    // A 3.0 row-description field in which only the name, type id and format vary. The other four
    // numbers are the same for every column these seeds describe.
    return kltest::Wire{true}.column({name, typeOid, format, 16384, 1, 4, -1});
}

// Builds the field list of a 3.0 error or notice with ten fields. Only the severity and the
// message text vary; the code, detail, hint, position, context, file, line and routine stay fixed,
// so every seeded error or notice carries all ten.
std::string fields3(const char *severity, const char *text) {
    return kltest::errorFields3({{'S', severity},
                                 {'C', "42P01"},
                                 {'M', text},
                                 {'D', "detail"},
                                 {'H', "hint"},
                                 {'P', "7"},
                                 {'W', "context"},
                                 {'F', "file.c"},
                                 {'L', "12"},
                                 {'R', "routine"}});
}

// Every exchange under every header, as "<exchange>-<header>".
using Named = std::vector<std::pair<std::string, std::string>>;
// Writes the cross product of the two lists. Each file is named "<exchange>-<header>" and holds
// the header bytes followed by the reply. For example, 14 exchanges under 5 headers give 70 files.
void writeEach(const std::string &harness, const Named &exchanges, const Named &headers) {
    // The exchange is the outer loop, so the files of one exchange under all headers are written
    // together.
    for (const auto &[name, reply] : exchanges)
        for (const auto &[mode, header] : headers)
            write(harness, name + "-" + mode, header + reply);
}

// Seeds for the reply3 harness. Each input is a flags byte, a delivery byte and then the bytes the
// server sends, as fuzzReplies reads them.
void replies3() {
    // Three columns (integer text, binary and text) and two rows. Between them the rows cover a
    // plain value, binary bytes with an embedded NUL and 0xff, a NULL as a length of -1, and an
    // empty string.
    const std::string rows =
        msg3('T', be16(3) + column3("id", 23, 0) + column3("blob", 17, 1) + column3("txt", 25, 0)) +
        msg3('D', be16(3) + value3("1") + value3(std::string("\0\x01\xff", 3)) + be32(-1)) +
        msg3('D', be16(3) + be32(-1) + value3("") + value3("hello"));
    // The idle ready message, which ends most exchanges below. The "several" case cuts it off by
    // its length.
    const std::string ready = msg3('Z', "I");
    // A whole simple query: description, rows, completion tag and ready.
    const std::string select = rows + msg3('C', cstr("SELECT")) + ready;
    // The same rows led by two bodiless messages of types '1' and '2', the shape a reply to the
    // extended calls takes before its rows.
    const std::string extended = msg3('1') + msg3('2') + rows + msg3('C', cstr("SELECT")) + ready;
    // Sixty-four bodiless completions in a row before one ready message.
    std::string flood;
    for (int i = 0; i < 64; ++i) flood += msg3('C');
    // Most exchanges end in a ready message. "copy-in" leaves the server in COPY state with no
    // ready message. "several" drops the ready message from select by its size, then adds an empty
    // description, an empty row and two more completions before a single ready message.
    const Named exchanges = {
        {"select", select},
        {"extended", extended},
        {"binary", msg3('1') + msg3('2') +
                       msg3('T', be16(2) + column3("a", 17, 1) + column3("b", 23, 1)) +
                       msg3('D', be16(2) + value3(std::string("\0\1", 2)) + value3("abcd")) +
                       msg3('C', cstr("SELECT")) + ready},
        {"async-messages", msg3('N', fields3("NOTICE", "note")) +
                               msg3('S', cstr("client_encoding") + cstr("UNICODE")) +
                               msg3('S', cstr("server_version") + cstr("7.4.8")) +
                               msg3('K', be32(42) + be32(99)) +
                               msg3('A', be32(7) + cstr("chan") + cstr("extra")) +
                               msg3('C', cstr("INSERT 17 1")) + msg3('Z', "T")},
        {"error", msg3('E', fields3("ERROR", "relation does not exist")) + msg3('Z', "E")},
        {"error-in-rows", rows + msg3('E', fields3("ERROR", "division by zero")) + msg3('Z', "E")},
        {"empty-and-nodata", msg3('1') + msg3('2') + msg3('n') + msg3('I') + msg3('3') + ready},
        {"copy-in", msg3('G', std::string(1, '\0') + be16(2) + be16(0) + be16(0))},
        {"copy-out", msg3('H', std::string(1, '\1') + be16(1) + be16(1)) + msg3('d', "data\n") +
                         msg3('c') + msg3('C', cstr("COPY")) + ready},
        {"several", select.substr(0, select.size() - ready.size()) + msg3('T', be16(0)) +
                        msg3('D', be16(0)) + msg3('C', cstr("UPDATE 3")) +
                        msg3('C', cstr("DELETE 0")) + ready},
        {"two-commands", select + msg3('C', cstr("FETCH 2")) + ready},
        {"error-flood", flood + ready},
        // Longer than one read and than the limit of the short types.
        {"long-row", msg3('T', be16(1) + column3("big", 17, 1)) +
                         msg3('D', be16(1) + value3(std::string(40000, 'v'))) +
                         msg3('C', cstr("SELECT")) + ready},
        {"long-error",
         msg3('E', fields3("ERROR", std::string(31000, 'e').c_str())) + msg3('Z', "E")},
    };
    // KLexec, asynchronous in pieces of up to 8 bytes, the extended calls.
    const Named headers = {
        {"exec", bytes({0x00, 0x80})},
        {"async", bytes({0x01, 0x13})},
        {"exec-extended", bytes({0x22, 0x00})},
        {"async-prepared", bytes({0x57, 0x9a})},
        {"exec-trace-verbose", bytes({0xc8, 0x80})},
    };
    // The headers follow the flags layout in reply_driver.h. For example, 0xc8 is binary 1100
    // 1000: bits 0-1 are 0, so KLexec runs; bit 3 gives a full close; bits 5-6 give 2, so (2 % 3)
    // sets verbosity 2; bit 7 turns tracing on. Likewise 0x57 has drive 3 (asynchronous extended),
    // bit 2 (prepared) and bit 4 (non-blocking).
    writeEach("reply3", exchanges, headers);
}

// ---------------------------------------------------------------------------
// Protocol 2.0 replies: no length words; rows carry a NULL bitmap.

std::string column2(const char *name) {
    // A 2.0 field description in which only the name is given; Wire{false} supplies the rest.
    return kltest::Wire{false}.column({name});
}

// Seeds for the reply2 harness, with the same layout as reply3 but with 2.0 framing. Type bytes
// stand alone and strings end in NUL, with no length words.
void replies2() {
    // Three columns named a, b and c, which the two rows below fill.
    const std::string rowDesc = "T" + be16(3) + column2("a") + column2("b") + column2("c");
    // The bitmap 0xa0 is binary 1010 0000, so it sets the first and third of the three column
    // bits. Only two values follow, and the second column is NULL.
    const std::string row = "D" + bytes({0xa0}) + textValue2("one") + textValue2("three");
    // A binary row whose bitmap 0xe0 sets all three bits, so it carries three values, an empty one
    // among them.
    const std::string binRow = "B" + bytes({0xe0}) + binaryValue2(std::string("\0\1", 2)) +
                               binaryValue2("") + binaryValue2("xyz");
    // Sixty-four error messages, each with the text "x", before one ready byte.
    std::string flood;
    for (int i = 0; i < 64; ++i) flood += "E" + cstr("x");
    // In 2.0, "copy-out" ends its data with the line of a backslash and a dot. "copy-in" ends at
    // the 'G' with no ready byte. "empty" sends an empty-query message whose body is a single NUL.
    const Named exchanges = {
        {"select", "P" + cstr("blank") + rowDesc + row + binRow + "C" + cstr("SELECT") + "Z"},
        {"async-messages", "N" + cstr("NOTICE:  careful\nsecond line") + "A" + be32(9) +
                               cstr("chan") + "K" + be32(1) + be32(2) + "C" + cstr("BEGIN") + "Z"},
        {"error", "E" + cstr("ERROR:  no such table\n") + "Z"},
        {"empty", "I" + std::string(1, '\0') + "C" + cstr("*ABORT STATE*") + "Z"},
        {"copy-in", "P" + cstr("blank") + "G"},
        {"copy-out", "P" + cstr("blank") + "H" + "data\n\\.\n"},
        {"several",
         rowDesc + row + "C" + cstr("SELECT") + "T" + be16(0) + "D" + "C" + cstr("DELETE 2") + "Z"},
        {"error-flood", flood + "Z"},
        {"long-row", "T" + be16(1) + column2("big") + "D" + bytes({0x80}) +
                         textValue2(std::string(40000, 'v')) + "C" + cstr("SELECT") + "Z"},
    };
    // 0x09 sets bits 0 and 3, which gives the asynchronous run with a full close instead of a half
    // close. 0x90 sets bits 4 and 7, which gives KLexec, non-blocking, with the protocol trace.
    const Named headers = {
        {"exec", bytes({0x00, 0x80})},
        {"async", bytes({0x01, 0x13})},
        {"async-close", bytes({0x09, 0x22})},
        {"exec-trace-nonblocking", bytes({0x90, 0x00})},
    };
    // Ten exchanges under four headers, which makes 40 files in reply2.
    writeEach("reply2", exchanges, headers);
}

// ---------------------------------------------------------------------------
// COPY OUT (and COPY IN) exchanges; fast-path replies.

void copies() {
    // This ready message closes every 3.0 COPY exchange here except "error", which ends in an
    // error and a ready message with status E.
    const std::string ready = msg3('Z', "I");
    // A COPY OUT start: a format byte of 0, a column count of 2, and one format word of 0 for each
    // column.
    const std::string out3 = msg3('H', std::string(1, '\0') + be16(2) + be16(0) + be16(0));
    // The 3.0 end of a COPY OUT: the data-end message, the completion tag "COPY 2" and the ready
    // message.
    const std::string end3 = msg3('c') + msg3('C', cstr("COPY 2")) + ready;
    // Rows whose fields are separated by tabs and which end in a newline, one data message each.
    const std::string row1 = msg3('d', "1\tone\n");
    const std::string row2 = msg3('d', "2\ttwo\n");
    // "binary" declares format 1 for the whole copy and for its single column. "empty-row" sends a
    // data message with no body ahead of the first row.
    const Named exchanges3 = {
        {"rows", out3 + row1 + row2 + end3},
        {"binary", msg3('H', std::string(1, '\1') + be16(1) + be16(1)) +
                       msg3('d', std::string("\0\1\2\3", 4)) + end3},
        {"notice-between", out3 + row1 + msg3('N', fields3("NOTICE", "note")) +
                               msg3('A', be32(3) + cstr("chan") + cstr("")) + row2 + end3},
        {"empty-row", out3 + msg3('d') + row1 + end3},
        {"long-row", out3 + msg3('d', std::string(20000, 'r') + "\n") + end3},
        {"error", out3 + row1 + msg3('E', fields3("ERROR", "disk full")) + msg3('Z', "E")},
        {"copy-in", msg3('G', std::string(1, '\0') + be16(2) + be16(0) + be16(0)) +
                        msg3('C', cstr("COPY 1")) + ready},
    };
    // Under 2.0, the copy data is raw lines after the 'H', ended by the backslash-dot line, with
    // no framing around each row.
    const Named exchanges2 = {
        {"v2-lines", "H1\tone\n2\ttwo\n\\.\n" + kltest::msg2('C', cstr("COPY")) + "Z"},
        {"v2-long-line",
         "H" + std::string(20000, 'l') + "\n\\.\n" + kltest::msg2('C', cstr("COPY")) + "Z"},
        {"v2-copy-in", "G" + kltest::msg2('C', cstr("COPY")) + "Z"},
        {"v2-error", "H1\n\\.\n" + kltest::msg2('E', cstr("ERROR:  disk full\n")) + "Z"},
    };
    // flags: bit 0 protocol 2.0, bits 1-2 reader, bits 3-5 line size, bit 6
    // pieces, bit 7 non-blocking; then the delivery byte.
    const Named headers = {
        {"copydata", bytes({0x00, 0x00})},
        {"copydata-async-pieces", bytes({0x42, 0x13})},
        {"getline-8", bytes({0x24, 0x00})},
        {"getline-3", bytes({0x14, 0x80})},
        {"getlineasync-16-pieces", bytes({0x6e, 0x12})},
        {"getlineasync-4-nonblocking", bytes({0x9e, 0x00})},
    };
    // Builds the 2.0 headers from the 3.0 ones. Setting bit 0 of the flags byte turns 0x42 into
    // 0x43 and 0x00 into 0x01, and keeps the delivery byte. Each mode therefore runs once under
    // each protocol with the same reader, line size and pieces.
    Named headers2;
    for (const auto &[mode, header] : headers)
        headers2.emplace_back(mode, static_cast<char>(header[0] | 1) + header.substr(1));
    // Seven 3.0 exchanges under six headers (42 files) and four 2.0 exchanges under six headers
    // (24 files), all in the copyout directory.
    writeEach("copyout", exchanges3, headers);
    writeEach("copyout", exchanges2, headers2);

    // The catalog answer that names the large-object functions (ids 1 to 8).
    const kltest::Wire v3{true};
    // The 2.0 framing for the same catalog answer, which read-v2 uses.
    const kltest::Wire v2{false};
    // The reply to the lookup of the large-object functions: a two-column description, eight rows,
    // a completion tag and a ready message, framed by whichever Wire is passed in.
    auto lookup = [](const kltest::Wire &wire) {
        std::string reply = wire.rowDesc({"proname", "oid"});
        // The post-increment hands out ids in list order, so lo_open gets 1 and lowrite gets 8.
        int oid = 1;
        for (const char *name : {"lo_open", "lo_close", "lo_creat", "lo_unlink", "lo_lseek",
                                 "lo_tell", "loread", "lowrite"})
            reply += wire.dataRow({name, std::to_string(oid++)});
        // The reply ends with its own ready message, and the fast-path answer follows it in each
        // read case.
        return reply + wire.complete("SELECT") + wire.ready();
    };
    // flags: bit 0 protocol 2.0, bits 1-2 call (integer, bytes, lo_read,
    // lo_read and lo_tell), bits 3-5 read length, bit 6 non-blocking.
    const std::vector<std::tuple<std::string, int, std::string>> calls = {
        {"int", 0x00, msg3('V', be32(4) + be32(42)) + ready},
        {"int-short", 0x00, msg3('V', be32(2) + be16(7)) + ready},
        {"int-between", 0x80,
         msg3('N', fields3("NOTICE", "note")) + msg3('A', be32(3) + cstr("chan") + cstr("x")) +
             msg3('S', cstr("TimeZone") + cstr("UTC")) + msg3('V', be32(4) + be32(1)) + ready},
        {"null", 0x00, msg3('V', be32(-1)) + ready},
        {"error", 0x00, msg3('E', fields3("ERROR", "no such function")) + msg3('Z', "E")},
        {"no-value", 0x00, ready},
        {"bytes", 0x02, msg3('V', be32(5) + "hello") + ready},
        {"protocol-error", 0x02, msg3('T', be16(0)) + ready},
        {"read", 0x24, lookup(v3) + msg3('V', be32(5) + "chunk") + ready},
        {"read-too-long", 0x14, lookup(v3) + msg3('V', be32(5) + "chunk") + ready},
        {"read-tell", 0x66,
         lookup(v3) + msg3('V', be32(3) + "abc") + ready + msg3('V', be32(4) + be32(3)) + ready},
        {"int-v2", 0x01, "VG" + be32(4) + be32(42) + "0Z"},
        {"no-value-v2", 0x01, std::string("V0Z")},
        {"error-v2", 0x01, kltest::msg2('E', cstr("ERROR:  no such function\n")) + "Z"},
        {"notice-v2", 0x81,
         kltest::msg2('N', cstr("NOTICE:  note\n")) + "A" + be32(3) + cstr("chan") + "V0Z"},
        {"read-v2", 0x25, lookup(v2) + "VG" + be32(5) + "chunk0Z"},
    };
    // Each seed is one flags byte followed by the reply. For example, 0x66 is binary 0110 0110:
    // bit 0 is clear (3.0), bits 1-2 give 3 (lo_read and then lo_tell), bits 3-5 give read-length
    // index 4, and bit 6 sets non-blocking. "read-too-long" uses 0x14, which has the same call but
    // length index 2, against the same 5-byte answer.
    for (const auto &[name, flags, reply] : calls)
        write("fastpath", name, std::string(1, static_cast<char>(flags)) + reply);
}

// ---------------------------------------------------------------------------
// COPY IN calls against a peer that fails: flags, event, threshold, calls.

void copyIns() {
    // flags: bit 0 protocol 2.0, bit 1 extended query, bit 2 two COPYs,
    // bit 3 non-blocking, bit 4 16 KiB socket buffers, bit 5 the older calls.
    constexpr int kV3 = 0, kV2 = 1, kExtended = 2, kTwo = 4, kNonBlocking = 8, kLarge = 16,
                  kOld = 32;
    // event: bits 0-2 what, bits 3-4 when, bit 5 the second COPY, bits 6-7 the stall.
    constexpr int kAnswer = 0, kStall = 1, kError = 2, kErrorClose = 3, kErrorReset = 4, kClose = 5,
                  kReset = 6, kHalfClose = 7;
    // The "when" values take bits 3-4, and kSecond is bit 5. They are ORed with the "what" in bits
    // 0-2, so kErrorClose | kAtEnd | stall(1) is 3 + 24 + 64 = 91.
    constexpr int kInsteadOfStart = 0, kAtStart = 8, kAfterData = 16, kAtEnd = 24, kSecond = 32;
    // Shifts a stall index into bits 6-7, so stall(2) is 128 and stall(3) is 192.
    auto stall = [](int index) { return index << 6; };
    // calls: bits 0-3 the call, bits 4-7 the data size (100, 40000, 65537
    // and 400000 bytes at 3, 9, 11 and 15). With the older calls, 10-15 are
    // KLputline, KLputnbytes, the end line by each, KLendcopy alone, and the
    // end line by KLputline with KLendcopy.
    constexpr int kEnd = 1, kFail = 2, kEndcopy = 3, kResult = 4, kConsume = 5, kFlush = 6, kOn = 7,
                  kOff = 8, kBusy = 9;
    // The older calls use codes 10-15 in the same low nibble as the newer ones. Only inputs with
    // kOld set use them, as in the old-* cases.
    constexpr int kPutline = 10, kPutnbytes = 11, kPutlineEnd = 12, kPutnbytesEnd = 13,
                  kEndcopyAlone = 14, kPutlineEndcopy = 15;
    // Shifts a size index into bits 4-7. A call byte that is only put(n) has call 0 in its low
    // bits, which is the plain data put. So put(15) is 0xf0, a put of 400000 bytes.
    auto put = [](int size) { return size << 4; };
    // Three puts of 400000 bytes each, 1.2 million bytes in all, which is more than the 1048576
    // bytes of a MiB.
    const std::string batch = bytes({put(15), put(15), put(15)});  // past the 1 MiB batch
    // The same three sizes, sent through KLputnbytes, KLputline and KLputnbytes, so that the older
    // calls also cross the batch.
    const std::string oldBatch =
        bytes({kPutnbytes | put(15), kPutline | put(15), kPutnbytes | put(15)});

    // Each case is a name, the flags byte, the event byte, a threshold byte and the call bytes.
    // The event of error-reset-after-data-nonblocking is 4 + 16 + 128 = 148, which still fits one
    // byte.
    const std::vector<std::tuple<std::string, int, int, int, std::string>> cases = {
        {"answer", kV3, kAnswer, 0, bytes({put(3), put(9), put(11), kEnd, kResult, kResult})},
        {"answer-extended", kExtended, kAnswer, 0,
         bytes({put(3), put(11), kEnd, kResult, kResult})},
        {"answer-v2", kV2, kAnswer, 0, bytes({put(3), put(9), put(11), kEndcopy, kResult})},
        {"two-copies", kTwo, kAnswer, 0,
         bytes({put(9), kEnd, kResult, kResult, put(9), kEndcopy, kResult})},
        {"two-copies-v2", kV2 | kTwo, kAnswer, 0,
         bytes({put(9), kEndcopy, kResult, put(9), kEnd, kResult, kResult})},
        {"batch-nonblocking", kNonBlocking | kLarge, kAnswer, 0,
         batch + bytes({kFlush, kEndcopy, kBusy, kConsume, kEndcopy, kResult})},
        {"batch-v2", kV2, kAnswer, 0, batch + bytes({kEndcopy, kResult})},
        {"fail", kV3, kAnswer, 0, bytes({put(9), kFail, kResult, kResult})},
        {"fail-extended-nonblocking", kExtended | kNonBlocking, kAnswer, 0,
         bytes({put(9), kFail, kFlush, kResult, kResult})},
        {"error-after-data", kV3, kError | kAfterData, 15,
         batch + bytes({put(11), put(11), kEnd, kResult, kResult})},
        {"error-after-data-extended", kExtended, kError | kAfterData, 15,
         batch + bytes({put(11), put(11), kEnd, kResult, kResult})},
        {"error-after-data-v2", kV2, kError | kAfterData, 15,
         batch + bytes({put(11), put(11), kEndcopy, kResult})},
        {"error-close-at-end", kV3, kErrorClose | kAtEnd | stall(1), 0,
         bytes({put(9), kEnd, kResult, kResult})},
        {"error-reset-after-data-nonblocking", kNonBlocking, kErrorReset | kAfterData | stall(2), 3,
         batch + bytes({kFlush, put(9), kConsume, kEnd, kResult})},
        {"error-reset-after-data-v2", kV2, kErrorReset | kAfterData | stall(2), 3,
         batch + bytes({put(11), kEndcopy, kResult})},
        {"close-at-start-v2", kV2, kClose | kAtStart, 0,
         bytes({put(9), put(11), kEndcopy, kResult})},
        {"reset-after-data", kLarge, kReset | kAfterData | stall(2), 7,
         batch + bytes({put(11), kEnd, kResult})},
        {"half-close-after-data-v2", kV2, kHalfClose | kAfterData, 0, batch + bytes({kEndcopy})},
        {"stall-at-end-nonblocking", kNonBlocking, kStall | kAtEnd | stall(3), 0,
         bytes({put(9), kEndcopy, kEndcopy, kBusy, kConsume, kEndcopy, kResult})},
        {"stall-after-data-v2", kV2 | kLarge, kStall | kAfterData | stall(3), 0,
         batch + bytes({kOn, put(11), kFlush, kOff, kEnd, kResult})},
        {"error-instead-of-start", kV3, kError | kInsteadOfStart, 0,
         bytes({put(3), kEnd, kResult})},
        {"error-instead-of-start-extended", kExtended, kError | kInsteadOfStart, 0,
         bytes({put(3), kEnd, kResult})},
        {"error-at-second-start", kTwo, kError | kAtStart | kSecond, 0,
         bytes({put(9), kEnd, kResult, kResult, put(9), kEnd, kResult})},
        {"close-instead-of-second-v2", kV2 | kTwo, kClose | kInsteadOfStart | kSecond, 0,
         bytes({put(9), kEnd, kResult, kResult, put(9), kEndcopy})},
        // The calls after a loss, before the caller's end.
        {"puts-after-reset", kV3, kReset | kAfterData | stall(1), 3,
         batch + bytes({put(11), put(3), kFail, kEndcopy, kResult})},
        {"endcopy-after-fatal-close-v2", kV2, kErrorClose | kAfterData | stall(1), 3,
         batch + bytes({put(11), put(3), kEndcopy, kResult, put(3)})},
        {"putend-after-fatal-reset", kNonBlocking, kErrorReset | kAfterData | stall(2), 3,
         batch + bytes({kFlush, put(11), kConsume, kEnd, kEndcopy, kResult})},
        {"endcopy-nonblocking-after-close-v2", kV2 | kNonBlocking, kClose | kAtStart, 0,
         bytes({put(11), kConsume, put(11), kEndcopy, kEndcopy, kBusy, kResult})},
        // The older calls.
        {"old-answer", kOld, kAnswer, 0,
         bytes({kPutline | put(3), kPutnbytes | put(9), kPutlineEndcopy, kResult})},
        {"old-answer-v2", kV2 | kOld, kAnswer, 0,
         bytes({kPutline | put(3), put(9), kPutnbytes | put(11), kPutlineEndcopy, kResult})},
        {"old-end-line-apart-v2", kV2 | kOld, kAnswer, 0,
         bytes({kPutnbytes | put(9), kPutnbytesEnd, kConsume, kEndcopyAlone, kResult})},
        {"old-end-line-as-data", kOld, kAnswer, 0,
         bytes({kPutline | put(3), kPutlineEnd, kPutnbytes | put(3), kEndcopyAlone, kResult})},
        {"old-two-copies-v2", kV2 | kTwo | kOld, kAnswer, 0,
         bytes({kPutline | put(9), kPutlineEndcopy, kResult, kPutnbytes | put(9), kEndcopyAlone,
                kResult})},
        {"old-batch-nonblocking-v2", kV2 | kOld | kNonBlocking | kLarge, kAnswer, 0,
         oldBatch + bytes({kFlush, kPutnbytesEnd, kEndcopyAlone, kEndcopyAlone, kResult})},
        {"old-error-after-data-v2", kV2 | kOld, kError | kAfterData, 15,
         oldBatch + bytes({kPutline | put(11), kPutlineEndcopy, kResult})},
        {"old-fatal-close-after-data-v2", kV2 | kOld, kErrorClose | kAfterData | stall(1), 3,
         oldBatch + bytes({kPutline | put(11), kPutnbytes | put(3), kPutlineEndcopy, kResult})},
        {"old-fatal-reset-at-end-v2", kV2 | kOld, kErrorReset | kAtEnd | stall(1), 0,
         bytes({kPutline | put(9), kPutlineEndcopy, kResult})},
        {"old-reset-after-data-nonblocking-v2", kV2 | kOld | kNonBlocking, kReset | kAfterData, 3,
         oldBatch + bytes({kPutnbytes | put(11), kEndcopyAlone, kEndcopyAlone, kEndcopyAlone})},
        {"old-close-at-start", kOld, kClose | kAtStart, 0,
         bytes({kPutline | put(11), kPutnbytes | put(11), kEndcopyAlone, kResult})},
        {"old-fatal-reset-after-data", kOld, kErrorReset | kAfterData | stall(2), 3,
         oldBatch + bytes({kPutnbytes | put(11), kPutline | put(3), kEnd, kEndcopyAlone})},
        {"old-half-close-after-data-v2", kV2 | kOld, kHalfClose | kAfterData, 0,
         oldBatch + bytes({kPutline | put(3), kPutlineEndcopy, kResult})},
    };
    // The three header bytes come first and the calls follow, one byte each, in the order listed.
    for (const auto &[name, flags, event, threshold, calls] : cases)
        write("copyin", name, bytes({flags, event, threshold}) + calls);
}

// ---------------------------------------------------------------------------
// COPY OUT from a peer that fails: flags, fault, cut, rows.

void copyOutPeers() {
    // flags: bit 0 protocol 2.0, bits 1-2 the reader, bits 3-5 the line
    // buffer's size (1, 2, 3, 4, 7, 16, 100, 8192), bit 6 non-blocking,
    // bit 7 4 KiB socket buffers.
    constexpr int kV2 = 1, kNonBlocking = 64, kSmall = 128;
    // Puts a line-size index into bits 3-5. With the listed sizes, index 4 is 7 bytes and index 3
    // is 4 bytes.
    auto lineSize = [](int index) { return index << 3; };
    // The reader index takes bits 1-2. Getline runs with a line buffer of 7 bytes (index 4) and
    // getlineasync with one of 4 bytes (index 3). The copydata readers keep bits 3-5 clear.
    const std::vector<std::pair<std::string, int>> readers = {
        {"copydata", 0 << 1},
        {"copydata-async", 1 << 1},
        {"getline", (2 << 1) | lineSize(4)},
        {"getlineasync", (3 << 1) | lineSize(3)},
    };
    // fault: bits 0-2 what, bits 3-4 the pause (0, 1, 2, 5 ms), bits 5-7
    // the type of 3.0 garbage (d c C Z E H N A).
    constexpr int kNone = 0, kStall = 1, kClose = 2, kReset = 3, kFatalClose = 4, kFatalReset = 5,
                  kError = 6, kGarbage = 7;
    // Puts a pause index into bits 3-4, so pause(3) selects 5 ms.
    auto pause = [](int index) { return index << 3; };
    // Rows of 3, 5 and 10 letters. The server's bytes, 3.0: the start
    // 0-9, rows 10-20, 21-33, 34-51, the end of the data 52-56, the
    // completion 57-68, the command's end 69-74; 2.0: the start 0, rows
    // 1-6, 7-14, 15-27, the end line 28-30, the completion 31-38, the
    // command's end 39.
    const std::string rows = bytes({3, 3, 4, 5});
    // One failure of the peer, given as a fault byte and a cut offset for each protocol. Each
    // offset falls in the same part of the stream under both protocols, by the byte maps above.
    struct Case {
        const char *name;
        int fault;
        int cut3;
        int cut2;
    };
    // Each pair of cuts names the same place in both streams. For example, 25 under 3.0 and 10
    // under 2.0 both fall in the second row (21-33 and 7-14). 52 and 28 are where the end of the
    // data begins, and 69 and 39 are where the command's end begins.
    const std::vector<Case> cases = {
        {"answer", kNone, 0, 0},
        {"stall-in-row", kStall | pause(3), 25, 10},
        {"close-in-row", kClose, 25, 10},
        {"close-after-rows", kClose | pause(1), 52, 28},
        {"close-after-data", kClose, 57, 31},
        {"close-after-completion", kClose, 69, 39},
        {"reset-in-row", kReset | pause(1), 25, 10},
        {"reset-after-data", kReset, 57, 31},
        {"fatal-close-in-data", kFatalClose, 34, 15},
        {"fatal-close-after-data", kFatalClose | pause(1), 57, 31},
        {"fatal-reset-in-data", kFatalReset, 21, 7},
        {"fatal-reset-at-start", kFatalReset, 0, 0},
        {"error-in-data", kError, 34, 15},
        {"error-after-data", kError, 57, 31},
        {"garbage-in-data", kGarbage, 34, 15},
        {"garbage-after-data", kGarbage | (2 << 5), 57, 31},
        {"garbage-at-start", kGarbage | (5 << 5), 0, 0},
    };
    // The cut as two bytes, high byte first. For example, 57 becomes {0, 57}, and 0x40 0x00 in the
    // hand-picked cases below is 16384.
    auto cut = [](int at) { return bytes({at >> 8, at & 255}); };
    // Four readers, seventeen cases and two protocols give 136 copyoutpeer files.
    for (const auto &[reader, flags] : readers) {
        for (const Case &c : cases) {
            // Each input is the reader's flags, the fault byte, the two cut bytes and the row
            // bytes. The 3.0 file uses cut3.
            write("copyoutpeer", std::string(c.name) + "-" + reader,
                  bytes({flags, c.fault}) + cut(c.cut3) + rows);
            // The -v2 file sets bit 0 of the same flags and uses cut2, so the cut falls in the
            // same part of the 2.0 stream.
            write("copyoutpeer", std::string(c.name) + "-" + reader + "-v2",
                  bytes({flags | kV2, c.fault}) + cut(c.cut2) + rows);
        }
    }
    // Long rows through small buffers and a peer that waits for the reader;
    // notices between the rows; KLnotifies after each read; all the peer
    // sends read before the results; the smallest line buffers.
    const std::string longRows = bytes({4, 14, 3, 15, 9});
    // Row bytes shaped like the plain rows but with bits set in some of them, which ask for
    // notices between the rows.
    const std::string noticed = bytes({3, 0x13, 0x14, 5});
    // Bit 6 is set in the first row byte, which asks for KLnotifies after each read.
    const std::string notifies = bytes({0x40 | 3, 3, 4, 5});
    // Bit 7 is set in the first row byte, which has the peer's bytes all read before the results.
    const std::string readFirst = bytes({0x80 | 3, 3, 4, 5});
    // Hand-picked cases in which the cut bytes are written directly. In
    // long-rows-fatal-copydata-async, 0xff 0xf0 is 65520. In long-rows-reset-getlineasync, 6 |
    // lineSize(5) is getlineasync with a 16-byte line buffer.
    const std::vector<std::pair<std::string, std::string>> more = {
        {"long-rows-close-nonblocking-getline",
         bytes({kSmall | kNonBlocking | 4, kClose, 0x40, 0}) + longRows},
        {"long-rows-reset-getlineasync",
         bytes({kSmall | 6 | lineSize(5), kReset, 0x80, 0}) + longRows},
        {"long-rows-fatal-copydata-async",
         bytes({kSmall | 2, kFatalReset | pause(2), 0xff, 0xf0}) + longRows},
        {"long-rows-stall-getline-v2",
         bytes({kSmall | kV2 | 4, kStall | pause(2), 0x20, 0}) + longRows},
        {"long-rows-garbage-getlineasync-v2",
         bytes({kSmall | kV2 | 6 | lineSize(4), kGarbage, 0x70, 0}) + longRows},
        {"notices-close-copydata", bytes({0, kClose, 0, 40}) + noticed},
        {"notices-error-getlineasync", bytes({6 | lineSize(1), kError, 0, 50}) + noticed},
        {"notifies-garbage-copydata", bytes({0, kGarbage, 0, 34}) + notifies},
        {"notifies-garbage-getline", bytes({4 | lineSize(2), kGarbage, 0, 34}) + notifies},
        {"notifies-garbage-getline-v2", bytes({kV2 | 4, kGarbage, 0, 33}) + notifies},
        {"read-first-close-after-rows-copydata", bytes({0, kClose, 0, 52}) + readFirst},
        {"read-first-close-after-rows-getline-v2", bytes({kV2 | 4, kClose, 0, 28}) + readFirst},
        {"read-first-reset-in-row-copydata-async-v2", bytes({kV2 | 2, kReset, 0, 10}) + readFirst},
        {"read-first-fatal-close-in-data-getline", bytes({4, kFatalClose, 0, 34}) + readFirst},
        {"read-first-close-after-data-getlineasync",
         bytes({6 | lineSize(4), kClose, 0, 57}) + readFirst},
        {"read-first-garbage-after-data-copydata-v2", bytes({kV2, kGarbage, 0, 31}) + readFirst},
        {"short-buffer-getlineasync-v2", bytes({kV2 | 6 | lineSize(2), kNone, 0, 0}) + rows},
        {"short-buffer-close-getlineasync-v2",
         bytes({kV2 | 6 | lineSize(1), kClose, 0, 20}) + bytes({3, 0, 0, 1})},
        {"endcopy-nonblocking-fatal-v2",
         bytes({kV2 | kNonBlocking | 4, kFatalClose, 0, 31}) + rows},
        {"endcopy-nonblocking-reset-getlineasync",
         bytes({kNonBlocking | 6 | lineSize(6), kReset, 0, 57}) + rows},
    };
    // These cases go straight to copyoutpeer without a 2.0 twin; the ones meant for 2.0 set kV2
    // themselves.
    for (const auto &[name, input] : more) write("copyoutpeer", name, input);

    // Reader calls after the end of the data, a byte after the rows: bits
    // 0-1 their number, then two bits each, the reader counted on from the
    // chosen one (0 that reader, 1 the next of copydata, copydata-async,
    // getline, getlineasync). A byte further, bit 0: a notice after the end
    // of the data, 30 bytes (3.0) or 26 (2.0) that move what follows it.
    auto after = [](std::initializer_list<int> offsets) {
        // The count of later reader calls goes in bits 0-1, so at most three fit, one per two-bit
        // slot at bits 2-7.
        int byte = static_cast<int>(offsets.size());
        int shift = 2;
        for (const int offset : offsets) {
            // Each offset takes the next two bits. For example, after({0, 3, 2}) is 3 | 0 << 2 | 3
            // << 4 | 2 << 6, which is 179, and after({0}) is 1.
            byte |= offset << shift;
            shift += 2;
        }
        return bytes({byte});
    };
    // The byte after the reader calls, with bit 0 set, which asks for a notice after the end of
    // the data.
    const std::string noticeAfterData = bytes({1});
    // The peer closes after the whole command, or stays open.
    for (const auto &[reader, flags] : readers) {
        // A cut of 75 lies past the whole 3.0 command (69-74 is its end), so the peer closes only
        // after everything. The 2.0 twin uses 40, one past 39.
        write("copyoutpeer", "after-end-close-" + reader,
              bytes({flags, kClose}) + cut(75) + rows + after({0, 0, 1}));
        write("copyoutpeer", "after-end-close-" + reader + "-v2",
              bytes({flags | kV2, kClose}) + cut(40) + rows + after({0, 0, 1}));
        // With kNone and a cut of 0, the peer stays open, and the later calls meet a finished COPY
        // on a live connection.
        write("copyoutpeer", "after-end-answer-" + reader,
              bytes({flags, kNone}) + cut(0) + rows + after({0, 3, 2}));
        write("copyoutpeer", "after-end-answer-" + reader + "-v2",
              bytes({flags | kV2, kNone}) + cut(0) + rows + after({0, 3, 2}));
    }
    // kGetline is reader 2 with line-size index 0, a 1-byte buffer. kGetlineAsync is reader 3 with
    // index 3, a 4-byte buffer.
    const int kGetline = 4, kGetlineAsync = 6 | lineSize(3);
    // The notice moves the end of the command, so the closing cuts move by its length: 75 + 30 =
    // 105 under 3.0 and 40 + 26 = 66 under 2.0.
    const std::vector<std::pair<std::string, std::string>> afterEnd = {
        {"after-end-notice-answer-getline-v2",
         bytes({kV2 | kGetline, kNone}) + cut(0) + rows + after({0, 0, 0}) + noticeAfterData},
        {"after-end-notice-close-getlineasync",
         bytes({kGetlineAsync, kClose}) + cut(105) + rows + after({0, 0, 3}) + noticeAfterData},
        {"after-end-notice-close-getlineasync-v2", bytes({kV2 | kGetlineAsync, kClose}) + cut(66) +
                                                       rows + after({0, 0, 3}) + noticeAfterData},
        {"after-end-read-first-close-getlineasync-v2",
         bytes({kV2 | kGetlineAsync, kClose}) + cut(40) + readFirst + after({0, 0, 0})},
        {"after-end-read-first-close-getline-v2",
         bytes({kV2 | kGetline, kClose}) + cut(40) + readFirst + after({0, 1, 2})},
        {"after-end-close-after-completion-getline-v2",
         bytes({kV2 | kGetline, kClose}) + cut(39) + rows + after({0})},
        {"after-end-close-nonblocking-getline-v2",
         bytes({kV2 | kNonBlocking | kGetline, kClose}) + cut(40) + rows + after({0, 0})},
        {"after-end-error-getlineasync-v2",
         bytes({kV2 | kGetlineAsync, kError}) + cut(31) + rows + after({0, 0})},
        {"after-end-stall-getline-v2",
         bytes({kV2 | kGetline, kStall | pause(3)}) + cut(31) + rows + after({0, 0})},
    };
    // These cases also go to copyoutpeer, next to the per-reader files written above.
    for (const auto &[name, input] : afterEnd) write("copyoutpeer", name, input);
}

// ---------------------------------------------------------------------------
// Start-ups: one piece per thing the library sends.

std::string pieces(const std::vector<std::string> &list) {
    // Frames each piece with its size as a be16 word. For example, "N" becomes the word 1 and then
    // 'N', so an empty piece is just a zero word.
    std::string out;
    for (const std::string &piece : list) out += be16(static_cast<int>(piece.size())) + piece;
    return out;
}

void startups() {
    // The four salt bytes that follow the md5 request code in the authentication message.
    const std::string salt = bytes({1, 2, 3, 4});
    // A full 3.0 start-up answer: authentication ok, two parameter statuses, the key data and an
    // idle ready message.
    const std::string ready3 = msg3('R', be32(0)) +
                               msg3('S', cstr("client_encoding") + cstr("UNICODE")) +
                               msg3('S', cstr("server_version") + cstr("7.4.8")) +
                               msg3('K', be32(77) + be32(1234)) + msg3('Z', "I");
    // The 2.0 counterpart, with no length words: authentication ok, the key data and the ready
    // byte.
    const std::string ready2 = "R" + be32(0) + "K" + be32(5) + be32(6) + "Z";
    // The answer to one set-up command: the completion tag SET and ready.
    const std::string set2 = "C" + cstr("SET") + "Z";
    // One answer that carries a BEGIN, a one-row version query and a COMMIT before a single ready
    // byte.
    const std::string version2 = "C" + cstr("BEGIN") + "P" + cstr("blank") + "T" + be16(1) +
                                 column2("version") + "D" + bytes({0x80}) +
                                 textValue2("Orvane 7.4.8 on x86") + "C" + cstr("SELECT") + "C" +
                                 cstr("COMMIT") + "Z";
    const std::string encoding2 = "P" + cstr("blank") + "T" + be16(1) + column2("enc") + "D" +
                                  bytes({0x80}) + textValue2("LATIN1") + "C" + cstr("SELECT") + "Z";
    // The refusal text sent in place of a 3.0 answer. It has no length word, and it leads the
    // seeds in which the start-up goes on under 2.0.
    const std::string oldError = "E" + cstr("FATAL:  unsupported frontend protocol");
    // The 2.0 start-up followed by its set-up answers, one piece each. The pieces follow the order
    // in which the library sends its messages.
    const std::vector<std::string> setup2 = {ready2, set2, set2, version2, encoding2};
    // Takes the first list by value and appends the rest, so a refusal can lead the set-up without
    // changing setup2 itself.
    auto with = [](std::vector<std::string> first, const std::vector<std::string> &rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    // flags: bit 0 local socket, bits 1-2 SSL mode, bit 3 reset, bit 4 trace,
    // bit 5 notices to the harness's receiver.
    const std::vector<std::tuple<std::string, int, std::vector<std::string>>> cases = {
        {"trust", 0x00, {ready3}},
        {"trust-local", 0x01, {ready3}},
        {"md5", 0x00, {msg3('R', be32(5) + salt), ready3}},
        {"password", 0x20, {msg3('R', be32(3)), ready3}},
        {"crypt", 0x10, {msg3('R', be32(4) + "ab"), ready3}},
        {"refused", 0x00, {msg3('E', fields3("FATAL", "password authentication failed"))}},
        {"prefer-no-ssl", 0x04, {"N", msg3('R', be32(5) + salt), ready3}},
        {"prefer-ssl-garbage", 0x04, {"S", "garbage that is no handshake"}},
        {"require-no-ssl", 0x06, {"N"}},
        {"allow-retry", 0x02, {msg3('E', fields3("FATAL", "no pg_hba entry")), "N", ready3}},
        {"old-server-ssl", 0x04, with({"E"}, setup2)},
        {"old-server", 0x00, with({oldError}, setup2)},
        {"old-server-md5", 0x00, with({oldError, "R" + be32(5) + salt}, setup2)},
        {"old-server-refused", 0x00, {oldError, "E" + cstr("FATAL:  no such user\n")}},
        {"reset", 0x08, {ready3, ready3}},
        {"reset-old-server", 0x18, with(with({oldError}, setup2), with({oldError}, setup2))},
        {"long-refusal", 0x00, {msg3('E', fields3("FATAL", std::string(30000, 'f').c_str()))}},
        // bit 6: the server speaks TLS.
        {"tls", 0x44, {ready3}},
        {"tls-md5-require", 0x46, {msg3('R', be32(5) + salt), ready3}},
        {"tls-refused-prefer",
         0x44,
         {msg3('E', fields3("FATAL", "no entry for SSL connections")), ready3}},
        {"tls-allow-retry", 0x42, {msg3('E', fields3("FATAL", "SSL only")), ready3}},
        {"tls-reset", 0x4c, {ready3, ready3}},
    };
    // Each seed is the flags byte followed by the framed pieces. For example, 0x4c sets bit 6
    // (TLS), gives 2 in bits 1-2, and sets bit 3 (reset). 0x18 sets reset and trace.
    for (const auto &[name, flags, list] : cases)
        write("startup", name, std::string(1, static_cast<char>(flags)) + pieces(list));
}

// ---------------------------------------------------------------------------
// Options, files, names and addresses

void options() {
    // Connection option strings, each written as it stands as a whole input. They cover quoting,
    // escapes, empty values, unknown and missing keys, and a trailing backslash.
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"dbname", "dbname = template1"},
        {"empty-host", "host='' port=5432"},
        {"host-at-end", "user=alice host="},
        {"value-is-pair", "host= port=5433"},
        {"blanks", "port =  5432 \t user='a b' password=x\\ y\\'z"},
        {"unterminated", "host='abc"},
        {"quoted-then-keyword", "host='a'port=1"},
        {"requiressl", "requiressl=1 sslmode=disable"},
        {"bad-sslmode", "sslmode=Require"},
        {"socket-dir", "host=/tmp dbname=db user=alice"},
        {"all",
         "authtype=x service= user=u password= connect_timeout=3 dbname=d host=h "
         "hostaddr=127.0.0.1 port=1 tty=t options='-c a=b' requiressl=0 sslmode=allow"},
        {"service", "service=missing"},
        {"invalid", "user=alice nosuch=1"},
        {"missing-equals", "port 5432"},
        {"trailing-backslash", "user=alice\\"},
    };
    // Each string becomes its own conninfo seed, named by its key.
    for (const auto &[name, text] : strings) write("conninfo", name, text);

    // Each input starts with the line "svc" and continues with the file's text. The cases vary the
    // groups, blanks, syntax, prefixes, a 260-byte value, and a last line without a newline.
    const std::vector<std::pair<std::string, std::string>> services = {
        {"groups",
         "svc\n# comment\n\n  [other]\nhost=elsewhere\n[svc]\nhost=localhost\nport=5433\n"
         "user=alice\n[next]\nuser=bob\n"},
        {"value-blanks", "svc\n[svc]\noptions= -c a=b \n"},
        {"syntax", "svc\n[svc]\nhost localhost\n"},
        {"unknown-key", "svc\n[svc]\nnosuch=1\n"},
        {"key-blank", "svc\n[svc]\nhost =x\n"},
        {"prefix-name", "svc\n[svcx]\nhost=x\n[ svc]\nhost=y\n"},
        {"long-line", "svc\n[svc]\nhost=" + std::string(260, 'h') + "\n"},
        {"no-newline", "svc\n[svc]\nport=1"},
    };
    // One servicefile seed per case.
    for (const auto &[name, text] : services) write("servicefile", name, text);

    // The line to look up, with fields separated by tabs. The file lines that follow it in each
    // case separate the same fields with colons.
    const std::string lookup = "localhost\t5432\tdb\talice\n";
    // Every case starts with one leading byte, which is 0 in all but group-readable, where it is
    // 1. The case names give the cases' intent: exact and wildcard matches, escaped colons and
    // backslashes, empty lookup fields, a line with four fields, and a 400-byte password.
    const std::vector<std::pair<std::string, std::string>> passwords = {
        {"exact", std::string(1, '\0') + lookup + "localhost:5432:db:alice:secret\n"},
        {"wildcards", std::string(1, '\0') + lookup + "other:1:x:y:no\n*:*:*:*:any\n"},
        {"escapes", std::string(1, '\0') + "h:x\t5432\td\\b\tal\n" + "h\\:x:5432:d\\\\b:al:p:w\n"},
        {"defaults", std::string(1, '\0') + "\t\tdb\tu\n" + "localhost:5432:db:u:pw\n"},
        {"four-fields", std::string(1, '\0') + lookup + "localhost:5432:db:alice\n"},
        {"group-readable", std::string(1, '\1') + lookup + "*:*:*:*:any\n"},
        {"long-line", std::string(1, '\0') + lookup + "*:*:*:*:" + std::string(400, 'p') + "\n"},
    };
    // One passfile seed per case.
    for (const auto &[name, text] : passwords) write("passfile", name, text);
}

// Seeds for the encnames and address harnesses.
void names() {
    // The empty name is written to a file named "empty", since an empty file name cannot be used.
    // Its contents stay empty.
    for (const char *name : {"UTF-8", "latin1", "ISO_8859-5", "win", "Windows1251", "sjis",
                             "SQL_ASCII", "mule_internal", "gb18030", "koi8r", "nosuch", ""})
        write("encnames", std::string(*name != '\0' ? name : "empty"), name);
    // A name of 65 letters, one past 64.
    write("encnames", "too-long", std::string(65, 'a'));
    write("encnames", "number", bytes({6, 0, 0, 0}));

    const std::string local(1, '\x01');
    // The first byte of each seed selects the form the rest takes; the names give the cases.
    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"dotted", bytes({0}) + "127.1"},
        {"hex", bytes({0}) + "0x7f.1"},
        {"octal", bytes({0}) + "010.0.0.1 "},
        {"refused", bytes({0}) + "1.2.3.256"},
        {"numeric-host", bytes({1}) + "127.0.0.1" + bytes({0}) + "5432"},
        {"numeric-host-inet", bytes({11}) + "10.1.2.3" + bytes({0}) + "65536"},
        {"no-host", bytes({1})},
        {"local-path", bytes({2}) + "/tmp/.s.KXSQL.5432"},
        {"local-path-long", bytes({2}) + std::string(120, 'p')},
        {"any-inet", bytes({3, 20, 8, 3, 2, 0}) + bytes({0x15, 0x38, 127, 0, 0, 1})},
        {"any-local", bytes({3, 20, 30, 2, 1, 0}) + "/tmp/.s.KXSQL.5432"},
        {"mask", bytes({4, 10, 0, 1, 2, 10, 0, 3, 4}) + "16"},
    };
    // One address seed per case.
    for (const auto &[name, input] : addresses) write("address", name, input);
}

}  // namespace

// Takes exactly one argument, the directory the corpora go under, and fails with status 2
// otherwise.
int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    // Set before any writer runs, because write builds every path from root.
    root = argv[1];
    // Each writer fills directories that the others do not touch, so their order does not change
    // the result.
    replies3();
    replies2();
    copies();
    copyIns();
    copyOutPeers();
    startups();
    options();
    names();
    // The writers do not report errors, so the run always returns 0 once it has the one argument.
    return 0;
}
