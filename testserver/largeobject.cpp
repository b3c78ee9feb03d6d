/*
 * Keeps each large object as numbered rows of at most kPageSize bytes in kx_largeobject, with its
 * existence recorded in kx_largeobject_meta, and serves file-like calls over them through
 * descriptors held in open_. open checks the object and hands out the lowest free descriptor
 * number; read, write, seek and tell then work on that Descriptor's position, while the page
 * helpers each run one SQL statement. Byte offset p lives on page p / kPageSize at offset p %
 * kPageSize, so offset 5000 is page 2, byte 904. Writes read, patch and store one page at a time,
 * and bytes inside the object that were never written read back as zeros.
 */
#include "largeobject.h"

#include <algorithm>

namespace kxtestd {

namespace {

constexpr int64_t kPageSize = 2048;
// write and seek refuse to move a position past this bound.
constexpr int64_t kMaxSize = INT32_MAX;  // positions travel as int32

}  // namespace

SqlError LargeObjects::dbError() const {
    return sqliteError(db_, context_);
}

// Returns a pointer into open_ that stays valid until close, unlink or closeAll erases that entry;
// an unknown fd fills err and returns null.
LargeObjects::Descriptor *LargeObjects::find(int32_t fd, SqlError &err) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        err = makeError("42704", "invalid large-object descriptor: " + std::to_string(fd));
        return nullptr;
    }
    return &it->second;
}

// found tells whether the meta row exists, while the return value only reports whether the query
// ran, so callers must check both.
bool LargeObjects::exists(uint32_t oid, bool &found, SqlError &err) {
    Stmt q(db_, "select 1 from kx_largeobject_meta where loid = ?");
    if (!q) return err = dbError(), false;
    sqlite3_bind_int64(q.get(), 1, oid);
    int rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = dbError(), false;
    found = rc == SQLITE_ROW;
    return true;
}

// The new id is one above the highest id in use, or 16384 when the table is empty, so unlinking
// the highest object lets its id be handed out again. No page rows are written, so a new object
// has size 0.
bool LargeObjects::create(uint32_t &oid, SqlError &err) {
    Stmt q(db_,
           "insert into kx_largeobject_meta select coalesce(max(loid) + 1, 16384) "
           "from kx_largeobject_meta returning loid");
    if (!q || sqlite3_step(q.get()) != SQLITE_ROW) return err = dbError(), false;
    oid = static_cast<uint32_t>(sqlite3_column_int64(q.get(), 0));
    return true;
}

// A mode is accepted when it holds the read bit, the write bit or both; any other bits are kept in
// the descriptor unchecked.
bool LargeObjects::open(uint32_t oid, int32_t mode, int32_t &fd, SqlError &err) {
    bool found = false;
    if (!exists(oid, found, err)) return false;
    if (!found) {
        err = makeError("42704", "large object " + std::to_string(oid) + " does not exist");
        return false;
    }
    if ((mode & (kLoRead | kLoWrite)) == 0) {
        err = makeError("22023", "invalid large-object mode: " + std::to_string(mode));
        return false;
    }
    // Picks the lowest unused descriptor number: with 0 and 2 open, the new one is 1. The position
    // starts at 0.
    fd = 0;
    while (open_.count(fd)) ++fd;
    open_[fd] = {oid, mode, 0};
    return true;
}

// Only forgets the descriptor; nothing is pending, because each write has already stored its
// pages.
bool LargeObjects::close(int32_t fd, SqlError &err) {
    if (!find(fd, err)) return false;
    open_.erase(fd);
    return true;
}

// Derives the size from the highest page alone: a last page 3 holding 100 bytes gives 3 * 2048 +
// 100 = 6244. Lower pages may be short or missing; they count as holes, not as a shorter object.
// An object with no pages has size 0.
bool LargeObjects::size(uint32_t oid, int64_t &out, SqlError &err) {
    Stmt q(db_,
           "select pageno, length(data) from kx_largeobject where loid = ? "
           "order by pageno desc limit 1");
    if (!q) return err = dbError(), false;
    sqlite3_bind_int64(q.get(), 1, oid);
    int rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = dbError(), false;
    out = rc == SQLITE_ROW
              ? sqlite3_column_int64(q.get(), 0) * kPageSize + sqlite3_column_int64(q.get(), 1)
              : 0;
    return true;
}

// A missing row is not an error: data comes back empty, and callers treat that as a page of zeros.
bool LargeObjects::readPage(uint32_t oid, int64_t page, std::string &data, SqlError &err) {
    Stmt q(db_, "select data from kx_largeobject where loid = ? and pageno = ?");
    if (!q) return err = dbError(), false;
    sqlite3_bind_int64(q.get(), 1, oid);
    sqlite3_bind_int64(q.get(), 2, page);
    int rc = sqlite3_step(q.get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) return err = dbError(), false;
    data.clear();
    if (rc == SQLITE_ROW) {
        int n = sqlite3_column_bytes(q.get(), 0);
        if (n > 0) data.assign(static_cast<const char *>(sqlite3_column_blob(q.get(), 0)), n);
    }
    return true;
}

bool LargeObjects::writePage(uint32_t oid, int64_t page, const std::string &data, SqlError &err) {
    Stmt q(db_, "insert or replace into kx_largeobject values (?, ?, ?)");
    if (!q) return err = dbError(), false;
    sqlite3_bind_int64(q.get(), 1, oid);
    sqlite3_bind_int64(q.get(), 2, page);
    // SQLITE_STATIC binds the bytes without copying, which works here because data is not changed
    // before the step below runs inside this same call.
    sqlite3_bind_blob(q.get(), 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    if (sqlite3_step(q.get()) != SQLITE_DONE) return err = dbError(), false;
    return true;
}

bool LargeObjects::read(int32_t fd, int32_t len, std::string &out, SqlError &err) {
    Descriptor *d = find(fd, err);
    if (!d) return false;
    if (!(d->mode & kLoRead)) {
        err = makeError("55000", "large object descriptor " + std::to_string(fd) +
                                     " was not opened for reading");
        return false;
    }
    if (len < 0) {
        err = makeError("22023", "requested length cannot be negative");
        return false;
    }
    int64_t total = 0;
    if (!size(d->oid, total, err)) return false;
    // Reads stop at the object's end: at pos 2000 with len 100 and size 5000, end is 2100, taken
    // as 48 bytes from page 0 and 52 from page 1. At or past the end the loop does nothing and out
    // stays empty.
    int64_t end = std::min<int64_t>(total, d->pos + len);
    out.clear();
    std::string page;
    for (int64_t at = d->pos; at < end;) {
        int64_t pageNo = at / kPageSize, inPage = at % kPageSize;
        if (!readPage(d->oid, pageNo, page, err)) return false;
        int64_t take = std::min(end - at, kPageSize - inPage);
        // Padding each page to full size lets the append copy from inPage onward even when the
        // stored page is short or absent.
        page.resize(static_cast<size_t>(kPageSize), '\0');  // holes read as zeros
        out.append(page, static_cast<size_t>(inPage), static_cast<size_t>(take));
        at += take;
    }
    // max keeps the position from moving backwards when it already lay past the end.
    d->pos = std::max(d->pos, end);
    return true;
}

bool LargeObjects::write(int32_t fd, std::string_view data, int32_t &written, SqlError &err) {
    Descriptor *d = find(fd, err);
    if (!d) return false;
    if (!(d->mode & kLoWrite)) {
        err = makeError("55000", "large object descriptor " + std::to_string(fd) +
                                     " was not opened for writing");
        return false;
    }
    // The whole write is refused before any page changes when its end would pass kMaxSize.
    if (d->pos + static_cast<int64_t>(data.size()) > kMaxSize) {
        err = makeError("54000", "large object write would exceed the maximum size");
        return false;
    }
    std::string page;
    size_t done = 0;
    while (done < data.size()) {
        int64_t at = d->pos + static_cast<int64_t>(done);
        int64_t pageNo = at / kPageSize, inPage = at % kPageSize;
        // Splits the data at page edges: at pos 2040, 20 bytes go as 8 into page 0 and 12 into
        // page 1.
        size_t take = std::min(data.size() - done, static_cast<size_t>(kPageSize - inPage));
        if (!readPage(d->oid, pageNo, page, err)) return false;
        // A page grows only as far as the written bytes reach, with any gap before them filled
        // with zeros, so stored pages can be shorter than kPageSize.
        if (page.size() < static_cast<size_t>(inPage) + take)
            page.resize(static_cast<size_t>(inPage) + take, '\0');
        page.replace(static_cast<size_t>(inPage), take, data.substr(done, take));
        if (!writePage(d->oid, pageNo, page, err)) return false;
        done += take;
    }
    // pos moves only after every page is stored, so a write that fails part way leaves the
    // position unchanged.
    d->pos += static_cast<int64_t>(data.size());
    written = static_cast<int32_t>(data.size());
    return true;
}

bool LargeObjects::seek(int32_t fd, int32_t offset, int32_t whence, int32_t &pos, SqlError &err) {
    Descriptor *d = find(fd, err);
    if (!d) return false;
    int64_t base = 0;
    // whence 0 counts from the start, 1 from the current position and 2 from the object's size.
    if (whence == 1) {
        base = d->pos;
    } else if (whence == 2) {
        if (!size(d->oid, base, err)) return false;
    } else if (whence != 0) {
        err = makeError("22023", "invalid whence: " + std::to_string(whence));
        return false;
    }
    // offset is signed, so a negative offset moves back; the sum is formed in 64 bits so it cannot
    // wrap before the range check.
    int64_t target = base + offset;
    if (target < 0 || target > kMaxSize) {
        err = makeError("22023", "invalid seek offset: " + std::to_string(target));
        return false;
    }
    d->pos = target;
    pos = static_cast<int32_t>(target);
    return true;
}

bool LargeObjects::tell(int32_t fd, int32_t &pos, SqlError &err) {
    Descriptor *d = find(fd, err);
    if (!d) return false;
    pos = static_cast<int32_t>(d->pos);
    return true;
}

bool LargeObjects::unlink(uint32_t oid, SqlError &err) {
    bool found = false;
    if (!exists(oid, found, err)) return false;
    if (!found) {
        err = makeError("42704", "large object " + std::to_string(oid) + " does not exist");
        return false;
    }
    // Test hook: a cancel that comes now interrupts the deletes' prepare.
    CancelWait cancel;
    // The hook runs only when a wait was configured, and only after the object is known to exist.
    if (cancelUnlinkWaitMs_ > 0 &&
        !cancel.wait(db_, *context_.cancelRequested, cancelUnlinkWaitMs_))
        return err = dbError(), false;
    // The meta row goes first, then every page row of the object.
    for (const char *sql : {"delete from kx_largeobject_meta where loid = ?",
                            "delete from kx_largeobject where loid = ?"}) {
        Stmt q(db_, sql);
        if (!q) return err = dbError(), false;
        sqlite3_bind_int64(q.get(), 1, oid);
        if (sqlite3_step(q.get()) != SQLITE_DONE) return err = dbError(), false;
    }
    // Descriptors on the removed object are dropped, so later calls through them fail as unknown
    // descriptors.
    std::erase_if(open_, [oid](const auto &entry) { return entry.second.oid == oid; });
    return true;
}

}  // namespace kxtestd
