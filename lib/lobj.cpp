// Large objects: the eight thin calls that run the server's large-object
// functions through the fast path, the lookup of those functions' ids (once
// per connection), and the copies between a large object and a local file.
#include "kl_exec.h"

#include "kl_buffer.h"
#include "kl_port.h"
#include "kl_result.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

// The server's ids of the functions the calls run; attached to a connection
// only with all eight found.
struct KLloFuncs {
    ObjectId fnLoOpen;
    ObjectId fnLoClose;
    ObjectId fnLoCreat;
    ObjectId fnLoUnlink;
    ObjectId fnLoLseek;
    ObjectId fnLoTell;
    ObjectId fnLoRead;
    ObjectId fnLoWrite;
};

namespace {

enum LoFunction { kOpen, kClose, kCreat, kUnlink, kLseek, kTell, kRead, kWrite };

// In the table's order, which is also the order a missing one is named in.
constexpr struct {
    const char *name;
    ObjectId KLloFuncs::*id;
} kLoFunctions[] = {
    {"lo_open", &KLloFuncs::fnLoOpen},   {"lo_close", &KLloFuncs::fnLoClose},
    {"lo_creat", &KLloFuncs::fnLoCreat}, {"lo_unlink", &KLloFuncs::fnLoUnlink},
    {"lo_lseek", &KLloFuncs::fnLoLseek}, {"lo_tell", &KLloFuncs::fnLoTell},
    {"loread", &KLloFuncs::fnLoRead},    {"lowrite", &KLloFuncs::fnLoWrite},
};

// Servers from this version on keep the functions in a schema of their own.
constexpr int kSchemaVersion = 70300;
constexpr char kLookupInSchema[] =
    "select proname, oid from kx_catalog.kx_proc where proname in ('lo_open', 'lo_close', "
    "'lo_creat', 'lo_unlink', 'lo_lseek', 'lo_tell', 'loread', 'lowrite') and pronamespace = "
    "(select oid from kx_catalog.kx_namespace where nspname = 'kx_catalog')";
constexpr char kLookupOld[] =
    "select proname, oid from kx_proc where proname = 'lo_open' or proname = 'lo_close' or "
    "proname = 'lo_creat' or proname = 'lo_unlink' or proname = 'lo_lseek' or proname = "
    "'lo_tell' or proname = 'loread' or proname = 'lowrite'";

constexpr int kFileChunk = 8192;
// The whence of a seek from the start of the object.
constexpr int kFromStart = 0;
constexpr size_t kErrnoTextSize = 256;

KLfnArg intArg(int value) {
    KLfnArg arg{};
    arg.argLength = 4;
    arg.isInteger = 1;
    arg.u.intValue = value;
    return arg;
}

// Leading decimal digits; 0 (no function) for anything else or out of range.
ObjectId parseOid(const char *text) {
    ObjectId oid = 0;
    const char *end = text + strlen(text);
    if (std::from_chars(text, end, oid).ec != std::errc()) return 0;
    return oid;
}

// Finds the eight ids and attaches the table: 0, or -1 with the text set.
int lo_initialize(KXconn *conn) {
    MallocHandle<KLloFuncs> table(static_cast<KLloFuncs *>(calloc(1, sizeof(KLloFuncs))));
    if (table == nullptr) {
        klSetErrorText(&conn->errorText, "out of memory");
        return -1;
    }
    ResultHandle res(
        KLexec(conn, conn->serverVersionNum >= kSchemaVersion ? kLookupInSchema : kLookupOld));
    if (res == nullptr) return -1;
    if (KLresultStatus(res.get()) != KXRES_TUPLES_OK || KLnfields(res.get()) < 2) {
        res.reset();
        klSetErrorText(&conn->errorText,
                       "query to initialize large object functions did not return data");
        return -1;
    }
    for (int row = 0; row < KLntuples(res.get()); ++row) {
        const char *name = KLgetvalue(res.get(), row, 0);
        for (const auto &fn : kLoFunctions) {
            if (strcmp(name, fn.name) == 0) {
                // A later row of the same name wins: the old query sees every schema.
                table.get()->*fn.id = parseOid(KLgetvalue(res.get(), row, 1));
                break;
            }
        }
    }
    res.reset();
    for (const auto &fn : kLoFunctions) {
        if (table.get()->*fn.id == 0) {
            klSetErrorText(&conn->errorText, "cannot determine OID of function %s", fn.name);
            return -1;
        }
    }
    conn->loFunctionIds = table.release();
    return 0;
}

// The ids, looked up first when the connection has none.
bool haveFunctions(KXconn *conn) {
    return conn->loFunctionIds != nullptr || lo_initialize(conn) == 0;
}

// Whether the call brought a value. A failure always leaves a text: a reply
// with neither a value nor an error brings none of its own.
bool returnedValue(KXconn *conn, LoFunction which, const KXresult *res, bool valueCame) {
    const bool ok = KLresultStatus(res) == KXRES_COMMAND_OK;
    if (ok && valueCame) return true;
    if (ok || conn->errorText.length == 0)
        klSetErrorText(&conn->errorText, "function %s returned no value", kLoFunctions[which].name);
    return false;
}

// Runs a function that returns an integer; true with *value written.
bool callInt(KXconn *conn, LoFunction which, std::initializer_list<KLfnArg> args, int *value) {
    if (conn == nullptr || !haveFunctions(conn)) return false;
    int length;
    ResultHandle res(KLfn(conn, conn->loFunctionIds->*kLoFunctions[which].id, value, &length, 1,
                          args.begin(), static_cast<int>(args.size())));
    // NULL, or no value at all: nothing was written to *value.
    return returnedValue(conn, which, res.get(), length > 0);
}

void fileError(KXconn *conn, const char *fmt, const char *filename, int errnum) {
    char text[kErrnoTextSize];
    klSetErrorText(&conn->errorText, fmt, filename, klStrerror(errnum, text, sizeof text));
}

}  // namespace

// ---------------------------------------------------------------------------
// The thin calls

int lo_open(KXconn *conn, ObjectId lobjId, int mode) {
    int fd;
    if (!callInt(conn, kOpen, {intArg(static_cast<int>(lobjId)), intArg(mode)}, &fd)) return -1;
    if (fd >= 0 && lo_lseek(conn, fd, 0, kFromStart) < 0) return -1;
    return fd;
}

int lo_close(KXconn *conn, int fd) {
    int rc;
    return callInt(conn, kClose, {intArg(fd)}, &rc) ? rc : -1;
}

int lo_read(KXconn *conn, int fd, char *buf, int len) {
    if (conn == nullptr || !haveFunctions(conn)) return -1;
    const KLfnArg args[] = {intArg(fd), intArg(len)};
    int length;
    // The answer may never be longer than the caller's buffer.
    ResultHandle res(klFunctionCall(conn, conn->loFunctionIds->fnLoRead, buf, len > 0 ? len : 0,
                                    &length, false, args, 2));
    // A NULL value (-1) is no count of bytes.
    return returnedValue(conn, kRead, res.get(), length >= 0) ? length : -1;
}

int lo_write(KXconn *conn, int fd, const char *buf, int len) {
    if (conn == nullptr) return -1;
    if (len < 0) {
        klSetErrorText(&conn->errorText, "lo_write: negative length %d", len);
        return -1;
    }
    if (!haveFunctions(conn)) return -1;
    if (len == 0) return 0;
    KLfnArg data{};
    data.argLength = len;
    data.u.argBytes = buf;
    int written;
    return callInt(conn, kWrite, {intArg(fd), data}, &written) ? written : -1;
}

int lo_lseek(KXconn *conn, int fd, int offset, int whence) {
    int position;
    return callInt(conn, kLseek, {intArg(fd), intArg(offset), intArg(whence)}, &position) ? position
                                                                                          : -1;
}

ObjectId lo_creat(KXconn *conn, int mode) {
    int oid;
    return callInt(conn, kCreat, {intArg(mode)}, &oid) ? static_cast<ObjectId>(oid) : 0;
}

int lo_tell(KXconn *conn, int fd) {
    int position;
    return callInt(conn, kTell, {intArg(fd)}, &position) ? position : -1;
}

int lo_unlink(KXconn *conn, ObjectId lobjId) {
    int rc;
    return callInt(conn, kUnlink, {intArg(static_cast<int>(lobjId))}, &rc) ? rc : -1;
}

// ---------------------------------------------------------------------------
// Copies to and from files. Each error text is written after the closes
// that follow it, whose own calls would replace it.

ObjectId lo_import(KXconn *conn, const char *filename) {
    if (conn == nullptr || filename == nullptr) return 0;
    FdHandle file(open(filename, O_RDONLY | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        fileError(conn, "could not open file \"%s\": %s", filename, errno);
        return 0;
    }
    const ObjectId lobjId = lo_creat(conn, LO_READ | LO_WRITE);
    if (lobjId == 0) {
        klSetErrorText(&conn->errorText, "could not create large object for file \"%s\"", filename);
        return 0;
    }
    // A failure from here on leaves the new object on the server.
    const int lobj = lo_open(conn, lobjId, LO_WRITE);
    if (lobj < 0) {
        klSetErrorText(&conn->errorText, "could not open large object %u", lobjId);
        return 0;
    }
    char buf[kFileChunk];
    for (;;) {
        const ssize_t n = read(file.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            file.reset();
            lo_close(conn, lobj);
            fileError(conn, "could not read file \"%s\": %s", filename, err);
            return 0;
        }
        if (lo_write(conn, lobj, buf, static_cast<int>(n)) < n) {
            file.reset();
            lo_close(conn, lobj);
            klSetErrorText(&conn->errorText, "error while reading file \"%s\"", filename);
            return 0;
        }
    }
    file.reset();
    lo_close(conn, lobj);
    return lobjId;
}

int lo_export(KXconn *conn, ObjectId lobjId, const char *filename) {
    if (conn == nullptr || filename == nullptr) return -1;
    const int lobj = lo_open(conn, lobjId, LO_READ);
    if (lobj < 0) {
        klSetErrorText(&conn->errorText, "could not open large object %u", lobjId);
        return -1;
    }
    FdHandle file(open(filename, O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) {
        const int err = errno;
        lo_close(conn, lobj);
        fileError(conn, "could not open file \"%s\": %s", filename, err);
        return -1;
    }
    char buf[kFileChunk];
    for (;;) {
        const int n = lo_read(conn, lobj, buf, kFileChunk);
        if (n == 0) break;
        if (n < 0) {
            // The failed read's own text tells why.
            KLlocalBuffer reason;
            appendKLExpBufferStr(reason.get(), KLerrorMessage(conn));
            file.reset();
            lo_close(conn, lobj);
            printfKLExpBuffer(&conn->errorText, "%s", reason.text());
            return -1;
        }
        if (write(file.get(), buf, static_cast<size_t>(n)) != n) {
            lo_close(conn, lobj);
            file.reset();
            klSetErrorText(&conn->errorText, "error while writing to file \"%s\"", filename);
            return -1;
        }
    }
    lo_close(conn, lobj);
    // Data the system still held is written by the close, which can fail.
    if (file.reset() != 0) {
        klSetErrorText(&conn->errorText, "error while writing to file \"%s\"", filename);
        return -1;
    }
    return 1;
}
