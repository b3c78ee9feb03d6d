/*
 * Turns a line-oriented test script into one step list per client connection and replays a step
 * list on a raw Channel, so a test can make the server read, send exact bytes, pause, hang up or
 * hang. loadScript fills Script, and serve in main picks the entry for each connection number
 * before calling playScript. Reads are capped at kMaxScriptRead bytes, both for read counts in the
 * file and for lengths a client sends.
 */
#include "script.h"

#include <poll.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "registry.h"

namespace kxtestd {

namespace {

constexpr size_t kMaxScriptRead = 1u << 20;

// Skips whitespace anywhere and turns each pair of hex digits into one byte, so "0a ff" appends
// two bytes; an odd digit count or a non-hex character returns false. Bytes are appended to out
// rather than replacing it.
bool parseHex(const std::string &text, std::string &out) {
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits.push_back(c);
    if (digits.size() % 2) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        int hi = std::isxdigit(static_cast<unsigned char>(digits[i]));
        int lo = std::isxdigit(static_cast<unsigned char>(digits[i + 1]));
        if (!hi || !lo) return false;
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// Sleeps, waking early when the server stops; false when it does.
bool pause(long millis, int wakeFd) {
    pollfd p{wakeFd, POLLIN, 0};
    // poll returns on a wake or after millis, whichever comes first; only a stop makes the result
    // false.
    poll(&p, 1, static_cast<int>(millis));
    return !registry::stopping();
}

}  // namespace

bool loadScript(const std::string &path, Script &script, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = "cannot read script " + path;
        return false;
    }
    // The script starts with one empty connection, so steps before any connection line belong to
    // the first.
    script.assign(1, {});
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        std::istringstream words(line);
        std::string op;
        // Blank lines and lines whose first word starts with # are skipped.
        if (!(words >> op) || op[0] == '#') continue;
        std::string rest;
        std::getline(words, rest);
        ScriptStep step{ScriptStep::Close, "", 0};
        bool ok = true;
        if (op == "connection") {
            // A connection line opens a new entry only when the current one has steps, so a
            // leading or repeated line adds no empty entry.
            if (!script.back().empty()) script.emplace_back();
            continue;
        } else if (op == "read" || op == "sleep") {
            step.op = op == "read" ? ScriptStep::Read : ScriptStep::Sleep;
            try {
                step.count = std::stol(rest);
            } catch (const std::exception &) {
                ok = false;
            }
            // Counts must not be negative; read counts are also capped, sleep counts are not.
            ok = ok && step.count >= 0 &&
                 (step.op == ScriptStep::Sleep || step.count <= static_cast<long>(kMaxScriptRead));
        } else if (op == "read-startup") {
            step.op = ScriptStep::ReadStartup;
        } else if (op == "read-message") {
            step.op = ScriptStep::ReadMessage;
        } else if (op == "send") {
            step.op = ScriptStep::Send;
            ok = parseHex(rest, step.bytes);
        } else if (op == "close") {
            step.op = ScriptStep::Close;
        } else if (op == "stall") {
            step.op = ScriptStep::Stall;
        } else {
            ok = false;
        }
        if (!ok) {
            error = path + ":" + std::to_string(lineNo) + ": bad script line";
            return false;
        }
        script.back().push_back(step);
    }
    return true;
}

void playScript(const std::vector<ScriptStep> &steps, Channel &channel, int wakeFd) {
    try {
        for (const ScriptStep &s : steps) {
            switch (s.op) {
                case ScriptStep::Read:
                    channel.readBytes(static_cast<size_t>(s.count));
                    break;
                case ScriptStep::ReadStartup: {
                    int32_t len = channel.readInt32();
                    // The length counts its own four bytes, so less than 4 is invalid; an invalid
                    // or oversized length ends playback instead of throwing.
                    if (len < 4 || static_cast<size_t>(len) > kMaxScriptRead) return;
                    channel.readBytes(static_cast<size_t>(len) - 4);
                    break;
                }
                case ScriptStep::ReadMessage: {
                    // A regular message carries a one-byte type before its length.
                    channel.readByte();
                    int32_t len = channel.readInt32();
                    if (len < 4 || static_cast<size_t>(len) > kMaxScriptRead) return;
                    channel.readBytes(static_cast<size_t>(len) - 4);
                    break;
                }
                case ScriptStep::Send:
                    channel.sendRaw(s.bytes);
                    break;
                case ScriptStep::Sleep:
                    if (!pause(s.count, wakeFd)) return;
                    break;
                case ScriptStep::Close:
                    return;
                case ScriptStep::Stall:
                    for (;;) channel.readByte();  // until the peer leaves or the server stops
            }
        }
    } catch (const ConnectionClosed &) {
    } catch (const ProtocolViolation &) {
    }
}

}  // namespace kxtestd
