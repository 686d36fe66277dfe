// kaveli-bench-load: POSTs one route of the service over a number of
// keep-alive connections on loopback for a bounded time and request count,
// and prints the answers per second.
//
//   kaveli-bench-load PORT ROUTE [CONNECTIONS=16] [SECONDS=5] [MAX_REQUESTS=200000]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT ROUTE [CONNECTIONS] [SECONDS] [MAX_REQUESTS]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string route = argv[2];
    const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 5;
    const long maxRequests = argc > 5 ? std::atol(argv[5]) : 200000;
    if (port <= 0 || connections <= 0 || connections > 256 || seconds <= 0 || seconds > 60 ||
        maxRequests <= 0) {
        std::fprintf(stderr, "kaveli-bench-load: argument out of range\n");
        return 2;
    }

    std::atomic<long> issued{0}, ok{0}, failed{0};
    std::atomic<std::size_t> bytes{0};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
        workers.emplace_back([&] {
            httplib::Client client("127.0.0.1", port);
            client.set_keep_alive(true);
            client.set_tcp_nodelay(true);
            while (std::chrono::steady_clock::now() < deadline &&
                   issued.fetch_add(1) < maxRequests) {
                auto res = client.Post(route, "", "application/json");
                if (res && res->status == 200) {
                    ++ok;
                    bytes += res->body.size();
                } else {
                    ++failed;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%ld answers in %.2f s over %d connections: %.0f answers/s, %ld failed, %.1f KiB per "
        "answer\n",
        ok.load(), elapsed, connections, ok.load() / elapsed, failed.load(),
        ok.load() ? bytes.load() / 1024.0 / ok.load() : 0.0);
    return failed.load() == 0 ? 0 : 1;
}
