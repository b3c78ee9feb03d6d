// Encoding names: cleaning, the bisection over the accepted names, the
// length limit and its message, and the validity ranges.
#include "kl_encnames.h"
#include "libkl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <string>

namespace {

// Runs the action with standard error sent to a temporary file and returns
// what it wrote there.
template <typename Action>
std::string stderr_of(Action action) {
    // With no temporary file, a marker text comes back, so comparisons with an empty expectation
    // fail instead of crashing.
    FILE *file = tmpfile();
    if (file == nullptr) return "(no temporary file)";
    // Flushing first keeps output already buffered out of the file; the second flush pushes the
    // action's output in before the descriptor is restored.
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(file), STDERR_FILENO);
    action();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string text;
    // The writes left the position at the end of the file.
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    fclose(file);
    return text;
}

struct NameCase {
    const char *name;
    KXencoding encoding;
};

// The cases show case, hyphens and underscores being ignored ("Utf_8" and "utf8" both give 6),
// aliases sharing one number, and null, empty, partial or padded names giving -1.
constexpr NameCase kNameCases[] = {
    {"UTF-8", 6},         {"utf8", 6},           {"Unicode", 6},
    {"Utf_8", 6},         {"ISO-8859-1", 8},     {"latin1", 8},
    {"Latin-1", 8},       {"ISO_8859_9", 12},    {"ISO-8859-10", 13},
    {"ISO-8859-5", 24},   {"LATIN10", 17},       {"KOI8-R", 21},
    {"Shift_JIS", 28},    {"MS_Kanji", 28},      {"windows-932", 28},
    {"VSCII", 19},        {"ABC", 19},           {"TCVN5712", 19},
    {"Windows-1258", 19}, {"win", 22},           {"windows-1250", 32},
    {"windows950", 29},   {nullptr, -1},         {"", -1},
    {"--", -1},           {"utf", -1},           {"utf88", -1},
    {"zz", -1},           {"l\xc3\xa4tin1", -1},  // the a-umlaut is dropped: "ltin1"
};

TEST(EncodingNames, NamesInAnySpellingFindTheirNumberSilently) {
    const std::string err = stderr_of([] {
        for (const NameCase &c : kNameCases) {
            EXPECT_EQ(kx_char_to_encoding(c.name), c.encoding) << (c.name ? c.name : "(NULL)");
        }
    });
    // Failed lookups stay silent; only over-long names print.
    EXPECT_EQ(err, "");
}

TEST(EncodingNames, EveryAcceptedNameFindsItsRowInAnyCase) {
    // The count is pinned so that a changed table stops the test rather than skipping rows.
    ASSERT_EQ(kx_encname_tbl_sz, 66u);
    for (uint32_t i = 0; i < kx_encname_tbl_sz; ++i) {
        const KXencodingName &row = kx_encname_tbl[i];
        EXPECT_EQ(kx_char_to_encname_struct(row.name), &row) << row.name;
        // A row named "ab" becomes "-A_B_": upper case with punctuation around every character,
        // which must still find the same row.
        std::string shouted = "-";
        for (const char *p = row.name; *p != '\0'; ++p) {
            shouted.push_back(static_cast<char>(toupper(static_cast<unsigned char>(*p))));
            shouted.push_back('_');
        }
        EXPECT_EQ(kx_char_to_encname_struct(shouted.c_str()), &row) << shouted;
    }
}

TEST(EncodingNames, CanonicalNamesRoundTripAndOthersAreEmpty) {
    // Every number from 0 to kLastEncoding maps to a name that maps back to it.
    for (KXencoding n = 0; n <= kLastEncoding; ++n) {
        EXPECT_EQ(kx_char_to_encoding(kx_encoding_to_char(n)), n) << kx_encoding_to_char(n);
    }
    EXPECT_STREQ(kx_encoding_to_char(0), "SQL_ASCII");
    EXPECT_STREQ(kx_encoding_to_char(33), "GB18030");
    // Out-of-range numbers give an empty string, never null.
    for (int n : {34, -1, INT_MIN, INT_MAX}) {
        ASSERT_NE(kx_encoding_to_char(n), nullptr) << n;
        EXPECT_STREQ(kx_encoding_to_char(n), "") << n;
    }
}

TEST(EncodingNames, NamesOver64CharactersAreRefusedWithAMessageEachTime) {
    // 4 + 60 = 64 characters; stripped of underscores it is "utf8", so the limit counts the raw
    // length, and one more underscore exceeds it.
    const std::string at_limit = "utf8" + std::string(60, '_');
    const std::string over_limit = at_limit + "_";
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(kx_char_to_encoding(at_limit.c_str()), 6); }), "");
    // Each refused call prints its own line, so the two calls print two.
    EXPECT_EQ(stderr_of([&] {
                  EXPECT_EQ(kx_char_to_encoding(over_limit.c_str()), -1);
                  EXPECT_EQ(kx_char_to_encname_struct(over_limit.c_str()), nullptr);
              }),
              "encoding name too long\nencoding name too long\n");
}

TEST(EncodingNames, ServerAndClientValidity) {
    struct Case {
        const char *name;
        KXencoding server;
        KXencoding client;
    };
    // SJIS and GB18030 are accepted only as client encodings.
    constexpr Case kCases[] = {
        {"SQL_ASCII", 0, 0}, {"ISO_8859_8", 27, 27}, {"SJIS", -1, 28},
        {"GB18030", -1, 33}, {"nonsense", -1, -1},   {nullptr, -1, -1},
    };
    for (const Case &c : kCases) {
        const char *shown = c.name ? c.name : "(NULL)";
        EXPECT_EQ(kx_valid_server_encoding(c.name), c.server) << shown;
        EXPECT_EQ(kx_valid_client_encoding(c.name), c.client) << shown;
    }
}

}  // namespace
