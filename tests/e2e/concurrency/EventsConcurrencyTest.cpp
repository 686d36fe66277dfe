// Reads that publish progress while event streams open and close and the face
// is fetched: every read succeeds, every face answer is whole, and (in the
// ThreadSanitizer build) the hub, the streams and the stored result show no
// race.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceProcess.h"
#include "support/PcscTestEnv.h"
#include "transport/UniqueFd.h"

namespace kaveli::test {
namespace {

/// Opens the event stream, reads a little of it, and closes it.
void briefSubscriber(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string request =
        "GET /api/kaveli/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nSec-Fetch-Site: none\r\n\r\n";
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    timeval wait{0, 300000};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char bytes[4096];
    (void)::recv(fd.get(), bytes, sizeof bytes, 0);
}

TEST(EventsConcurrency, ReadsWithStreamsComingAndGoingAndFaceFetches_NoRace) {
    PcscTestEnv env;
    auto card = startVirtualCard(0);
    ASSERT_TRUE(env.waitForCard(0, true));
    ServiceProcess::Options options;
    options.extraEnv = {"TSAN_OPTIONS=halt_on_error=1 exitcode=66"};
    options.extraConfig = "box:\n  port: none\n";
    ServiceProcess service(options);
    std::ifstream in(std::string(KAVELI_SOURCE_DIR) + "/tools/vcard/profiles/face.jpg",
                     std::ios::binary);
    const std::string face{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    std::atomic<bool> reading{true};
    std::atomic<int> wrongFaces{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (reading) briefSubscriber(service.port());
        });
    }
    threads.emplace_back([&] {
        auto client = service.client();
        while (reading) {
            // Before a read, during one (cleared) or after it: 404 or the whole face.
            auto res = client->Get("/api/kaveli/faceImage", {{"Sec-Fetch-Site", "none"}});
            if (!res || (res->status != 404 && !(res->status == 200 && res->body == face)))
                ++wrongFaces;
        }
    });
    int succeeded = 0;
    for (int i = 0; i < 4; ++i) {
        auto res = service.postJson(
            "/api/kaveli/process",
            R"({"readerName": "Kaveli S Virtual 00 00", "cccdNumber": "001089012345", "retry": 0})");
        if (res && res->body == R"({"errorCode": 0, "message": "Thành công"})") ++succeeded;
    }
    reading = false;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(succeeded, 4) << service.log();
    EXPECT_EQ(wrongFaces.load(), 0);
    EXPECT_TRUE(service.running()) << service.output();
    EXPECT_EQ(service.output().find("ThreadSanitizer"), std::string::npos) << service.output();
}

}  // namespace
}  // namespace kaveli::test
