// Replays files through a harness without the fuzzing engine: each argument
// is an input file or a directory of them (a corpus). Any broken invariant,
// sanitizer report or crash ends the run with the name of the file; an
// input that runs longer than a minute is reported as a hang.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "asan.h"
#if defined(KLFUZZ_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

constexpr unsigned kSecondsPerInput = 60;

// The input under way, for the reports of a crash or a hang.
char currentInput[4096];

void report(const char *what) {
    const char *parts[] = {"\nreplay: ", what, " on ", currentInput, "\n"};
    for (const char *part : parts) (void)!write(STDERR_FILENO, part, strlen(part));
}

void onSignal(int signo) {
    report(signo == SIGALRM ? "hang" : "crash");
    signal(signo, SIG_DFL);
    raise(signo == SIGALRM ? SIGABRT : signo);
}

// The sanitizer reports faults itself and names the file through its death
// callback; without it the signals are caught here.
void reportFailures() {
    signal(SIGALRM, onSignal);
    signal(SIGABRT, onSignal);
#if defined(KLFUZZ_ASAN)
    __sanitizer_set_death_callback([] { report("sanitizer report"); });
#else
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) signal(signo, onSignal);
#endif
}

std::vector<std::filesystem::path> inputsOf(const char *argument) {
    std::vector<std::filesystem::path> files;
    const std::filesystem::path path(argument);
    if (!std::filesystem::is_directory(path)) return {path};
    for (const auto &entry : std::filesystem::directory_iterator(path))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE-OR-CORPUS-DIRECTORY...\n", argv[0]);
        return 2;
    }
    if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
    reportFailures();

    size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const std::filesystem::path &file : inputsOf(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            if (!in) {
                fprintf(stderr, "replay: cannot read %s\n", file.c_str());
                return 1;
            }
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
            snprintf(currentInput, sizeof currentInput, "%s", file.c_str());
            alarm(kSecondsPerInput);
            // Never a null pointer, not even for an empty file, as the engine does.
            static const uint8_t kNothing = 0;
            const uint8_t *data =
                bytes.empty() ? &kNothing : reinterpret_cast<const uint8_t *>(bytes.data());
            LLVMFuzzerTestOneInput(data, bytes.size());
            alarm(0);
            ++replayed;
        }
    }
    if (replayed == 0) {
        fprintf(stderr, "replay: no inputs found\n");
        return 1;
    }
    printf("replayed %zu inputs\n", replayed);
    return 0;
}
