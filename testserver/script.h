// Scripted mode: a test gives the exact bytes each connection is answered
// with, to stand in for broken and hostile servers.
#pragma once

#include <string>
#include <vector>

#include "channel.h"

namespace kxtestd {

struct ScriptStep {
    enum Op { Read, ReadStartup, ReadMessage, Send, Sleep, Close, Stall };
    Op op;
    std::string bytes;  // Send
    long count = 0;     // Read: bytes; Sleep: milliseconds
};

// One list of steps per connection; the last one serves every later connection.
using Script = std::vector<std::vector<ScriptStep>>;

bool loadScript(const std::string &path, Script &script, std::string &error);

// Plays the steps; returns when they end, the peer leaves or the server stops.
void playScript(const std::vector<ScriptStep> &steps, Channel &channel, int wakeFd);

}  // namespace kxtestd
