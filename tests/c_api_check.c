/* A plain C program against the public header: it must compile and link. */
#include "libkl.h"

#include <string.h>

int main(void) {
    KLExpBuffer buf = createKLExpBuffer();
    KXresult *res = KLmakeEmptyKXresult(NULL, KXRES_COMMAND_OK);
    /* Each check runs only if all the ones before it passed, chained by &&. */
    int ok = buf != NULL && res != NULL && KLresultStatus(res) == KXRES_COMMAND_OK &&
             strcmp(KLresStatus(KXRES_FATAL_ERROR), "KXRES_FATAL_ERROR") == 0 &&
             strcmp(KLerrorMessage(NULL), "connection pointer is NULL\n") == 0;
    char escaped[7];
    const unsigned char utf8[] = {0xC3, 0xA9, 0};
    /* Row 6 of the encoding table is UNICODE, so the two bytes 0xC3 0xA9 measure as one 2-byte
       character. */
    ok = ok && KLescapeString(escaped, "a'\\", 3) == 5 && strcmp(escaped, "a''\\\\") == 0 &&
         KLmblen(utf8, 6) == 2 && kx_utf_mblen(utf8) == 2;
    KLclear(res);
    destroyKLExpBuffer(buf);
    return ok ? 0 : 1;
}
