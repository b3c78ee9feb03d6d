/* cities.c: the cities above a population, through a query with a parameter. */
#include <stdio.h>

#include <libkl.h>

int main(int argc, char **argv) {
    /* Keywords the string leaves out come from the environment and the defaults. */
    const char *conninfo = argc > 1 ? argv[1] : "dbname=orvane";
    const char *minimum = argc > 2 ? argv[2] : "1000000";

    KXconn *conn = KLconnectdb(conninfo);
    if (KLstatus(conn) != KXCONN_READY) {
        /* Every error text ends in a newline. */
        fprintf(stderr, "cannot connect: %s", KLerrorMessage(conn));
        KLfinish(conn); /* a failed connection is released too */
        return 1;
    }

    /* The value travels apart from the SQL text: it needs no quoting. */
    const char *values[1] = {minimum};
    KXresult *res = KLexecParams(conn,
                                 "SELECT name, population FROM cities"
                                 " WHERE population > $1 ORDER BY population",
                                 1, NULL, values, NULL, NULL, 0);
    if (KLresultStatus(res) != KXRES_TUPLES_OK) {
        fprintf(stderr, "query failed: %s", KLerrorMessage(conn));
        KLclear(res);
        KLfinish(conn);
        return 1;
    }
    for (int row = 0; row < KLntuples(res); row++)
        printf("%-10s %10s\n", KLgetvalue(res, row, 0), KLgetvalue(res, row, 1));

    KLclear(res);
    KLfinish(conn);
    return 0;
}
