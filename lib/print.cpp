// KLprint: a whole result in one of five layouts (unaligned, aligned, boxed,
// expanded, HTML), through the user's pager when it would not fit a screen.
// Widths count bytes, so multibyte text aligns by bytes.
#include "kl_print.h"
#include "kl_port.h"
#include "kl_records.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

namespace {

// The fixed screen the pager estimate assumes.
constexpr int64_t kScreenLines = 24;
constexpr int64_t kScreenColumns = 80;

// Every allocation failure in this file ends the process with perror's message for the named call
// and exit status 1.
[[noreturn]] void outOfMemory(const char *call) {
    perror(call);
    exit(1);
}

// Zeroed; an empty array still gets a block, so that it is not taken for a
// failure.
template <class T>
T *callocOrDie(size_t count) {
    void *block = calloc(std::max<size_t>(count, 1), sizeof(T));
    if (block == nullptr) outOfMemory("calloc");
    return static_cast<T *>(block);
}

const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// Byte length of a text as a printf field width.
int widthOf(const char *text) {
    // Clamped to INT_MAX because printf's '*' width takes an int.
    return static_cast<int>(std::min<size_t>(strlen(orEmpty(text)), INT_MAX));
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    // An overflowing sum or product gives INT64_MAX, so huge widths and line counts stay large
    // instead of wrapping negative.
    return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

int64_t saturatingMul(int64_t a, int64_t b) {
    int64_t product;
    return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

constexpr bool isDigit(unsigned char c) {
    return c >= '0' && c <= '9';
}

constexpr bool mayBeInNumber(unsigned char c) {
    return isDigit(c) || c == '.' || c == 'E' || c == 'e' || c == ' ' || c == '-';
}

// Digits, points, exponents, blanks and signs only, walked by characters;
// no leading exponent, and a digit last.
bool looksNumeric(const char *value, int length, int encoding) {
    const auto *s = reinterpret_cast<const unsigned char *>(value);
    const auto end = static_cast<size_t>(length);
    size_t last = 0;
    // Stepping by KLmblen visits each character's first byte once; any non-ASCII lead byte fails
    // mayBeInNumber. Examples: "-1.5e3" passes, "e5" fails on its first byte and "12-" fails as
    // its last character is no digit.
    for (size_t i = 0; i < end && s[i] != '\0';
         i += static_cast<size_t>(KLmblen(s + i, encoding))) {
        if (!mayBeInNumber(s[i])) return false;
        last = i;
    }
    // last is the start of the last character seen; callers pass only non-empty values, so it
    // indexes a real character.
    return s[0] != 'E' && s[0] != 'e' && isDigit(s[last]);
}

// The pipe to the pager. While this thread writes to it, SIGPIPE is held
// back from the thread, so that the writes fail once the pager has quit; the
// signal they raised is taken after the pipe is closed.
class PagerPipe {
  public:
    explicit PagerPipe(const char *command) : pipe_(popen(command, "we")) {
        // Only now: the pager must not start with the signal held back.
        if (pipe_ != nullptr) sigpipe_.emplace();
    }
    ~PagerPipe() {
        if (pipe_ == nullptr) return;
        // Flushed before pclose, which waits for the pager, so a write still in the buffer that
        // fails is counted too.
        const bool failed = fflush(pipe_) != 0 || ferror(pipe_) != 0;
        pclose(pipe_);
        if (failed) sigpipe_->takeRaised();
    }
    PagerPipe(const PagerPipe &) = delete;
    PagerPipe &operator=(const PagerPipe &) = delete;
    FILE *stream() const { return pipe_; }

  private:
    FILE *pipe_;
    std::optional<SigpipeHeld> sigpipe_;
};

class Printer {
  public:
    Printer(const KXresult *res, const KLprintOptions &po);
    ~Printer();
    Printer(const Printer &) = delete;
    Printer &operator=(const Printer &) = delete;

    int64_t lineWidth() const { return lineWidth_; }
    void print(FILE *out);

  private:
    // Aligned and HTML tables are printed only after every cell is read, since widths and number
    // alignment depend on all rows.
    bool table() const { return !po_.expandedFormat && (po_.htmlFormat || po_.alignColumns); }
    bool boxed() const { return table() && !po_.htmlFormat && po_.boxedFormat; }
    // Plain separated output, written as each cell is read.
    bool unaligned() const { return !po_.expandedFormat && !po_.htmlFormat && !po_.alignColumns; }
    // Right alignment holds while every value seen so far in the column looks numeric.
    const char *align(int column) const { return notNumeric_[column] ? "left" : "right"; }
    // The last column's separator is the line end.
    const char *separatorOrEnd(int column) const { return column < columns_ - 1 ? sep_ : "\n"; }

    void writeHeading();
    void writeDashes(char dash, int64_t count);
    void printField(int row, int column);
    char *buildBorder() const;
    char *printHeaderRow();
    void printDataRow(int row, const char *border);

    FILE *out_ = nullptr;
    const KXresult *res_;
    const KLprintOptions &po_;
    const int columns_;
    const int rows_;
    const char *const sep_;  // NULL counts as empty
    const int sepWidth_;
    const char **names_;
    // Per column, set once a value fails looksNumeric while aligning and never cleared; it starts
    // false, so a column of only empty values aligns right.
    bool *notNumeric_;
    // Starts at the display name's width; table layouts widen it to the longest value.
    int *widths_;
    const char **cells_ = nullptr;  // table layouts: values of every row, by row
    int nameWidth_ = 0;             // the longest display name
    // Example: columns "id" and "name" with separator "|" give 1 + (2 + 2) + (4 + 2) = 11.
    int64_t lineWidth_ = 1;
};

Printer::Printer(const KXresult *res, const KLprintOptions &po)
    : res_(res),
      po_(po),
      columns_(KLnfields(res)),
      rows_(KLntuples(res)),
      sep_(orEmpty(po.fieldSeparator)),
      sepWidth_(widthOf(sep_)),
      names_(callocOrDie<const char *>(static_cast<size_t>(columns_))),
      notNumeric_(callocOrDie<bool>(static_cast<size_t>(columns_))),
      widths_(callocOrDie<int>(static_cast<size_t>(columns_))) {
    // The replacement list ends at its first null; an empty replacement, or a column beyond the
    // list, keeps the server's name.
    int replacements = 0;
    if (po.replacementNames != nullptr) {
        while (po.replacementNames[replacements] != nullptr) ++replacements;
    }
    for (int j = 0; j < columns_; ++j) {
        const char *replacement = j < replacements ? po.replacementNames[j] : nullptr;
        names_[j] =
            replacement != nullptr && *replacement != '\0' ? replacement : orEmpty(KLfname(res, j));
        widths_[j] = widthOf(names_[j]);
        nameWidth_ = std::max(nameWidth_, widths_[j]);
        // The separator counts twice per column.
        lineWidth_ = saturatingAdd(lineWidth_, int64_t{widths_[j]} + 2 * int64_t{sepWidth_});
    }
}

Printer::~Printer() {
    free(names_);
    free(notNumeric_);
    free(widths_);
    free(cells_);
}

void Printer::writeDashes(char dash, int64_t count) {
    for (int64_t i = 0; i < count; ++i) fputc(dash, out_);
}

void Printer::writeHeading() {
    // Expanded layouts print only a Field/Value heading, padded to the longest name when aligned.
    if (po_.expandedFormat) {
        if (po_.alignColumns)
            fprintf(out_, "%-*s%s Value\n", nameWidth_, "Field", sep_);
        else
            fprintf(out_, "%s%sValue\n", "Field", sep_);
        return;
    }
    // The dashes match the heading's length: names "id" and "name" with " | " give 2 + 3 + 4 = 9.
    int64_t dashes = 0;
    for (int j = 0; j < columns_; ++j) {
        fputs(names_[j], out_);
        dashes += widths_[j];
        if (j < columns_ - 1) {
            fputs(sep_, out_);
            dashes += sepWidth_;
        }
    }
    fputc('\n', out_);
    writeDashes('-', dashes);
    fputc('\n', out_);
}

void Printer::printField(int row, int column) {
    const char *value = KLgetvalue(res_, row, column);
    const int length = KLgetlength(res_, row, column);
    // An empty value prints nothing; unaligned output still writes its separator so later columns
    // keep their places, and in tables the cell stays null and prints as empty.
    if (length < 1 || value == nullptr || *value == '\0') {
        if (unaligned()) fputs(separatorOrEnd(column), out_);
        return;
    }
    // Only tested while the column still counts as numeric, so each column is scanned until its
    // first non-numeric value.
    if (po_.alignColumns && !notNumeric_[column] &&
        !looksNumeric(value, length, res_->resultEncoding))
        notNumeric_[column] = true;

    if (po_.expandedFormat) {
        if (po_.htmlFormat)
            fprintf(out_, "<tr><td align=left><b>%s</b></td><td align=%s>%s</td></tr>\n",
                    names_[column], align(column), value);
        else if (po_.alignColumns)
            fprintf(out_, "%-*s%s %s\n", nameWidth_, names_[column], sep_, value);
        else
            fprintf(out_, "%s%s%s\n", names_[column], sep_, value);
    } else if (table()) {
        widths_[column] = std::max(widths_[column], length);
        // Row-major, indexed in 64 bits so a row times columns past INT_MAX does not overflow.
        cells_[int64_t{row} * columns_ + column] = value;
    } else {
        fputs(value, out_);
        fputs(separatorOrEnd(column), out_);
    }
}

// Boxed: "+" per separator byte at both ends and between columns, each
// column two wider than its values; aligned: one segment per column.
char *Printer::buildBorder() const {
    const bool box = boxed();
    const int64_t pad = box ? 2 : 0;
    // Example: boxed, widths 2 and 4, separator "|": 2 + (2 + 2 + 1) + (4 + 2 + 1) = 14 bytes for
    // "+----+------+" and its NUL; aligned gives "--+----" in 8.
    int64_t size = box ? int64_t{sepWidth_} + 1 : 1;
    for (int j = 0; j < columns_; ++j) {
        const bool sepAfter = box || j < columns_ - 1;
        size = saturatingAdd(size, widths_[j] + pad + (sepAfter ? sepWidth_ : 0));
    }
    // A saturated size is treated as out of memory rather than allocated.
    if (size == INT64_MAX) outOfMemory("malloc");
    auto *border = static_cast<char *>(malloc(static_cast<size_t>(size)));
    if (border == nullptr) outOfMemory("malloc");

    char *p = border;
    if (box) p = std::fill_n(p, sepWidth_, '+');
    for (int j = 0; j < columns_; ++j) {
        p = std::fill_n(p, widths_[j] + pad, '-');
        if (box || j < columns_ - 1) p = std::fill_n(p, sepWidth_, '+');
    }
    *p = '\0';
    return border;
}

char *Printer::printHeaderRow() {
    if (po_.htmlFormat) {
        fputs("<tr>", out_);
        for (int j = 0; j < columns_; ++j)
            fprintf(out_, "<th align=%s>%s</th>", align(j), names_[j]);
        fputs("</tr>\n", out_);
        return nullptr;
    }
    // Built before the server's names widen a column, so a long name may
    // stick out of its border segment.
    char *border = buildBorder();
    const bool box = boxed();
    // Boxed: the top border, then the row's opening separator.
    if (box) fprintf(out_, "%s\n%s", border, sep_);
    for (int j = 0; j < columns_; ++j) {
        const char *name = orEmpty(KLfname(res_, j));
        widths_[j] = std::max(widths_[j], widthOf(name));
        if (box)
            fprintf(out_, notNumeric_[j] ? " %-*s " : " %*s ", widths_[j], name);
        else
            fprintf(out_, notNumeric_[j] ? "%-*s" : "%*s", widths_[j], name);
        if (box || j < columns_ - 1) fputs(sep_, out_);
    }
    fprintf(out_, "\n%s\n", border);
    return border;
}

// Pads each cell to its width, left or right by notNumeric_; boxed rows add a blank on each side,
// matching the two extra dashes per border segment.
void Printer::printDataRow(int row, const char *border) {
    const bool box = boxed();
    if (po_.htmlFormat)
        fputs("<tr>", out_);
    else if (box)
        fputs(sep_, out_);
    for (int j = 0; j < columns_; ++j) {
        const char *text = orEmpty(cells_[int64_t{row} * columns_ + j]);
        if (po_.htmlFormat)
            fprintf(out_, "<td align=%s>%s</td>", align(j), text);
        else if (box)
            fprintf(out_, notNumeric_[j] ? " %-*s " : " %*s ", widths_[j], text);
        else
            fprintf(out_, notNumeric_[j] ? "%-*s" : "%*s", widths_[j], text);
        if (!po_.htmlFormat && (box || j < columns_ - 1)) fputs(sep_, out_);
    }
    if (po_.htmlFormat)
        fputs("</tr>", out_);
    else if (box)
        fprintf(out_, "\n%s", border);
    fputc('\n', out_);
}

void Printer::print(FILE *out) {
    out_ = out;
    const char *attributes = orEmpty(po_.tableAttributes);
    // Table layouts allocate room for every cell; the others write the heading now, as their rows
    // print at once.
    if (table())
        cells_ =
            callocOrDie<const char *>(static_cast<size_t>(rows_) * static_cast<size_t>(columns_));
    else if (po_.showHeadings && !po_.htmlFormat)
        writeHeading();

    const bool expandedHtml = po_.expandedFormat && po_.htmlFormat;
    if (expandedHtml) {
        if (po_.caption != nullptr)
            fprintf(out_, "<centre><h2>%s</h2></centre>\n", po_.caption);
        else
            fprintf(out_, "<centre><h2>Query retrieved %d rows * %d fields</h2></centre>\n", rows_,
                    columns_);
    }
    // For table layouts this pass only gathers cells and widths; they are written below.
    for (int i = 0; i < rows_; ++i) {
        if (expandedHtml)
            fprintf(out_, "<table %s><caption align=high>%d</caption>\n", attributes, i);
        else if (po_.expandedFormat)
            fprintf(out_, "-- RECORD %d --\n", i);
        for (int j = 0; j < columns_; ++j) printField(i, j);
        if (expandedHtml) fputs("</table>\n", out_);
    }

    if (table()) {
        if (po_.htmlFormat && po_.showHeadings) {
            if (po_.caption != nullptr)
                fprintf(out_, "<table %s><caption align=high>%s</caption>\n", attributes,
                        po_.caption);
            else
                fprintf(out_,
                        "<table %s><caption align=high>Retrieved %d rows * %d fields</caption>\n",
                        attributes, rows_, columns_);
        } else if (po_.htmlFormat) {
            fprintf(out_, "<table %s>", attributes);
        }
        // Without the header row a boxed row still closes with the border
        // the header row would have drawn.
        char *border = po_.showHeadings ? printHeaderRow() : boxed() ? buildBorder() : nullptr;
        for (int i = 0; i < rows_; ++i) printDataRow(i, border);
        free(border);
    }
    if (po_.showHeadings && !po_.htmlFormat) {
        const int total = KLntuples(res_);
        fprintf(out_, "(%d row%s)\n\n", total, total == 1 ? "" : "s");
    }
    // Expanded HTML closed each record's table already; every other HTML layout closes its single
    // table here.
    if (po_.htmlFormat && !po_.expandedFormat) fputs("</table>\n", out_);
}

}  // namespace

bool klWantPager(const KLprintOptions &po, int rows, int columns, int64_t lineWidth,
                 const KLpagerFacts &facts) {
    // Paging needs the option, output to stdout, both stdin and stdout on a terminal, and a
    // non-empty PAGER; HTML never pages.
    if (!po.usePager || !facts.toStdout || !facts.stdinIsTty || !facts.stdoutIsTty) return false;
    if (facts.pager == nullptr || *facts.pager == '\0' || po.htmlFormat) return false;
    // Expanded: one line per field plus a record header per row, so 3 rows of 5 columns give 3 × 6
    // = 18 lines, under the 24 of a screen.
    if (po.expandedFormat) return saturatingMul(rows, int64_t{columns} + 1) >= kScreenLines;
    const int64_t wraps = lineWidth / kScreenColumns;  // extra screen lines per line
    int64_t lines = saturatingMul(rows, wraps + 1);
    if (po.boxedFormat) lines = saturatingMul(lines, 2);
    if (po.showHeadings) return lines >= kScreenLines - (2 * wraps + 2) - 2;
    return lines >= kScreenLines;
}

void KLprint(FILE *fout, const KXresult *res, const KLprintOptions *po) {
    if (KLnfields(res) < 1) return;
    // Built before printing so its lineWidth, from the display names, can feed the pager decision.
    Printer printer(res, *po);
    if (fout == nullptr) fout = stdout;

    const char *pagerCommand = getenv("PAGER");
    const KLpagerFacts facts{fout == stdout, isatty(fileno(stdin)) == 1,
                             isatty(fileno(stdout)) == 1, pagerCommand};
    if (klWantPager(*po, KLntuples(res), KLnfields(res), printer.lineWidth(), facts)) {
        PagerPipe pager(pagerCommand);
        // When the pager cannot start, output falls back to fout; on success the pipe is closed by
        // PagerPipe's destructor after printing returns.
        if (pager.stream() != nullptr) {
            printer.print(pager.stream());
            return;
        }
    }
    printer.print(fout);
}
