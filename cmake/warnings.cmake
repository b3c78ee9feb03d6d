# Compiler warnings: on everywhere; errors only where the project's own
# scripts and CI ask for them (KL_WERROR), so that a newer compiler's new
# warning never breaks a user's build.
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral)
if(KL_WERROR)
  add_compile_options(-Werror)
endif()

# g++ 12 at -O3 reports overlapping copies inside std::string's operator+
# when it inlines the insert of a prefix ("c" + std::to_string(i)): GCC bug
# 105651, a false positive. The tests and benchmarks build wire bytes that
# way everywhere, so they drop that one warning where the compiler has the
# bug; the library keeps it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O3 -Werror=restrict")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <string>
std::string name(int i) { return "c" + std::to_string(i); }
int main() { return static_cast<int>(name(7).size()); }
]] KL_CXX_STRING_PREFIX_CLEAN)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
set(KL_TEST_WARNING_OPTIONS)
if(NOT KL_CXX_STRING_PREFIX_CLEAN)
  set(KL_TEST_WARNING_OPTIONS -Wno-restrict)
endif()
