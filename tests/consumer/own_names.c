/* A program that uses for itself names the library has inside: linked with
 * the archive, its names and the library's stay apart. Prints what it gives
 * them after a query has run. */
#include <stdio.h>

#include <libkl.h>

const char *EnvironmentOptions = "the program's options";
int kx_wchar_table[2] = {1, 2};
const unsigned kx_encname_tbl_sz = 40;

int main(int argc, char **argv) {
    KXconn *conn = KLconnectdb(argc > 1 ? argv[1] : "dbname=orvane");
    KXresult *res = KLexec(conn, "SELECT 42");
    if (KLresultStatus(res) != KXRES_TUPLES_OK) {
        fprintf(stderr, "query failed: %s", KLerrorMessage(conn));
        KLclear(res);
        KLfinish(conn);
        return 1;
    }
    printf("%s %s %d %u\n", KLgetvalue(res, 0, 0), EnvironmentOptions,
           kx_wchar_table[0] + kx_wchar_table[1], kx_encname_tbl_sz);
    KLclear(res);
    KLfinish(conn);
    return 0;
}
