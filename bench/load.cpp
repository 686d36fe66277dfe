// kaveli-bench-load: sends one request of the service over a number of
// keep-alive connections on loopback for a bounded time and request count,
// and prints the answers per second and the latency percentiles.
//
//   kaveli-bench-load PORT ROUTE [CONNECTIONS=16] [SECONDS=5] [MAX_REQUESTS=200000] [BODY]
//
// ROUTE is a path, POSTed with BODY (default empty) as JSON, or "GET PATH".

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Checks the arguments, then starts one thread per connection, each with its own blocking socket
// and a single request that it sends over and over. The threads share an atomic request budget,
// atomic counters and one latency list, and each takes its next turn until the deadline passes or
// the budget is spent. After joining them all, main sorts the latencies, prints the totals and
// returns 1 if anything failed.
int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT ROUTE [CONNECTIONS] [SECONDS] [MAX_REQUESTS] [BODY]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::string route = argv[2];
    const int connections = argc > 3 ? std::atoi(argv[3]) : 16;
    const double seconds = argc > 4 ? std::atof(argv[4]) : 5;
    const long maxRequests = argc > 5 ? std::atol(argv[5]) : 200000;
    const std::string body = argc > 6 ? argv[6] : "";
    // atoi and atol yield 0 for text that is not a number, so such a port, connection count or
    // request limit is refused here too.
    if (port <= 0 || port > 65535 || connections <= 0 || connections > 256 || seconds <= 0 ||
        seconds > 60 || maxRequests <= 0) {
        std::fprintf(stderr, "kaveli-bench-load: argument out of range\n");
        return 2;
    }
    const bool get = route.rfind("GET ", 0) == 0;
    if (get) route.erase(0, 4);

    std::atomic<long> issued{0}, ok{0}, failed{0};
    std::atomic<std::size_t> bytes{0};
    std::mutex latencyMutex;
    std::vector<double> latencies;  // ms, of every answer
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int i = 0; i < connections; ++i) {
        // Captures by reference, which holds because everything captured outlives the joins below.
        workers.emplace_back([&] {
            std::vector<double> mine;
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            beast::flat_buffer buffer;
            const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                                                   static_cast<unsigned short>(port));
            http::request<http::string_body> req{get ? http::verb::get : http::verb::post, route,
                                                 11};
            req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
            if (!get) {
                req.set(http::field::content_type, "application/json");
                req.body() = body;
            }
            // Sets Content-Length from the body, so it must follow the body assignment; the
            // finished request is then reused unchanged.
            req.prepare_payload();
            // The turn is claimed before sending: with a limit of 3 the old values 0, 1 and 2 pass
            // and 3 ends the loop. The deadline is tested only here, so a request already under
            // way runs to its end.
            while (std::chrono::steady_clock::now() < deadline &&
                   issued.fetch_add(1) < maxRequests) {
                // Taken before any connect, so a connection's first latency includes its setup.
                const auto sent = std::chrono::steady_clock::now();
                beast::error_code ec;
                if (!socket.is_open()) {
                    socket.connect(endpoint, ec);
                    if (!ec) socket.set_option(asio::ip::tcp::no_delay(true));
                }
                http::response<http::string_body> res;
                if (!ec) http::write(socket, req, ec);
                if (!ec) http::read(socket, buffer, res, ec);
                // An answer with another status counts as failed and is not timed, yet its
                // connection can stay in use.
                if (!ec && res.result() == http::status::ok) {
                    ++ok;
                    bytes += res.body().size();
                    mine.push_back(std::chrono::duration<double, std::milli>(
                                       std::chrono::steady_clock::now() - sent)
                                       .count());
                } else {
                    ++failed;
                }
                // Closing makes the next round reconnect, also after a failed connect, which
                // leaves the socket open. Bytes left in the buffer belong to the old connection
                // and must not precede the next answer.
                if (ec || !res.keep_alive()) {
                    socket.close(ec);
                    buffer.clear();
                }
            }
            // Merged once per thread, so the lock never delays a timed request.
            std::lock_guard lock(latencyMutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (auto& w : workers) w.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        if (latencies.empty()) return 0.0;
        // Truncates to an index of the sorted list: with 200 latencies, 0.99 * 199 = 197.01 picks
        // index 197.
        const auto at = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
        return latencies[at];
    };
    std::printf(
        "%ld answers in %.2f s over %d connections: %.0f answers/s, %ld failed, %.1f KiB per "
        "answer, p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
        ok.load(), elapsed, connections, ok.load() / elapsed, failed.load(),
        ok.load() ? bytes.load() / 1024.0 / ok.load() : 0.0, percentile(0.5), percentile(0.99),
        latencies.empty() ? 0.0 : latencies.back());
    return failed.load() == 0 ? 0 : 1;
}
