// Test-only: owning handles, a connection object opened onto a scripted peer
// or onto the bundled test server as if the start-up had finished, and a
// recorder of the notices it raises.
#ifndef KLTEST_TEST_CONN_H
#define KLTEST_TEST_CONN_H

#include "kl_connect.h"
#include "kl_records.h"
#include "scripted_peer.h"
#include "test_server.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kltest {

struct ConnDeleter {
    void operator()(KXconn *conn) const { freeKXconn(conn); }
};
using ConnPtr = std::unique_ptr<KXconn, ConnDeleter>;

struct ResultDeleter {
    void operator()(KXresult *res) const { KLclear(res); }
};
using ResultPtr = std::unique_ptr<KXresult, ResultDeleter>;

// A connection as applications hold one: closed with KLfinish.
struct FinishDeleter {
    void operator()(KXconn *conn) const { KLfinish(conn); }
};
using AppConnPtr = std::unique_ptr<KXconn, FinishDeleter>;

// A ready connection on the peer's client end (which it takes over), speaking
// the given protocol version and in the given query state.
ConnPtr openTestConn(ScriptedPeer &peer, uint32_t protoVersion = kProtocol3,
                     KXqueryState queryState = KXQUERY_IDLE);

// A ready connection to the bundled server (trust authentication), opened by
// a minimal start-up of the test's own: start-up packet, authentication, the
// start-up messages, and under protocol 2.0 the set-up commands. NULL, with
// a test failure, when any step fails.
ConnPtr startUpOn(const TestServer &server, uint32_t protoVersion);

// Drives a begun connect or reset (pollFn: KLconnectPoll or KLresetPoll)
// with poll(), as an application would: the status it ends in.
KXpollStatus driveWithPoll(KXconn *conn, KXpollStatus (*pollFn)(KXconn *));

// Unsets every KX... variable, so that no option, setting or service comes
// from the environment the tests run in; a HOME without a password file
// unless keepHome.
void clearConnectionEnvironment(bool keepHome = false);

// The descriptors of this process that a program it runs would inherit:
// those without close-on-exec.
std::set<int> inheritableDescriptors();

// Records the text of every notice that reaches the connection's receiver.
class NoticeLog {
  public:
    explicit NoticeLog(KXconn *conn);
    const std::vector<std::string> &texts() const { return texts_; }

  private:
    static void receive(void *arg, const KXresult *res);
    std::vector<std::string> texts_;
};

}  // namespace kltest

#endif  // KLTEST_TEST_CONN_H
