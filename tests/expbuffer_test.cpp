#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "kl_buffer.h"

namespace {

// A heap buffer released at scope end.
struct Buffer {
    KLExpBuffer buf = createKLExpBuffer();
    ~Buffer() { destroyKLExpBuffer(buf); }
    std::string text() const { return std::string(buf->text, buf->length); }
};

struct GrowthCase {
    unsigned int before;  // characters already in a fresh 256-byte buffer
    unsigned int output;  // characters the format produces
    unsigned int capacity;
};

// Output fits in place only with a byte to spare after the NUL, and only when
// more than 16 bytes are free at all.
TEST(ExpBuffer, FormattingGrowsOnlyWhenTheOutputDoesNotFitWithASpareByte) {
    const GrowthCase cases[] = {
        {0, 253, 256},   {0, 254, 512}, {100, 153, 256},
        {100, 154, 512}, {239, 1, 256},  // 16 bytes free beyond the text and NUL: tried in place
        {240, 1, 512},                   // 16 bytes free in all: doubled before trying
        {0, 600, 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "before " << c.before << ", output " << c.output);
        Buffer b;
        ASSERT_EQ(b.buf->capacity, 256u);
        std::string prefix(c.before, 'p'), out(c.output, 'o');
        appendKLExpBufferStr(b.buf, prefix.c_str());
        appendKLExpBuffer(b.buf, "%s", out.c_str());
        EXPECT_EQ(b.buf->capacity, c.capacity);
        EXPECT_EQ(b.text(), prefix + out);
        EXPECT_EQ(b.buf->text[b.buf->length], '\0');
    }
}

TEST(ExpBuffer, BufferWithoutBlockGetsA64ByteBlockThenDoubles) {
    Buffer b;
    termKLExpBuffer(b.buf);
    EXPECT_EQ(b.buf->text, nullptr);
    EXPECT_EQ(b.buf->capacity, 0u);
    appendKLExpBufferChar(b.buf, 'x');
    EXPECT_EQ(b.buf->capacity, 64u);
    EXPECT_STREQ(b.buf->text, "x");

    termKLExpBuffer(b.buf);
    printfKLExpBuffer(b.buf, "%s", std::string(100, 'y').c_str());
    EXPECT_EQ(b.buf->capacity, 128u);
    EXPECT_EQ(b.text(), std::string(100, 'y'));
}

TEST(ExpBuffer, PrintfReplacesAppendKeepsBinaryCountsNuls) {
    Buffer b;
    printfKLExpBuffer(b.buf, "first %d", 1);
    printfKLExpBuffer(b.buf, "second %d", 2);
    EXPECT_EQ(b.text(), "second 2");
    appendKLExpBuffer(b.buf, ", %s", "more");
    appendKLExpBufferChar(b.buf, '!');
    EXPECT_EQ(b.text(), "second 2, more!");

    resetKLExpBuffer(b.buf);
    EXPECT_EQ(b.buf->length, 0u);
    EXPECT_STREQ(b.buf->text, "");
    appendBinaryKLExpBuffer(b.buf, "a\0b", 3);
    EXPECT_EQ(b.buf->length, 3u);
    EXPECT_EQ(b.text(), std::string("a\0b", 3));
    EXPECT_EQ(b.buf->text[3], '\0');
}

TEST(ExpBuffer, RequestsPastIntMaxAreRefusedAndChangeNothing) {
    Buffer b;
    appendKLExpBufferStr(b.buf, "keep");
    char *text = b.buf->text;
    EXPECT_EQ(enlargeKLExpBuffer(b.buf, INT_MAX - 4), 0);
    EXPECT_EQ(enlargeKLExpBuffer(b.buf, UINT_MAX), 0);
    appendBinaryKLExpBuffer(b.buf, "x", UINT_MAX);
    EXPECT_EQ(b.buf->text, text);
    EXPECT_EQ(b.buf->capacity, 256u);
    EXPECT_EQ(b.text(), "keep");
    EXPECT_EQ(enlargeKLExpBuffer(b.buf, 251), 1);  // 4 + 251 + NUL fills the block exactly
    EXPECT_EQ(b.buf->capacity, 256u);
}

// A formatting error must not be mistaken for output that did not fit: that
// would double the block all the way to INT_MAX.
TEST(ExpBuffer, FormattingErrorLeavesTheBufferAsItWas) {
    Buffer b;
    appendKLExpBufferStr(b.buf, "keep");
    // Not representable in the C locale the tests run in.
    appendKLExpBuffer(b.buf, "%ls", L"\u00e9");
    EXPECT_EQ(b.buf->capacity, 256u);
    EXPECT_EQ(b.buf->length, 4u);
    EXPECT_EQ(std::string(b.buf->text), "keep");
}

TEST(ExpBuffer, NullBufferIsIgnoredWhereAllowed) {
    resetKLExpBuffer(nullptr);
    destroyKLExpBuffer(nullptr);
}

}  // namespace
