/*
 * Serves one client connection of the frontend/backend protocol, versions 2.0 and 3.0, answering
 * from a SQLite database. run takes the connection through its phases in order: read the start-up
 * packet (with TLS and cancel requests), open and publish the database handle, authenticate, send
 * start-up parameters, then loop over messages in the chosen protocol. Message bodies are parsed
 * with BodyReader, which throws ProtocolViolation on any overrun, and that ends the session with a
 * FATAL error. StatementError only fails the current statement; in the extended protocol, messages
 * are then skipped until Sync. The backend_ record is shared with a registry so that cancel
 * requests and notifications from other connections can reach this session.
 */
#include "session.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstring>

namespace kxtestd {

namespace {

// readStartup honours each request code only together with an exact packet length (8 for SSL, 16
// for cancel); the same code with another length falls through to the version check.
constexpr int32_t kSslRequestCode = 80877103;
constexpr int32_t kCancelRequestCode = 80877102;
// Counts the 4-byte length word itself; readStartup rejects anything below 8 or above this before
// reading the body.
constexpr int32_t kMaxStartupPacket = 10000;
// The smallest valid password packet is 5: the length word plus one NUL for an empty password.
constexpr int32_t kMaxPasswordPacket = 1000;
// 256u << 20 is 268435456 bytes; loop3 checks it against each message length and functionCall2
// against each argument length.
constexpr size_t kMaxMessage = 256u << 20;  // larger messages end the connection
// Protocol 2.0 queries carry no length word, so this bounds how far readCString may read while
// looking for the NUL.
constexpr size_t kMaxQuery2 = 64u << 20;
// Checked before any argument is read, so a huge count cannot make functionCall2 loop over it.
constexpr int32_t kMaxFunctionArgs = 100;

// Reads the fields of one message body, never past its end.
class BodyReader {
  public:
    // Keeps only a view, so the string holding the body must outlive the reader; every read
    // advances pos_ through take or cstring.
    explicit BodyReader(std::string_view body) : body_(body) {}
    uint8_t byte() { return static_cast<uint8_t>(take(1)[0]); }
    // Big-endian: bytes 01 02 give 258, and FF FE give -2 through the final cast.
    int16_t int16() {
        auto p = take(2);
        return static_cast<int16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
    }
    // Shifts in an unsigned value and casts at the end, so bytes FF FF FF FF give -1 without
    // shifting a negative number.
    int32_t int32() {
        auto p = take(4);
        uint32_t v = 0;
        for (char c : p) v = (v << 8) | static_cast<uint8_t>(c);
        return static_cast<int32_t>(v);
    }
    // Returns the text up to the next NUL and moves past that NUL; a NUL right at pos_ gives an
    // empty view, which the start-up loop treats as its terminator.
    std::string_view cstring() {
        // When pos_ equals the body size, find returns npos, so reading a string at the very end
        // also throws.
        size_t nul = body_.find('\0', pos_);
        if (nul == std::string_view::npos) throw ProtocolViolation{"invalid string in message"};
        std::string_view s = body_.substr(pos_, nul - pos_);
        pos_ = nul + 1;
        return s;
    }
    // Compares n against the bytes left instead of computing pos_ + n, so a huge n cannot
    // overflow; pos_ never exceeds the size, so the subtraction cannot wrap. With size 10 and pos_
    // 8, take(4) throws.
    std::string_view take(size_t n) {
        if (n > body_.size() - pos_) throw ProtocolViolation{"insufficient data left in message"};
        std::string_view s = body_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    // Trailing bytes after the last expected field make the whole message invalid.
    void expectEnd() const {
        if (pos_ != body_.size()) throw ProtocolViolation{"invalid message format"};
    }

  private:
    std::string_view body_;
    size_t pos_ = 0;
};

// A field of the fixed-size protocol 2.0 start-up packet: up to its NUL or width.
std::string fixedField(std::string_view body, size_t offset, size_t width) {
    // The protocol 2.0 body is always 292 bytes here, so both offsets the caller uses fall inside
    // it. A field without a NUL is taken at its full width: a 32-byte user name with no NUL gives
    // all 32 characters.
    std::string_view f = body.substr(offset, width);
    return std::string(f.substr(0, f.find('\0')));
}

// Gives lowercase hex, two characters per digest byte, so an MD5 digest of 16 bytes becomes 32
// characters.
std::string md5Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

// Unequal lengths fail at once; for equal lengths, CRYPTO_memcmp takes the same time wherever the
// first difference lies.
bool sameSecret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Aborts the whole process if the generator fails, so callers always receive exactly n random
// bytes.
std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(s.data()), static_cast<int>(n)) != 1) abort();
    return s;
}

// Builds a two-character salt for traditional crypt; 256 is a multiple of 64, so each character is
// equally likely. A random byte of 200 gives 200 % 64 = 8, which is '6'.
std::string cryptSalt() {
    static constexpr char alphabet[] =
        "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::string salt = randomBytes(2);
    for (char &c : salt) c = alphabet[static_cast<uint8_t>(c) % 64];
    return salt;
}

}  // namespace

// The channel receives backend_.wakeFd, so whatever writes to the backend record's descriptor can
// wake a channel that is blocked on reading.
Session::Session(int fd, const Config &config, const ServerDatabase &database, SSL_CTX *tls,
                 int connectionNumber)
    : config_(config),
      database_(database),
      tls_(tls),
      channel_(fd, backend_.wakeFd, config, connectionNumber) {
    // Database work sees cancels through this pointer; registry::cancel, called from another
    // connection's cancel request, reaches the same flag.
    context_.cancelRequested = &backend_.cancelRequested;
    registry::add(&backend_);
    // Starts out framing messages as 3.0 unless configured for 2.0 only; readStartup switches to
    // 2.0 when the client asks for it.
    channel_.setProtocol3(!config.protocol2Only);
    // The channel runs this hook while it waits for input, so notifications reach an idle client
    // without a query.
    channel_.setIdleHook([this] { deliverNotifications(); });
}

Session::~Session() {
    // Unregisters first, so no cancel or notification can target a session being torn down.
    registry::remove(&backend_);
    // Cursors, portals and large objects are dropped before the handle they use is closed.
    cursors_.clear();
    portals_.clear();
    largeObjects_.reset();
    if (db_) {
        {
            // Cleared under the same mutex that run uses to publish the handle, so other holders
            // of the lock never see a closed handle.
            std::lock_guard lock(backend_.mutex);
            backend_.db = nullptr;
        }
        // sqlite3_close_v2 defers the real close until any statements still open are finalized.
        sqlite3_close_v2(db_);
    }
}

void Session::run() {
    try {
        // Returns without a reply when readStartup has already answered or the connection should
        // just end.
        if (!readStartup()) return;
        std::string error;
        // context_ already carries the client encoding from readStartup and the cancel flag from
        // the constructor.
        db_ = database_.open(&context_, error);
        if (!db_) {
            sendError(makeError("58000", "could not open the database: " + error), true);
            channel_.flush();
            return;
        }
        {
            std::lock_guard lock(backend_.mutex);
            backend_.db = db_;
        }
        largeObjects_ = std::make_unique<LargeObjects>(db_, context_, config_.cancelUnlinkWaitMs);
        // The database is open before authentication, so largeObjects_ exists for every
        // authenticated session.
        if (!authenticate()) return;
        sendStartupReplies();
        // The version chosen in readStartup picks the message loop for the rest of the session.
        protocol3_ ? loop3() : loop2();
    } catch (const ConnectionClosed &) {
    } catch (const ProtocolViolation &v) {
        // Malformed client input ends the session with the protocol violation code.
        sendLastWords(makeError("08P01", v.message));
    } catch (const SessionFailure &f) {
        sendLastWords(f.error);
    }
}

// The error that ends the session, to a client that may have gone already.
void Session::sendLastWords(const SqlError &error) {
    // The client may already have closed the connection, so a failure to send is swallowed.
    try {
        sendError(error, true);
        channel_.flush();
    } catch (const ConnectionClosed &) {
    }
}

// ---- start-up ------------------------------------------------------------

bool Session::readStartup() {
    // Loops because, after an SSL answer, the client sends a new start-up packet on the same
    // connection. A false return means the connection ends without a session.
    for (;;) {
        int32_t len = channel_.readInt32();
        // The length includes its own 4 bytes; 8 is the minimum, a length word plus the code.
        if (len < 8 || len > kMaxStartupPacket)
            throw ProtocolViolation{"invalid length of startup packet"};
        std::string body = channel_.readBytes(static_cast<size_t>(len) - 4);
        BodyReader r(body);
        int32_t code = r.int32();
        // A 1-byte answer sent raw, without message framing.
        if (code == kSslRequestCode && len == 8) {
            // A second SSL request after TLS is up is a violation.
            if (channel_.tlsActive()) throw ProtocolViolation{"SSL negotiation already done"};
            if (config_.ssl == SslAnswer::Error) {
                channel_.sendRaw("E");
                return false;
            }
            // Answers 'S' only when the configuration says yes and a TLS context exists; after 'N'
            // the client continues in plain text through the next pass of the loop.
            bool yes = config_.ssl == SslAnswer::Yes && tls_;
            channel_.sendRaw(yes ? "S" : "N");
            if (yes && !channel_.startTls(tls_)) return false;
            continue;
        }
        // A cancel packet is 16 bytes: length, code, pid and key. It gets no reply and the
        // connection then ends.
        if (code == kCancelRequestCode && len == 16) {
            handleCancelRequest(body);
            return false;
        }
        // The major version sits in the high 16 bits and the minor in the low ones, so 0x00030000
        // gives 3.0. The unsigned cast keeps the shift from spreading a sign bit.
        int major = static_cast<int>(static_cast<uint32_t>(code) >> 16);
        int minor = code & 0xffff;
        if (major == 3 && minor == 0 && !config_.protocol2Only) {
            std::string_view name;
            // Name/value pairs run until an empty name, the closing NUL; "options" is dropped, and
            // user and database are kept apart from the other settings.
            while (!(name = r.cstring()).empty()) {
                std::string value(r.cstring());
                if (name == "user") {
                    user_ = value;
                } else if (name == "database") {
                    databaseName_ = value;
                } else if (name != "options") {
                    settings_[std::string(name)] = value;
                }
            }
            r.expectEnd();
            protocol3_ = true;
        } else if (major == 2 && minor == 0 && len == 296) {
            protocol3_ = false;
            // The channel must switch framing too, or later replies would carry 3.0 length words.
            channel_.setProtocol3(false);
            databaseName_ = fixedField(body, 4, 64);
            user_ = fixedField(body, 68, 32);
        } else {
            // Answered the old way, which clients of both versions read.
            protocol3_ = false;
            channel_.setProtocol3(false);
            // The text names the versions the server accepts, depending on protocol2Only.
            sendError(makeError("0A000", "unsupported frontend protocol " + std::to_string(major) +
                                             "." + std::to_string(minor) + ": server supports " +
                                             (config_.protocol2Only ? "1.0 to 2.0" : "1.0 to 3.0")),
                      true);
            channel_.flush();
            return false;
        }
        // Both versions need a user name; the database name defaults to it.
        if (user_.empty()) {
            sendError(makeError("28000", "no user name specified in startup packet"), true);
            channel_.flush();
            return false;
        }
        if (databaseName_.empty()) databaseName_ = user_;
        auto enc = settings_.find("client_encoding");
        // An empty client_encoding keeps the context's existing value.
        if (enc != settings_.end() && !enc->second.empty()) context_.clientEncoding = enc->second;
        return true;
    }
}

// readStartup has already fixed the length at 16, so the body holds exactly the code, pid and key.
void Session::handleCancelRequest(std::string_view body) {
    BodyReader r(body);
    // Skips the request code, which readStartup has already checked.
    r.int32();
    int32_t pid = r.int32();
    int32_t key = r.int32();
    registry::cancel(pid, key);  // a wrong key is ignored, as a real server does
}

// Writes the code, then any salt bytes; code 0 tells the client it is authenticated, and the other
// codes ask for a password.
void Session::sendAuthRequest(int32_t code, std::string_view salt) {
    channel_.beginMessage('R');
    channel_.putInt32(code);
    channel_.putBytes(salt);
    channel_.endMessage();
}

// Only 3.0 prefixes the reply with a 'p' type byte; in both versions a length word comes next,
// then a body holding just one NUL-terminated password.
std::string Session::readPassword() {
    int32_t len;
    if (protocol3_) {
        uint8_t type = channel_.readByte();
        if (type != 'p')
            throw ProtocolViolation{"expected password response, got message type " +
                                    std::to_string(type)};
    }
    len = channel_.readInt32();
    if (len < 5 || len > kMaxPasswordPacket)
        throw ProtocolViolation{"invalid password packet size"};
    std::string body = channel_.readBytes(static_cast<size_t>(len) - 4);
    BodyReader r(body);
    std::string password(r.cstring());
    r.expectEnd();
    return password;
}

bool Session::authenticate() {
    // Users without an entry of their own get the default method.
    auto it = config_.users.find(user_);
    const UserAuth &auth = it != config_.users.end() ? it->second : config_.defaultAuth;
    bool ok = true;
    switch (auth.method) {
        case AuthMethod::Trust:
            break;
        case AuthMethod::Password:
            // Code 3 asks for the password as plain text, with no salt.
            sendAuthRequest(3, "");
            ok = sameSecret(readPassword(), auth.password);
            break;
        case AuthMethod::Crypt: {
            std::string salt = cryptSalt();
            // Code 4 sends the two-character salt; the expected answer is computed with crypt_r
            // before the client's reply is read.
            sendAuthRequest(4, salt);
            // crypt_data is allocated on the heap because the structure can be large.
            auto data = std::make_unique<crypt_data>();
            const char *expected = crypt_r(auth.password.c_str(), salt.c_str(), data.get());
            std::string answer = readPassword();
            // A null result, or one starting with '*', means crypt_r failed, and the attempt is
            // rejected.
            ok = expected && expected[0] != '*' && sameSecret(answer, expected);
            break;
        }
        case AuthMethod::Md5: {
            std::string salt = randomBytes(4);
            sendAuthRequest(5, salt);
            // Expected answer: "md5" followed by the hex MD5 of (hex MD5 of password + user name)
            // + the 4 raw salt bytes.
            std::string expected = "md5" + md5Hex(md5Hex(auth.password + user_) + salt);
            ok = sameSecret(readPassword(), expected);
            break;
        }
        case AuthMethod::Unsupported:
            // Sends the configured code as it stands, so a test can ask for a method the server
            // cannot check.
            sendAuthRequest(static_cast<int32_t>(auth.code), "");
            readPassword();  // no client can answer it; whatever comes fails
            ok = false;
            break;
    }
    // A failed attempt gets a FATAL error and ends the session; only success gets the code-0
    // request.
    if (!ok) {
        sendError(makeError("28P01", "password authentication failed for user \"" + user_ + "\""),
                  true);
        channel_.flush();
        return false;
    }
    sendAuthRequest(0, "");
    return true;
}

void Session::sendParameter(std::string_view name, std::string_view value) {
    // 2.0 has no parameter status message, so nothing is sent.
    if (!protocol3_) return;
    channel_.beginMessage('S');
    channel_.putString(name);
    channel_.putString(value);
    channel_.endMessage();
}

void Session::sendStartupReplies() {
    sendParameter("client_encoding", context_.clientEncoding);
    sendParameter("DateStyle", "ISO, MDY");
    sendParameter("integer_datetimes", "off");
    sendParameter("is_superuser", "on");
    sendParameter("server_encoding", "SQL_ASCII");
    sendParameter("server_version", kServerVersion);
    sendParameter("session_authorization", user_);
    // The 'K' message gives the pid and cancel key; a cancel request must quote both to reach this
    // backend through registry::cancel.
    channel_.beginMessage('K');
    channel_.putInt32(backend_.pid);
    channel_.putInt32(backend_.cancelKey);
    channel_.endMessage();
    sendReady();
}

// ---- replies ---------------------------------------------------------------

void Session::sendError(const SqlError &e, bool fatal) {
    // Works on a copy, so forcing FATAL does not change the caller's error.
    SqlError copy = e;
    if (fatal) copy.severity = "FATAL";
    char type = 'E';
    // In 3.0, each field is its code byte plus a string; empty fields are omitted, a zero byte
    // ends the list, and the position is sent only when it is positive.
    if (protocol3_) {
        channel_.beginMessage(type);
        auto field = [&](char code, const std::string &value) {
            if (value.empty()) return;
            channel_.putByte(static_cast<uint8_t>(code));
            channel_.putString(value);
        };
        field('S', copy.severity);
        field('C', copy.code);
        field('M', copy.message);
        field('D', copy.detail);
        field('H', copy.hint);
        if (copy.position > 0) field('P', std::to_string(copy.position));
        channel_.putByte(0);
        channel_.endMessage();
        return;
    }
    // 2.0 gets one text such as "ERROR:  message\n" with DETAIL and HINT lines; the code and
    // position are not sent.
    std::string text = copy.severity + ":  " + copy.message + "\n";
    if (!copy.detail.empty()) text += "DETAIL:  " + copy.detail + "\n";
    if (!copy.hint.empty()) text += "HINT:  " + copy.hint + "\n";
    channel_.beginMessage(type);
    channel_.putString(text);
    channel_.endMessage();
}

// Same layout as sendError, but type 'N', no position, severity left as given, and an empty code
// sent as "00000".
void Session::sendNotice(const SqlError &e) {
    if (protocol3_) {
        channel_.beginMessage('N');
        auto field = [&](char code, const std::string &value) {
            if (value.empty()) return;
            channel_.putByte(static_cast<uint8_t>(code));
            channel_.putString(value);
        };
        field('S', e.severity);
        field('C', e.code.empty() ? "00000" : e.code);
        field('M', e.message);
        field('D', e.detail);
        field('H', e.hint);
        channel_.putByte(0);
        channel_.endMessage();
        return;
    }
    std::string text = e.severity + ":  " + e.message + "\n";
    if (!e.detail.empty()) text += "DETAIL:  " + e.detail + "\n";
    if (!e.hint.empty()) text += "HINT:  " + e.hint + "\n";
    channel_.beginMessage('N');
    channel_.putString(text);
    channel_.endMessage();
}

void Session::sendPendingNotices() {
    // Clearing the list afterwards ensures each collected notice is sent once.
    for (const SqlError &n : context_.notices) sendNotice(n);
    context_.notices.clear();
}

void Session::deliverNotifications() {
    // Called from sendReady and the idle hook; inside a block, the notifications stay queued until
    // a later call outside it.
    if (inBlock_) return;  // delivered between transactions only
    Notification n;
    // Drains the whole queue; only 3.0 carries the payload string.
    while (backend_.takeNotification(n)) {
        channel_.beginMessage('A');
        channel_.putInt32(n.senderPid);
        channel_.putString(n.channel);
        if (protocol3_) channel_.putString(n.payload);
        channel_.endMessage();
    }
}

void Session::sendReady() {
    // Notifications are sent before 'Z', so the client sees them ahead of the ready state.
    deliverNotifications();
    channel_.beginMessage('Z');
    if (protocol3_) channel_.putByte(static_cast<uint8_t>(transactionStatus()));
    channel_.endMessage();
}

void Session::sendComplete(std::string_view tag) {
    channel_.beginMessage('C');
    channel_.putString(tag);
    channel_.endMessage();
}

void Session::sendEmptyQuery() {
    channel_.beginMessage('I');
    // 2.0's empty-query reply carries one zero byte.
    if (!protocol3_) channel_.putByte(0);
    channel_.endMessage();
}

void Session::sendRowDescription(const std::vector<Column> &columns) {
    // 2.0 sends a cursor response named "blank" ahead of each row description.
    if (!protocol3_) {
        channel_.beginMessage('P');
        channel_.putString("blank");
        channel_.endMessage();
    }
    channel_.beginMessage('T');
    channel_.putInt16(static_cast<int>(columns.size()));
    // Per column, 3.0 adds a zero table oid, a zero attribute number and the format code; both
    // versions send the type oid, the size and a modifier of -1.
    for (const Column &c : columns) {
        channel_.putString(c.name);
        if (protocol3_) {
            channel_.putInt32(0);
            channel_.putInt16(0);
        }
        channel_.putInt32(static_cast<int32_t>(c.type.oid));
        channel_.putInt16(c.type.size);
        channel_.putInt32(-1);
        if (protocol3_) channel_.putInt16(c.format);
    }
    channel_.endMessage();
}

// An error ends the statement; inside a block it also fails the block.
void Session::failStatement(const SqlError &e) {
    // Collected notices go out before the error, keeping them in the order they arose.
    sendPendingNotices();
    sendError(e);
    // failed_ makes callFunction refuse later function calls with abortedError.
    if (inBlock_) failed_ = true;
}

// ---- protocol 3.0 ----------------------------------------------------------

void Session::loop3() {
    for (;;) {
        // Idle only while waiting for the type byte, so the idle hook runs between messages, never
        // in the middle of one.
        channel_.setIdle(true);
        uint8_t type = channel_.readByte();
        channel_.setIdle(false);
        int32_t len = channel_.readInt32();
        // The length counts itself, so 4 means an empty body; the whole body is read before the
        // message is dispatched.
        if (len < 4 || static_cast<size_t>(len) > kMaxMessage)
            throw ProtocolViolation{"invalid message length"};
        std::string body = channel_.readBytes(static_cast<size_t>(len) - 4);
        switch (type) {
            case 'Q': {
                BodyReader r(body);
                // The query must be one NUL-terminated string that fills the body.
                std::string_view sql = r.cstring();
                r.expectEnd();
                simpleQuery(sql);
                break;
            }
            case 'F':
                functionCall3(body);
                break;
            case 'X':
                return;
            case 'P':
            case 'B':
            case 'D':
            case 'E':
            case 'S':
            case 'C':
            case 'H':
                extendedMessage(static_cast<char>(type), body);
                break;
            case 'd':
            case 'c':
            case 'f':
                // Data, done and fail messages are ignored here.
                break;  // leftovers of a COPY that already ended
            default:
                throw ProtocolViolation{"invalid frontend message type " + std::to_string(type)};
        }
    }
}

// A new query clears any earlier cancel and any skipping left from the extended protocol. Each
// statement runs in its own portal with no parameters and no row limit.
void Session::simpleQuery(std::string_view sql) {
    backend_.cancelRequested = false;
    skipUntilSync_ = false;
    std::vector<Statement> statements = splitStatements(sql);
    // An empty query still gets one empty-query reply, then ready.
    if (statements.empty()) sendEmptyQuery();
    for (const Statement &s : statements) {
        try {
            auto portal = makePortal(classify(s.text, s.offset), nullptr, nullptr, nullptr, {});
            runCommand(*portal, true, 0);
        } catch (const StatementError &e) {
            failStatement(e.error);
            // The first failure stops the rest: for "select 1; bad; select 2", the third statement
            // never runs, and ready is still sent once.
            break;
        }
    }
    sendReady();
}

void Session::extendedMessage(char type, std::string_view body) {
    // Sync and Flush are handled before the skip check, so Sync always ends an error's skipping.
    if (type == 'S') {
        BodyReader(body).expectEnd();
        skipUntilSync_ = false;
        // Outside a block, Sync ends the implicit transaction, and every portal is dropped with
        // it.
        if (!inBlock_) portals_.clear();  // the implicit transaction ends here
        backend_.cancelRequested = false;
        sendReady();
        return;
    }
    if (type == 'H') {
        channel_.flush();
        return;
    }
    // After an error, Parse, Bind, Describe, Execute and Close are dropped without reply until
    // Sync.
    if (skipUntilSync_) return;
    // Only StatementError is caught here; a ProtocolViolation reaches run and ends the session.
    try {
        switch (type) {
            case 'P':
                parseMessage(body);
                break;
            case 'B':
                bindMessage(body);
                break;
            case 'D':
                describeMessage(body);
                break;
            case 'E':
                executeMessage(body);
                break;
            case 'C':
                closeMessage(body);
                break;
        }
    } catch (const StatementError &e) {
        failStatement(e.error);
        skipUntilSync_ = true;
    }
}

void Session::parseMessage(std::string_view body) {
    BodyReader r(body);
    std::string name(r.cstring());
    std::string_view query = r.cstring();
    int16_t count = r.int16();
    if (count < 0) throw ProtocolViolation{"invalid parameter type count"};
    PreparedStatement ps;
    // Type oids are stored as given; describeMessage reports an entry of 0, or a missing one, as
    // 25.
    for (int i = 0; i < count; ++i) ps.paramTypes.push_back(static_cast<uint32_t>(r.int32()));
    r.expectEnd();
    // Only the unnamed statement, "", may be replaced by a new Parse.
    if (!name.empty() && statements_.count(name))
        throw StatementError{
            makeError("42P05", "prepared statement \"" + name + "\" already exists")};
    std::vector<Statement> parts = splitStatements(query);
    if (parts.size() > 1)
        throw StatementError{
            makeError("42601", "cannot insert multiple commands into a prepared statement")};
    if (!parts.empty()) ps.command = classify(parts[0].text, parts[0].offset);
    if (ps.command.kind == Command::Sql) {
        // Prepares and discards the SQL at once, so syntax errors are reported at Parse rather
        // than at Execute.
        sqlite3_finalize(prepareSql(ps.command.text, ps.command.offset));  // reports errors now
    }
    statements_[name] = std::move(ps);
    channel_.beginMessage('1');
    channel_.endMessage();
}

// Body: portal name, statement name, format codes, parameters (length then bytes, -1 for NULL),
// then result format codes. The whole body is checked for structure before any field is judged.
void Session::bindMessage(std::string_view body) {
    BodyReader r(body);
    std::string portalName(r.cstring());
    std::string statementName(r.cstring());
    int16_t formatCount = r.int16();
    if (formatCount < 0) throw ProtocolViolation{"invalid format count"};
    std::vector<int16_t> formats;
    for (int i = 0; i < formatCount; ++i) formats.push_back(r.int16());
    int16_t paramCount = r.int16();
    if (paramCount < 0) throw ProtocolViolation{"invalid parameter count"};
    std::vector<std::optional<std::string>> params;
    for (int i = 0; i < paramCount; ++i) {
        int32_t len = r.int32();
        if (len == -1) {
            params.emplace_back();
        } else if (len < 0) {
            throw ProtocolViolation{"invalid parameter length"};
        } else {
            // take throws when a parameter's length runs past the body.
            params.emplace_back(std::string(r.take(static_cast<size_t>(len))));
        }
    }
    int16_t resultCount = r.int16();
    if (resultCount < 0) throw ProtocolViolation{"invalid result format count"};
    std::vector<int16_t> resultFormats;
    for (int i = 0; i < resultCount; ++i) resultFormats.push_back(r.int16());
    r.expectEnd();
    for (int16_t f : formats)
        if (f != 0 && f != 1) throw ProtocolViolation{"unsupported format code"};
    for (int16_t f : resultFormats)
        if (f != 0 && f != 1) throw ProtocolViolation{"unsupported format code"};
    // Zero or one format code applies to every parameter; otherwise there must be one code per
    // parameter.
    if (formatCount > 1 && formatCount != paramCount)
        throw ProtocolViolation{"bind message has " + std::to_string(formatCount) +
                                " parameter formats but " + std::to_string(paramCount) +
                                " parameters"};
    auto it = statements_.find(statementName);
    if (it == statements_.end())
        throw StatementError{
            makeError("26000", "prepared statement \"" + statementName + "\" does not exist")};
    auto portal = makePortal(it->second.command, &params, &formats, &it->second.paramTypes,
                             std::move(resultFormats));
    // A Bind reusing a portal name replaces the old portal.
    portals_[portalName] = std::move(portal);
    channel_.beginMessage('2');
    channel_.endMessage();
}

void Session::describeMessage(std::string_view body) {
    BodyReader r(body);
    uint8_t what = r.byte();
    std::string name(r.cstring());
    r.expectEnd();
    // 'S' describes a statement: parameter types, then row layout or 'n' (no data). Commands that
    // are not SQL report no parameters and no data.
    if (what == 'S') {
        auto it = statements_.find(name);
        if (it == statements_.end())
            throw StatementError{
                makeError("26000", "prepared statement \"" + name + "\" does not exist")};
        const Command &c = it->second.command;
        // Prepared again here, because the statement keeps only its text.
        sqlite3_stmt *stmt = c.kind == Command::Sql ? prepareSql(c.text, c.offset) : nullptr;
        int params = stmt ? sqlite3_bind_parameter_count(stmt) : 0;
        channel_.beginMessage('t');
        channel_.putInt16(params);
        for (int i = 0; i < params; ++i) {
            const auto &types = it->second.paramTypes;
            // With paramTypes {23, 0} and three parameters, the oids sent are 23, 25 and 25.
            uint32_t t = static_cast<size_t>(i) < types.size() && types[i] ? types[i] : 25;
            channel_.putInt32(static_cast<int32_t>(t));
        }
        channel_.endMessage();
        if (stmt && sqlite3_column_count(stmt) > 0) {
            sendRowDescription(describeColumns(stmt, false, {}));
        } else {
            channel_.beginMessage('n');
            channel_.endMessage();
        }
        // sqlite3_finalize accepts a null statement and does nothing.
        sqlite3_finalize(stmt);
        return;
    }
    if (what != 'P')
        throw ProtocolViolation{"invalid DESCRIBE message subtype " + std::to_string(what)};
    auto it = portals_.find(name);
    if (it == portals_.end())
        throw StatementError{makeError("34000", "portal \"" + name + "\" does not exist")};
    describePortal(*it->second);
}

void Session::executeMessage(std::string_view body) {
    BodyReader r(body);
    std::string name(r.cstring());
    int32_t maxRows = r.int32();
    r.expectEnd();
    auto it = portals_.find(name);
    if (it == portals_.end())
        throw StatementError{makeError("34000", "portal \"" + name + "\" does not exist")};
    // Zero and negative row limits both become 0, the value simpleQuery passes.
    runCommand(*it->second, false, maxRows > 0 ? maxRows : 0);
}

void Session::closeMessage(std::string_view body) {
    BodyReader r(body);
    uint8_t what = r.byte();
    std::string name(r.cstring());
    r.expectEnd();
    if (what == 'S') {
        // Closing a name that does not exist still succeeds, since erase is then a no-op.
        statements_.erase(name);
    } else if (what == 'P') {
        portals_.erase(name);
    } else {
        throw ProtocolViolation{"invalid CLOSE message subtype " + std::to_string(what)};
    }
    channel_.beginMessage('3');
    channel_.endMessage();
}

// ---- fast path -------------------------------------------------------------

void Session::functionCall3(std::string_view body) {
    backend_.cancelRequested = false;
    BodyReader r(body);
    uint32_t fn = static_cast<uint32_t>(r.int32());
    int16_t formatCount = r.int16();
    if (formatCount < 0) throw ProtocolViolation{"invalid format count"};
    std::vector<int16_t> formats;
    for (int i = 0; i < formatCount; ++i) formats.push_back(r.int16());
    int16_t argCount = r.int16();
    // Zero or one format code covers every argument; otherwise there must be one per argument, as
    // intArg expects.
    if (argCount < 0 || (formatCount > 1 && formatCount != argCount))
        throw ProtocolViolation{"invalid argument count"};
    std::vector<std::optional<std::string>> args;
    for (int i = 0; i < argCount; ++i) {
        int32_t len = r.int32();
        if (len == -1) {
            args.emplace_back();
        } else if (len < 0) {
            throw ProtocolViolation{"invalid argument length"};
        } else {
            args.emplace_back(std::string(r.take(static_cast<size_t>(len))));
        }
    }
    int16_t resultFormat = r.int16();
    r.expectEnd();
    try {
        bool integer = false;
        std::optional<std::string> result = callFunction(fn, args, formats, integer);
        channel_.beginMessage('V');
        if (!result) {
            channel_.putInt32(-1);
        } else {
            std::string value = *result;
            // Only format 0 is turned into text; any other result format sends the raw bytes.
            if (resultFormat == 0) {
                if (integer) {
                    BodyReader v(value);
                    // An integer result arrives as 4 big-endian bytes: 00 00 00 2A becomes "42".
                    value = std::to_string(v.int32());
                } else {
                    std::string text;
                    appendByteaText(text, reinterpret_cast<const unsigned char *>(value.data()),
                                    value.size());
                    value = text;
                }
            }
            channel_.putInt32(static_cast<int32_t>(value.size()));
            channel_.putBytes(value);
        }
        channel_.endMessage();
    } catch (const StatementError &e) {
        failStatement(e.error);
    }
    sendReady();
}

// 2.0 messages have no length word, so each field is read straight from the channel. Arguments are
// never NULL here, and a negative length is a violation.
void Session::functionCall2() {
    backend_.cancelRequested = false;
    channel_.readCString(64);  // the unused text that opens the message
    uint32_t fn = static_cast<uint32_t>(channel_.readInt32());
    int32_t argCount = channel_.readInt32();
    if (argCount < 0 || argCount > kMaxFunctionArgs)
        throw ProtocolViolation{"invalid argument count"};
    std::vector<std::optional<std::string>> args;
    for (int i = 0; i < argCount; ++i) {
        int32_t len = channel_.readInt32();
        if (len < 0 || static_cast<size_t>(len) > kMaxMessage)
            throw ProtocolViolation{"invalid argument length"};
        args.emplace_back(channel_.readBytes(static_cast<size_t>(len)));
    }
    // One format code of 1 makes intArg read every argument as binary.
    std::vector<int16_t> binary{1};
    try {
        bool integer = false;
        std::optional<std::string> result = callFunction(fn, args, binary, integer);
        channel_.beginMessage('V');
        // Reply: 'G', length and bytes when there is a result, then a '0' byte in both cases.
        if (result) {
            channel_.putByte('G');
            channel_.putInt32(static_cast<int32_t>(result->size()));
            channel_.putBytes(*result);
        }
        channel_.putByte('0');
        channel_.endMessage();
    } catch (const StatementError &e) {
        failStatement(e.error);
    }
    sendReady();
}

int32_t Session::intArg(const std::vector<std::optional<std::string>> &args,
                        const std::vector<int16_t> &formats, size_t i) {
    if (i >= args.size() || !args[i])
        throw StatementError{makeError("22023", "missing or null function argument")};
    const std::string &a = *args[i];
    // No codes mean text, one code covers every argument, otherwise each argument has its own
    // code.
    int16_t format = formats.empty() ? 0 : formats.size() == 1 ? formats[0] : formats[i];
    if (format == 0) {
        try {
            size_t used = 0;
            long long v = std::stoll(a, &used);
            // The whole string must parse, and INT32_MIN up to UINT32_MAX is accepted, so oids
            // above INT32_MAX fit: "4294967295" becomes -1.
            if (used == a.size() && v >= INT32_MIN && v <= UINT32_MAX)
                return static_cast<int32_t>(v);
        } catch (const std::exception &) {
        }
        throw StatementError{makeError("22P02", "invalid input syntax for integer: \"" + a + "\"")};
    }
    // Binary arguments are 4-byte or 2-byte big-endian integers; any other size is an error.
    BodyReader r(a);
    if (a.size() == 4) return r.int32();
    if (a.size() == 2) return r.int16();
    throw StatementError{makeError("22P03", "incorrect binary data format in function argument")};
}

std::optional<std::string> Session::callFunction(
    uint32_t fn, const std::vector<std::optional<std::string>> &args,
    const std::vector<int16_t> &formats, bool &integerResult) {
    // Inside a block that has already failed, every function call is refused.
    if (failed_) throw StatementError{abortedError()};
    if (fn < kLoOpen || fn > kLoWriteFn)
        throw StatementError{
            makeError("42883", "function " + std::to_string(fn) + " does not exist")};
    // Outside a block, each call runs in a transaction of its own: committed on success, rolled
    // back on failure.
    bool implicit = !inBlock_;
    if (implicit) execSimple("begin");
    SqlError err;
    bool ok = false;
    int32_t value = 0;
    std::string bytes;
    integerResult = true;
    try {
        switch (fn) {
            case kLoOpen:
                ok = largeObjects_->open(static_cast<uint32_t>(intArg(args, formats, 0)),
                                         intArg(args, formats, 1), value, err);
                break;
            case kLoClose:
                ok = largeObjects_->close(intArg(args, formats, 0), err);
                break;
            case kLoCreat: {
                uint32_t oid = 0;
                ok = largeObjects_->create(oid, err);
                value = static_cast<int32_t>(oid);
                break;
            }
            case kLoUnlink:
                ok = largeObjects_->unlink(static_cast<uint32_t>(intArg(args, formats, 0)), err);
                // The value matters only on success, since a failed call throws below.
                value = 1;
                break;
            case kLoLseek:
                ok = largeObjects_->seek(intArg(args, formats, 0), intArg(args, formats, 1),
                                         intArg(args, formats, 2), value, err);
                break;
            case kLoTell:
                ok = largeObjects_->tell(intArg(args, formats, 0), value, err);
                break;
            case kLoReadFn:
                ok = largeObjects_->read(intArg(args, formats, 0), intArg(args, formats, 1), bytes,
                                         err);
                integerResult = false;
                break;
            case kLoWriteFn: {
                // The data argument is passed on raw, whatever its format code.
                if (args.size() < 2 || !args[1])
                    throw StatementError{makeError("22023", "missing or null function argument")};
                ok = largeObjects_->write(intArg(args, formats, 0), *args[1], value, err);
                break;
            }
        }
    } catch (const StatementError &) {
        // Argument errors from intArg also roll back the implicit transaction before the error is
        // passed on.
        if (implicit) {
            largeObjects_->closeAll();
            rollbackTransaction();
        }
        throw;
    }
    if (implicit) {
        // Descriptors opened by the call are closed before the transaction ends, so none outlive
        // it.
        largeObjects_->closeAll();
        if (ok) {
            commitTransaction();
        } else {
            rollbackTransaction();
        }
    }
    if (!ok) throw StatementError{err};
    if (!integerResult) return bytes;
    // Integer results are packed big-endian: 258 becomes 00 00 01 02.
    std::string v(4, '\0');
    for (int i = 0; i < 4; ++i)
        v[i] = static_cast<char>(static_cast<uint32_t>(value) >> (24 - 8 * i));
    return v;
}

// ---- protocol 2.0 ----------------------------------------------------------

void Session::loop2() {
    for (;;) {
        channel_.setIdle(true);
        uint8_t type = channel_.readByte();
        channel_.setIdle(false);
        switch (type) {
            case 'Q':
                simpleQuery(channel_.readCString(kMaxQuery2));
                break;
            case 'F':
                functionCall2();
                break;
            case 'X':
                return;
            default:
                throw ProtocolViolation{"invalid frontend message type " + std::to_string(type)};
        }
    }
}

}  // namespace kxtestd
