// kaveli-vcard: a virtual CCCD on vsmartcard's vpcd reader.
//
//   kaveli-vcard [--port N] [--profile FILE] [--csca-out DIR] [--accept-mrz]
//                [--not-emrtd] [--no-dg14] [--no-dg15] [--tamper-dg N]
//                [--ca-wrong-answer] [--card-access-6282] [--remove-after N]
//                [--dg13-body-length N] [--forged] [--signer-curve NAME]
//                [--crl-out DIR] [--lift-for S --lift-after N]
//                [--le-strict] [--lds18] [--big-dg2 BYTES] [--tiny-file] [--face-jp2]
//                [--face-file FILE]
//                [--extended-length] [--link-kbps K] [--turnaround-ms T]
//                [--pace-cipher 3des|aes128|aes192|aes256] [--ca-cipher 3des|aes128|aes192|aes256]
//                [--pace ecdh-gm|ecdh-im|ecdh-cam|dh-gm|dh-im] [--pace-param N]
//                [--ca-dh] [--ca-dh-param N] [--aa-ecdsa] [--reflect]
//                [--passport-layout]
//
// Builds the card's files from the identity profile (default: the example
// profile of the source tree), prints the card number and its CAN, connects
// to vpcd on 127.0.0.1:N (default 35963, vpcd's first slot; the second slot
// is N + 1) and answers as the chip until SIGTERM or SIGINT. See
// tools/vcard/README.md for the profile format and the fault switches.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "CardHandler.h"
#include "FaceJp2.h"
#include "VpcdLink.h"
#include "tools/vcard/chip/CardGenerator.h"
#include "tools/vcard/chip/CccdChip.h"

namespace {

using kaveli::vcard::Bytes;

// The one stop signal of the program: the signal handler and RemovableCard set it, and the link's
// run loop receives it. It is atomic because a signal handler may interrupt the program at any
// instruction.
std::atomic<bool> stopRequested{false};

// Only sets the flag, since very little else is allowed inside a signal handler; the shutdown
// itself happens in normal code.
extern "C" void onSignal(int) {
    stopRequested = true;
}

/// Passes everything to the chip; once the chip has left the field, asks the
/// link to close so that vpcd reports the card removed.
/// A contactless link's cost per exchange: a fixed turnaround and the bytes
/// both ways at the link's bit rate. Zero: answers go at once.
struct LinkTiming {
    double kbps = 0;
    double turnaroundMs = 0;

    // At 106 kbit/s, 265 bytes are 2120 bits and take 0.02 s; with a turnaround of 5 ms the
    // exchange costs 25 ms. A rate of 0 means no transfer time and also avoids the division by
    // zero.
    std::chrono::duration<double> of(std::size_t bytes) const {
        const double transfer = kbps > 0 ? static_cast<double>(bytes) * 8 / (kbps * 1000) : 0;
        return std::chrono::duration<double>(turnaroundMs / 1000 + transfer);
    }
};

// Stands between the link and the chip. Power, reset and ATR calls go straight through, while apdu
// adds the simulated link time and watches for removal. It holds the chip by reference, so the
// chip must outlive it.
class RemovableCard : public kaveli::vcard::CardHandler {
  public:
    RemovableCard(kaveli::vcard::CccdChip& chip, LinkTiming link, double liftSeconds)
        : chip_(chip), link_(link), liftSeconds_(liftSeconds) {}
    Bytes atr() override { return chip_.atr(); }
    void powerOff() override { chip_.powerOff(); }
    void powerOn() override { chip_.powerOn(); }
    void reset() override { chip_.reset(); }
    Bytes apdu(const Bytes& command) override {
        const auto started = std::chrono::steady_clock::now();
        Bytes answer = chip_.apdu(command);
        // Removal is noticed after the command has run, so this last answer is still returned; the
        // flag takes effect once control is back in the link.
        if (chip_.removed()) {
            std::cout << "Card removed" << std::endl;
            stopRequested = true;
        }
        // Waits until a moment counted from the start of the command, so the chip's own computing
        // time is part of the cost. If 25 ms are due and the chip took 10, it sleeps 15; if the
        // chip took longer, it does not sleep.
        std::this_thread::sleep_until(started + link_.of(command.size() + answer.size()));
        return answer;
    }
    // Gives 0 unless the chip reports a lift. When a lift is configured, main has made sure that
    // the duration is above 0, so the two results cannot be confused.
    double leaveSeconds() override {
        if (!chip_.takeLifted()) {
            return 0;
        }
        std::cout << "Card lifted for " << liftSeconds_ << " s" << std::endl;
        return liftSeconds_;
    }

  private:
    kaveli::vcard::CccdChip& chip_;
    LinkTiming link_;
    double liftSeconds_;
};

// Being noreturn matters to callers: they go on after the call as if the bad case were excluded.
// Status 2 marks a wrong command line, as opposed to 1 for a card that could not be built.
[[noreturn]] void usage() {
    std::fprintf(
        stderr,
        "usage: kaveli-vcard [--port N] [--profile FILE] [--csca-out DIR] [--accept-mrz]\n"
        "                    [--not-emrtd] [--no-dg14] [--no-dg15] [--tamper-dg N]\n"
        "                    [--ca-wrong-answer] [--card-access-6282] [--remove-after N]\n"
        "                    [--dg13-body-length N] [--forged] [--signer-curve NAME]\n"
        "                    [--crl-out DIR] [--lift-for S --lift-after N]\n"
        "                    [--le-strict] [--lds18] [--big-dg2 BYTES] [--tiny-file] [--face-jp2]\n"
        "                    [--face-file FILE]\n"
        "                    [--extended-length] [--link-kbps K] [--turnaround-ms T]\n"
        "                    [--pace-cipher 3des|aes128|aes192|aes256] [--ca-cipher "
        "3des|aes128|aes192|aes256]\n"
        "                    [--pace ecdh-gm|ecdh-im|ecdh-cam|dh-gm|dh-im] [--pace-param N]\n"
        "                    [--ca-dh] [--ca-dh-param N] [--aa-ecdsa] [--reflect]\n"
        "                    [--passport-layout]\n");
    std::exit(2);
}

double decimal(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // The range test is written as a negation so that "nan", which strtod accepts, is refused too:
    // comparisons with it are false. A leftover character, as in "5x", is refused by the first
    // half.
    if (*end != '\0' || !(value >= low && value <= high)) {
        usage();
    }
    return value;
}

long number(const char* text, long low, long high) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Base 10 only, so "0x10" stops at the x and is refused. A number too large for long is
    // clamped to the largest long, which then fails the upper limit.
    if (*end != '\0' || value < low || value > high) {
        usage();
    }
    return value;
}

// AES key bytes of a cipher name.
// --pace-cipher and --ca-cipher: 3DES, or AES by its key length.
void setCipher(const std::string& name, bool& tripleDes, std::size_t& keyLength) {
    static const std::map<std::string, std::size_t> kAes{
        {"aes128", 16}, {"aes192", 24}, {"aes256", 32}};
    tripleDes = name == "3des";
    const auto aes = kAes.find(name);
    // The iterator is used two lines on, which is valid only because usage() does not return.
    if (!tripleDes && aes == kAes.end()) {
        usage();
    }
    // 3DES here has two keys of 8 bytes, hence 16.
    keyLength = tripleDes ? 16 : aes->second;
}

Bytes readFace(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    // Stream buffer iterators copy the bytes unchanged, whitespace included. The extra parentheses
    // around the first argument keep the line from being parsed as a function declaration.
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) {
        throw std::runtime_error("no face image in " + path.string());
    }
    return data;
}

void writeFile(const std::filesystem::path& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
    // One test covers a failed open as well, because writing to a stream that is not open sets its
    // error state.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

}  // namespace

// Reads the options, checks the combinations, builds the card and then serves it until told to
// stop. It returns 2 for options that do not fit together, 1 when the card cannot be built and 0
// after a normal stop.
int main(int argc, char** argv) {
    int port = 35963;
    std::filesystem::path profilePath = KAVELI_VCARD_DEFAULT_PROFILE;
    std::optional<std::filesystem::path> cscaOut;
    std::optional<std::filesystem::path> crlOut;
    bool acceptMrz = false;
    bool faceJp2 = false;
    std::optional<std::filesystem::path> faceFile;
    kaveli::vcard::GeneratorOptions generator;
    kaveli::vcard::ChipFaults faults;
    // Left empty until the options are read, since its default depends on --pace, which may come
    // later on the command line.
    std::optional<int> paceParameter;
    LinkTiming timing;
    double liftSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches no branch and so ends in usage().
        // The branches that take a value advance i past it.
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = static_cast<int>(number(argv[++i], 1, 65535));
        } else if (arg == "--profile" && hasValue) {
            profilePath = argv[++i];
        } else if (arg == "--csca-out" && hasValue) {
            cscaOut = argv[++i];
        } else if (arg == "--crl-out" && hasValue) {
            crlOut = argv[++i];
        } else if (arg == "--forged") {
            generator.forged = true;
        } else if (arg == "--signer-curve" && hasValue) {
            generator.signerCurve = argv[++i];
        } else if (arg == "--accept-mrz") {
            acceptMrz = true;
        } else if (arg == "--not-emrtd") {
            faults.notEmrtd = true;
        } else if (arg == "--no-dg14") {
            generator.withDg14 = false;
        } else if (arg == "--no-dg15") {
            generator.withDg15 = false;
        } else if (arg == "--tamper-dg" && hasValue) {
            generator.tamperDataGroup = static_cast<int>(number(argv[++i], 1, 16));
        } else if (arg == "--ca-wrong-answer") {
            faults.caWrongAnswer = true;
        } else if (arg == "--card-access-6282") {
            faults.cardAccessEndOfFile = true;
        } else if (arg == "--remove-after" && hasValue) {
            faults.removeAfterCommands = static_cast<unsigned>(number(argv[++i], 1, 1000000));
        } else if (arg == "--dg13-body-length" && hasValue) {
            generator.dg13BodyLength = static_cast<std::size_t>(number(argv[++i], 1, 30000));
        } else if (arg == "--pace" && hasValue) {
            const std::string mapping = argv[++i];
            if (mapping != "ecdh-gm" && mapping != "ecdh-cam" && mapping != "ecdh-im" &&
                mapping != "dh-gm" && mapping != "dh-im") {
                usage();
            }
            // All three flags are assigned each time, so a later --pace fully replaces an earlier
            // one. ecdh-gm clears them all, while dh-im sets the Integrated Mapping and DH flags.
            generator.protocols.paceChipAuthenticationMapping = mapping == "ecdh-cam";
            generator.protocols.paceIntegratedMapping = mapping == "ecdh-im" || mapping == "dh-im";
            // Tests the prefix only: "ecdh-gm" also contains "dh-", but not at position 0.
            generator.protocols.paceDh = mapping.rfind("dh-", 0) == 0;
        } else if (arg == "--pace-param" && hasValue) {
            paceParameter = static_cast<int>(number(argv[++i], 0, 18));
        } else if (arg == "--pace-cipher" && hasValue) {
            setCipher(argv[++i], generator.protocols.paceTripleDes,
                      generator.protocols.paceKeyLength);
        } else if (arg == "--ca-cipher" && hasValue) {
            setCipher(argv[++i], generator.protocols.caTripleDes, generator.protocols.caKeyLength);
        } else if (arg == "--ca-dh") {
            generator.protocols.caDh = true;
        } else if (arg == "--ca-dh-param" && hasValue) {
            // Choosing a group implies --ca-dh, so that switch need not be given as well.
            generator.protocols.caDh = true;
            generator.protocols.caDhParameterId = static_cast<int>(number(argv[++i], 0, 2));
        } else if (arg == "--aa-ecdsa") {
            generator.aaEcdsa = true;
        } else if (arg == "--reflect") {
            faults.reflect = true;
        } else if (arg == "--passport-layout") {
            generator.passportLayout = true;
        } else if (arg == "--lift-for" && hasValue) {
            // The lower limit is above zero, so a value of 0 later means that the option was not
            // given.
            liftSeconds = decimal(argv[++i], 0.01, 600);
        } else if (arg == "--lift-after" && hasValue) {
            faults.liftAfterCommands = static_cast<unsigned>(number(argv[++i], 1, 1000000));
        } else if (arg == "--le-strict") {
            faults.leStrict = true;
        } else if (arg == "--lds18") {
            generator.lds18 = true;
        } else if (arg == "--big-dg2" && hasValue) {
            generator.dg2FileSize = static_cast<std::size_t>(number(argv[++i], 1, 65535));
        } else if (arg == "--face-jp2") {
            faceJp2 = true;
        } else if (arg == "--face-file" && hasValue) {
            faceFile = argv[++i];
        } else if (arg == "--tiny-file") {
            generator.tinyFile = true;
        } else if (arg == "--extended-length") {
            // Both sides need the setting: generator goes into building the card, faults into
            // running the chip.
            faults.extendedLength = true;
            generator.extendedLength = true;
        } else if (arg == "--link-kbps" && hasValue) {
            timing.kbps = decimal(argv[++i], 1, 100000);
        } else if (arg == "--turnaround-ms" && hasValue) {
            timing.turnaroundMs = decimal(argv[++i], 0, 10000);
        } else {
            usage();
        }
    }
    // The two sides differ exactly when one option was given without the other.
    if (faults.liftAfterCommands.has_value() != (liftSeconds > 0)) {
        usage();  // --lift-for and --lift-after go together
    }

    // DH runs on the standardized groups 0-2 (default 0), ECDH on the curves 8-18.
    generator.protocols.paceParameterId =
        paceParameter.value_or(generator.protocols.paceDh ? 0 : 13);
    // DH with 13 and ECDH with 1 both fail the first comparison. The second half refuses 3 to 7,
    // which belong to neither range.
    if (generator.protocols.paceDh != (generator.protocols.paceParameterId <= 2) ||
        (generator.protocols.paceParameterId > 2 && generator.protocols.paceParameterId < 8)) {
        std::fprintf(stderr, "kaveli-vcard: DH runs on --pace-param 0..2, ECDH on 8..18\n");
        return 2;
    }
    // Identifiers above 0 are the 2048-bit groups: a key is 256 bytes there, one more than the 255
    // data bytes of a short command. Group 0 needs 128.
    if ((generator.protocols.paceDh && generator.protocols.paceParameterId > 0) ||
        (generator.protocols.caDh && generator.protocols.caDhParameterId > 0)) {
        // The 2048-bit groups' public keys do not fit a short APDU.
        faults.extendedLength = true;
        generator.extendedLength = true;
    }
    if (generator.protocols.paceTripleDes && (generator.protocols.paceIntegratedMapping ||
                                              generator.protocols.paceChipAuthenticationMapping)) {
        std::fprintf(stderr, "kaveli-vcard: PACE with 3DES runs Generic Mapping only\n");
        return 2;
    }
    // Runs after the default has been filled in, so ecdh-cam without --pace-param passes with 13.
    if (generator.protocols.paceChipAuthenticationMapping &&
        (generator.protocols.paceParameterId != 13 || generator.protocols.caDh)) {
        std::fprintf(stderr,
                     "kaveli-vcard: ecdh-cam runs on the static key's curve, --pace-param 13, "
                     "without --ca-dh\n");
        return 2;
    }
    // Declared outside the try block so that the chip, constructed inside it, lives on for the
    // rest of main.
    std::optional<kaveli::vcard::CccdChip> chip;
    try {
        kaveli::vcard::Profile profile = kaveli::vcard::Profile::load(profilePath);
        // Face changes have to come before generateCard, which builds the card from the profile.
        // If both switches are given, --face-file wins because it is applied second, though the
        // conversion still runs and can still fail.
        if (faceJp2) profile.faceJpeg = kaveli::vcard::jpegToJp2(profile.faceJpeg);
        // Any bytes as the face, hostile ones included: signed like any other.
        if (faceFile) profile.faceJpeg = readFace(*faceFile);
        kaveli::vcard::CardImage card = kaveli::vcard::generateCard(profile, generator);
        if (cscaOut) {
            std::filesystem::create_directories(*cscaOut);
            writeFile(*cscaOut / "csca.cer", card.cscaCertificate);
        }
        if (crlOut) {
            std::filesystem::create_directories(*crlOut);
            writeFile(*crlOut / "revoked-ds.crl", card.crlRevokingDs);
        }
        // std::endl flushes, so a program reading the output through a pipe gets the card number
        // and CAN before the link starts.
        std::cout << "Card number: " << card.cardNumber << "\n"
                  << "CAN: " << card.can() << std::endl;
        // Copied out first because the next statement moves card away, after which its members
        // should no longer be read.
        const Bytes mrzPassword = card.mrzPassword;
        chip.emplace(std::move(card), faults);
        if (acceptMrz) {
            chip->acceptMrzPassword(mrzPassword);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kaveli-vcard: %s\n", e.what());
        return 1;
    }

    // The braces zero the structure, so SA_RESTART is not set and a signal can interrupt a waiting
    // system call instead of having it resumed. Up to this point SIGINT and SIGTERM end the
    // program in the default way.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    // Each object refers to the one before it, chip, card and link, so this order of declaration
    // also makes them go away in the right order, link first.
    RemovableCard card(*chip, timing, liftSeconds);
    kaveli::vcard::VpcdLink link(card, port);
    // Blocks here for the life of the card; a signal or the chip's removal sets the flag passed
    // in.
    link.run(stopRequested);
    return 0;
}
