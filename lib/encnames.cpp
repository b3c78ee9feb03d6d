// Encoding names and numbers. Names from applications, the environment and
// the server are looked up in a cleaned form (ASCII letters and digits only,
// lower case), so that "UTF-8", "utf8" and "Utf_8" are one name.
#include "kl_encnames.h"

#include "kl_port.h"
#include "libkl.h"

#include <cstring>
#include <iterator>
#include <string_view>

constexpr KXencodingName kx_enc2name_tbl[kLastEncoding + 1] = {
    {"SQL_ASCII", 0},   {"EUC_JP", 1},      {"EUC_CN", 2},      {"EUC_KR", 3},
    {"EUC_TW", 4},      {"JOHAB", 5},       {"UNICODE", 6},     {"MULE_INTERNAL", 7},
    {"LATIN1", 8},      {"LATIN2", 9},      {"LATIN3", 10},     {"LATIN4", 11},
    {"LATIN5", 12},     {"LATIN6", 13},     {"LATIN7", 14},     {"LATIN8", 15},
    {"LATIN9", 16},     {"LATIN10", 17},    {"WIN1256", 18},    {"TCVN", 19},
    {"WIN874", 20},     {"KOI8", 21},       {"WIN", 22},        {"ALT", 23},
    {"ISO_8859_5", 24}, {"ISO_8859_6", 25}, {"ISO_8859_7", 26}, {"ISO_8859_8", 27},
    {"SJIS", 28},       {"BIG5", 29},       {"GBK", 30},        {"UHC", 31},
    {"WIN1250", 32},    {"GB18030", 33},
};

// The numbers in some names are not the encoding's own: "iso88599" is
// LATIN5, and "win" alone is the Cyrillic encoding 22.
constexpr KXencodingName kx_encname_tbl[] = {
    {"abc", 19},         {"alt", 23},         {"big5", 29},        {"euccn", 2},
    {"eucjp", 1},        {"euckr", 3},        {"euctw", 4},        {"gb18030", 33},
    {"gbk", 30},         {"iso88591", 8},     {"iso885910", 13},   {"iso885913", 14},
    {"iso885914", 15},   {"iso885915", 16},   {"iso885916", 17},   {"iso88592", 9},
    {"iso88593", 10},    {"iso88594", 11},    {"iso88595", 24},    {"iso88596", 25},
    {"iso88597", 26},    {"iso88598", 27},    {"iso88599", 12},    {"johab", 5},
    {"koi8", 21},        {"koi8r", 21},       {"latin1", 8},       {"latin10", 17},
    {"latin2", 9},       {"latin3", 10},      {"latin4", 11},      {"latin5", 12},
    {"latin6", 13},      {"latin7", 14},      {"latin8", 15},      {"latin9", 16},
    {"mskanji", 28},     {"muleinternal", 7}, {"shiftjis", 28},    {"sjis", 28},
    {"sqlascii", 0},     {"tcvn", 19},        {"tcvn5712", 19},    {"uhc", 31},
    {"unicode", 6},      {"utf8", 6},         {"vscii", 19},       {"win", 22},
    {"win1250", 32},     {"win1251", 22},     {"win1256", 18},     {"win1258", 19},
    {"win874", 20},      {"win932", 28},      {"win936", 30},      {"win949", 31},
    {"win950", 29},      {"windows1250", 32}, {"windows1251", 22}, {"windows1256", 18},
    {"windows1258", 19}, {"windows874", 20},  {"windows932", 28},  {"windows936", 30},
    {"windows949", 31},  {"windows950", 29},  {nullptr, 0},
};

constexpr uint32_t kx_encname_tbl_sz = std::size(kx_encname_tbl) - 1;

namespace {

// Longest name looked up; the cleaned copy never needs more.
constexpr size_t kMaxEncodingNameLength = 64;

constexpr bool is_ascii_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

constexpr bool is_cleaned_name(std::string_view name) {
    for (unsigned char c : name) {
        if (!is_ascii_digit(c) && !(c >= 'a' && c <= 'z')) return false;
    }
    return !name.empty() && name.size() <= 12;
}

// The bisection relies on strict strcmp order and on keys in cleaned form.
constexpr bool accepted_names_are_sorted_and_clean() {
    for (uint32_t i = 0; i < kx_encname_tbl_sz; ++i) {
        const KXencodingName &row = kx_encname_tbl[i];
        if (!is_cleaned_name(row.name)) return false;
        if (row.encoding < 0 || row.encoding > kLastEncoding) return false;
        if (i > 0 && std::string_view(kx_encname_tbl[i - 1].name) >= row.name) return false;
    }
    return kx_encname_tbl[kx_encname_tbl_sz].name == nullptr;
}
static_assert(kx_encname_tbl_sz == 66);
static_assert(accepted_names_are_sorted_and_clean());

constexpr bool canonical_names_are_in_order() {
    for (KXencoding n = 0; n <= kLastEncoding; ++n) {
        if (kx_enc2name_tbl[n].encoding != n) return false;
    }
    return true;
}
static_assert(canonical_names_are_in_order());

// Keeps ASCII letters and digits, folding letters to lower case; out must
// hold strlen(name) + 1 bytes.
void clean_encoding_name(const char *name, char *out) {
    for (const char *p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (klIsAsciiLetter(c)) {
            *out++ = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        } else if (is_ascii_digit(c)) {
            *out++ = static_cast<char>(c);
        }
    }
    *out = '\0';
}

// Most probes differ in the first byte, so strcmp runs only when it agrees.
int compare_names(const char *key, const char *name) {
    if (key[0] != name[0]) {
        return static_cast<unsigned char>(key[0]) < static_cast<unsigned char>(name[0]) ? -1 : 1;
    }
    return strcmp(key, name);
}

KXencoding encoding_up_to(const char *name, KXencoding last) {
    const KXencoding enc = kx_char_to_encoding(name);
    return enc >= 0 && enc <= last ? enc : -1;
}

}  // namespace

const KXencodingName *kx_char_to_encname_struct(const char *name) {
    if (name == nullptr || name[0] == '\0') return nullptr;
    if (strnlen(name, kMaxEncodingNameLength + 1) > kMaxEncodingNameLength) {
        fprintf(stderr, "encoding name too long\n");
        return nullptr;
    }
    char key[kMaxEncodingNameLength + 1];
    clean_encoding_name(name, key);

    // Signed bounds: high drops below low when the key sorts before row 0.
    int low = 0;
    int high = static_cast<int>(kx_encname_tbl_sz) - 1;
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        const int cmp = compare_names(key, kx_encname_tbl[mid].name);
        if (cmp == 0) return &kx_encname_tbl[mid];
        if (cmp < 0) {
            high = mid - 1;
        } else {
            low = mid + 1;
        }
    }
    return nullptr;
}

KXencoding kx_char_to_encoding(const char *name) {
    const KXencodingName *row = kx_char_to_encname_struct(name);
    return row == nullptr ? -1 : row->encoding;
}

KXencoding kx_valid_client_encoding(const char *name) {
    return encoding_up_to(name, kLastEncoding);
}

KXencoding kx_valid_server_encoding(const char *name) {
    return encoding_up_to(name, kLastServerEncoding);
}

const char *kx_encoding_to_char(int encoding) {
    // One unsigned comparison rejects negative numbers too.
    if (static_cast<uint32_t>(encoding) > static_cast<uint32_t>(kLastEncoding)) return "";
    return kx_enc2name_tbl[encoding].name;
}
