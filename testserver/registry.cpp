/*
 * Keeps one process-wide list of live Backends under gMutex, through which a cancel request finds
 * its target by pid and key, a notification reaches each backend listening on its channel, and a
 * stop reaches them all. Each Backend's own mutex is taken only while gMutex is held, never the
 * other way round here.
 */
#include "registry.h"

#include <openssl/rand.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kxtestd {

namespace {

std::mutex gMutex;
std::vector<Backend *> gBackends;
std::atomic<bool> gStopping{false};
// Pids come from one atomic counter, so each Backend gets a distinct pid for the life of the
// process.
std::atomic<int32_t> gNextPid{10000};

// Cancel keys must not be guessable by other local users.
int32_t randomKey() {
    int32_t key = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&key), sizeof key) != 1) abort();
    return key;
}

}  // namespace

Backend::Backend()
    : pid(gNextPid.fetch_add(1)), cancelKey(randomKey()), wakeFd(eventfd(0, EFD_CLOEXEC)) {}

Backend::~Backend() {
    if (wakeFd >= 0) close(wakeFd);
}

void Backend::wake() {
    uint64_t one = 1;
    if (write(wakeFd, &one, sizeof one) < 0) {
        // The counter cannot overflow in practice; a lost wake-up only delays delivery.
    }
}

bool Backend::takeNotification(Notification &out) {
    std::lock_guard lock(mutex);
    if (inbox.empty()) return false;
    out = std::move(inbox.front());
    inbox.pop_front();
    return true;
}

namespace registry {

void add(Backend *backend) {
    std::lock_guard lock(gMutex);
    gBackends.push_back(backend);
}

void remove(Backend *backend) {
    std::lock_guard lock(gMutex);
    std::erase(gBackends, backend);
}

bool cancel(int32_t pid, int32_t key) {
    std::lock_guard lock(gMutex);
    for (Backend *b : gBackends) {
        if (b->pid != pid) continue;
        // Pids are distinct, so a wrong key for the matching pid ends the search with false.
        if (b->cancelKey != key) return false;
        b->cancelRequested = true;
        std::lock_guard inner(b->mutex);
        if (b->db) sqlite3_interrupt(b->db);
        return true;
    }
    return false;
}

void notify(const std::string &channel, const std::string &payload, int32_t senderPid) {
    std::lock_guard lock(gMutex);
    for (Backend *b : gBackends) {
        std::lock_guard inner(b->mutex);
        if (!b->listening.count(channel)) continue;
        b->inbox.push_back({channel, payload, senderPid});
        // wake only signals the eventfd; the Notification is already queued for takeNotification.
        b->wake();
    }
}

void stopAll() {
    // Set before taking gMutex, so stopping() reports true even to backends that register after
    // this loop.
    gStopping = true;
    std::lock_guard lock(gMutex);
    for (Backend *b : gBackends) {
        b->cancelRequested = true;
        b->wake();
        std::lock_guard inner(b->mutex);
        if (b->db) sqlite3_interrupt(b->db);
    }
}

bool stopping() {
    return gStopping;
}

}  // namespace registry
}  // namespace kxtestd
