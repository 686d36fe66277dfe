// Replays a fuzz target's inputs without libFuzzer, so that every ordinary
// build (GCC, the sanitizer builds) runs the checked-in corpus as a test.
//
//   fuzz_<name> [--budget-ms N] PATH...
//
// Every regular file of each PATH (a file or a directory, not descended) is
// one input. A crash or an escaping exception ends the program as it would
// end libFuzzer; an input slower than the budget in CPU time (best of three
// runs) makes the exit status 1. A directory without inputs is an error too:
// a target whose corpus went missing tests nothing.

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// CPU time of this thread, not wall time: the budget is about what the parser
// costs, and a test machine busy with other work must not turn it into a
// failure.
double threadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double runMs(const std::vector<std::uint8_t>& input) {
    const double start = threadCpuMs();
    LLVMFuzzerTestOneInput(input.data(), input.size());
    return threadCpuMs() - start;
}

bool collect(const fs::path& path, std::vector<fs::path>& inputs) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        inputs.push_back(path);
        return true;
    }
    if (!fs::is_directory(path, ec)) {
        std::fprintf(stderr, "replay: %s is neither a file nor a directory\n", path.c_str());
        return false;
    }
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(path, ec)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
    }
    if (found.empty()) {
        std::fprintf(stderr, "replay: no inputs in %s\n", path.c_str());
        return false;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    double budgetMs = 0;  // 0: no time limit
    std::vector<fs::path> inputs;
    bool usable = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--budget-ms" && i + 1 < argc) {
            budgetMs = std::strtod(argv[++i], nullptr);
        } else {
            usable = collect(arg, inputs) && usable;
        }
    }
    if (!usable || inputs.empty()) {
        std::fprintf(stderr, "usage: %s [--budget-ms N] PATH...\n", argv[0]);
        return 2;
    }

    int slowInputs = 0;
    double slowestMs = 0;
    fs::path slowest;
    for (const auto& path : inputs) {
        const std::vector<std::uint8_t> input = readFile(path);
        double ms = runMs(input);
        for (int again = 0; budgetMs > 0 && ms > budgetMs && again < 2; ++again)
            ms = std::min(ms, runMs(input));
        if (ms > slowestMs) {
            slowestMs = ms;
            slowest = path;
        }
        if (budgetMs > 0 && ms > budgetMs) {
            std::fprintf(stderr, "replay: %s (%zu bytes) took %.1f ms, over the %.0f ms budget\n",
                         path.c_str(), input.size(), ms, budgetMs);
            ++slowInputs;
        }
    }
    std::printf("replay: %zu inputs, slowest %.1f ms (%s)\n", inputs.size(), slowestMs,
                slowest.filename().c_str());
    return slowInputs == 0 ? 0 : 1;
}
