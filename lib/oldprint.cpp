// The two older result printers: KLdisplayTuples (separated columns,
// optionally filled out to their widths) and KLprintTuples (one format per
// cell, bordered or terse). Neither pages nor looks at encodings.
#include "kl_print.h"
#include "kl_port.h"
#include "kl_records.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Printed in place of a missing name or value.
const char *orEmpty(const char *text) {
    return text != nullptr ? text : "";
}

// width - length + 1 fill characters; none when the text is wider.
void padColumn(int64_t length, int width, char fill, FILE *out) {
    for (int64_t i = length; i <= width; ++i) fputc(fill, out);
}

// Each column's width: its name's byte length or its longest value.
std::unique_ptr<int[]> columnWidths(const KXresult *res, int columns, int rows) {
    std::unique_ptr<int[]> widths(new (std::nothrow) int[static_cast<size_t>(columns)]());
    if (widths == nullptr) return nullptr;
    for (int j = 0; j < columns; ++j) {
        widths[j] = static_cast<int>(std::min<size_t>(strlen(orEmpty(KLfname(res, j))), INT_MAX));
        for (int i = 0; i < rows; ++i) widths[j] = std::max(widths[j], KLgetlength(res, i, j));
    }
    return widths;
}

}  // namespace

void KLdisplayTuples(const KXresult *res, FILE *fp, int fillAlign, const char *fieldSep,
                     int printHeader, int quiet) {
    if (fieldSep == nullptr) fieldSep = " ";
    const int columns = std::max(KLnfields(res), 0);
    const int rows = KLntuples(res);
    if (fp == nullptr) fp = stdout;

    std::unique_ptr<int[]> widths;
    if (fillAlign) {
        widths = columnWidths(res, columns, rows);
        // Without the widths the columns cannot be filled out: nothing is
        // written rather than a layout that was not asked for.
        if (widths == nullptr) return;
    }

    if (printHeader) {
        for (int j = 0; j < columns; ++j) {
            const char *name = orEmpty(KLfname(res, j));
            fputs(name, fp);
            if (fillAlign) padColumn(static_cast<int64_t>(strlen(name)), widths[j], ' ', fp);
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
        for (int j = 0; j < columns; ++j) {
            if (fillAlign) padColumn(0, widths[j], '-', fp);
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
    }

    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) {
            const char *value = orEmpty(KLgetvalue(res, i, j));
            fputs(value, fp);
            if (fillAlign) padColumn(static_cast<int64_t>(strlen(value)), widths[j], ' ', fp);
            fputs(fieldSep, fp);
        }
        fputc('\n', fp);
    }

    if (!quiet) fprintf(fp, "\nQuery returned %d row%s.\n", rows, rows == 1 ? "" : "s");
    fflush(fp);
}

void KLprintTuples(const KXresult *res, FILE *fout, int printAttNames, int terseOutput,
                   int colWidth) {
    const int columns = KLnfields(res);
    const int rows = KLntuples(res);
    if (columns <= 0) return;

    // Each cell is "%s %s", or "%s %-<colWidth>s" with a width: the prefix,
    // a blank, the text.
    const char *prefix = terseOutput ? "" : "|";
    auto writeCell = [&](const char *text) {
        if (colWidth > 0)
            fprintf(fout, "%s %-*s", prefix, colWidth, orEmpty(text));
        else
            fprintf(fout, "%s %s", prefix, orEmpty(text));
    };
    // The border has 14 dashes per column and one more.
    auto writeBorder = [&] {
        for (int64_t i = 0; i < 14 * int64_t{columns} + 1; ++i) fputc('-', fout);
        fputc('\n', fout);
    };
    auto endLine = [&] {
        if (terseOutput) {
            fputc('\n', fout);
        } else {
            fputs("|\n", fout);
            writeBorder();
        }
    };

    if (!terseOutput) writeBorder();
    if (printAttNames) {
        for (int j = 0; j < columns; ++j) writeCell(KLfname(res, j));
        endLine();
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) writeCell(KLgetvalue(res, i, j));
        endLine();
    }
}
