#pragma once
// A scripted PC/SC seam for driver tests: a fixed reader list, a chosen
// connect outcome and an ordered script of raw command/answer pairs. A
// command that differs from the script fails with the step and both values.

#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/Hex.h"
#include "transport/PcscReader.h"

namespace kaveli::test {

class ScriptedPcscBackend : public PcscBackend {
  public:
    /// What the test can see and steer; shared with the backend the driver owns.
    struct State {
        std::vector<std::string> readers{"Kaveli S Virtual 00 00", "Kaveli S Virtual 00 01"};
        bool cardPresent = true;
        /// Thrown by listReaders/connect when set (e.g. a PcscError).
        std::function<void()> failure;
        std::vector<std::pair<std::string, std::string>> script;  // command hex, answer hex
        std::size_t next = 0;
        bool connected = false;
        std::string connectedTo;
        std::vector<std::string> sent;
        int transactions = 0;  // open transactions
        int resets = 0;        // resets on an open connection
        int connects = 0;      // connections opened
    };

    explicit ScriptedPcscBackend(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::vector<std::string> listReaders() override {
        if (state_->failure) state_->failure();
        return state_->readers;
    }
    bool connect(const std::string& readerName) override {
        if (state_->failure) state_->failure();
        state_->connected = state_->cardPresent;
        state_->connects += state_->cardPresent ? 1 : 0;
        state_->connectedTo = readerName;
        return state_->cardPresent;
    }
    Bytes transmit(ByteSpan command) override {
        if (!state_->connected) throw ReaderException("No card connection is open");
        const std::string actual = binToHexRep(command);
        state_->sent.push_back(actual);
        if (state_->next >= state_->script.size()) {
            throw std::logic_error("Unexpected command after the last step: " + actual);
        }
        const auto& [expected, answer] = state_->script[state_->next++];
        if (upper(expected) != actual) {
            throw std::logic_error("Step " + std::to_string(state_->next) + ": expected " +
                                   upper(expected) + " but got " + actual);
        }
        return hexRepToBin(answer);
    }
    void disconnect() override {
        if (!state_->connected) throw ReaderException("No card connection is open");
        state_->connected = false;
    }
    bool isConnected() const override { return state_->connected; }
    bool reset() override {
        // A lifted card takes the connection with it.
        state_->connected = state_->connected && state_->cardPresent;
        if (state_->connected) ++state_->resets;
        return state_->connected;
    }
    void beginTransaction() override {
        if (!state_->connected) throw ReaderException("No card connection is open");
        ++state_->transactions;
    }
    void endTransaction() noexcept override { --state_->transactions; }

  private:
    static std::string upper(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
    std::shared_ptr<State> state_;
};

}  // namespace kaveli::test
