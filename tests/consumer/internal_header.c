/* Compiles only while the library's internal headers are out of reach. */
#include <libkl.h>

#if __has_include("kl_records.h") || __has_include("kl_result.h") || __has_include("kl_io.h")
#error "an internal header of the library is reachable"
#endif

int main(void) {
    return KLstatus(NULL) == KXCONN_FAILED ? 0 : 1;
}
