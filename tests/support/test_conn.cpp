#include "test_conn.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char **environ;

namespace kltest {

ConnPtr openTestConn(ScriptedPeer &peer, uint32_t protoVersion, KXqueryState queryState) {
    ConnPtr conn(makeEmptyKXconn());
    if (conn == nullptr) {
        ADD_FAILURE() << "makeEmptyKXconn failed";
        return conn;
    }
    conn->socketFd = peer.takeClientFd();
    conn->protoVersion = protoVersion;
    conn->connStatus = KXCONN_READY;
    conn->queryState = queryState;
    return conn;
}

void clearConnectionEnvironment(bool keepHome) {
    std::vector<std::string> names;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (strncmp(*entry, "KX", 2) != 0) continue;
        const char *eq = strchr(*entry, '=');
        if (eq != nullptr) names.emplace_back(*entry, static_cast<size_t>(eq - *entry));
    }
    for (const std::string &name : names) unsetenv(name.c_str());
    if (!keepHome) setenv("HOME", "/nonexistent", 1);
}

NoticeLog::NoticeLog(KXconn *conn) {
    KLsetNoticeReceiver(conn, receive, this);
}

void NoticeLog::receive(void *arg, const KXresult *res) {
    static_cast<NoticeLog *>(arg)->texts_.emplace_back(KLresultErrorMessage(res));
}

}  // namespace kltest
