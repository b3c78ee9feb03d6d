#include "test_conn.h"

#include <gtest/gtest.h>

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

NoticeLog::NoticeLog(KXconn *conn) {
    KLsetNoticeReceiver(conn, receive, this);
}

void NoticeLog::receive(void *arg, const KXresult *res) {
    static_cast<NoticeLog *>(arg)->texts_.emplace_back(KLresultErrorMessage(res));
}

}  // namespace kltest
