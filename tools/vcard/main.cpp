// kaveli-vcard: a virtual contactless card for vsmartcard's vpcd reader.
//
//   kaveli-vcard [--port N] [--not-emrtd]
//
// Connects to vpcd on 127.0.0.1:N (default 35963, vpcd's first slot; the
// second slot is N + 1) and answers the SELECT of the eMRTD application
// A0000002471001 with 90 00 (6A 82 with --not-emrtd); every other command
// gets 6D 00. Ends cleanly on SIGTERM or SIGINT.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CardHandler.h"
#include "VpcdLink.h"

namespace {

using kaveli::vcard::Bytes;

/// Answers only the selection of the eMRTD application.
class SimpleCard : public kaveli::vcard::CardHandler {
public:
    explicit SimpleCard(bool emrtd) : emrtd_(emrtd) {}

    Bytes atr() override {
        // A contactless card as PC/SC part 3 presents it: 3B 8x 80 01 with no
        // historical bytes and the TCK over T0..TD2.
        return {0x3B, 0x80, 0x80, 0x01, 0x01};
    }

    Bytes apdu(const Bytes& command) override {
        static const Bytes selectEmrtd = {0x00, 0xA4, 0x04, 0x0C, 0x07, 0xA0, 0x00,
                                          0x00, 0x02, 0x47, 0x10, 0x01};
        // Le may follow the AID; CLA INS P1 P2 Lc AID must match.
        if (command.size() >= selectEmrtd.size() &&
            std::equal(selectEmrtd.begin(), selectEmrtd.end(), command.begin()) &&
            command.size() <= selectEmrtd.size() + 1) {
            return emrtd_ ? Bytes{0x90, 0x00} : Bytes{0x6A, 0x82};
        }
        return {0x6D, 0x00};
    }

private:
    bool emrtd_;
};

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: kaveli-vcard [--port N] [--not-emrtd]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 35963;
    bool emrtd = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long value = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || value < 1 || value > 65535) usage();
            port = static_cast<int>(value);
        } else if (arg == "--not-emrtd") {
            emrtd = false;
        } else {
            usage();
        }
    }
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    SimpleCard card(emrtd);
    kaveli::vcard::VpcdLink link(card, port);
    link.run(stopRequested);
    return 0;
}
