// What the connections of one server share: cancel keys, LISTEN/NOTIFY
// delivery and the stop signal.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace kxtestd {

struct Notification {
    std::string channel;
    std::string payload;
    int32_t senderPid;
};

// The shared face of one connection's server process.
struct Backend {
    Backend();
    ~Backend();
    Backend(const Backend &) = delete;
    Backend &operator=(const Backend &) = delete;

    int32_t pid;
    int32_t cancelKey;
    int wakeFd;  // eventfd: notifications and stop
    std::atomic<bool> cancelRequested{false};

    std::mutex mutex;  // guards everything below
    sqlite3 *db = nullptr;
    std::set<std::string> listening;
    std::deque<Notification> inbox;

    void wake();
    bool takeNotification(Notification &out);
};

namespace registry {

void add(Backend *backend);
void remove(Backend *backend);
// True when pid and key name a live backend, which is then interrupted.
bool cancel(int32_t pid, int32_t key);
void notify(const std::string &channel, const std::string &payload, int32_t senderPid);
void stopAll();
bool stopping();

}  // namespace registry
}  // namespace kxtestd
