// The server a reset connection finds: it listens on the local socket the
// library looks for in the scratch directory (the default port), takes a
// start-up with trust authentication, and answers every query, the set-up
// commands of a 2.0 start-up among them, with one row. It serves on a thread
// of its own, one for the process.
#ifndef KLFUZZ_RECONNECT_SERVER_H
#define KLFUZZ_RECONNECT_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace klfuzz {

// The query a harness sends after its sequence, and the value of its row.
constexpr char kFollowUpQuery[] = "select 1";
constexpr char kFollowUpValue[] = "1";

// The answer every server of the harnesses gives to kFollowUpQuery.
std::string followUpAnswer(bool v3);

// A message the library sent after its start-up, as a server frames it: under
// 3.0 its type and length word, under 2.0 a query's text to its NUL, else the
// type byte alone. The body keeps a query's NUL.
struct ClientMessage {
    char type;
    std::string body;
};
// Takes the first message whole in in: false while it is not. A 3.0 length
// below 4 or past maxLength fails the input, which where names.
bool takeClientMessage(std::string &in, bool v3, size_t maxLength, const char *where,
                       ClientMessage &message);

class ReconnectServer {
  public:
    // Listens in directory, where a connection whose socketDir names it looks.
    explicit ReconnectServer(const std::string &directory);
    ReconnectServer(const ReconnectServer &) = delete;
    ReconnectServer &operator=(const ReconnectServer &) = delete;

    // Before an input: the protocol its connections speak. Under 2.0 a 3.0
    // start-up is refused as an older server refuses it, so that the library
    // falls back to 2.0 as it does for such a server.
    void prepare(bool v3);
    // After an input, once the library has closed its connections: waits
    // until this side has closed them too, so that no descriptor or buffer
    // of the input stays.
    void settle();
    // Start-ups answered since prepare().
    int startups() const { return startups_.load(); }

  private:
    struct Connection {
        int fd = -1;
        bool v3 = true;
        bool started = false;  // the start-up is answered
        std::string in;
    };

    [[noreturn]] void serve();
    void accept();
    void readFrom(Connection &connection);
    void take(Connection &connection);
    bool takeStartup(Connection &connection);
    bool takeMessage(Connection &connection);
    void answer(Connection &connection, const std::string &query);
    void reply(Connection &connection, const std::string &bytes);
    void close(Connection &connection);

    static constexpr int kMaxConnections = 4;

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::atomic<bool> v3_{true};
    std::atomic<int> startups_{0};
    // Rounds that found a connection to take in since prepare(): counted
    // before it leaves the backlog, so that one of the two always shows it.
    std::atomic<int> arrivals_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t rounds_ = 0;
    int open_ = 0;
    Connection connections_[kMaxConnections];
};

}  // namespace klfuzz

#endif  // KLFUZZ_RECONNECT_SERVER_H
