// The server's replies to queries under protocol 2.0.
#include "harness.h"
#include "reply_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    klfuzz::fuzzReplies(data, size, kProtocol2);
    return 0;
}
