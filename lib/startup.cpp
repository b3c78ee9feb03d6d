// The start-up packets of both protocols: the first thing a connection
// sends, naming the user, the database and the settings.
#include "kl_connect.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The settings the environment asks for, copied once: measuring the body and
// writing it must see the same values even if the environment changes between.
class EnvSnapshot {
  public:
    explicit EnvSnapshot(const KXenvOption *options) {
        while (options != nullptr && options[rows_].envName != nullptr) ++rows_;
        values_ = static_cast<char **>(calloc(rows_ + 1, sizeof(char *)));
        if (values_ == nullptr) return;
        for (size_t i = 0; i < rows_; ++i) {
            const char *value = getenv(options[i].envName);
            if (value == nullptr || strcasecmp(value, "default") == 0) continue;
            values_[i] = strdup(value);
            if (values_[i] == nullptr) failed_ = true;
        }
    }
    ~EnvSnapshot() {
        if (values_ == nullptr) return;
        for (size_t i = 0; i < rows_; ++i) free(values_[i]);
        free(values_);
    }
    EnvSnapshot(const EnvSnapshot &) = delete;
    EnvSnapshot &operator=(const EnvSnapshot &) = delete;

    bool ok() const { return values_ != nullptr && !failed_; }
    // The value to send for row i, or NULL when the row is not sent.
    const char *value(size_t i) const { return values_[i]; }
    size_t rows() const { return rows_; }

  private:
    size_t rows_ = 0;
    char **values_ = nullptr;
    bool failed_ = false;
};

// Writes the start-up body into buf when given; returns its length either way.
size_t build_startup_packet(const KXconn *conn, char *buf, const KXenvOption *options,
                            const EnvSnapshot &env) {
    size_t len = 0;
    auto put = [&](const void *bytes, size_t n) {
        if (buf != nullptr) memcpy(buf + len, bytes, n);
        len += n;
    };
    auto putPair = [&](const char *name, const char *value) {
        put(name, strlen(name) + 1);
        put(value, strlen(value) + 1);
    };
    const uint32_t version = conn->protoVersion;
    const unsigned char versionBytes[4] = {
        static_cast<unsigned char>(version >> 24), static_cast<unsigned char>(version >> 16),
        static_cast<unsigned char>(version >> 8), static_cast<unsigned char>(version)};
    put(versionBytes, sizeof versionBytes);
    if (conn->userName && conn->userName[0]) putPair("user", conn->userName);
    if (conn->databaseName && conn->databaseName[0]) putPair("database", conn->databaseName);
    if (conn->optionText && conn->optionText[0]) putPair("options", conn->optionText);
    for (size_t i = 0; i < env.rows(); ++i) {
        if (env.value(i) != nullptr) putPair(options[i].settingName, env.value(i));
    }
    put("", 1);
    return len;
}

constexpr int kStartupPacket2Size = 292;

struct StartupField {
    size_t offset;
    size_t width;
    char *KXconn::*value;
};
constexpr StartupField kStartupFields[] = {{4, 64, &KXconn::databaseName},
                                           {68, 32, &KXconn::userName},
                                           {100, 64, &KXconn::optionText},
                                           {228, 64, &KXconn::ttyText}};

}  // namespace

char *klBuildStartupPacket3(KXconn *conn, int *packetlen, const KXenvOption *options) {
    const EnvSnapshot env(options);
    if (!env.ok()) {
        *packetlen = 0;
        return nullptr;
    }
    size_t len = build_startup_packet(conn, nullptr, options, env);
    *packetlen = static_cast<int>(std::min<size_t>(len, INT_MAX));
    if (len > INT_MAX) return nullptr;
    auto *packet = static_cast<char *>(malloc(len));
    if (packet == nullptr) return nullptr;
    build_startup_packet(conn, packet, options, env);
    return packet;
}

char *klBuildStartupPacket2(KXconn *conn, int *packetlen, const KXenvOption * /*options*/) {
    *packetlen = kStartupPacket2Size;
    auto *packet = static_cast<char *>(calloc(1, kStartupPacket2Size));
    if (packet == nullptr) return nullptr;
    const uint32_t version = conn->protoVersion;
    for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(version >> (24 - 8 * i));
    // Each text is cut at its field's width and is then not terminated.
    for (const StartupField &field : kStartupFields) {
        if (const char *value = conn->*field.value)
            memcpy(packet + field.offset, value, strnlen(value, field.width));
    }
    return packet;
}
