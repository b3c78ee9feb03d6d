/*
 * catscan: lists the server's databases through a cursor.
 *
 * Opens a connection from the connection string given as the first argument
 * (default "dbname = template1"), declares a cursor over kx_database inside a
 * transaction, fetches every row and prints the columns 15 characters wide.
 * Exit status 0 after a complete run, 1 after any failure.
 */
#include <stdio.h>
#include <stdlib.h>

#include "libkl.h"

static void exit_nicely(KXconn *conn) {
    KLfinish(conn);
    exit(1);
}

/* Runs a command that must end with the wanted status; otherwise reports it
 * under the label and ends the program. Returns the result on success. */
static KXresult *run_checked(KXconn *conn, const char *command, ExecStatusType wanted,
                             const char *label) {
    KXresult *res = KLexec(conn, command);
    if (KLresultStatus(res) != wanted) {
        fprintf(stderr, "%s: %s", label, KLerrorMessage(conn));
        KLclear(res);
        exit_nicely(conn);
    }
    return res;
}

int main(int argc, char **argv) {
    const char *conninfo = argc > 1 ? argv[1] : "dbname = template1";
    KXconn *conn = KLconnectdb(conninfo);
    if (KLstatus(conn) != KXCONN_READY) {
        const char *db = KLdb(conn);
        /* Without a connection object there is no database name to show. */
        fprintf(stderr, "Connection to database '%s' failed.\n", db != NULL ? db : "(unknown)");
        fprintf(stderr, "%s", KLerrorMessage(conn));
        exit_nicely(conn);
    }

    KLclear(run_checked(conn, "BEGIN", KXRES_COMMAND_OK, "BEGIN command failed"));
    KLclear(run_checked(conn, "DECLARE myportal CURSOR FOR select * from kx_database",
                        KXRES_COMMAND_OK, "DECLARE CURSOR failed"));
    KXresult *res = run_checked(conn, "FETCH ALL in myportal", KXRES_TUPLES_OK, "FETCH ALL failed");

    int nFields = KLnfields(res);
    for (int i = 0; i < nFields; i++) printf("%-15s", KLfname(res, i));
    printf("\n\n");
    for (int r = 0; r < KLntuples(res); r++) {
        for (int i = 0; i < nFields; i++) printf("%-15s", KLgetvalue(res, r, i));
        printf("\n");
    }
    KLclear(res);

    KLclear(KLexec(conn, "CLOSE myportal"));
    KLclear(KLexec(conn, "END"));
    KLfinish(conn);
    return 0;
}
