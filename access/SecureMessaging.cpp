#include "access/SecureMessaging.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "access/CryptoSupport.h"
#include "access/PaceCrypto.h"
#include "lds/Asn1Length.h"
#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::access {

namespace {

constexpr std::size_t kMaxShortBody = 255;
constexpr std::size_t kMaxExtendedBody = 65535;
// Le 00 asks for at most 256 bytes: a longer answer is no short APDU's.
constexpr std::size_t kMaxShortAnswer = 256;
// An extended Le asks for at most 65536 bytes.
constexpr std::size_t kMaxExtendedAnswer = 65536;
// DO'99' (4 bytes) and DO'8E' (10 bytes) close every protected answer.
constexpr std::size_t kStatusAndMac = 14;

/// The size of the TLV encoding of a value of `n` bytes (tag byte, length field).
std::size_t tlvSize(std::size_t n) {
    return 1 + lds::toAsn1Length(n).size() + n;
}

Bytes concat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes padTo(ByteSpan data, std::size_t block) {
    Bytes out(data.begin(), data.end());
    out.push_back(0x80);
    while (out.size() % block != 0) out.push_back(0x00);
    return out;
}

std::uint8_t oneByte(const std::string& hex, const char* field) {
    const Bytes b = hexRepToBin(hex);
    if (b.size() != 1) {
        throw SecureMessagingException(std::string("The ") + field +
                                       " of the command must be one byte, got: " + hex);
    }
    return b[0];
}

// The padding-content indicator that opens the value of DO'87'.
const Bytes kPaddingContentIndicator{0x01};

// The data objects of a protected answer, as spans of the bytes received.
struct AnswerObjects {
    ByteSpan do87;        // the whole DO'87' (empty when absent)
    ByteSpan cryptogram;  // its value after the padding-content indicator
    ByteSpan do99;        // the whole DO'99'
    ByteSpan mac;         // the value of DO'8E'
};

// Splits R (data and trailer, as received) into DO'87', DO'99' and DO'8E';
// checks the structure only, not the MAC.
AnswerObjects splitAnswer(ByteSpan r) {
    lds::TlvReader reader(r, lds::TLV_LENGTH_BYTES_LDS);
    AnswerObjects objects;
    if (!r.empty() && (r[0] == 0x87 || r[0] == 0x85)) {
        lds::TlvElement do87;
        try {
            do87 = reader.next();
        } catch (const lds::BerTlvException& e) {
            if (e.fault() != lds::TlvFault::ValueTooLong) throw lds::asn1Exception(e.what());
            throw SecureMessagingException("DO87 runs past the end of the rapdu : " +
                                           binToHexRep(r));
        }
        objects.do87 = do87.encoded;
        if (r[0] == 0x85) {
            // Odd INS: the cryptogram alone.
            objects.cryptogram = do87.value;
        } else {
            if (do87.value.empty() || do87.value[0] != kPaddingContentIndicator[0]) {
                throw SecureMessagingException("DO87 malformed, must be 87 L 01 <encdata> : " +
                                               binToHexRep(r));
            }
            objects.cryptogram = do87.value.subspan(1);
        }
    }

    // DO'99' carries the chip's status; without it the status would be
    // unauthenticated, so such an answer is refused.
    std::optional<lds::TlvElement> do99;
    try {
        do99 = reader.next();
    } catch (const lds::BerTlvException&) {
    }
    if (!do99 || do99->tagCode() != 0x99 || do99->encoded.size() != 4) {
        throw SecureMessagingException("DO'99' missing in the rapdu : " + binToHexRep(r));
    }
    objects.do99 = do99->encoded;

    if (reader.atEnd() || r[reader.position()] != 0x8E) {
        throw SecureMessagingException("Mandatory id DO'87' and/or DO'99' is present");
    }
    try {
        objects.mac = reader.next().value;
    } catch (const lds::BerTlvException&) {
        throw SecureMessagingException("DO8E runs past the end of the rapdu : " + binToHexRep(r));
    }
    return objects;
}

}  // namespace

Bytes pad(ByteSpan data) {
    return padTo(data, 8);
}

Bytes unpad(ByteSpan data) {
    std::size_t end = data.size();
    while (end > 0 && data[end - 1] == 0x00) --end;
    if (end > 0 && data[end - 1] == 0x80) return Bytes(data.begin(), data.begin() + (end - 1));
    return Bytes(data.begin(), data.end());
}

Bytes mac(ByteSpan key, ByteSpan data) {
    if (key.size() != 16) throw CryptoError("The retail MAC needs a 16-byte key");
    const ByteSpan k1 = key.subspan(0, 8);
    const ByteSpan k2 = key.subspan(8, 8);
    const std::size_t whole = data.size() - data.size() % 8;
    Bytes last(8, 0x00);  // the zero IV stands for the last block of empty data
    if (whole > 0) {
        const Bytes chain = crypto::desCbc(k1, last, data.first(whole), true);
        last.assign(chain.end() - 8, chain.end());
    }
    const Bytes decrypted = crypto::desEcb(k2, last, false);
    return crypto::desEcb(k1, decrypted, true);
}

CommandAPDU Ciphering::protect(const CommandAPDU&) {
    throw SecureMessagingException("Should be implemented");
}

ResponseAPDU Ciphering::unprotect(const ResponseAPDU&) {
    throw SecureMessagingException("Should be implemented");
}

SecureMessaging::SecureMessaging(Bytes ksEnc, Bytes ksMac, Bytes ssc, std::string mode)
    : SecureMessaging(SecretBytes(std::move(ksEnc)), SecretBytes(std::move(ksMac)), std::move(ssc),
                      std::move(mode)) {}

SecureMessaging::SecureMessaging(SecretBytes ksEnc, SecretBytes ksMac, Bytes ssc, std::string mode)
    : ksEnc_(std::move(ksEnc)), ksMac_(std::move(ksMac)), mode_(std::move(mode)) {
    const std::size_t width = mode_ == "PACE" ? 16 : 8;
    std::size_t skip = 0;
    while (ssc.size() - skip > width) {
        if (ssc[skip] != 0)
            throw SecureMessagingException("The SSC is wider than the counter of the mode");
        ++skip;
    }
    ssc_.assign(width - (ssc.size() - skip), 0x00);
    ssc_.insert(ssc_.end(), ssc.begin() + static_cast<std::ptrdiff_t>(skip), ssc.end());
}

bool SecureMessaging::isPace() const {
    return mode_ == "PACE";
}

void SecureMessaging::checkMode() const {
    if (mode_ != "PACE" && mode_ != "BAC")
        throw SecureMessagingException("Unknown access mode : " + mode_);
}

void SecureMessaging::incrementSSC() {
    // Plain counter of its width: the carry out of the top byte is dropped.
    for (std::size_t i = ssc_.size(); i-- > 0;) {
        if (++ssc_[i] != 0) break;
    }
    log("SSC: " + binToHexRep(ssc_));
}

Bytes SecureMessaging::padBlock(ByteSpan data) const {
    return padTo(data, blockSize());
}

Bytes SecureMessaging::encipher(ByteSpan data) const {
    if (isPace()) return PaceCrypto{}.encrypt(ksEnc_, ssc_, data);
    SecretBytes padded(pad(data));
    return crypto::tdesCbc(ksEnc_, padded, true);
}

Bytes SecureMessaging::decipher(ByteSpan data) const {
    SecretBytes padded(
        isPace() ? crypto::aesCbc(ksEnc_, PaceCrypto{}.encryptBlock(ksEnc_, ssc_), data, false)
                 : crypto::tdesCbc(ksEnc_, data, false));
    // The MAC was right, so a broken padding is the chip's fault, not noise:
    // the plain data must end in 80 and at most one block's worth of 00s.
    std::size_t end = padded.size();
    while (end > 0 && padded[end - 1] == 0x00) --end;
    if (end == 0 || padded[end - 1] != 0x80 || padded.size() - end + 1 > blockSize()) {
        throw SecureMessagingException("Wrong padding in the deciphered data");
    }
    return Bytes(padded.bytes().begin(),
                 padded.bytes().begin() + static_cast<std::ptrdiff_t>(end - 1));
}

Bytes SecureMessaging::computeMac(ByteSpan data) const {
    if (isPace()) {
        Bytes full = PaceCrypto{}.getMAC(ksMac_, ssc_, data);
        full.resize(8);
        return full;
    }
    return mac(ksMac_, pad(concat({ssc_, data})));
}

std::size_t SecureMessaging::plainAnswerLimit(std::size_t protectedLimit) const {
    // The protected answer of n plain bytes: DO'87' (indicator and n padded
    // to whole blocks), then DO'99' and DO'8E'. DO'85' is one byte shorter.
    const auto protectedSize = [this](std::size_t n) {
        return (n == 0 ? 0 : tlvSize(1 + (n / blockSize() + 1) * blockSize())) + kStatusAndMac;
    };
    std::size_t n = protectedLimit;
    while (n > 0 && protectedSize(n) > protectedLimit) --n;
    return n;
}

CommandAPDU SecureMessaging::protect(const CommandAPDU& command) {
    checkMode();
    const std::uint8_t ins = oneByte(command.getIns(), "INS");
    const std::uint8_t p1 = oneByte(command.getP1(), "P1");
    const std::uint8_t p2 = oneByte(command.getP2(), "P2");
    SecretBytes data(hexRepToBin(command.getData()));
    // A command written with an extended Lc (00 and two bytes: a 2048-bit DH
    // key for Chip Authentication) stays extended when protected.
    const bool extendedLc = command.getLc().size() == 6;
    const std::size_t maxBody = extendedLc ? kMaxExtendedBody : kMaxShortBody;
    if (data.size() > maxBody) {
        throw SecureMessagingException(
            "Command data of " + std::to_string(data.size()) + " bytes does not fit " +
            (extendedLc ? "an extended APDU (at most 65535)" : "a short APDU (at most 255)"));
    }

    // The PACE IV comes from the counter of this very command.
    if (isPace()) incrementSSC();

    const Bytes header = padBlock(Bytes{0x0C, ins, p1, p2});
    log("Masked header: " + binToHexRep(header));

    const bool oddIns = (ins & 0x01) != 0;
    Bytes do87;
    if (!data.empty()) {
        const Bytes cryptogram = encipher(data);
        do87 = oddIns ? lds::tlv(0x85, cryptogram)
                      : lds::tlv(0x87, {kPaddingContentIndicator, cryptogram});
    }
    // Le: one byte, or an extended Le of two bytes (after the 00 that marks
    // extended length in a command without data).
    const Bytes le = hexRepToBin(command.getLe());
    const bool extendedLe = le.size() > 1;
    if (le.size() > 3 || (le.size() == 3 && le[0] != 0x00)) {
        throw SecureMessagingException("The Le of the command is neither short nor extended: " +
                                       command.getLe());
    }
    const Bytes expected = le.size() == 3 ? Bytes(le.begin() + 1, le.end()) : le;
    Bytes do97;
    if (!expected.empty()) do97 = lds::tlv(0x97, expected);
    std::size_t asked = kMaxShortAnswer;
    if (extendedLe) {
        asked = (std::size_t{expected[0]} << 8) | expected[1];
        if (asked == 0) asked = kMaxExtendedAnswer;
    }

    const Bytes m = concat({header, do87, do97});
    log("M: " + binToHexRep(m));

    if (!isPace()) incrementSSC();

    const Bytes n = concat({ssc_, m});
    log("N: " + binToHexRep(padBlock(n)));
    const Bytes cc = computeMac(m);
    log("CC: " + binToHexRep(cc));

    const Bytes body = concat({do87, do97, lds::tlv(0x8E, cc)});
    if (body.size() > maxBody) {
        throw SecureMessagingException(
            "Protected command body of " + std::to_string(body.size()) + " bytes does not fit " +
            (extendedLc ? "an extended APDU (at most 65535)" : "a short APDU (at most 255)"));
    }
    const bool extended = extendedLe || extendedLc;
    // The protected answer of an extended read may be as long as its data
    // plus the objects around it; a short command keeps the short bound.
    answerLimit_ =
        extended ? std::min(kMaxExtendedAnswer, tlvSize(1 + asked + blockSize()) + kStatusAndMac)
                 : kMaxShortAnswer;
    CommandAPDU protectedCommand(
        "0C", binToHexRep(Bytes{ins}), binToHexRep(Bytes{p1}), binToHexRep(Bytes{p2}),
        extended ? "00" + intToHexRep(body.size(), 4) : intToHexRep(body.size()), binToHexRep(body),
        extended ? "0000" : "00");
    log("Protected APDU: " + protectedCommand.toString());
    return protectedCommand;
}

ResponseAPDU SecureMessaging::unprotect(const ResponseAPDU& response) {
    checkMode();
    // An error status without data is the chip's plain refusal; an answer
    // with data under any status (62 82 and kin included) carries DO'99' and
    // DO'8E' and is checked, so the counter stays in step with the chip.
    if ((response.getSW1() != 0x90 || response.getSW2() != 0x00) && response.getRes().empty()) {
        return response;
    }

    if (response.getRes().size() > answerLimit_) {
        throw SecureMessagingException(
            "Protected answer of " + std::to_string(response.getRes().size()) + " bytes " +
            (answerLimit_ == kMaxShortAnswer ? "does not fit a short APDU"
                                             : "is longer than the command's Le allows") +
            " (at most " + std::to_string(answerLimit_) + ")");
    }
    const Bytes r = response.getBinAPDU();
    log("Received response: " + binToHexRep(r));
    const AnswerObjects objects = splitAnswer(r);
    const ByteSpan receivedMac = objects.mac;

    incrementSSC();
    const Bytes expectedMac = computeMac(concat({objects.do87, objects.do99}));
    const bool same = crypto::equalConstantTime(receivedMac, expectedMac);
    log("Received MAC: " + binToHexRep(receivedMac) + " computed MAC: " + binToHexRep(expectedMac) +
        (same ? " (equal)" : " (different)"));
    if (!same) {
        throw SecureMessagingException("Invalid checksum for the rapdu : " + crypto::toDecimal(r));
    }

    Bytes data;
    if (!objects.cryptogram.empty()) {
        if (objects.cryptogram.size() % blockSize() != 0) {
            throw SecureMessagingException("DO87 cryptogram is not a whole number of blocks : " +
                                           binToHexRep(r));
        }
        data = decipher(objects.cryptogram);
    }
    // The plain data can be personal data (DG1 holds the MRZ): only its size.
    log("Deciphered data: " + std::to_string(data.size()) + " bytes");
    return ResponseAPDU(std::move(data), objects.do99[2], objects.do99[3]);
}

}  // namespace kaveli::access
