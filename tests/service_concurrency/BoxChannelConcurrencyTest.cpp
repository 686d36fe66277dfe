// One box channel used by several threads at once: a QR wait reads the line
// in slices while other threads run exchanges, and a code that arrives during
// someone else's exchange still reaches the waiter.

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/COMCommand.h"
#include "support/VirtualBoxProcess.h"

namespace kaveli::service {
namespace {

TEST(BoxChannelConcurrency, QrWaitBesideExchanges_CodeReachesTheWaiterAnswersTheirCallers) {
    test::VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    const std::string text = "https://kaveli.vn/hỗ-trợ";
    std::atomic<bool> waiting{true};
    std::atomic<int> wrong{0}, exchanges{0};
    std::optional<std::string> code;

    std::thread waiter([&] {
        code = channel.getQRcode(10);
        waiting = false;
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&, t] {
            while (waiting) {
                try {
                    if (t == 0 && channel.getSerialNumber() != "KVS-2412-000731") ++wrong;
                    if (t == 1 && channel.getFirmwareVer() != "2.3.1") ++wrong;
                    if (t == 2) channel.led_rgb_control(LED_RGB_INDEX::LED_RGB_B);
                } catch (const COMCommandException&) {
                    ++wrong;
                }
                ++exchanges;
            }
        });
    }
    while (exchanges < 20) std::this_thread::yield();
    vbox.presentQR(text);
    ASSERT_TRUE(vbox.waitForOutput("QR code presented"));
    channel.qr_trigger();  // the code follows the trigger's answer
    waiter.join();
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(code, text);
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kaveli::service
