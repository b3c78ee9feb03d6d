/* Compiles only while the library's internal header is out of reach. */
#include <libkl.h>

#if __has_include("kl_int.h")
#error "kl_int.h is reachable"
#endif

int main(void) {
    return KLstatus(NULL) == KXCONN_FAILED ? 0 : 1;
}
