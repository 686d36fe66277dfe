/*
 * Builds ISO 7816 commands as hex-text APDUs and runs them against the reader. The command methods
 * shape their parameters and then go through transmit, which traces the exchange, applies the
 * ciphering layer when one is set, and turns the status word into a text. Only the Success text
 * returns the response data; every other status becomes an Iso7816Exception. ciphering_ is the
 * state that decides whether an exchange is protected, and it can change between commands.
 */
#include "transport/Iso7816.h"

#include <map>
#include <utility>

#include "transport/Hex.h"

namespace kaveli {

namespace {

// One text for a whole SW1 (key -1) or one per SW2.
using Sw2Table = std::map<int, std::string>;
constexpr int kAnySw2 = -1;

// Built once, on the first call, and shared by later lookups. A row holds either the single
// wildcard entry or exact SW2 entries, which is what statusMessage relies on when it tries the
// wildcard first.
const std::map<int, Sw2Table>& errorTable() {
    static const std::map<int, Sw2Table> table = [] {
        std::map<int, Sw2Table> t;
        t[0x61] = {{kAnySw2, "SW2 indicates the number of response bytes still available"}};
        t[0x62] = {{0x00, "No information given"},
                   {0x81, "Part of returned data may be corrupted"},
                   {0x82, "End of file/record reached before reading Le bytes"},
                   {0x83, "Selected file invalidated"},
                   {0x84, "FCI not formatted according to ISO7816-4 section 5.1.5"}};
        t[0x63] = {{0x00, "No information given"},
                   {0x81, "File filled up by the last write"},
                   {0x82, "Card Key not supported"},
                   {0x83, "Reader Key not supported"},
                   {0x84, "Plain transmission not supported"},
                   {0x85, "Secured Transmission not supported"},
                   {0x86, "Volatile memory not available"},
                   {0x87, "Non Volatile memory not available"},
                   {0x88, "Key number not valid"},
                   {0x89, "Key length is not correct"}};
        for (int n = 0; n < 16; ++n) {
            // The low four bits of SW2 are the counter, so 63 C3 reads "Counter provided by 3".
            t[0x63][0xC0 + n] = "Counter provided by " + std::to_string(n) +
                                " (exact meaning depending on the command)";
        }
        t[0x64] = {
            {kAnySw2, "State of non-volatile memory unchanged (SW2=00, other values are RFU)"}};
        t[0x65] = {{0x00, "No information given"}, {0x81, "Memory failure"}};
        t[0x66] = {
            {kAnySw2,
             "Reserved for security-related issues (not defined in this part of ISO/IEC 7816)"}};
        t[0x67] = {{0x00, "Wrong length"}};
        t[0x68] = {{0x00, "No information given"},
                   {0x81, "Logical channel not supported"},
                   {0x82, "Secure messaging not supported"}};
        t[0x69] = {{0x00, "No information given"},
                   {0x81, "Command incompatible with file structure"},
                   {0x82, "Security status not satisfied"},
                   {0x83, "Authentication method blocked"},
                   {0x84, "Referenced data invalidated"},
                   {0x85, "Conditions of use not satisfied"},
                   {0x86, "Command not allowed (no current EF)"},
                   {0x87, "Expected secure messaging data objects missing"},
                   {0x88, "Incorrect secure messaging data objects"}};
        t[0x6A] = {{0x00, "No information given"},
                   {0x80, "Incorrect parameters in the data field"},
                   {0x81, "Function not supported"},
                   {0x82, "File not found"},
                   {0x83, "Record not found"},
                   {0x84, "Not enough memory space in the file"},
                   {0x85, "Lc inconsistent with TLV structure"},
                   {0x86, "Incorrect parameters P1-P2"},
                   {0x87, "Lc inconsistent with P1-P2"},
                   {0x88, "Referenced data not found"},
                   {0x89, "File already exists"},
                   {0x8A, "DF name already exists"}};
        t[0x6B] = {{0x00, "Wrong parameter(s) P1-P2"}};
        t[0x6C] = {{kAnySw2, "Wrong length Le: SW2 indicates the exact length"}};
        t[0x6D] = {{0x00, "Instruction code not supported or invalid"}};
        t[0x6E] = {{0x00, "Class not supported"}};
        t[0x6F] = {{0x00, "No precise diagnosis"}};
        t[0x90] = {{0x00, "Success"}};
        return t;
    }();
    return table;
}

std::string lengthByte(std::size_t n) {
    // A short Lc is one byte, so larger data is refused instead of being wrapped; 20 bytes give
    // "14".
    if (n > 255) throw ConversionError("Command data longer than a short APDU allows");
    return intToHexRep(n);
}

// Le as hex text: one byte for up to 256 (00 meaning 256), else an extended
// Le of two bytes (0000 meaning 65536), led by 00 in a command without data.
std::string leField(unsigned length, bool afterExtendedLc) {
    if (length > 65536) throw ConversionError("READ BINARY length above 65536");
    // Masking turns 256 into "00". Past that, 300 gives "012C" after an extended Lc and "00012C"
    // in a command without data; 65536 masks to "0000".
    if (length <= 256) return intToHexRep(length & 0xFF);
    return (afterExtendedLc ? "" : "00") + intToHexRep(length & 0xFFFF, 4);
}

// Lower-case hex digits for READ BINARY / UPDATE BINARY offsets, as the
// command layer has always written them.
std::string lowerHexByte(unsigned value) {
    // The case shows only in the hex text and the trace: hexRepToBin reads either, so the bytes
    // sent are the same.
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[(value >> 4) & 0x0F], digits[value & 0x0F]};
}

}  // namespace

// The status bytes appear in decimal in what(), so 6A 82 reads ('File not found', 106, 130). The
// base is initialised first, which is why message can still be read there before it is moved into
// message_. The response data is kept apart and is not part of the text.
Iso7816Exception::Iso7816Exception(std::string message, int sw1, int sw2, Bytes data)
    : CardException("('" + message + "', " + std::to_string(sw1) + ", " + std::to_string(sw2) +
                    ")"),
      message_(std::move(message)),
      sw1_(sw1),
      sw2_(sw2),
      data_(std::move(data)) {}

std::string statusMessage(int sw1, int sw2) {
    const auto& table = errorTable();
    auto row = table.find(sw1);
    // A missing row and a missing SW2 give the same text, which transmit compares against. 90 has
    // only the 00 entry, so 90 01 is unknown here and not a success.
    if (row == table.end()) return "Unknown error";
    auto any = row->second.find(kAnySw2);
    if (any != row->second.end()) return any->second;
    auto cell = row->second.find(sw2);
    return cell == row->second.end() ? "Unknown error" : cell->second;
}

Iso7816::Iso7816(Reader& reader) : TraceLogger("ISO7816"), reader_(reader) {}

void Iso7816::setCiphering(std::shared_ptr<ProtectionLayer> layer) {
    // A null layer means plain exchanges, because transmit tests the pointer before protecting.
    ciphering_ = std::move(layer);
}

Bytes Iso7816::transmit(const CommandAPDU& command, const std::string& logMsg) {
    log(logMsg);
    log(command.toString());
    CommandAPDU toSend = command;
    // Hold the layer for the whole exchange even if it is replaced meanwhile.
    std::shared_ptr<ProtectionLayer> layer = ciphering_;
    if (layer) {
        toSend = layer->protect(command);
        log("[SM] " + toSend.toString());
    }
    ResponseAPDU response = reader_.transmit(toSend);
    if (layer) {
        log("[SM] " + response.toString());
        // The status is judged after this step, so the code below sees the status of the
        // unprotected response rather than that of the wrapped one.
        response = layer->unprotect(response);
    }
    std::string message = statusMessage(response.getSW1(), response.getSW2());
    // The texts double as control values here and in the Success test below; rewording them in
    // statusMessage or its table would change which answers are logged or accepted. A status with
    // no known text is not logged here, but still throws.
    if (message != "Unknown error") {
        // Deciphered answers carry the holder's data (MRZ, personal details):
        // under secure messaging only their length reaches the trace.
        std::string shown = layer ? "< [" + std::to_string(response.getRes().size()) + " bytes] " +
                                        intToHexRep(static_cast<std::uint64_t>(response.getSW1())) +
                                        " " +
                                        intToHexRep(static_cast<std::uint64_t>(response.getSW2()))
                                  : response.toString();
        log(shown + " // " + message);
    }
    if (message == "Success") return response.getRes();
    // Warnings such as 62 82 end here as well, as does 61 xx; the exception carries the response
    // data so that a caller can still use what arrived.
    throw Iso7816Exception(message, response.getSW1(), response.getSW2(), response.getRes());
}

Bytes Iso7816::selectFile(const std::string& p1, const std::string& p2, const std::string& file,
                          const std::string& cla, const std::string& ins) {
    // file is hex text, two digits to a byte, so "011E" gives Lc "02". It needs an even number of
    // digits for Lc to match the data. No Le is sent.
    CommandAPDU command(cla, ins, p1, p2, lengthByte(file.size() / 2), file);
    return transmit(command, "Select File");
}

Bytes Iso7816::readBinary(unsigned offset, unsigned length) {
    if (offset > 0xFFFF) throw ConversionError("READ BINARY offset above FFFF");
    // The offset is split over P1 and P2: 0x0123 gives "01" and "23". Larger offsets do not fit
    // and need readBinaryOdd.
    CommandAPDU command("00", "B0", lowerHexByte(offset >> 8), lowerHexByte(offset & 0xFF), "", "",
                        leField(length, false));
    return transmit(command, "Read Binary");
}

Bytes Iso7816::readBinaryOdd(unsigned offset, unsigned length) {
    if (offset > 0xFFFFFF) throw ConversionError("READ BINARY offset above FFFFFF");
    // DO'54': the offset in as few bytes as hold it (ISO/IEC 7816-4).
    Bytes offsetBytes;
    // Testing for an empty result makes offset 0 produce one 00 byte, hence 54 01 00. Offset
    // 0x012345 gives 54 03 01 23 45.
    for (unsigned v = offset; v != 0 || offsetBytes.empty(); v >>= 8) {
        offsetBytes.insert(offsetBytes.begin(), static_cast<std::uint8_t>(v & 0xFF));
    }
    Bytes data{0x54, static_cast<std::uint8_t>(offsetBytes.size())};
    data.insert(data.end(), offsetBytes.begin(), offsetBytes.end());
    // Lc and Le must use the same form, so a length above 256 also makes Lc extended: five data
    // bytes are announced as "000005" instead of "05".
    const bool extended = length > 256;
    CommandAPDU command("00", "B1", "00", "00",
                        extended ? "00" + intToHexRep(data.size(), 4) : lengthByte(data.size()),
                        binToHexRep(data), leField(length, extended));
    Bytes answer = transmit(command, "Read Binary");
    // The answer is DO'53' with the bytes read.
    if (answer.empty()) return answer;
    if (answer[0] != 0x53 || answer.size() < 2)
        throw CardException("The READ BINARY answer holds no DO'53'");
    std::size_t length53 = answer[1];
    std::size_t at = 2;
    if (length53 > 0x80) {
        // In the long form the low seven bits count the length bytes that follow: 53 82 01 2C has
        // two of them, so the value is 300 bytes long and starts at index 4.
        const std::size_t count = length53 & 0x7F;
        if (count > 3 || answer.size() < 2 + count)
            throw CardException("The DO'53' of the READ BINARY answer is cut short");
        length53 = 0;
        for (std::size_t i = 0; i < count; ++i) length53 = (length53 << 8) | answer[2 + i];
        at += count;
    }
    // The subtraction cannot wrap, since the checks above guarantee at least that many bytes.
    // Bytes after the object are tolerated and left out of the result.
    if (answer.size() - at < length53)
        throw CardException("The DO'53' of the READ BINARY answer is cut short");
    return Bytes(answer.begin() + static_cast<std::ptrdiff_t>(at),
                 answer.begin() + static_cast<std::ptrdiff_t>(at + length53));
}

Bytes Iso7816::updateBinary(unsigned offset, ByteSpan data, const std::string& cla,
                            const std::string& ins) {
    if (offset > 0xFFFF) throw ConversionError("UPDATE BINARY offset above FFFF");
    // One call writes at most 255 bytes, because lengthByte throws beyond that; longer data has to
    // be split by the caller, with the offset advanced each time.
    CommandAPDU command(cla, ins, lowerHexByte(offset >> 8), lowerHexByte(offset & 0xFF),
                        lengthByte(data.size()), binToHexRep(data));
    return transmit(command, "Update Binary");
}

Bytes Iso7816::getChallenge() {
    // Lc and data stay empty, so 08 is the Le field and asks for eight bytes.
    return transmit(CommandAPDU("00", "84", "00", "00", "", "", "08"), "Get Challenge");
}

Bytes Iso7816::internalAuthentication(ByteSpan rndIfd) {
    // The caller's challenge is the command data, and Le 00 accepts an answer of up to 256 bytes.
    CommandAPDU command("00", "88", "00", "00", lengthByte(rndIfd.size()), binToHexRep(rndIfd),
                        "00");
    return transmit(command, "Internal Authentication");
}

void Iso7816::reset() {
    // Done before reconnecting, so that a reconnect that throws does not leave the earlier layer
    // in place.
    setCiphering();
    reader_.reconnect();
}

}  // namespace kaveli
