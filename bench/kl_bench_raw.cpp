// The raw side of kl_bench: a client written from the wire format alone
// (protocol 3.0 start-up, trust authentication, the simple query) that
// shares no code with the library. It reads into one large buffer and waits
// (poll) only when the socket has nothing, so it takes the bytes as fast as
// the socket hands them over; that is the limit the library is measured
// against.
//
// The ingest runs store the rows in the library's own record layout (below);
// the walking run reads every field of every row and keeps nothing. It also
// drains COPY OUT data, sends COPY IN data from one large buffer, and calls
// the large-object functions through fast-path messages of its own, one
// round trip a call.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "worker.h"

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kWriteBuffer = 1 << 20;
// Large-object access modes, as the server takes them.
constexpr uint32_t kLoWrite = 0x20000;
constexpr uint32_t kLoRead = 0x40000;
constexpr uint32_t kMaxMessage = 1u << 30;  // longer claims are refused, not allocated
constexpr int32_t kProtocol3 = 3 << 16;

uint32_t be32(const char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return ntohl(v);
}

int be16(const char *p) {
    return (static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]);
}

std::string putBe32(uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<const char *>(&v), 4);
}

int connectTo(const klbench::Target &target) {
    const bool local = target.local();
    int fd = socket(local ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket: " + std::string(strerror(errno)));
    int rc;
    if (local) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = target.host + "/.s.KXSQL." + std::to_string(target.port);
        if (path.size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long");
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(target.port));
        if (inet_pton(AF_INET, target.host.c_str(), &a.sin_addr) != 1)
            throw std::runtime_error("not an IPv4 address: " + target.host);
        rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        const int on = 1;
        if (rc == 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (rc != 0 || fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
        const std::string why = strerror(errno);
        close(fd);
        throw std::runtime_error("connect: " + why);
    }
    return fd;
}

// Waits until the socket is ready for events; false when read()/write()
// failed for another reason than an empty or full socket.
bool waitIfEmpty(int fd, short events) {
    if (errno == EINTR) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, events, 0};
    return poll(&p, 1, -1) >= 0 || errno == EINTR;
}

// The byte stream of one connection, framed into messages.
class Wire {
  public:
    struct Message {
        char type;
        const char *body;  // valid until the next call of next()
        size_t size;
    };

    explicit Wire(const klbench::Target &target)
        : fd_(connectTo(target)), buf_(static_cast<char *>(malloc(kReadBuffer))) {
        if (buf_ == nullptr) throw std::runtime_error("out of memory");
    }
    ~Wire() {
        close(fd_);
        free(buf_);
    }
    Wire(const Wire &) = delete;
    Wire &operator=(const Wire &) = delete;

    void send(const std::string &bytes) {
        for (size_t at = 0; at < bytes.size();) {
            ssize_t n = write(fd_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && waitIfEmpty(fd_, POLLOUT)) continue;
            if (n <= 0) throw std::runtime_error("write: " + std::string(strerror(errno)));
            at += static_cast<size_t>(n);
        }
    }

    Message next() {
        fill(5);
        const uint32_t length = be32(buf_ + pos_ + 1);
        if (length < 4 || length > kMaxMessage)
            throw std::runtime_error("bad message length " + std::to_string(length));
        fill(1 + size_t{length});
        Message m{buf_[pos_], buf_ + pos_ + 5, length - 4};
        pos_ += 1 + size_t{length};
        return m;
    }

    uint64_t received() const { return received_; }

  private:
    // Until `need` bytes past pos_ are buffered.
    void fill(size_t need) {
        if (end_ - pos_ >= need) return;
        if (need > capacity_ - pos_) {
            memmove(buf_, buf_ + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
            if (need > capacity_) {
                char *grown = static_cast<char *>(realloc(buf_, need));
                if (grown == nullptr) throw std::runtime_error("out of memory");
                buf_ = grown;
                capacity_ = need;
            }
        }
        while (end_ - pos_ < need) {
            ssize_t n = read(fd_, buf_ + end_, capacity_ - end_);
            if (n < 0 && waitIfEmpty(fd_, POLLIN)) continue;
            if (n < 0) throw std::runtime_error("read: " + std::string(strerror(errno)));
            if (n == 0) throw std::runtime_error("the server closed the connection");
            end_ += static_cast<size_t>(n);
            received_ += static_cast<uint64_t>(n);
        }
    }

    int fd_;
    char *buf_;
    size_t capacity_ = kReadBuffer;
    size_t pos_ = 0, end_ = 0;
    uint64_t received_ = 0;
};

// The primary message of an error, or the whole body when it has none.
std::string errorText(const Wire::Message &m) {
    for (size_t at = 0; at < m.size && m.body[at] != '\0';) {
        const char *text = m.body + at + 1;
        const size_t len = strnlen(text, m.size - at - 1);
        if (m.body[at] == 'M') return std::string(text, len);
        at += len + 2;
    }
    return "server error";
}

// The library's result records, rebuilt: per row one aligned piece holding
// its 16-byte cells {length, pointer} and then the values, each followed by
// a NUL, carved from 2048-byte blocks that start with a link word (a piece of
// 1024 bytes or more that does not fit gets a block of its own), and the row
// pointers in an array apart that doubles from 128 slots. Blocks are linked
// oldest first and freed in that order. Text values, as the benchmark
// queries give.
class RecordStore {
  public:
    struct Cell {
        int32_t length;
        char *data;
    };
    static_assert(sizeof(Cell) == 16);

    ~RecordStore() { clear(); }

    // Stores one data row; its values take at most body size - 2 - 3 per
    // column bytes (length word out, NUL in), so the row is copied in one
    // pass and the spare bytes of NULLs handed back. Gives the bytes of the
    // values stored.
    size_t addRow(const char *p, size_t size, int64_t columns) {
        const size_t cellBytes = static_cast<size_t>(columns) * sizeof(Cell);
        if (size < 2 + 4 * static_cast<size_t>(columns) || be16(p) != columns)
            throw std::runtime_error("row does not match its description");
        const size_t spare = size - 2 - 3 * static_cast<size_t>(columns);
        auto *cells = static_cast<Cell *>(carve(cellBytes + spare));
        char *const values = reinterpret_cast<char *>(cells) + cellBytes;
        char *out = values;
        int64_t nulls = 0;
        const char *end = p + size;
        p += 2;
        for (int64_t i = 0; i < columns; ++i) {
            if (end - p < 4) throw std::runtime_error("row ends inside a length");
            const int32_t length = static_cast<int32_t>(be32(p));
            p += 4;
            if (length < 0) {
                cells[i] = {-1, &empty_};
                ++nulls;
                continue;
            }
            if (length > end - p) throw std::runtime_error("value runs past its row");
            memcpy(out, p, static_cast<size_t>(length));
            out[length] = '\0';
            cells[i] = {length, out};
            out += length + 1;
            p += length;
        }
        const size_t used = static_cast<size_t>(out - reinterpret_cast<char *>(cells));
        if (carvedFromHead_) offset_ -= cellBytes + spare - used;
        needed_ += used;
        appendRow(cells);
        return static_cast<size_t>(out - values) - static_cast<size_t>(columns - nulls);
    }

    void clear() {
        for (char *block = first_; block != nullptr;) {
            char *next;
            memcpy(&next, block, sizeof next);
            free(block);
            block = next;
        }
        free(rows_);
        first_ = last_ = head_ = nullptr;
        rows_ = nullptr;
        rowCount_ = rowCapacity_ = offset_ = 0;
        blocks_ = needed_ = 0;
    }

    // Cells, values with their NULs, row pointers and block links.
    uint64_t recordBytes() const {
        return needed_ + rowCount_ * sizeof(Cell *) + blocks_ * sizeof(char *);
    }

  private:
    static constexpr size_t kBlock = 2048;
    static constexpr size_t kOwnBlock = 1024;
    static constexpr size_t kLink = sizeof(char *);

    char *newBlock(size_t size) {
        auto *block = static_cast<char *>(malloc(size));
        if (block == nullptr) throw std::runtime_error("out of memory");
        char *none = nullptr;
        memcpy(block, &none, kLink);
        if (last_ != nullptr) memcpy(last_, &block, kLink);
        if (first_ == nullptr) first_ = block;
        last_ = block;
        ++blocks_;
        return block;
    }

    void *carve(size_t n) {
        offset_ = (offset_ + alignof(Cell) - 1) & ~(alignof(Cell) - 1);
        carvedFromHead_ = true;
        if (head_ != nullptr && n <= kBlock - offset_) {
            offset_ += n;
            return head_ + offset_ - n;
        }
        if (n >= kOwnBlock) {
            carvedFromHead_ = false;
            return newBlock(kLink + n) + kLink;
        }
        head_ = newBlock(kBlock);
        offset_ = kLink + n;
        return head_ + kLink;
    }

    void appendRow(Cell *row) {
        if (rowCount_ == rowCapacity_) {
            const size_t grown = rowCapacity_ == 0 ? 128 : rowCapacity_ * 2;
            auto *rows = static_cast<Cell **>(realloc(rows_, grown * sizeof(Cell *)));
            if (rows == nullptr) throw std::runtime_error("out of memory");
            rows_ = rows;
            rowCapacity_ = grown;
        }
        rows_[rowCount_++] = row;
    }

    char *first_ = nullptr, *last_ = nullptr, *head_ = nullptr;
    size_t offset_ = 0;
    bool carvedFromHead_ = false;
    Cell **rows_ = nullptr;
    size_t rowCount_ = 0, rowCapacity_ = 0;
    uint64_t blocks_ = 0, needed_ = 0;
    char empty_ = '\0';
};

class RawClient final : public klbench::Client {
  public:
    explicit RawClient(const klbench::Target &target) : wire_(target) {
        std::string body = putBe32(kProtocol3);
        body += std::string("user\0bench\0database\0bench\0\0", 27);
        wire_.send(putBe32(static_cast<uint32_t>(body.size() + 4)) + body);
        for (;;) {
            const Wire::Message m = wire_.next();
            if (m.type == 'E') throw std::runtime_error(errorText(m));
            if (m.type == 'R' && (m.size < 4 || be32(m.body) != 0))
                throw std::runtime_error("the server asks for a password; the raw client trusts");
            if (m.type == 'Z') return;
        }
    }

    klbench::Shape fetchAndKeep(const std::string &query) override {
        const klbench::Shape shape = run(query, [this](const Wire::Message &m, int64_t columns) {
            valueBytes_ += store_.addRow(m.body, m.size, columns);
        });
        recordBytes_ = store_.recordBytes();
        return shape;
    }
    void release() override { store_.clear(); }
    klbench::Shape fetchAndWalk(const std::string &query) override {
        return run(query, [this](const Wire::Message &m, int64_t columns) { walk(m, columns); });
    }
    void runAndDrop(const std::string &query) override {
        run(query, [this](const Wire::Message &m, int64_t columns) { walk(m, columns); });
    }

    uint64_t copyOut(const std::string &query) override {
        run(query,
            [](const Wire::Message &, int64_t) { throw std::runtime_error("rows in a COPY OUT"); });
        return valueBytes_;
    }

    // The lines go out as one data message each, gathered in one buffer that
    // is written whenever it is full.
    void copyIn(const std::string &query, const char *data, size_t lineLength, long rows) override {
        wire_.send(queryMessage(query));
        for (;;) {
            const Wire::Message m = wire_.next();
            if (m.type == 'E') throw std::runtime_error(errorText(m));
            if (m.type == 'G') break;
        }
        std::string out;
        out.reserve(kWriteBuffer + lineLength + 5);
        for (long i = 0; i < rows; ++i, data += lineLength) {
            out += 'd';
            out += putBe32(static_cast<uint32_t>(lineLength + 4));
            out.append(data, lineLength);
            if (out.size() >= kWriteBuffer) {
                wire_.send(out);
                out.clear();
            }
        }
        out += 'c';
        out += putBe32(4);
        wire_.send(out);
        untilReady();
    }

    void loBegin() override {
        simple("begin");
        lookUpFunctions();
        object_ = callInt(fnCreat_, {be(kLoRead | kLoWrite)});
        descriptor_ = callInt(fnOpen_, {be(object_), be(kLoRead | kLoWrite)});
    }
    void loWrite(const char *chunk, size_t size) override {
        if (callInt(fnWrite_, {be(descriptor_), std::string_view(chunk, size)}) != size)
            throw std::runtime_error("lowrite wrote less");
    }
    void loRewind() override {
        if (callInt(fnLseek_, {be(descriptor_), be(0), be(0)}) != 0)
            throw std::runtime_error("lo_lseek did not go back to 0");
    }
    size_t loRead(char *chunk, size_t size) override {
        size_t got = 0;
        call(fnRead_, {be(descriptor_), be(static_cast<uint32_t>(size))},
             [&](const char *value, size_t length) {
                 if (length > size) throw std::runtime_error("loread gave more than asked");
                 memcpy(chunk, value, length);
                 got = length;
             });
        return got;
    }
    void loEnd() override {
        callInt(fnClose_, {be(descriptor_)});
        callInt(fnUnlink_, {be(object_)});
        simple("commit");
    }

    void addFigures(klbench::Report &report) const override {
        report.add("wire_bytes", static_cast<double>(wireBytes_));
        report.add("value_bytes", static_cast<double>(valueBytes_));
        report.add("record_bytes", static_cast<double>(recordBytes_));
    }

  private:
    // Sends the query and reads its answer through Z; each data row goes to
    // onRow with the column count of the row description. COPY OUT data is
    // drained: its lines count as rows, their bytes as value bytes.
    static std::string queryMessage(const std::string &query) {
        return "Q" + putBe32(static_cast<uint32_t>(query.size() + 5)) + query +
               std::string(1, '\0');
    }

    // Reads to ready-for-query; an error on the way fails the call.
    void untilReady() {
        std::string error;
        for (;;) {
            const Wire::Message m = wire_.next();
            if (m.type == 'E') error = errorText(m);
            if (m.type == 'Z') break;
        }
        if (!error.empty()) throw std::runtime_error(error);
    }

    void simple(const std::string &query) {
        wire_.send(queryMessage(query));
        untilReady();
    }

    // The large-object functions' ids, by name from the server's catalog.
    void lookUpFunctions() {
        const struct {
            const char *name;
            uint32_t *id;
        } wanted[] = {{"lo_open", &fnOpen_},     {"lo_close", &fnClose_}, {"lo_creat", &fnCreat_},
                      {"lo_unlink", &fnUnlink_}, {"lo_lseek", &fnLseek_}, {"loread", &fnRead_},
                      {"lowrite", &fnWrite_}};
        wire_.send(queryMessage("select proname, oid from kx_catalog.kx_proc"));
        for (;;) {
            const Wire::Message m = wire_.next();
            if (m.type == 'E') throw std::runtime_error(errorText(m));
            if (m.type == 'Z') break;
            if (m.type != 'D') continue;
            // Two text values, each behind its length.
            const std::string row(m.body, m.size);
            if (row.size() < 6) continue;
            const size_t nameLength = be32(row.data() + 2);
            if (row.size() < 10 + nameLength) continue;
            const std::string name = row.substr(6, nameLength);
            const std::string oid = row.substr(10 + nameLength);
            for (const auto &w : wanted)
                if (name == w.name) *w.id = static_cast<uint32_t>(std::stoul(oid));
        }
        for (const auto &w : wanted)
            if (*w.id == 0) throw std::runtime_error(std::string("no function ") + w.name);
    }

    // A 4-byte integer argument, in a buffer of its own.
    struct be {
        explicit be(uint32_t v) : bytes(putBe32(v)) {}
        operator std::string_view() const { return bytes; }
        std::string bytes;
    };

    // One fast-path call, every argument and the result binary; the value
    // goes to onValue(bytes, length) where it stands in the read buffer.
    template <class OnValue>
    void call(uint32_t function, std::initializer_list<std::string_view> args, OnValue onValue) {
        std::string &m = callMessage_;
        m.assign(1, 'F');
        m += putBe32(0);  // the length, filled in below
        m += putBe32(function);
        m.append("\0\1\0\1", 4);  // one format code: binary
        m += static_cast<char>(args.size() >> 8);
        m += static_cast<char>(args.size());
        for (std::string_view a : args) {
            m += putBe32(static_cast<uint32_t>(a.size()));
            m += a;
        }
        m.append("\0\1", 2);  // a binary result
        m.replace(1, 4, putBe32(static_cast<uint32_t>(m.size() - 1)));
        wire_.send(m);
        std::string error;
        for (;;) {
            const Wire::Message r = wire_.next();
            if (r.type == 'E') error = errorText(r);
            if (r.type == 'V' && r.size >= 4) {
                const int32_t length = static_cast<int32_t>(be32(r.body));
                if (length >= 0 && static_cast<size_t>(length) <= r.size - 4)
                    onValue(r.body + 4, static_cast<size_t>(length));
            }
            if (r.type == 'Z') break;
        }
        if (!error.empty()) throw std::runtime_error(error);
    }

    uint32_t callInt(uint32_t function, std::initializer_list<std::string_view> args) {
        uint32_t result = UINT32_MAX;
        call(function, args, [&](const char *value, size_t length) {
            if (length == 4) result = be32(value);
        });
        if (result == UINT32_MAX) throw std::runtime_error("a call gave no integer");
        return result;
    }

    template <class OnRow>
    klbench::Shape run(const std::string &query, OnRow onRow) {
        wire_.send(queryMessage(query));
        const uint64_t before = wire_.received();
        valueBytes_ = 0;
        klbench::Shape shape;
        bool described = false;
        std::string error;
        for (;;) {
            const Wire::Message m = wire_.next();
            if (m.type == 'D') {
                if (!described) throw std::runtime_error("data row without row description");
                onRow(m, shape.columns);
                ++shape.rows;
            } else if (m.type == 'd') {
                if (!described) throw std::runtime_error("COPY data without COPY OUT");
                valueBytes_ += m.size;
                ++shape.rows;
            } else if (m.type == 'T' || m.type == 'H') {
                const size_t at = m.type == 'H' ? 1 : 0;  // behind the overall format
                if (m.size < at + 2) throw std::runtime_error("short description");
                shape.columns = be16(m.body + at);
                described = true;
            } else if (m.type == 'E') {
                error = errorText(m);
            } else if (m.type == 'Z') {
                break;
            }
        }
        if (!error.empty()) throw std::runtime_error(error);
        if (!described) throw std::runtime_error("the answer has no rows");
        wireBytes_ = wire_.received() - before;
        return shape;
    }

    // Every field's length, checked against the row; the sum shows that
    // every field was reached.
    void walk(const Wire::Message &m, int64_t columns) {
        if (m.size < 2 || be16(m.body) != columns)
            throw std::runtime_error("row does not match its description");
        const char *p = m.body + 2;
        const char *const end = m.body + m.size;
        uint64_t bytes = 0;
        for (int64_t i = 0; i < columns; ++i) {
            if (end - p < 4) throw std::runtime_error("row ends inside a length");
            const int32_t length = static_cast<int32_t>(be32(p));
            p += 4;
            if (length <= 0) continue;
            if (length > end - p) throw std::runtime_error("value runs past its row");
            p += length;
            bytes += static_cast<uint32_t>(length);
        }
        valueBytes_ += bytes;
    }

    Wire wire_;
    RecordStore store_;
    uint64_t wireBytes_ = 0, valueBytes_ = 0, recordBytes_ = 0;
    uint32_t fnOpen_ = 0, fnClose_ = 0, fnCreat_ = 0, fnUnlink_ = 0, fnLseek_ = 0, fnRead_ = 0,
             fnWrite_ = 0;
    uint32_t object_ = 0, descriptor_ = 0;
    std::string callMessage_;
};

std::unique_ptr<klbench::Client> connectRaw(const klbench::Target &target) {
    return std::make_unique<RawClient>(target);
}

}  // namespace

int main(int argc, char **argv) {
    return klbench::runClient(argc, argv, connectRaw);
}
