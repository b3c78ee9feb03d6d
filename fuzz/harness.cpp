/*
 * Shared support for the fuzz targets: measuring one input's resources, reading the input, playing
 * the server over a socket pair, and checking every answer a result or connection gives. An
 * InputScope is made before any work for an input, and its finish() is called only after
 * everything that work allocated or opened is gone; the harnesses close an inner block first for
 * this. A ServerEnd's client descriptor goes to openConnection, and its bytes arrive through send,
 * either at once or in pieces from a PieceFeeder. prepareProcess runs once at start-up, so that
 * the scratch directory and the trace sink are made outside every input's measurement.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "heap_meter.h"

namespace klfuzz {

// Flushes stderr before abort, which does not flush streams, so the message survives the crash the
// fuzzer records.
void fail(const char *file, int line, const char *what, const std::string &detail) {
    fprintf(stderr, "\n%s:%d: invariant broken: %s\n  %s\n", file, line, what, detail.c_str());
    fflush(stderr);
    abort();
}

// Returns -1 if the directory cannot be opened, both times alike. The directory's own descriptor
// is counted on every call, so it cancels out in the comparison, and entries starting with '.'
// skip "." and "..".
int openDescriptors() {
    // Read with a buffer on the stack: a directory stream would allocate, and
    // this runs twice per input.
    const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int count = 0;
    alignas(dirent64) char buf[4096];
    // getdents64 returns 0 at the end and -1 on error, and both end the loop. d_reclen steps to
    // the next record in the buffer.
    for (ssize_t n; (n = getdents64(dir, buf, sizeof buf)) > 0;) {
        for (ssize_t at = 0; at < n;) {
            const auto *entry = reinterpret_cast<const dirent64 *>(buf + at);
            if (entry->d_name[0] != '.') ++count;
            at += entry->d_reclen;
        }
    }
    close(dir);
    return count;
}

// Peak growth is measured from here. For example, with 2 bytes per input byte and 64 KiB constant,
// a 100-byte input may raise the heap peak by 200 + 65536 = 65736 bytes.
InputScope::InputScope(size_t inputSize, Limits limits)
    : inputSize_(inputSize), limits_(limits), descriptors_(openDescriptors()) {
    heapBefore_ = heapInUse();
    resetHeapPeak();
}

void InputScope::finish() {
    const int64_t grown = heapPeak() - heapBefore_;
    const int64_t allowed =
        limits_.bytesPerInputByte * static_cast<int64_t>(inputSize_) + limits_.constantBytes;
    KLFUZZ_CHECK(grown <= allowed, "heap grew by " + std::to_string(grown) + " bytes for " +
                                       std::to_string(inputSize_) + " input bytes (allowed " +
                                       std::to_string(allowed) + ")");
    // Any heap still held relative to the start counts as a leak, whether it is an object or a
    // buffer.
    if (limits_.leakFree) {
        const int64_t kept = heapInUse() - heapBefore_;
        KLFUZZ_CHECK(kept == 0, std::to_string(kept) + " heap bytes not freed");
    }
    const int descriptors = openDescriptors();
    KLFUZZ_CHECK(descriptors == descriptors_,
                 std::to_string(descriptors - descriptors_) + " more descriptors open than before");
}

// Past the end it answers 0 and does not fail, so an empty input reads as a flags byte of 0.
uint8_t InputReader::byte() {
    if (size_ == 0) return 0;
    --size_;
    return *data_++;
}

// Big-endian: the bytes 0x12 0x34 give 0x1234. The high byte is read in its own statement, so the
// order of the two reads is fixed.
uint16_t InputReader::word() {
    const uint8_t high = byte();
    return static_cast<uint16_t>(high << 8 | byte());
}

// A count larger than what is left is clamped, so a short input yields a shorter view.
std::string_view InputReader::take(size_t count) {
    count = std::min(count, size_);
    std::string_view taken(reinterpret_cast<const char *>(data_), count);
    data_ += count;
    size_ -= count;
    return taken;
}

// fds[0] stays as the server's end. The client end is made non-blocking, and failure aborts with
// the errno text.
ServerEnd::ServerEnd() {
    int fds[2];
    KLFUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, strerror(errno));
    fd_ = fds[0];
    clientFd_ = fds[1];
    fcntl(clientFd_, F_SETFL, fcntl(clientFd_, F_GETFL) | O_NONBLOCK);
}

ServerEnd::~ServerEnd() {
    if (fd_ >= 0) close(fd_);
    if (clientFd_ >= 0) close(clientFd_);
}

// After this call the destructor no longer closes the client descriptor, because its ownership has
// passed to the caller.
int ServerEnd::takeClientFd() {
    const int fd = clientFd_;
    clientFd_ = -1;
    return fd;
}

// Never blocks: when the socket buffer is full it stops and returns fewer bytes. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE, and EINTR is retried. sent_ counts only
// bytes that were actually written.
size_t ServerEnd::send(std::string_view bytes) {
    size_t written = 0;
    while (fd_ >= 0 && written < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    sent_ += written;
    return written;
}

// A full close makes later sends write nothing. SHUT_WR only lets the client see end of stream.
void ServerEnd::end(bool fullClose) {
    if (fd_ < 0) return;
    if (fullClose) {
        close(fd_);
        fd_ = -1;
    } else {
        shutdown(fd_, SHUT_WR);
    }
}

// The low 4 bits give the largest piece's power of two, bits 4-6 give the seed, and bit 7 gives
// the flag. For example, 0xA5 gives 5, 2 and true.
Delivery readDelivery(InputReader &in) {
    const uint8_t byte = in.byte();
    return {static_cast<uint8_t>(byte & 15), static_cast<uint32_t>((byte >> 4) & 7),
            (byte & 128) != 0};
}

// largest_ runs from 1 to 32768. least_ keeps pieces at least a sixty-fourth of the bytes, which
// bounds the number of sends.
PieceFeeder::PieceFeeder(ServerEnd &server, std::string_view bytes, const Delivery &delivery)
    : server_(server),
      bytes_(bytes),
      largest_(size_t{1} << delivery.largestPiece),
      least_(bytes.size() / 64),
      seed_(delivery.pieceSeed * 2654435761u + 1) {}

// Each piece is 1 + (seed_>>8) % largest_, raised to least_. For example, with largest_ 16 and
// seed_>>8 of 37 the piece is 6, but 1000 bytes make least_ 15, so the piece is 15. Returns 0 once
// all bytes are sent or the socket is full.
size_t PieceFeeder::next() {
    seed_ = seed_ * 1103515245u + 12345u;
    const size_t piece = std::max(least_, 1 + (seed_ >> 8) % largest_);
    const size_t sent = server_.send(bytes_.substr(done_, piece));
    done_ += sent;
    return sent;
}

// The connection starts ready and idle, with no startup exchange, so the input's bytes are read as
// replies to the first call made.
KXconn *openConnection(int fd, uint32_t protoVersion) {
    KXconn *conn = makeEmptyKXconn();
    KLFUZZ_CHECK(conn != nullptr, "no connection object");
    conn->socketFd = fd;
    conn->protoVersion = protoVersion;
    conn->connStatus = KXCONN_READY;
    conn->queryState = KXQUERY_IDLE;
    return conn;
}

bool endsInNewline(std::string_view text) {
    return !text.empty() && text.back() == '\n';
}

namespace {

// "name" with its double quotes doubled, inside double quotes: the form in
// which KLfnumber finds exactly this name.
std::string quotedName(const char *name) {
    // For example, a"b becomes "a""b".
    std::string quoted = "\"";
    for (const char *p = name; *p != '\0'; ++p) {
        quoted += *p;
        if (*p == '"') quoted += '"';
    }
    return quoted + "\"";
}

// Name and format are fetched before the range check so that a column out of range can be checked
// to answer nullptr and 0.
void inspectColumn(const KXresult *res, int column) {
    const char *name = KLfname(res, column);
    const int format = KLfformat(res, column);
    if (column < 0 || column >= KLnfields(res)) {
        KLFUZZ_CHECK(name == nullptr && format == 0, "a column outside the result");
        return;
    }
    (void)KLftable(res, column);
    (void)KLftablecol(res, column);
    (void)KLftype(res, column);
    (void)KLfsize(res, column);
    (void)KLfmod(res, column);
    if (KLresultStatus(res) != KXRES_TUPLES_OK) return;
    KLFUZZ_CHECK(name != nullptr, "a described column without a name");
    if (format != 1) KLFUZZ_CHECK(KLbinaryTuples(res) == 0, "a text column in a binary result");
    const int found = KLfnumber(res, quotedName(name).c_str());
    // found may be an earlier column carrying the same name, hence <= column.
    KLFUZZ_CHECK(found >= 0 && found <= column && strcmp(KLfname(res, found), name) == 0,
                 "column " + std::to_string(column) + " not found by its quoted name");
    (void)KLfnumber(res, name);
}

void inspectCell(const KXresult *res, int row, int column) {
    const char *value = KLgetvalue(res, row, column);
    const int length = KLgetlength(res, row, column);
    const int isNull = KLgetisnull(res, row, column);
    KLFUZZ_CHECK(value != nullptr && length >= 0, "a cell without a value");
    KLFUZZ_CHECK(value[length] == '\0', "a value not followed by a NUL");
    if (isNull) KLFUZZ_CHECK(length == 0 && value[0] == '\0', "a NULL that is not empty");
}

}  // namespace

// When fatalHasText is false, a fatal error with an empty text is accepted. Each error field
// present is read to its NUL, so the sanitizer sees any overrun.
void inspectResult(const KXresult *res, bool fatalHasText) {
    if (res == nullptr) return;
    const ExecStatusType status = KLresultStatus(res);
    KLFUZZ_CHECK(status >= KXRES_EMPTY_QUERY && status <= KXRES_FATAL_ERROR,
                 "status " + std::to_string(status));
    (void)strlen(KLresStatus(status));
    const char *message = KLresultErrorMessage(res);
    if (status == KXRES_FATAL_ERROR && (fatalHasText || message[0] != '\0'))
        KLFUZZ_CHECK(
            endsInNewline(message),
            "a fatal error without a text ending in a newline: \"" + std::string(message) + "\"");
    for (const char code : std::string_view("SCMDHPWFLRVqx"))
        if (const char *field = KLresultErrorField(res, code)) (void)strlen(field);

    // KLcmdStatus and KLcmdTuples take a non-const result.
    auto *tagged = const_cast<KXresult *>(res);
    const char *tag = KLcmdStatus(tagged);
    KLFUZZ_CHECK(tag != nullptr && strnlen(tag, kCommandTagSize) < kCommandTagSize,
                 "a command tag without its NUL");
    (void)strlen(KLoidStatus(res));
    (void)KLoidValue(res);
    (void)strlen(KLcmdTuples(tagged));

    const int rows = KLntuples(res);
    const int columns = KLnfields(res);
    KLFUZZ_CHECK(rows >= 0 && columns >= 0, "negative counts");
    (void)KLbinaryTuples(res);
    // Runs from -1 to columns so that both neighbours outside the result are probed.
    for (int column = -1; column <= columns; ++column) inspectColumn(res, column);
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column) inspectCell(res, row, column);
    // Outside the result every cell accessor answers without a value.
    KLFUZZ_CHECK(KLgetvalue(res, rows, 0) == nullptr && KLgetvalue(res, -1, 0) == nullptr &&
                     KLgetvalue(res, 0, columns) == nullptr && KLgetisnull(res, rows, 0) == 1,
                 "a cell outside the result");
}

// The status is read before KLclear, and res must not be used after this call.
ExecStatusType takeResult(KXresult *res) {
    const ExecStatusType status = KLresultStatus(res);
    inspectResult(res);
    KLclear(res);
    return status;
}

bool isCopyStatus(ExecStatusType status) {
    return status == KXRES_COPY_IN || status == KXRES_COPY_OUT;
}

void checkConnection(const KXconn *conn, size_t bytesSent) {
    if (KLstatus(conn) == KXCONN_FAILED)
        KLFUZZ_CHECK(endsInNewline(KLerrorMessage(conn)),
                     "a failed connection without a text ending in a newline: \"" +
                         std::string(KLerrorMessage(conn)) + "\"");
    // For example, 1000 bytes sent allow 4000 bytes plus two initial buffers.
    const int64_t allowed = 4 * static_cast<int64_t>(bytesSent) + 2 * kInitialBufferSize;
    KLFUZZ_CHECK(conn->inBufSize <= allowed, "input buffer of " + std::to_string(conn->inBufSize) +
                                                 " bytes after " + std::to_string(bytesSent) +
                                                 " bytes sent");
}

void drainNotifications(KXconn *conn) {
    // Each notification is read to its ends and then freed, so draining leaves nothing for the
    // leak check.
    while (KXnotification *notify = KLnotifies(conn)) {
        KLFUZZ_CHECK(notify->name != nullptr && notify->extra != nullptr, "a notification part");
        (void)strlen(notify->name);
        (void)strlen(notify->extra);
        KLfreemem(notify);
    }
}

void readingReceiver(void * /*arg*/, const KXresult *res) {
    // A notice received here must be a nonfatal error ending in a newline.
    KLFUZZ_CHECK(KLresultStatus(res) == KXRES_NONFATAL_ERROR, "a notice of another status");
    KLFUZZ_CHECK(endsInNewline(KLresultErrorMessage(res)), "a notice not ending in a newline");
    for (const char code : std::string_view("SMD"))
        if (const char *field = KLresultErrorField(res, code)) (void)strlen(field);
}

void quietProcessor(void * /*arg*/, const char *message) {
    (void)strlen(message);
}

FILE *traceSink() {
    // Opened once, on first call, and kept for the process.
    static FILE *sink = [] {
        FILE *file = fopen("/dev/null", "w");
        KLFUZZ_CHECK(file != nullptr, strerror(errno));
        // A buffer of our own, so that the first trace allocates nothing.
        static char buffer[BUFSIZ];
        setvbuf(file, buffer, _IOFBF, sizeof buffer);
        return file;
    }();
    return sink;
}

namespace {

// mkdtemp rewrites the X's in place, so this array then names the directory.
char scratchPath[] = "/tmp/klfuzz.XXXXXX";

// The directory holds plain files and sockets only.
void removeScratch() {
    if (DIR *dir = opendir(scratchPath)) {
        while (const dirent *entry = readdir(dir))
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                unlink((std::string(scratchPath) + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    // rmdir succeeds only once the loop above has emptied the directory.
    rmdir(scratchPath);
}

}  // namespace

const std::string &scratchDirectory() {
    // Made on first call and removed at exit by removeScratch.
    static const std::string path = [] {
        KLFUZZ_CHECK(mkdtemp(scratchPath) != nullptr, strerror(errno));
        atexit(removeScratch);
        return std::string(scratchPath);
    }();
    return path;
}

void prepareProcess() {
    std::vector<std::string> names;
    // Names are collected first and unset afterwards, since unsetenv would change environ while
    // the loop walks it.
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "KX", 2) != 0) continue;
        if (const char *equals = strchr(*entry, '='))
            names.emplace_back(*entry, static_cast<size_t>(equals - *entry));
    }
    for (const std::string &name : names) unsetenv(name.c_str());
    // HOME points at the scratch directory, so nothing outside it is read as the home directory.
    setenv("HOME", scratchDirectory().c_str(), 1);
    (void)traceSink();
}

}  // namespace klfuzz

// What a harness without set-up of its own gets; the others define their own,
// which calls prepareProcess() first.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    // Weak, so a harness's own LLVMFuzzerInitialize takes its place.
    klfuzz::prepareProcess();
    return 0;
}
