/*
 * Carries card commands through the reader's PN532 controller, using two reader exchanges for each
 * command. The transmit overloads end in wrappedTransmit, which builds the DirectTransmit bytes
 * from the constant tables, learns from a 61 xx status how much answer is waiting, collects it
 * with GetResponse and passes it to stripHeader. A bad reader status becomes a ReaderException,
 * while the card's own status word travels back inside the returned ResponseAPDU. connect sends
 * its setup commands along the same path.
 */
#include "transport/Acr122.h"

#include "transport/Hex.h"

namespace kaveli {

namespace {
// Lies outside 0..255, so it cannot collide with a real SW2 key.
constexpr int ANY_SW2 = -1;
}

// Holds only the bytes that follow the PN532_Cmd prefix: AntennaPowerOn goes out as D4 32 01 01.
const Acr122::Table Acr122::Control = {
    {"AntennaPowerOff", {0x01, 0x00}},
    {"AntennaPowerOn", {0x01, 0x01}},
    {"ResetTimer", {0x05, 0x00, 0x00, 0x00}},
};
const Acr122::Table Acr122::Polling = {{"ISO14443A", {0x01, 0x00}}};
const Acr122::Table Acr122::Speed = {
    {"212 kbps", {0x01, 0x01, 0x01}},
    {"424 kbps", {0x01, 0x02, 0x02}},
};
const Acr122::Table Acr122::Pseudo_APDU = {
    {"DirectTransmit", {0xFF, 0x00, 0x00, 0x00}},
    {"GetResponse", {0xFF, 0xC0, 0x00, 0x00}},
};
const Acr122::Table Acr122::PN532_Cmd = {
    {"InListPassiveTarget", {0xD4, 0x4A, 0x01, 0x01}},
    {"InDataExchange", {0xD4, 0x40, 0x01}},
    {"Control", {0xD4, 0x32}},
    {"Polling", {0xD4, 0x4A}},
    {"Speed", {0xD4, 0x4E}},
};
const std::map<int, std::map<int, std::string>> Acr122::Errors = {
    {0x61, {{ANY_SW2, "SW2 Bytes left to read"}}},
    {0x63,
     {{0x00, "The operation is failed."},
      {0x01, "The PN532 does not response."},
      {0x27, "Command not acceptable in context of PN532"},
      {0x7F, "The PN532_Contactless Command is wrong."}}},
    {0x90, {{ANY_SW2, "Success"}}},
};

std::optional<std::string> Acr122::errorText(int sw1, int sw2) {
    auto row = Errors.find(sw1);
    if (row == Errors.end()) return std::nullopt;
    auto any = row->second.find(ANY_SW2);
    // The wildcard is tried first, so 90 with whatever SW2 reads as Success, while 63 05 matches
    // nothing and gives no value.
    if (any != row->second.end()) return any->second;
    auto cell = row->second.find(sw2);
    if (cell == row->second.end()) return std::nullopt;
    return cell->second;
}

namespace {

const HexList& tableEntry(const Acr122::Table& table, const std::string& name) {
    auto it = table.find(name);
    if (it == table.end()) throw ReaderException("Unknown PN532 command: " + name);
    return it->second;
}

// The PN532 answer: D5, the command code + 1, for InDataExchange a status
// byte, then the card's answer whose last two bytes are its status word.
ResponseAPDU stripHeader(const Bytes& d) {
    const std::size_t n = d.size();
    if (n < 2) throw ReaderException("The PN532 answer is too short");
    std::size_t start = 2;
    if (n >= 3 && d[0] == 0xD5 && (d[1] == 0x41 || d[1] == 0x4F) && d[2] == 0x00) start = 3;
    Bytes payload;
    // D5 41 00 01 02 90 00 gives payload 01 02 and status 90 00. With D5 41 00 90 00 start equals
    // n - 2 and the payload stays empty; shorter answers would make the range run backwards
    // without this test.
    if (start < n - 2) payload.assign(d.begin() + static_cast<std::ptrdiff_t>(start), d.end() - 2);
    return ResponseAPDU(std::move(payload), d[n - 2], d[n - 1]);
}

}  // namespace

ResponseAPDU Acr122::wrappedTransmit(const HexList& apdu, const std::string& pn532Cmd) {
    const HexList& command = tableEntry(PN532_Cmd, pn532Cmd);
    const std::size_t length = command.size() + apdu.size();
    // The length travels in a single byte and counts the PN532 prefix too, so InDataExchange
    // leaves 252 bytes for the card command.
    if (length > 255) throw ReaderException("The command is too long for the PN532");
    HexList wrapped = tableEntry(Pseudo_APDU, "DirectTransmit");
    wrapped.push_back(static_cast<int>(length));
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    wrapped.insert(wrapped.end(), apdu.begin(), apdu.end());

    // The base class must be named here: an unqualified call would pick this class's apduWrapper
    // overload and recurse without end.
    ResponseAPDU first = PcscReader::transmit(apduWrapper(wrapped));
    if (first.getSW1() != 0x61) {
        throw ReaderException(errorText(first.getSW1(), first.getSW2()).value_or("Unknown error"));
    }
    HexList getResponse = tableEntry(Pseudo_APDU, "GetResponse");
    // SW2 of the first answer is the number of waiting bytes, and becomes the length GetResponse
    // asks for.
    getResponse.push_back(first.getSW2());
    ResponseAPDU second = PcscReader::transmit(apduWrapper(getResponse));
    std::optional<std::string> text = errorText(second.getSW1(), second.getSW2());
    if (text && *text != "Success") throw ReaderException(*text);
    return stripHeader(second.getRes());
}

ResponseAPDU Acr122::transmit(const CommandAPDU& apdu) {
    return transmit(apdu, "InDataExchange");
}

ResponseAPDU Acr122::transmit(const CommandAPDU& apdu, const std::string& pn532Cmd) {
    return wrappedTransmit(apdu.getHexListAPDU(), pn532Cmd);
}

ResponseAPDU Acr122::transmit(const apduWrapper& apdu, const std::string& pn532Cmd) {
    return wrappedTransmit(apdu.getHexListAPDU(), pn532Cmd);
}

bool Acr122::connect(const ReaderNum& readerNum) {
    if (!PcscReader::connect(readerNum)) return false;
    // A setup command that fails throws out of connect; false is returned only when the base
    // connection fails.
    transmit(apduWrapper(Control.at("AntennaPowerOff")), "Control");
    transmit(apduWrapper(Control.at("AntennaPowerOn")), "Control");
    transmit(apduWrapper(Control.at("ResetTimer")), "Control");
    transmit(apduWrapper(Polling.at("ISO14443A")), "Polling");
    transmit(apduWrapper(Speed.at("424 kbps")), "Speed");
    return true;
}

}  // namespace kaveli
