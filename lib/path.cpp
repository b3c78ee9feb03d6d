// Path names in which both '/' and '\' separate components, and a drive
// letter may lead an absolute path.
#include "kl_port.h"

#include "libkl.h"

#include <cstring>

namespace {

constexpr bool is_separator(char c) {
    return c == '/' || c == '\\';
}

}  // namespace

int is_absolute_path(const char *filename) {
    if (is_separator(filename[0])) return 1;
    // Each test passes only on a non-NUL byte, so the next index is in bounds.
    return klIsAsciiLetter(static_cast<unsigned char>(filename[0])) && filename[1] == ':' &&
           is_separator(filename[2]);
}

char *first_path_separator(const char *filename) {
    return const_cast<char *>(strpbrk(filename, "/\\"));
}

char *last_path_separator(const char *filename) {
    const char *last = nullptr;
    for (const char *p = filename; *p != '\0'; ++p) {
        if (is_separator(*p)) last = p;
    }
    return const_cast<char *>(last);
}

const char *get_progname(const char *argv0) {
    const char *sep = last_path_separator(argv0);
    return sep == nullptr ? argv0 : sep + 1;
}
