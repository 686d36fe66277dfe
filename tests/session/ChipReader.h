#pragma once
// A reader driver with the virtual CCCD's chip inside: the whole card side
// (PACE, secure messaging, Chip and Active Authentication, fault switches) in
// the test process, with every raw command kept for inspection.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tools/vcard/chip/CardGenerator.h"
#include "tools/vcard/chip/CccdChip.h"
#include "transport/Hex.h"
#include "transport/Reader.h"

namespace kaveli::test {

inline const std::filesystem::path PROFILES = KAVELI_VCARD_PROFILES;
/// The example profile's card number.
inline const std::string GOOD_NUMBER = "001089012345";

/// The example card, generated once per test program (key generation is slow).
inline const vcard::CardImage& exampleCard() {
    static const vcard::CardImage card =
        vcard::generateCard(vcard::Profile::load(PROFILES / "example.json"));
    return card;
}

inline vcard::CardImage cardWith(const vcard::GeneratorOptions& options) {
    return vcard::generateCard(vcard::Profile::load(PROFILES / "example.json"), options);
}

inline Bytes fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ChipReader : public Reader {
  public:
    explicit ChipReader(const vcard::CardImage& card, vcard::ChipFaults faults = {})
        : chip_(std::make_unique<vcard::CccdChip>(card, faults)) {
        connect(0);
        connects_ = 0;
    }

    bool connect(const ReaderNum& rn) override {
        readerNum_ = rn;
        chip_->powerOn();
        ++connects_;
        return true;
    }
    void disconnect() override { chip_->powerOff(); }
    std::vector<ReaderEntry> getReaderList() override { return {{"Kaveli S in-process chip"}}; }

    ResponseAPDU transmit(const CommandAPDU& apdu) override {
        const Bytes raw = hexRepToBin(apdu.getHexRepAPDU());
        commands_.push_back(raw);
        Bytes answer = chip_->apdu(raw);
        const int sw1 = answer.at(answer.size() - 2);
        const int sw2 = answer.at(answer.size() - 1);
        answer.resize(answer.size() - 2);
        return ResponseAPDU(answer, sw1, sw2);
    }

    /// Raw commands as sent (protected ones still protected).
    const std::vector<Bytes>& commands() const { return commands_; }
    /// Connections opened since construction (each session reset opens one).
    int connects() const { return connects_; }
    /// Chip Authentication's MSE:Set AT, which only ever travels protected (CLA 0C).
    std::size_t protectedMseCount() const {
        std::size_t n = 0;
        for (const Bytes& c : commands_)
            n += c.size() > 3 && c[0] == 0x0C && c[1] == 0x22 && c[2] == 0x41;
        return n;
    }
    vcard::CccdChip& chip() { return *chip_; }

  private:
    std::unique_ptr<vcard::CccdChip> chip_;
    std::vector<Bytes> commands_;
    int connects_ = 0;
};

}  // namespace kaveli::test
