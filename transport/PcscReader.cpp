#include "transport/PcscReader.h"

#include <reader.h>
#include <winscard.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <variant>

#include "transport/Hex.h"

namespace kaveli {

namespace {

constexpr const char* NOT_CONNECTED = "No card connection is open";

/// pcsc-lite's client library copies the daemon's reader states into one
/// table shared by every context while it lists readers, waits for a status
/// change or asks a card's status, guarded only per context: those calls from
/// different threads (each with its own context) must not overlap.
std::mutex& listingMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string pcscText(LONG rv) {
    return pcsc_stringify_error(rv);
}

/// One PC/SC context and at most one card handle, released on destruction.
class SystemPcscBackend : public PcscBackend {
  public:
    SystemPcscBackend() {
        if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) !=
            SCARD_S_SUCCESS) {
            throw ReaderException(pcscUnavailableText());
        }
    }
    ~SystemPcscBackend() override {
        if (connected_) SCardDisconnect(card_, SCARD_RESET_CARD);
        SCardReleaseContext(context_);
    }
    SystemPcscBackend(const SystemPcscBackend&) = delete;
    SystemPcscBackend& operator=(const SystemPcscBackend&) = delete;

    std::vector<std::string> listReaders() override {
        std::string buffer;
        DWORD size = 0;
        LONG rv = SCARD_E_INSUFFICIENT_BUFFER;
        const std::lock_guard lock(listingMutex());
        // A reader plugged in between the size query and the listing makes the
        // buffer too small: ask again.
        for (int attempt = 0; attempt < 3 && rv == SCARD_E_INSUFFICIENT_BUFFER; ++attempt) {
            rv = SCardListReaders(context_, nullptr, nullptr, &size);
            if (rv != SCARD_S_SUCCESS) break;
            buffer.assign(size, '\0');
            rv = SCardListReaders(context_, nullptr, buffer.data(), &size);
        }
        if (rv == SCARD_E_NO_READERS_AVAILABLE) return {};
        if (rv != SCARD_S_SUCCESS) throw PcscError(pcscText(rv), rv);
        buffer.resize(size);
        // A multi-string: names separated by NULs, ended by an empty name.
        std::vector<std::string> names;
        std::size_t start = 0;
        while (start < buffer.size() && buffer[start] != '\0') {
            std::size_t end = buffer.find('\0', start);
            if (end == std::string::npos) end = buffer.size();
            names.push_back(buffer.substr(start, end - start));
            start = end + 1;
        }
        return names;
    }

    std::optional<CardState> cardState(const std::string& readerName) override {
        SCARD_READERSTATE state{};
        state.szReader = readerName.c_str();
        state.dwCurrentState = SCARD_STATE_UNAWARE;
        LONG rv = SCARD_S_SUCCESS;
        {
            const std::lock_guard lock(listingMutex());
            rv = SCardGetStatusChange(context_, 0, &state, 1);
        }
        if (rv != SCARD_S_SUCCESS) return std::nullopt;
        if ((state.dwEventState & (SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE)) != 0)
            return std::nullopt;
        return CardState{(state.dwEventState & SCARD_STATE_PRESENT) != 0,
                         static_cast<std::uint32_t>((state.dwEventState >> 16) & 0xFFFF)};
    }

    bool connect(const std::string& readerName) override {
        if (connected_) {
            SCardDisconnect(card_, SCARD_LEAVE_CARD);
            connected_ = false;
        }
        DWORD protocol = 0;
        LONG rv = SCardConnect(context_, readerName.c_str(), SCARD_SHARE_SHARED, PROTOCOLS, &card_,
                               &protocol);
        if (rv == SCARD_W_UNPOWERED_CARD) rv = connectPoweringUp(readerName, protocol);
        if (rv == SCARD_E_NO_SMARTCARD || rv == SCARD_W_REMOVED_CARD) return false;
        if (rv != SCARD_S_SUCCESS) throw PcscError(pcscText(rv), rv);
        connected_ = true;
        protocol_ = protocol;
        fresh_ = true;
        return true;
    }

    Bytes transmit(ByteSpan command) override {
        if (!connected_) throw ReaderException(NOT_CONNECTED);
        fresh_ = false;
        const SCARD_IO_REQUEST* pci = protocol_ == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
        Bytes answer(MAX_BUFFER_SIZE_EXTENDED);
        DWORD length = static_cast<DWORD>(answer.size());
        LONG rv = SCardTransmit(card_, pci, command.data(), static_cast<DWORD>(command.size()),
                                nullptr, answer.data(), &length);
        if (rv != SCARD_S_SUCCESS) throw ReaderException(pcscText(rv));
        answer.resize(length);
        return answer;
    }

    void disconnect() override {
        if (!connected_) throw ReaderException(NOT_CONNECTED);
        connected_ = false;
        // Reset, not unpower: the chip forgets our session either way, and a
        // card unpowered under another application's connection stays so for
        // everyone (pcsc-lite refuses new connections with "Card is unpowered").
        LONG rv = SCardDisconnect(card_, SCARD_RESET_CARD);
        if (rv != SCARD_S_SUCCESS) throw ReaderException(pcscText(rv));
    }

    bool reset() override {
        if (!connected_) return false;
        // Other applications' connections stay valid: they see SCARD_W_RESET_CARD once.
        if (reconnectResetting() == SCARD_S_SUCCESS) return true;
        SCardDisconnect(card_, SCARD_LEAVE_CARD);
        connected_ = false;
        return false;
    }

    bool isConnected() const override { return connected_; }

    void beginTransaction() override {
        if (!connected_) throw ReaderException(NOT_CONNECTED);
        // Another client's transaction makes pcsc-lite wait here, not fail.
        LONG rv = SCardBeginTransaction(card_);
        // Another application reset the card after our own connect or reset
        // and before any command of ours: it took nothing of ours. Take note
        // with a reset of our own (the card may have been unpowered) and begin
        // again. After a command of ours, the reset fails the caller's work.
        for (int again = 0; again < 3 && rv == SCARD_W_RESET_CARD && fresh_; ++again) {
            rv = reconnectResetting();
            if (rv != SCARD_S_SUCCESS) break;
            rv = SCardBeginTransaction(card_);
        }
        if (rv != SCARD_S_SUCCESS) throw ReaderException(pcscText(rv));
    }

    void endTransaction() noexcept override {
        if (connected_) SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    }

    Bytes atr() override {
        if (!connected_) return {};
        Bytes value(MAX_ATR_SIZE);
        DWORD length = static_cast<DWORD>(value.size());
        DWORD state = 0;
        DWORD protocol = 0;
        LONG rv = SCARD_S_SUCCESS;
        {
            const std::lock_guard lock(listingMutex());
            rv = SCardStatus(card_, nullptr, nullptr, &state, &protocol, value.data(), &length);
        }
        if (rv != SCARD_S_SUCCESS) return {};
        value.resize(length);
        return value;
    }

    std::optional<std::size_t> maxApduSize() override {
        if (!connected_) return std::nullopt;
        std::uint32_t size = 0;
        DWORD length = sizeof size;
        if (SCardGetAttrib(card_, SCARD_ATTR_MAXINPUT, reinterpret_cast<LPBYTE>(&size), &length) !=
                SCARD_S_SUCCESS ||
            length != sizeof size || size == 0)
            return std::nullopt;
        return size;
    }

  private:
    static constexpr DWORD PROTOCOLS = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;

    /// A warm reset on the connection held; the chip's state starts afresh.
    LONG reconnectResetting() {
        DWORD protocol = 0;
        const LONG rv =
            SCardReconnect(card_, SCARD_SHARE_SHARED, PROTOCOLS, SCARD_RESET_CARD, &protocol);
        if (rv == SCARD_S_SUCCESS) {
            protocol_ = protocol;
            fresh_ = true;
        }
        return rv;
    }

    /// Another application unpowered the card while a third kept its
    /// connection: pcsc-lite then powers it up for nobody. A direct
    /// connection needs no power, and its reconnect with SCARD_UNPOWER_CARD
    /// powers the card down and up (cold reset) and shares it.
    LONG connectPoweringUp(const std::string& readerName, DWORD& protocol) {
        LONG rv =
            SCardConnect(context_, readerName.c_str(), SCARD_SHARE_DIRECT, 0, &card_, &protocol);
        if (rv != SCARD_S_SUCCESS) return rv;
        rv = SCardReconnect(card_, SCARD_SHARE_SHARED, PROTOCOLS, SCARD_UNPOWER_CARD, &protocol);
        if (rv != SCARD_S_SUCCESS) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        return rv;
    }

    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
    bool connected_ = false;
    /// No command sent since the card was connected or reset.
    bool fresh_ = false;
};

}  // namespace

std::string pcscUnavailableText() {
#if defined(_WIN32)
    return "The smart card service is not started.\n"
           "Please execute the following command in your os shell: \n"
           "Windows: net start scardsvr";
#elif defined(__APPLE__)
    return "The smart card service/daemon is not started.\n"
           "Please insert a reader and restart the application.";
#else
    return "The smart card daemon is not started.\n"
           "Please execute the following command in your os shell: \n"
           "Linux: sudo /etc/init.d/pcscd start";
#endif
}

std::unique_ptr<PcscBackend> makeSystemPcscBackend() {
    return std::make_unique<SystemPcscBackend>();
}

PcscReader::PcscReader() : backend_(makeSystemPcscBackend()) {}

PcscReader::PcscReader(std::unique_ptr<PcscBackend> backend) : backend_(std::move(backend)) {}

PcscReader::~PcscReader() = default;

std::vector<ReaderEntry> PcscReader::getReaderList() {
    std::vector<ReaderEntry> entries;
    for (auto& name : backend_->listReaders()) {
        if (isKaveliReader(name)) entries.push_back({std::move(name)});
    }
    return entries;
}

bool PcscReader::connect(const ReaderNum& readerNum) {
    std::vector<ReaderEntry> readers = getReaderList();
    const int* index = std::get_if<int>(&readerNum);
    if (index == nullptr || *index < 0 || static_cast<std::size_t>(*index) >= readers.size()) {
        throw ReaderException("The reader number is invalid");
    }
    readerNum_ = readerNum;
    readerName_ = readers[static_cast<std::size_t>(*index)].name;
    return backend_->connect(readerName_);
}

ResponseAPDU PcscReader::exchange(const HexList& command, const std::string& traceLine) {
    log(traceLine);
    Bytes answer = backend_->transmit(hexListToBin(command));
    if (answer.size() < 2) throw ReaderException("The card's answer has no status word");
    int sw1 = answer[answer.size() - 2];
    int sw2 = answer[answer.size() - 1];
    answer.resize(answer.size() - 2);
    ResponseAPDU response(std::move(answer), sw1, sw2);
    log(response.toString());
    return response;
}

ResponseAPDU PcscReader::transmit(const CommandAPDU& apdu) {
    return exchange(apdu.getHexListAPDU(), apdu.toString());
}

ResponseAPDU PcscReader::transmit(const apduWrapper& apdu) {
    return exchange(apdu.getHexListAPDU(), apdu.toString());
}

void PcscReader::disconnect() {
    backend_->disconnect();
}

bool PcscReader::isConnected() const {
    return backend_->isConnected();
}

void PcscReader::dropConnection() {
    if (!backend_->isConnected()) return;
    try {
        backend_->disconnect();
    } catch (const ReaderException&) {
        // A card that left takes its connection with it; nothing is held.
    }
}

bool PcscReader::reconnect() {
    if (readerName_.empty()) {
        dropConnection();
        return readerNum_ ? connect(*readerNum_) : false;
    }
    // By name: after readers come and go, the old position may be another reader.
    const std::vector<ReaderEntry> readers = getReaderList();
    const auto found = std::find_if(readers.begin(), readers.end(),
                                    [&](const ReaderEntry& r) { return r.name == readerName_; });
    if (found == readers.end()) {
        dropConnection();
        throw ReaderException("The reader \"" + readerName_ + "\" is no longer available");
    }
    readerNum_ = static_cast<int>(found - readers.begin());
    // A reset on the connection we hold, as PC/SC means it: closing and
    // opening again would unpower the card under other applications.
    if (backend_->isConnected() && backend_->reset()) return true;
    dropConnection();
    return backend_->connect(readerName_);
}

void PcscReader::beginTransaction() {
    backend_->beginTransaction();
}

void PcscReader::endTransaction() noexcept {
    backend_->endTransaction();
}

Bytes PcscReader::atr() {
    return backend_->atr();
}

std::optional<std::size_t> PcscReader::maxApduSize() {
    return backend_->maxApduSize();
}

}  // namespace kaveli
