#pragma once
// A strict scripted reader driver for transcript tests: an ordered list of
// steps, each the expected command in hex and the answer to give. A command
// that differs fails with the step number, expected and actual; leftovers are
// checked by remaining().

#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/Hex.h"
#include "transport/Reader.h"

namespace kaveli::test {

class ScriptedReader : public Reader {
  public:
    struct Step {
        std::string command;  // expected command APDU, hex (case-insensitive)
        std::string answer;   // answer data followed by SW1 SW2, hex
        std::string comment;  // names the step in failure messages
    };

    ScriptedReader() = default;
    explicit ScriptedReader(std::vector<Step> steps) : steps_(std::move(steps)) {}

    void expect(std::string command, std::string answer, std::string comment = "") {
        steps_.push_back({std::move(command), std::move(answer), std::move(comment)});
    }

    bool connect(const ReaderNum& rn) override {
        readerNum_ = rn;
        connected_ = true;
        ++connects_;
        return true;
    }
    void disconnect() override {
        if (!connected_) throw ReaderException("No card connection is open");
        connected_ = false;
        ++disconnects_;
    }
    std::vector<ReaderEntry> getReaderList() override { return {{"Scripted Kaveli S reader"}}; }
    bool isConnected() const override { return connected_; }

    ResponseAPDU transmit(const CommandAPDU& apdu) override {
        const std::string actual = upper(apdu.getHexRepAPDU());
        sent_.push_back(actual);
        if (next_ >= steps_.size()) {
            throw std::logic_error("Unexpected command after the last step: " + actual);
        }
        const Step& step = steps_[next_++];
        if (upper(step.command) != actual) {
            throw std::logic_error("Step " + std::to_string(next_) + " (" + step.comment +
                                   "): expected " + upper(step.command) + " but got " + actual);
        }
        Bytes answer = hexRepToBin(step.answer);
        if (answer.size() < 2) throw std::logic_error("Scripted answer shorter than a status word");
        int sw1 = answer[answer.size() - 2];
        int sw2 = answer[answer.size() - 1];
        answer.resize(answer.size() - 2);
        return ResponseAPDU(answer, sw1, sw2);
    }

    std::optional<std::size_t> maxApduSize() override { return maxApduSize_; }
    void setMaxApduSize(std::optional<std::size_t> size) { maxApduSize_ = size; }

    std::size_t remaining() const { return steps_.size() - next_; }
    const std::vector<std::string>& sent() const { return sent_; }
    int connects() const { return connects_; }
    int disconnects() const { return disconnects_; }

  private:
    static std::string upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::vector<std::string> sent_;
    bool connected_ = true;
    int connects_ = 0;
    std::optional<std::size_t> maxApduSize_;
    int disconnects_ = 0;
};

}  // namespace kaveli::test
