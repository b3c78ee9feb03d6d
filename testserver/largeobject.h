// Large objects, stored in pages in the database so that they follow its
// transactions; descriptors live until the transaction that opened them ends.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "database.h"

namespace kxtestd {

constexpr int32_t kLoWrite = 0x20000;
constexpr int32_t kLoRead = 0x40000;

class LargeObjects {
  public:
    // cancelUnlinkWaitMs: the test hook of --cancel-unlink-wait, 0 for none.
    LargeObjects(sqlite3 *db, const SqlContext &context, int cancelUnlinkWaitMs)
        : db_(db), context_(context), cancelUnlinkWaitMs_(cancelUnlinkWaitMs) {}

    // Each returns false with err filled when the call fails.
    bool create(uint32_t &oid, SqlError &err);
    bool open(uint32_t oid, int32_t mode, int32_t &fd, SqlError &err);
    bool close(int32_t fd, SqlError &err);
    bool read(int32_t fd, int32_t len, std::string &out, SqlError &err);
    bool write(int32_t fd, std::string_view data, int32_t &written, SqlError &err);
    bool seek(int32_t fd, int32_t offset, int32_t whence, int32_t &pos, SqlError &err);
    bool tell(int32_t fd, int32_t &pos, SqlError &err);
    bool unlink(uint32_t oid, SqlError &err);

    // The transaction ended: every descriptor closes.
    void closeAll() { open_.clear(); }

  private:
    struct Descriptor {
        uint32_t oid;
        int32_t mode;
        int64_t pos;
    };
    Descriptor *find(int32_t fd, SqlError &err);
    bool exists(uint32_t oid, bool &found, SqlError &err);
    bool size(uint32_t oid, int64_t &out, SqlError &err);
    bool readPage(uint32_t oid, int64_t page, std::string &data, SqlError &err);
    bool writePage(uint32_t oid, int64_t page, const std::string &data, SqlError &err);
    SqlError dbError() const;

    sqlite3 *db_;
    const SqlContext &context_;
    int cancelUnlinkWaitMs_;
    std::map<int32_t, Descriptor> open_;
};

}  // namespace kxtestd
