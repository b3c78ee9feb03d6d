// Error texts and user and host lookups through the C library's reentrant
// calls: every entry lives in storage the caller passes in.
#include "kl_port.h"

#include <cstring>
#include <netdb.h>
#include <pwd.h>

char *klStrerror(int errnum, char *strerrbuf, size_t buflen) {
    if (buflen == 0) return strerrbuf;
    char text[256];
    strncpy(strerrbuf, strerror_r(errnum, text, sizeof text), buflen);
    strerrbuf[buflen - 1] = '\0';
    return strerrbuf;
}

int klGetpwuid(uid_t user_id, passwd *resultbuf, char *buffer, size_t buflen, passwd **result) {
    getpwuid_r(user_id, resultbuf, buffer, buflen, result);
    return *result == nullptr ? -1 : 0;
}

int klGethostbyname(const char *name, hostent *resultbuf, char *buffer, size_t buflen,
                    hostent **result, int *herrno) {
    int code = 0;
    gethostbyname_r(name, resultbuf, buffer, buflen, result, &code);
    if (*result == nullptr) {
        // Callers read a failed lookup's code where the non-reentrant lookup
        // leaves it.
        h_errno = code;
        return -1;
    }
    *herrno = code;
    return 0;
}
