/*
 * chunkcopy: copies a file through a large object.
 *
 *     chunkcopy database_name in_filename out_filename
 *
 * Inside one transaction it imports the input file as a new large object and
 * exports that object again into the output file. The database name is the
 * only connection setting given; the rest comes from the environment and the
 * defaults. Exit status 0 after a complete copy, 1 after any failure.
 *
 * pickout and overwrite show reading and writing a byte range of a large
 * object; main does not call them.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libkl.h"

static void exit_nicely(KXconn *conn) {
    KLfinish(conn);
    exit(1);
}

/* Writes len bytes of the large object, from start on, to standard error. */
void pickout(KXconn *conn, ObjectId lobjId, int start, int len) {
    int lobj_fd = lo_open(conn, lobjId, LO_READ);
    if (lobj_fd < 0) fprintf(stderr, "can't open large object %u", lobjId);
    lo_lseek(conn, lobj_fd, start, 0);

    char *buf = malloc((size_t)len + 1);
    if (buf == NULL) {
        fprintf(stderr, "out of memory\n");
        lo_close(conn, lobj_fd);
        return;
    }
    int nread = 0;
    while (len - nread > 0) {
        int nbytes = lo_read(conn, lobj_fd, buf, len - nread);
        buf[nbytes > 0 ? nbytes : 0] = '\0';
        fprintf(stderr, ">>> %s", buf);
        if (nbytes <= 0) break;
        nread += nbytes;
    }
    free(buf);
    fprintf(stderr, "\n");
    lo_close(conn, lobj_fd);
}

/* Overwrites len bytes of the large object, from start on, with 'X'. */
void overwrite(KXconn *conn, ObjectId lobjId, int start, int len) {
    int lobj_fd = lo_open(conn, lobjId, LO_WRITE);
    if (lobj_fd < 0) fprintf(stderr, "can't open large object %u", lobjId);
    lo_lseek(conn, lobj_fd, start, 0);

    char *buf = malloc((size_t)len + 1);
    if (buf == NULL) {
        fprintf(stderr, "out of memory\n");
        lo_close(conn, lobj_fd);
        return;
    }
    memset(buf, 'X', (size_t)len);
    buf[len] = '\0';
    int nwritten = 0;
    while (len - nwritten > 0) {
        int nbytes = lo_write(conn, lobj_fd, buf + nwritten, len - nwritten);
        if (nbytes <= 0) {
            fprintf(stderr, "\nWRITE FAILED!\n");
            break;
        }
        nwritten += nbytes;
    }
    free(buf);
    fprintf(stderr, "\n");
    lo_close(conn, lobj_fd);
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: %s database_name in_filename out_filename\n", argv[0]);
        exit(1);
    }
    const char *database = argv[1];
    const char *in_filename = argv[2];
    const char *out_filename = argv[3];

    KXconn *conn = KLsetdbLogin(NULL, NULL, NULL, NULL, database, NULL, NULL);
    if (KLstatus(conn) == KXCONN_FAILED) {
        fprintf(stderr, "Connection to database '%s' failed.\n", database);
        fprintf(stderr, "%s", KLerrorMessage(conn));
        exit_nicely(conn);
    }

    int status = 0;
    KLclear(KLexec(conn, "begin"));
    printf("importing file \"%s\" ...\n", in_filename);
    ObjectId lobjOid = lo_import(conn, in_filename);
    if (lobjOid == 0) {
        fprintf(stderr, "%s\n", KLerrorMessage(conn));
        status = 1;
    } else {
        printf("\tas large object %u.\n", lobjOid);
        printf("exporting large object to file \"%s\" ...\n", out_filename);
        if (lo_export(conn, lobjOid, out_filename) < 0) {
            fprintf(stderr, "%s\n", KLerrorMessage(conn));
            status = 1;
        }
    }
    KLclear(KLexec(conn, "end"));
    KLfinish(conn);
    return status;
}
