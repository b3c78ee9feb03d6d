// Answers to the server's authentication request, and the table of
// authentication services that names the default user.
#include "kl_connect.h"

#include "kl_io.h"
#include "kl_port.h"
#include "kl_testing.h"

#include <crypt.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// Turns the server's authentication request code into an answer on the connection. fe_sendauth
// accepts OK and refuses Kerberos, SCM_CRED and unknown codes with a message; the three password
// kinds go to kx_password_sendauth, which sends the password as given, a crypt_r hash under a
// two-byte salt, or a two-round MD5 answer. Working memory for secrets lives in SecretBlock heap
// blocks, which klFreeSecret clears when they go out of scope. A two-row service table and an
// atomic index choose the service, defaulting to "unauth" on first use; fe_getauthname returns a
// strdup copy of the effective user's name, which the caller must free.
constexpr size_t kMessageLimit = 1024;
constexpr size_t kMd5AnswerSize = 36;  // "md5", 32 hex digits, NUL
constexpr size_t kMd5SaltSize = 4;
constexpr size_t kUserScratchSize = 5120;

struct AuthService {
    const char *name;
    int msgType;
    char allowed;
};

constexpr AuthService authsvcs[] = {
    {"unauth", KXSVC_UNAUTH, 1},
    {"password", KXSVC_PASSWORD, 0},
};
constexpr int n_authsvcs = static_cast<int>(std::size(authsvcs));

// Row of authsvcs in use; -1 until the first lookup selects one. Connections
// of several threads may make that first lookup at once.
std::atomic<int> kx_authsvc{-1};

__attribute__((format(printf, 3, 4))) void writeMessage(char *buf, size_t capacity, const char *fmt,
                                                        ...) {
    // Messages are cut at kMessageLimit even when the caller's buffer is larger, and vsnprintf
    // NUL-terminates within limit: a 4096-byte buffer still gets at most 1023 characters.
    const size_t limit = std::min(capacity, kMessageLimit);
    if (!buf || limit == 0) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, limit, fmt, args);
    va_end(args);
}

// A zeroed heap block for a secret; cleared before it is freed.
class SecretBlock {
  public:
    // calloc leaves data_ null on failure, so callers test operator bool before using as().
    explicit SecretBlock(size_t size) : size_(size), data_(calloc(1, size)) {}
    ~SecretBlock() { klFreeSecret(data_, size_); }
    SecretBlock(const SecretBlock &) = delete;
    SecretBlock &operator=(const SecretBlock &) = delete;

    template <typename T>
    T *as() const {
        return static_cast<T *>(data_);
    }
    explicit operator bool() const { return data_ != nullptr; }

  private:
    size_t size_;
    void *data_;
};

// The answer and its NUL in one message; its bytes stay out of the trace.
int sendPasswordMessage(KXconn *conn, const char *answer) {
    // Protocol 3 and later tag the message 'p'; older protocols send it with type '\0'. The first
    // step that fails ends the chain with -1, and nothing is flushed.
    const char type = klProtocolMajor(conn->protoVersion) > 2 ? 'p' : '\0';
    if (klPutMsgStart(type, true, conn) != 0 ||
        klPutMsgBytes(answer, strlen(answer) + 1, conn) != 0 || klPutMsgEnd(conn) != 0 ||
        klFlush(conn) != 0) {
        return -1;
    }
    return 0;
}

int sendCryptAnswer(KXconn *conn, const char *password) {
    // A zero byte in the salt ends it early, as a C string would.
    const char salt[3] = {conn->saltCrypt[0], conn->saltCrypt[1], '\0'};
    // hashed points into this block's crypt_data, so it is sent before work is destroyed, and the
    // hash is cleared along with the block.
    SecretBlock work(sizeof(crypt_data));
    if (!work) return -1;
    const char *hashed = crypt_r(password, salt, work.as<crypt_data>());
    // Failures come back as NULL or as a token that starts with '*'.
    if (!hashed || hashed[0] == '*') return -1;
    return sendPasswordMessage(conn, hashed);
}

int sendMd5Answer(KXconn *conn, const char *password) {
    // inner receives the first round over password and user name; answer receives the second round
    // over inner's hex digits and the kMd5SaltSize-byte salt.
    SecretBlock answer(kMd5AnswerSize);
    SecretBlock inner(kMd5AnswerSize);
    if (!answer || !inner) {
        perror("malloc");
        return -1;
    }
    // A null user name is hashed as the empty string, with length 0.
    const char *user = conn->userName ? conn->userName : "";
    // The outer hash covers the inner hex digits without their "md5".
    if (!EncryptMD5(password, user, strlen(user), inner.as<char>()) ||
        !EncryptMD5(inner.as<char>() + 3, conn->saltMd5, kMd5SaltSize, answer.as<char>())) {
        return -1;
    }
    return sendPasswordMessage(conn, answer.as<char>());
}

int kx_password_sendauth(KXconn *conn, const char *password, uint32_t areq) {
    // Any code other than the three password kinds gives -1; fe_sendauth only calls here with
    // those three.
    switch (areq) {
        case KXAUTH_PASSWORD:
            return sendPasswordMessage(conn, password);
        case KXAUTH_CRYPT:
            return sendCryptAnswer(conn, password);
        case KXAUTH_MD5:
            return sendMd5Answer(conn, password);
        default:
            return -1;
    }
}

int kx_local_sendauth(char *errorMessage, size_t capacity, KXconn * /*conn*/) {
    writeMessage(errorMessage, capacity, "SCM_CRED authentication method not supported\n");
    return -1;
}

}  // namespace

int fe_sendauth(uint32_t areq, KXconn *conn, const char * /*hostname*/, const char *password,
                char *errorMessage, size_t capacity) {
    switch (areq) {
        case KXAUTH_OK:
            return 0;
        case KXAUTH_KRB4:
            writeMessage(errorMessage, capacity, "Kerberos 4 authentication not supported\n");
            return -1;
        case KXAUTH_KRB5:
            writeMessage(errorMessage, capacity, "Kerberos 5 authentication not supported\n");
            return -1;
        case KXAUTH_PASSWORD:
        case KXAUTH_CRYPT:
        case KXAUTH_MD5:
            // A null or empty password is refused before anything is sent, for every password
            // kind.
            if (!password || *password == '\0') {
                writeMessage(errorMessage, capacity, "fe_sendauth: no password supplied\n");
                return -1;
            }
            if (kx_password_sendauth(conn, password, areq) != 0) {
                writeMessage(errorMessage, capacity,
                             "fe_sendauth: error sending password authentication\n");
                return -1;
            }
            return 0;
        case KXAUTH_SCM_CREDS:
            return kx_local_sendauth(errorMessage, capacity, conn);
        default:
            writeMessage(errorMessage, capacity, "authentication method %u not supported\n", areq);
            return -1;
    }
}

void fe_setauthsvc(const char *name, char *errorMessage, size_t capacity) {
    // Linear search by exact name; a match stores its index, while an unknown name leaves the
    // earlier choice in place and only writes the message.
    for (int i = 0; i < n_authsvcs; i++) {
        if (strcmp(name, authsvcs[i].name) == 0) {
            kx_authsvc = i;
            return;
        }
    }
    writeMessage(errorMessage, capacity, "invalid authentication service name \"%s\", ignored\n",
                 name);
}

int fe_getauthsvc(char *errorMessage, size_t capacity) {
    // Threads racing through the first lookup all store index 0, the "unauth" row.
    if (kx_authsvc < 0) fe_setauthsvc("unauth", errorMessage, capacity);
    // Read once, so the sign check and the table index see the same value.
    const int service = kx_authsvc;
    return service < 0 ? 0 : authsvcs[service].msgType;
}

char *fe_getauthname(char *errorMessage, size_t capacity) {
    const int service = fe_getauthsvc(errorMessage, capacity);
    if (service == 0) return nullptr;
    // Only the UNAUTH, KRB4 and KRB5 services take the user name from the system account; any
    // other service gives null after the message.
    if (service != KXSVC_UNAUTH && service != KXSVC_KRB4 && service != KXSVC_KRB5) {
        writeMessage(errorMessage, capacity, "fe_getauthname: invalid authentication system: %d\n",
                     service);
        return nullptr;
    }
    passwd entry;
    passwd *found = nullptr;
    // The entry's strings may be placed in scratch, a stack buffer, so the name is copied with
    // strdup before returning.
    char scratch[kUserScratchSize];
    if (klGetpwuid(geteuid(), &entry, scratch, sizeof scratch, &found) != 0 || !found ||
        !found->pw_name) {
        return nullptr;
    }
    return strdup(found->pw_name);
}
