// kaveli-bench-face: the face conversion on its own. For each image file,
// converts it to a displayable JPEG (as faceImage?format=jpeg does) in a
// child process of its own and prints the outcome, the median time of the
// conversions and the child's peak RSS. Prints; asserts nothing.
//
//   kaveli-bench-face [RUNS=20] FILE...

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "service/FaceImage.h"

namespace {

void measure(const char* file, int runs) {
    std::ifstream in(file, std::ios::binary);
    const kaveli::Bytes image((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    std::vector<double> ms;
    std::string outcome;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        try {
            const kaveli::Bytes jpeg = kaveli::service::face::displayableJpeg(image);
            outcome = "JPEG of " + std::to_string(jpeg.size()) + " bytes";
        } catch (const std::exception& e) {
            outcome = std::string("refused: ") + e.what();
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s (%zu bytes): %s; median %.3f ms, max %.3f ms over %d; peak RSS %.1f MB\n", file,
                image.size(), outcome.c_str(), ms[ms.size() / 2], ms.back(), runs,
                static_cast<double>(usage.ru_maxrss) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    int runs = 20;
    if (argc > 1 && std::string(argv[1]).find_first_not_of("0123456789") == std::string::npos) {
        runs = std::max(1, std::atoi(argv[1]));
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [RUNS] FILE...\n", argv[0]);
        return 2;
    }
    for (int i = first; i < argc; ++i) {
        // A child per file: its peak RSS is that file's alone.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            measure(argv[i], runs);
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
    }
    return 0;
}
