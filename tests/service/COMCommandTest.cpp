// The box channel against the virtual box on a pseudo-terminal, and its frame
// handling against a scripted box on a bare pty.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service/COMCommand.h"
#include "support/VirtualBoxProcess.h"
#include "transport/UniqueFd.h"

using kaveli::Bytes;
using kaveli::UniqueFd;
using kaveli::service::cccdNumberFromQRText;
using kaveli::service::COMCommand;
using kaveli::service::COMCommandException;
using kaveli::service::LED_RGB_INDEX;
using kaveli::test::VirtualBoxProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

namespace {

// Seven fields divided by '|': the twelve-digit number, a nine-digit old number, name, eight-digit
// birth date, sex, address and eight more digits. Tests below present this text to the virtual box
// and expect just the first field back from getCCCDNumber.
const std::string CCCD_QR =
    "001099012345|123456789|Nguyễn Văn An|01011990|Nam|12 Lý Thường Kiệt, Hoàn Kiếm, Hà "
    "Nội|15062021";

// -------------------------------------------------------------- recognition

TEST(CccdNumberFromQRText, CardCodes_GiveTheTwelveDigitNumber) {
    EXPECT_EQ(cccdNumberFromQRText(CCCD_QR), "001099012345");
    // Newer cards leave the old number empty.
    EXPECT_EQ(
        cccdNumberFromQRText("079203004567||Trần Thị Bình|23071985|Nữ|Quận 1, TP HCM|01022022"),
        "079203004567");
}

TEST(CccdNumberFromQRText, OtherCodes_GiveNothing) {
    // Near misses, most of them a card code with one field spoiled. The link also splits into
    // seven fields, so counting separators is not enough: the first field has to be exactly twelve
    // digits and nothing else.
    const char* others[] = {
        "",
        "001099012345",                                                        // number alone
        "https://dichvucong.gov.vn/?q=001099012345|1|2|3|4|5|6",               // a link
        "00109901234|123456789|Nguyễn Văn An|01011990|Nam|Hà Nội|15062021",    // 11 digits
        "0010990123456|123456789|Nguyễn Văn An|01011990|Nam|Hà Nội|15062021",  // 13 digits
        "00109901234A|123456789|Nguyễn Văn An|01011990|Nam|Hà Nội|15062021",
        "001099012345|12345|Nguyễn Văn An|01011990|Nam|Hà Nội|15062021",     // old number 5 digits
        "001099012345|123456789|Nguyễn Văn An|1011990|Nam|Hà Nội|15062021",  // birth 7 digits
        "001099012345|123456789|Nguyễn Văn An|01011990|Nam|Hà Nội",          // six fields
        "001099012345|123456789||01011990|Nam|Hà Nội|15062021",              // no name
    };
    for (const char* text : others) EXPECT_EQ(cccdNumberFromQRText(text), std::nullopt) << text;
}

// ------------------------------------------------------------------ framing

TEST(BoxFrame, Crc16_MatchesTheCcittFalseCheckValue) {
    // CRC-16/CCITT-FALSE starts from 0xFFFF with polynomial 0x1021 and gives 0x29B1 for these nine
    // ASCII digits. Starting from 0 instead would give 0x31C3, so the test tells the two variants
    // apart.
    const std::string check = "123456789";
    EXPECT_EQ(kaveli::service::box::crc16(
                  {reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}),
              0x29B1);
}

TEST(BoxFrame, EncodeFrame_LaysOutSofLengthCodeDataCrc) {
    const std::uint8_t data[] = {0x00, 0x1E};
    const Bytes frame = kaveli::service::box::encodeFrame(0x21, data);
    // One SOF byte, two length bytes, the code, two data bytes and two CRC bytes make 8. The
    // length field holds 3 because it counts the code and the data but neither itself nor the CRC.
    ASSERT_EQ(frame.size(), 8u);
    EXPECT_THAT(Bytes(frame.begin(), frame.begin() + 6),
                ElementsAre(0x02, 0x00, 0x03, 0x21, 0x00, 0x1E));
    // The CRC runs over length, code and data, the five bytes after the SOF, and is stored high
    // byte first.
    const std::uint16_t crc = kaveli::service::box::crc16(kaveli::ByteSpan(frame).subspan(1, 5));
    EXPECT_EQ(frame[6], crc >> 8);
    EXPECT_EQ(frame[7], crc & 0xFF);
}

// A box played by the test on a bare pty, to feed the channel exact bytes.
class ScriptedBox {
  public:
    ScriptedBox() {
        termios raw{};
        // Raw mode turns off echo, line buffering and newline translation on the slave side;
        // otherwise the terminal layer would alter binary frames or send them back.
        cfmakeraw(&raw);
        char name[256] = {};
        int master = -1;
        int slave = -1;
        // A constructor cannot use ASSERT, which returns a value-less failure from the function,
        // so a missing pty is reported by throwing.
        if (openpty(&master, &slave, name, &raw, nullptr) != 0) throw std::runtime_error("pty");
        master_.reset(master);
        slave_.reset(slave);
        name_ = name;
    }
    const std::string& port() const { return name_; }

    // Reads one whole request frame (the test knows its size).
    Bytes readRequest(std::size_t size) {
        // A frame may arrive in pieces, so reads are gathered until `size` bytes are in. Polling
        // in 50 ms slices keeps the five-second deadline effective; when it passes, the short
        // result is returned and the caller's comparison fails instead of the test hanging.
        Bytes in;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (in.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                std::uint8_t buffer[256];
                // Capped at what is still missing, so bytes of a following request stay in the
                // pty.
                const ssize_t n =
                    ::read(master_.get(), buffer, std::min(sizeof buffer, size - in.size()));
                if (n > 0) in.insert(in.end(), buffer, buffer + n);
            }
        }
        return in;
    }
    void send(const Bytes& bytes) {
        // A partial write fails too. ASSERT leaves just this function, so the calling test carries
        // on after a failure.
        ASSERT_EQ(::write(master_.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

  private:
    UniqueFd master_;
    UniqueFd slave_;  // held open so that the line stays up between the channel's opens
    std::string name_;
};

// The length comes from the string's size, so a payload may hold NUL bytes. Callers must then
// build the string with an explicit count, as in std::string("\0SN-99", 6); the bare literal would
// end at its first byte and give an empty payload.
Bytes frameOf(std::uint8_t code, const std::string& text) {
    return kaveli::service::box::encodeFrame(
        code, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(COMCommandFraming, NoiseBadCrcAndEvents_AroundTheAnswer_AreSortedOut) {
    ScriptedBox box;
    COMCommand channel(box.port());
    // The call blocks until its answer arrives, so it runs on a second thread while this one plays
    // the box. Waiting for the request before sending matters as well: opening the port flushes
    // earlier input.
    std::thread host([&] { EXPECT_EQ(channel.getSerialNumber(), "SN-42"); });

    // The serial-number request is SOF 00 01 01 and its CRC.
    const Bytes request = box.readRequest(6);
    EXPECT_EQ(request, kaveli::service::box::encodeFrame(0x01, {}));

    Bytes corrupt = frameOf(0x81, std::string("\0SN-99", 6));
    // Inverting the last CRC byte guarantees a mismatch, so SN-99 must not be returned although
    // its code is the expected 0x81.
    corrupt.back() ^= 0xFF;
    // The final 0x02 touches the SOF of the next frame and so reads as the start of a frame of
    // length 0x0200. The channel has to move on by one byte to find the real start.
    Bytes noise = {0x55, 0x02, 0xFF, 0xFF, 0x02};  // stray SOFs with impossible lengths
    box.send(noise);
    box.send(corrupt);
    box.send(frameOf(0xE1, "code while waiting"));
    box.send(frameOf(0x82, std::string("\0stale", 6)));  // answer to another command
    box.send(frameOf(0x81, std::string("\0SN-42", 6)));
    host.join();

    // The event that came in the middle is kept for the next QR read.
    EXPECT_EQ(channel.getQRcode(0.5), "code while waiting");
}

TEST(COMCommandFraming, InvalidUtf8InACode_IsReplacedNotPassedOn) {
    ScriptedBox box;
    COMCommand channel(box.port());
    // Open the port: the first QR read opens it and flushes what came before.
    EXPECT_EQ(channel.getQRcode(0.05), std::nullopt);
    // 0xC3 opens a two-byte sequence that '(' cannot continue, and 0xFF is not valid anywhere in
    // UTF-8. Each becomes U+FFFD (EF BF BD), while the '(' after the broken lead byte is kept.
    box.send(frameOf(0xE1, "A\xC3(B\xFF"));
    EXPECT_EQ(channel.getQRcode(1.0), "A\xEF\xBF\xBD(B\xEF\xBF\xBD");
}

// ---------------------------------------------------- against the virtual box

TEST(COMCommand, Commands_ReachTheBoxWithTheirArgumentsInOrder) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    channel.led_control(0, 30);
    channel.power_qr(0);
    channel.power_nfc(1);
    channel.led_rgb_control(LED_RGB_INDEX::LED_RGB_G);
    channel.led_rgb_control(LED_RGB_INDEX::LED_RGB_R);
    channel.led_rgb_control(LED_RGB_INDEX::LED_RGB_C);
    channel.led_control(1, 0);
    channel.power_qr(1);
    channel.qr_trigger();
    EXPECT_THAT(vbox.records(),
                ElementsAre("LED 0 30", "QR_POWER 0", "NFC_POWER 1", "LED_RGB 2", "LED_RGB 1",
                            "LED_RGB 5", "LED 1 0", "QR_POWER 1", "QR_TRIGGER"));
}

TEST(COMCommand, SerialAndFirmware_AreTheBoxValues) {
    VirtualBoxProcess vbox({"--serial", "KVS-0001", "--firmware", "3.1.4"});
    COMCommand channel(vbox.port());
    EXPECT_EQ(channel.getSerialNumber(), "KVS-0001");
    EXPECT_EQ(channel.getFirmwareVer(), "3.1.4");
}

TEST(COMCommand, ValuesTheBoxCannotTake_FailWithoutSendingAnything) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    // 8 is one past the last colour and 256, below, one past a byte. Plain narrowing would turn
    // 256 into 0 and -1 into 255, so the range check has to come before the frame is built.
    EXPECT_THAT([&] { channel.led_rgb_control(static_cast<LED_RGB_INDEX>(8)); },
                ThrowsMessage<COMCommandException>(
                    "Invalid LED colour index 8: the box takes an integer from 0 to 7"));
    EXPECT_THROW(channel.power_qr(2), COMCommandException);
    EXPECT_THROW(channel.led_control(0, 256), COMCommandException);
    EXPECT_THROW(channel.led_control(-1, 0), COMCommandException);
    EXPECT_THROW(channel.power_nfc(-1), COMCommandException);
    EXPECT_TRUE(vbox.records().empty());
}

TEST(COMCommand, PresentedCardCode_IsReadAfterATrigger) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    vbox.presentQR(CCCD_QR);
    std::optional<std::string> number;
    // The box is a separate process and may see the trigger before the presented code, so the
    // trigger is repeated, up to ten times with half a second of waiting each.
    for (int i = 0; i < 10 && !number; ++i) {
        channel.qr_trigger();
        number = channel.getCCCDNumber(0.5);
    }
    EXPECT_EQ(number, "001099012345");
}

TEST(COMCommand, OtherCode_DoesNotCountAsACardNumberButIsAQRcode) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    channel.qr_trigger();  // opens a scan window; the code is sent as soon as it is presented
    vbox.presentQR("https://kaveli.vn/hỗ-trợ");
    EXPECT_EQ(channel.getCCCDNumber(1.0), std::nullopt);  // consumed and ignored

    // The card-number read used up the first code, so it is presented again for the general read.
    vbox.presentQR("https://kaveli.vn/hỗ-trợ");
    std::optional<std::string> code;
    for (int i = 0; i < 10 && !code; ++i) {
        channel.qr_trigger();
        code = channel.getQRcode(0.5);
    }
    EXPECT_EQ(code, "https://kaveli.vn/hỗ-trợ");
}

TEST(COMCommand, CodeArrivingDuringAnotherCommand_IsQueuedForTheNextRead) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    vbox.presentQR(CCCD_QR);
    // Waiting for this output makes sure the code is there when the trigger arrives, so that it is
    // sent while the serial number is being asked for.
    ASSERT_TRUE(vbox.waitForOutput("QR code presented"));
    channel.qr_trigger();  // the box answers, then sends the code
    EXPECT_EQ(channel.getSerialNumber(), "KVS-2412-000731");
    EXPECT_EQ(channel.getCCCDNumber(0.5), "001099012345");
}

TEST(COMCommand, ScannerPoweredOff_RefusesTheTrigger) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    channel.power_qr(0);
    EXPECT_THAT([&] { channel.qr_trigger(); },
                ThrowsMessage<COMCommandException>(
                    "Kaveli box refused QR_TRIGGER: QR scanner is powered off"));
}

TEST(COMCommand, AbsentBox_FailsEachCallButConstructs) {
    // The constructor merely takes the path; opening is left to the calls, so each of them reports
    // the absent box itself.
    COMCommand channel("/nonexistent/ttyKaveli");
    EXPECT_THAT([&] { channel.getSerialNumber(); },
                ThrowsMessage<COMCommandException>(
                    HasSubstr("Kaveli box not found on /nonexistent/ttyKaveli")));
    EXPECT_THROW(channel.qr_trigger(), COMCommandException);
    EXPECT_THROW(channel.getQRcode(0.1), COMCommandException);
}

TEST(COMCommand, SilentBox_TimesOutAndRecoversWhenItAnswersAgain) {
    VirtualBoxProcess vbox({"--silent"});
    COMCommand channel(vbox.port(), std::chrono::milliseconds(300));
    EXPECT_THAT([&] { channel.getFirmwareVer(); },
                ThrowsMessage<COMCommandException>("Kaveli box on " + vbox.port() +
                                                   " did not answer GET_FW_VERSION within 300 ms"));
    vbox.control("silent off");
    std::optional<std::string> version;
    // Answers may take a moment to resume after the control message, so timeouts are swallowed for
    // up to 20 tries of 300 ms, about six seconds.
    for (int i = 0; i < 20 && !version; ++i) {
        try {
            version = channel.getFirmwareVer();
        } catch (const COMCommandException&) {
        }
    }
    EXPECT_EQ(version, "2.3.1");
}

TEST(COMCommand, BoxRestarted_WorksAgainOnTheNextCall) {
    auto first = std::make_unique<VirtualBoxProcess>();
    // Copied before the first box stops, because the second is started in the same directory so
    // that its port appears under the path the channel already holds.
    const auto dir = first->dir();
    COMCommand channel(first->port());
    EXPECT_EQ(channel.getSerialNumber(), "KVS-2412-000731");
    first->stop();
    EXPECT_THROW(channel.getSerialNumber(), COMCommandException);

    VirtualBoxProcess second({"--serial", "KVS-NEW"}, dir);
    EXPECT_EQ(channel.getSerialNumber(), "KVS-NEW");
    first.reset();
}

TEST(COMCommand, ConcurrentRequests_EachGetTheirOwnAnswer) {
    VirtualBoxProcess vbox;
    COMCommand channel(vbox.port());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                // Even threads ask for the serial number and odd ones for the firmware, so an
                // answer handed to the wrong caller shows up as a mismatch.
                if (t % 2 == 0 ? channel.getSerialNumber() != "KVS-2412-000731"
                               : channel.getFirmwareVer() != "2.3.1") {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // 4 threads times 20 requests: none was lost or sent twice.
    EXPECT_EQ(vbox.records().size(), 80u);
}

}  // namespace
