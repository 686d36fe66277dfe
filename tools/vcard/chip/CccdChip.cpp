/*
 * Plays the chip side of a contactless identity card: apdu() takes a raw command, handle() decodes
 * its lengths and removes secure messaging where the class byte announces it, process() runs the
 * instruction, and the answer is wrapped again. One Session holds the state that the handlers
 * share. To read protected files a terminal sends MSE:Set AT, then four GENERAL AUTHENTICATE steps
 * of PACE, whose keys open secure messaging; Chip Authentication may then replace those keys.
 * Refusals travel as status words, and process() turns crypto exceptions into status words too.
 * Faults and overrides alter single steps on request.
 */
#include "tools/vcard/chip/CccdChip.h"

#include "tools/vcard/chip/ChipCrypto.h"
#include "tools/vcard/chip/Der.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <map>

namespace kaveli::vcard {
namespace {

using crypto::Bytes;

// Protocol identifiers as they travel in commands (DER content octets).
// The last arc names the AES suite: 2, 3, 4 for AES-128, -192, -256; the
// PACE arc before it ECDH Generic (2), Integrated (4) or Chip
// Authentication (6) Mapping.
// 1 for 3DES; 2, 3, 4 for AES-128, -192, -256.
std::uint8_t cipherArc(bool tripleDes, std::size_t keyLength) {
    // Each 8 bytes of key beyond 16 raise the arc by one: 16 gives 2, 24 gives 3, 32 gives 4.
    // Triple DES ignores the length.
    return static_cast<std::uint8_t>(tripleDes ? 1 : 2 + (keyLength - 16) / 8);
}

// The terminal must name exactly these bytes in MSE:Set AT, and the same bytes enter both PACE
// tokens. The default protocols give 04 00 7F 00 07 02 02 04 02 02.
Bytes paceOid(const CardImage& card) {
    // The DH question comes first, so on a DH chip the Chip Authentication Mapping flag has no
    // influence on the arc.
    const int mapping = card.protocols.paceDh ? (card.protocols.paceIntegratedMapping ? 3 : 1)
                        : card.protocols.paceChipAuthenticationMapping ? 6
                        : card.protocols.paceIntegratedMapping         ? 4
                                                                       : 2;
    Bytes oid{0x04, 0x00, 0x7F, 0x00, 0x07, 0x02, 0x02, 0x04};
    oid.push_back(static_cast<std::uint8_t>(mapping));
    oid.push_back(cipherArc(card.protocols.paceTripleDes, card.protocols.paceKeyLength));
    return oid;
}

// The standardized ECDH domain parameters 8-18 by their curves.
int paceCurveNid(int parameterId) {
    // at() throws std::out_of_range for an identifier outside 8 to 18, so paceStep() comes here
    // only after DH chips have branched off.
    static const std::map<int, int> kCurves{
        {8, NID_X9_62_prime192v1}, {9, NID_brainpoolP192r1},   {10, NID_secp224r1},
        {11, NID_brainpoolP224r1}, {12, NID_X9_62_prime256v1}, {13, NID_brainpoolP256r1},
        {14, NID_brainpoolP320r1}, {15, NID_secp384r1},        {16, NID_brainpoolP384r1},
        {17, NID_brainpoolP512r1}, {18, NID_secp521r1}};
    return kCurves.at(parameterId);
}
// Compared byte for byte with DO'80' of MSE:Set AT. The default protocols give 04 00 7F 00 07 02
// 02 03 02 02; with a DH key the last but one byte is 1.
Bytes caOid(const ChipProtocols& protocols) {
    return {0x04,
            0x00,
            0x7F,
            0x00,
            0x07,
            0x02,
            0x02,
            0x03,
            static_cast<std::uint8_t>(protocols.caDh ? 1 : 2),
            cipherArc(protocols.caTripleDes, protocols.caKeyLength)};
}
// select() compares the whole identifier, so a shortened or extended one is answered with 6A82.
const Bytes kEmrtdAid{0xA0, 0x00, 0x00, 0x02, 0x47, 0x10, 0x01};

// The largest READ BINARY answer under secure messaging whose protected form
// (DO'87' of 225 bytes padded to 224, DO'99', DO'8E', status) stays within 256 bytes.
constexpr std::size_t kMaxProtectedRead = 223;
// These two values double as marks for "as much as there is": Le 00 becomes 256 and Le 0000
// becomes 65536, and readBinary() gives no end-of-file warning for them.
constexpr std::size_t kShortAnswer = 256;
constexpr std::size_t kExtendedAnswer = 65536;

/// Files of the master file, readable before the application is selected.
bool inMasterFile(std::uint16_t fileId) {
    // select() and fileToRead() both ask here, so a file added to this line also becomes readable
    // without secure messaging, unless it is listed as terminalAuthOnly.
    return fileId == fid::kCardAccess || fileId == fid::kAtrInfo;
}

/// A BER-TLV length field.
Bytes lengthField(std::size_t n) {
    // 127 becomes 7F, 128 becomes 81 80 and 256 becomes 82 01 00. Two length bytes end at 65535;
    // readBinaryOdd(), the caller, stays far below that.
    if (n < 0x80) return {static_cast<std::uint8_t>(n)};
    if (n <= 0xFF) return {0x81, static_cast<std::uint8_t>(n)};
    return {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// High byte first. The result serves both as a complete answer without data and as the value of
// DO'99'.
Bytes sw(std::uint16_t status) {
    return {static_cast<std::uint8_t>(status >> 8), static_cast<std::uint8_t>(status)};
}

Bytes withSw(Bytes data, std::uint16_t status) {
    data.push_back(static_cast<std::uint8_t>(status >> 8));
    data.push_back(static_cast<std::uint8_t>(status));
    return data;
}

// Needs at least two bytes. The answers of process() qualify because its return paths all end in a
// status word.
std::uint16_t statusOf(const Bytes& response) {
    return static_cast<std::uint16_t>((response[response.size() - 2] << 8) |
                                      response[response.size() - 1]);
}

/// One simple BER-TLV object of a command's data field.
struct Tlv {
    // A two-byte tag is joined high byte first, so 7F 49 becomes 0x7F49.
    std::uint32_t tag = 0;
    Bytes value;
    // Tag, length and value just as received. unwrapCommand() computes the MAC over these bytes,
    // so they must not be encoded anew.
    Bytes encoded;
};

/// Splits a data field into TLV objects; nullopt when it is malformed.
std::optional<std::vector<Tlv>> parseTlvs(const Bytes& data) {
    // Empty input gives an empty list and not nullopt; paceStep() relies on that to recognize the
    // empty 7C 00 that asks for the nonce.
    std::vector<Tlv> out;
    std::size_t i = 0;
    while (i < data.size()) {
        const std::size_t start = i;
        Tlv t;
        t.tag = data[i++];
        // Five set low bits announce a second tag byte. One further byte is read, which covers
        // tags such as 7F49.
        if ((t.tag & 0x1F) == 0x1F) {
            if (i >= data.size()) {
                return std::nullopt;
            }
            t.tag = (t.tag << 8) | data[i++];
        }
        if (i >= data.size()) {
            return std::nullopt;
        }
        std::size_t len = data[i++];
        if (len == 0x81 || len == 0x82) {
            const std::size_t count = len & 0x7F;
            if (i + count > data.size()) {
                return std::nullopt;
            }
            // The length bytes are joined high byte first: 82 01 2C gives 0x012C, a value of 300
            // bytes.
            len = 0;
            for (std::size_t k = 0; k < count; ++k) {
                len = (len << 8) | data[i++];
            }
        } else if (len > 0x80) {
            return std::nullopt;
        }
        // Written as a subtraction because i never exceeds data.size() here, so nothing can wrap,
        // whatever length was announced.
        if (len > data.size() - i) {
            return std::nullopt;
        }
        t.value.assign(data.begin() + static_cast<std::ptrdiff_t>(i),
                       data.begin() + static_cast<std::ptrdiff_t>(i + len));
        i += len;
        t.encoded.assign(data.begin() + static_cast<std::ptrdiff_t>(start),
                         data.begin() + static_cast<std::ptrdiff_t>(i));
        out.push_back(std::move(t));
    }
    return out;
}

// Returns the first match, so a repeated tag further on is ignored. The pointer leads into the
// caller's vector and is valid only as long as that vector lives unchanged.
const Tlv* find(const std::vector<Tlv>& tlvs, std::uint32_t tag) {
    for (const Tlv& t : tlvs) {
        if (t.tag == tag) {
            return &t;
        }
    }
    return nullptr;
}

/// Public key data object D(P) of ICAO 9303-11 over which the PACE tokens
/// are computed: the key under 86 (ECDH point) or 84 (DH y).
Bytes publicKeyDataObject(const Bytes& oid, const Bytes& point, std::uint32_t keyTag = 0x86) {
    // The result is 7F49 around 06 (the protocol) and the key. With the protocol inside, a token
    // also fails when the two sides computed it for different suites.
    return der::tlv(0x7F49, der::concat({der::tlv(0x06, oid), der::tlv(keyTag, point)}));
}

// ECDSA with SHA-256 over the challenge, in the plain format r | s (BSI
// TR-03111) that DG14's ActiveAuthenticationInfo announces.
Bytes ecdsaPlainSignature(EVP_PKEY* key, const Bytes& challenge) {
    OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, challenge.data(), challenge.size()) != 1) {
        throw crypto::CryptoError("Active Authentication ECDSA signature");
    }
    // The first call reported an upper bound; the second overwrites length with the real size of
    // the DER signature, which varies with r and s.
    Bytes der(length);
    if (EVP_DigestSign(ctx.get(), der.data(), &length, challenge.data(), challenge.size()) != 1) {
        throw crypto::CryptoError("Active Authentication ECDSA signature");
    }
    // d2i_ECDSA_SIG moves the pointer it is given, hence this separate one.
    const unsigned char* p = der.data();
    OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(length)));
    if (!sig) {
        throw crypto::CryptoError("Active Authentication ECDSA signature");
    }
    // Both numbers take the full width of the key so that a verifier can split the signature in
    // the middle: 256 bits give (256 + 7) / 8 = 32 bytes each, 64 in all.
    const auto half = static_cast<std::size_t>((EVP_PKEY_get_bits(key) + 7) / 8);
    Bytes plain = crypto::fromBn(ECDSA_SIG_get0_r(sig.get()), half);
    const Bytes s = crypto::fromBn(ECDSA_SIG_get0_s(sig.get()), half);
    plain.insert(plain.end(), s.begin(), s.end());
    return plain;
}

// A CMAC has 16 bytes, while DO'8E' and the PACE tokens carry the leading 8.
Bytes first8(Bytes mac) {
    mac.resize(8);
    return mac;
}

// The cipher of a PACE run or a secure channel: AES of a key length, or 3DES.
struct Suite {
    // Chosen for PACE and for Chip Authentication separately. It settles the block size, the MAC
    // and the IV rule together, so these cannot disagree within one channel.
    bool tripleDes = false;
    // Counts for AES only; kdf() asks for 16 bytes whenever tripleDes is set.
    std::size_t keyLength = 16;

    // Also the length of the send sequence counter: 8 bytes with 3DES, 16 with AES whatever the
    // key length.
    std::size_t block() const { return tripleDes ? 8 : 16; }
    // Counter 1 derives the encryption key, 2 the MAC key and 3 the key that enciphers the PACE
    // nonce.
    Bytes kdf(const Bytes& secret, std::uint8_t counter) const {
        return crypto::kdf(secret, counter, tripleDes ? 16 : keyLength);
    }
    Bytes pad(const Bytes& data) const { return crypto::pad(data, block()); }
    // Secure messaging's MAC over `data` padded here; 8 bytes.
    Bytes mac(const Bytes& key, const Bytes& data) const {
        return tripleDes ? crypto::retailMac(key, pad(data)) : first8(crypto::cmac(key, pad(data)));
    }
    // PACE's authentication token: CMAC takes the data as it is, the retail MAC padded.
    Bytes token(const Bytes& key, const Bytes& data) const {
        return tripleDes ? crypto::retailMac(key, pad(data)) : first8(crypto::cmac(key, data));
    }
    // Secure messaging's IV: zero for 3DES, the counter enciphered for AES.
    Bytes iv(const Bytes& ksEnc, const Bytes& ssc) const {
        return tripleDes ? Bytes(8, 0) : crypto::aesEcbEncrypt(ksEnc, ssc);
    }
    // Expects whole blocks: wrapResponse() pads beforehand, and the PACE nonce is made in whole
    // blocks and goes in without padding.
    Bytes encrypt(const Bytes& key, const Bytes& iv, const Bytes& data) const {
        return tripleDes ? crypto::desCbcEncrypt(key, iv, data)
                         : crypto::aesCbcEncrypt(key, iv, data);
    }
    // The padding is still on the result; unwrapCommand() removes it.
    Bytes decrypt(const Bytes& key, const Bytes& iv, const Bytes& data) const {
        return tripleDes ? crypto::desCbcDecrypt(key, iv, data)
                         : crypto::aesCbcDecrypt(key, iv, data);
    }
};

Suite paceSuite(const ChipProtocols& protocols) {
    return {protocols.paceTripleDes, protocols.paceKeyLength};
}
// Separate from PACE's suite, so the channel may change its cipher, and with it the block size,
// when Chip Authentication's keys take over.
Suite caSuite(const ChipProtocols& protocols) {
    return {protocols.caTripleDes, protocols.caKeyLength};
}

// Counts big-endian with carry: 00 FF becomes 01 00, and a counter of FF bytes throughout wraps to
// zero.
void increment(Bytes& counter) {
    for (std::size_t i = counter.size(); i-- > 0;) {
        if (++counter[i] != 0) {
            return;
        }
    }
}

}  // namespace

// A command with its length fields decoded. unwrapCommand() makes a second one from a protected
// command, holding the plain data and the Le from DO'97'.
struct CccdChip::Apdu {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    Bytes data;
    std::optional<std::size_t> le;  // 256 for Le 00, 65536 for an extended Le 0000
    bool extended = false;          // extended Lc/Le
};

// What the chip forgets when it loses power. dropSession() replaces the object as a whole, so a
// field added here needs no reset code for that case; resetPace() and dropSecureMessaging() clear
// just their own parts.
struct CccdChip::Session {
    // Survives the end of secure messaging; selecting the application once per session is enough.
    bool appSelected = false;
    // Set by SELECT or by a read with a short file identifier, and emptied when the application is
    // selected.
    std::optional<std::uint16_t> currentFile;

    // The states follow the order of the commands. A step sent out of turn finds no matching case
    // and throws the run back to Idle.
    enum class Pace { Idle, PasswordSet, NonceSent, Mapped, KeysAgreed } pace = Pace::Idle;
    // Filled by MSE:Set AT before the state becomes PasswordSet, so encryptedNonce() uses the
    // password chosen last.
    Bytes password;
    // The nonce in plain form; the terminal sees it only enciphered.
    Bytes nonce;
    Bytes mappedGenerator;   // G', encoded
    Bytes mappingKey;        // the chip's mapping private key (for CAM)
    Bytes chipEphemeralKey;  // private
    Bytes chipEphemeralPoint;
    Bytes terminalEphemeralPoint;
    // Agreed one step before the tokens are exchanged. They become channel keys only when the
    // terminal's token matches.
    Bytes pendingEnc, pendingMac;

    // A condition for Chip Authentication. It ends with secure messaging, so a plain command in
    // between means running PACE again.
    bool paceDone = false;
    // Set by MSE:Set AT for Chip Authentication and used up by the next chipAuthentication(),
    // whether that succeeds or not.
    bool caSelected = false;
    bool sm = false;
    Bytes ksEnc, ksMac;
    Suite suite;
    // The length follows the suite; startSecureMessaging() sets it anew to one block of zeros.
    Bytes ssc = Bytes(16, 0);
    // Keys that take over after the current answer has gone out (Chip Authentication).
    std::optional<std::pair<Bytes, Bytes>> nextKeys;
    Suite nextSuite;

    // The keys come by value, so callers may clear their own copies right afterwards. Terminal and
    // chip both start counting at zero, thus the first protected command is computed with counter
    // 1.
    void startSecureMessaging(Bytes enc, Bytes mac, Suite cipher) {
        sm = true;
        ksEnc = std::move(enc);
        ksMac = std::move(mac);
        suite = cipher;
        ssc.assign(cipher.block(), 0);
    }
    // Ends a PACE run without touching an open channel. The password stays, but it is of no use
    // until MSE:Set AT sets the state again.
    void resetPace() {
        pace = Pace::Idle;
        nonce.clear();
        mappedGenerator.clear();
        mappingKey.clear();
        chipEphemeralKey.clear();
        pendingEnc.clear();
        pendingMac.clear();
    }
    // The selected application and file stay. nextKeys goes too, or keys agreed in this channel
    // could start in a later one.
    void dropSecureMessaging() {
        sm = false;
        paceDone = false;
        caSelected = false;
        nextKeys.reset();
        ksEnc.clear();
        ksMac.clear();
    }
};

CccdChip::CccdChip(CardImage card, ChipFaults faults)
    : card_(std::move(card)), faults_(faults), session_(std::make_unique<Session>()) {}

// Defined here because destroying session_ needs Session as a complete type, which it is only in
// this source.
CccdChip::~CccdChip() = default;

// The low half of the second byte counts the historical bytes: 8A for the ten letters, 85 for the
// five bytes of the extended-length form. Both must change together.
Bytes CccdChip::atr() {
    // Contactless ATR as PC/SC part 3 builds it for an ISO 14443-4 card, with
    // ten historical bytes; the last byte is the XOR check.
    Bytes atr{0x3B, 0x8A, 0x80, 0x01, 'K', 'A', 'V', 'E', 'L', 'I', 'C', 'C', 'C', 'D'};
    if (faults_.extendedLength) {
        // Historical bytes in compact-TLV (ISO/IEC 7816-4 8.1.1): card
        // capabilities 73, third byte: extended Lc and Le (40), extended
        // length information in EF.ATR/INFO (20).
        atr = {0x3B, 0x85, 0x80, 0x01, 0x80, 0x73, 0x00, 0x00, 0x60};
    }
    // The check leaves out the first byte, 3B. For the extended-length form 85, 80, 01, 80, 73,
    // 00, 00 and 60 combine to 97.
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) {
        tck ^= atr[i];
    }
    atr.push_back(tck);
    return atr;
}

// Clears keys, PACE progress, application and file at once. The card's contents, the faults and
// commandCount_ lie outside the session and stay.
void CccdChip::dropSession() {
    session_ = std::make_unique<Session>();
}
// Like powerOn() and reset(), this leaves removed_ and commandCount_ alone, so a fault set for a
// certain command counts across resets.
void CccdChip::powerOff() {
    dropSession();
}
void CccdChip::powerOn() {
    dropSession();
}
void CccdChip::reset() {
    dropSession();
}

// Taken as the finished password, with no hashing here. As long as mrzPassword_ is empty, MSE:Set
// AT answers password reference 01 with 6A88.
void CccdChip::acceptMrzPassword(crypto::Bytes password) {
    mrzPassword_ = std::move(password);
}
// Fixes the nonce for each kind of PACE, but the two private keys for ECDH Generic Mapping and key
// agreement only; the DH steps draw their own keys. The nonce must fill whole cipher blocks, since
// it is enciphered without padding.
void CccdChip::overridePace(PaceOverrides values) {
    overrides_ = std::move(values);
}
bool CccdChip::secureMessagingActive() const {
    return session_->sm;
}

Bytes CccdChip::apdu(const Bytes& raw) {
    // A removed card gives an empty answer, without even a status word, and the command is not
    // counted.
    if (removed_) {
        return {};
    }
    ++commandCount_;
    Bytes response = handle(raw);
    // Checked after the command has run: with a value of 3 the third command still gets its answer
    // and the fourth gets nothing.
    if (faults_.removeAfterCommands && commandCount_ >= *faults_.removeAfterCommands) {
        removed_ = true;
        dropSession();
    }
    // Equality makes this happen once. The counter runs on, so a session built up afterwards is
    // not dropped again.
    if (faults_.liftAfterCommands && commandCount_ == *faults_.liftAfterCommands) {
        // Out of the field: the session is gone, whatever comes back later.
        lifted_ = true;
        dropSession();
    }
    return response;
}

// Decodes the short and extended forms by total length, then decides by the class byte whether the
// command runs plain or through secure messaging. Length errors return 6700 before the session is
// touched.
Bytes CccdChip::handle(const Bytes& raw) {
    if (raw.size() < 4) {
        return sw(0x6700);
    }
    Apdu c;
    c.cla = raw[0];
    c.ins = raw[1];
    c.p1 = raw[2];
    c.p2 = raw[3];
    // Five bytes are a header with Le alone, where 00 stands for 256.
    if (raw.size() == 5) {
        c.le = raw[4] == 0 ? 256 : raw[4];
    } else if (raw.size() > 5 && raw[4] == 0) {
        // Extended length: 00, then Lc in two bytes (and data), or Le in two bytes.
        if (!faults_.extendedLength || raw.size() < 7) {
            return sw(0x6700);
        }
        c.extended = true;
        // With seven bytes in all this is Le, with more it is Lc; both are two bytes long, high
        // byte first.
        const std::size_t first = (static_cast<std::size_t>(raw[5]) << 8) | raw[6];
        const auto extendedLe = [](std::size_t v) { return v == 0 ? kExtendedAnswer : v; };
        if (raw.size() == 7) {
            c.le = extendedLe(first);
        } else {
            // Lc 0000 with bytes after it is refused. For Lc 0100 the command must be 263 bytes
            // long, or 265 with a two-byte Le.
            if (first == 0 || (raw.size() != 7 + first && raw.size() != 9 + first)) {
                return sw(0x6700);
            }
            c.data.assign(raw.begin() + 7, raw.begin() + 7 + static_cast<std::ptrdiff_t>(first));
            if (raw.size() == 9 + first) {
                c.le = extendedLe((static_cast<std::size_t>(raw[7 + first]) << 8) | raw[8 + first]);
            }
        }
    } else if (raw.size() > 5) {
        // Never 0 here, since a zero fifth byte has gone to the extended branch above.
        const std::size_t lc = raw[4];
        // With Lc 2 the command is 7 bytes long, or 8 with Le; other lengths do not add up.
        if (raw.size() < 5 + lc || raw.size() > 6 + lc) {
            return sw(0x6700);
        }
        c.data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
        if (raw.size() == 6 + lc) {
            c.le = raw.back() == 0 ? 256 : raw.back();
        }
    }
    // Only the bits of 1C may be set, so 00 and 0C pass while 80 or 01 is answered with 6E00.
    if ((c.cla & 0xE3) != 0x00) {
        return sw(0x6E00);
    }
    if ((c.cla & 0x0C) == 0) {
        // A plain command ends secure messaging, as ICAO 9303-11 asks of the chip.
        session_->dropSecureMessaging();
        return process(c, false);
    }
    // Protected commands need a channel that PACE has opened; without one there is no key to check
    // them with.
    if (!session_->sm) {
        return sw(0x6988);
    }
    const std::optional<Apdu> plain = unwrapCommand(c);
    if (!plain) {
        // Wrong secure messaging objects: answer in the clear and forget the session keys.
        session_->dropSecureMessaging();
        return sw(0x6988);
    }
    // The wrapping comes after the command has run, because Chip Authentication leaves its new
    // keys in the session for wrapResponse() to start.
    return wrapResponse(process(*plain, true), (c.ins & 0x01) != 0);
}

// Checks the MAC first and deciphers afterwards, then rebuilds the plain command. nullopt stands
// for each kind of failure, and handle() then ends the channel, so a half-processed command leaves
// no usable counter behind.
std::optional<CccdChip::Apdu> CccdChip::unwrapCommand(const Apdu& c) {
    Session& s = *session_;
    // Must precede the checks, as MAC and IV both depend on the new value. Command and successful
    // answer each advance it: the first command uses 1, its answer 2, the next command 3.
    increment(s.ssc);
    const auto objects = parseTlvs(c.data);
    if (!objects) {
        return std::nullopt;
    }
    // An odd INS carries its cryptogram in DO'85', without padding indicator.
    const bool oddIns = (c.ins & 0x01) != 0;
    const Tlv* cryptogram = find(*objects, oddIns ? 0x85 : 0x87);
    const Tlv* expected = find(*objects, 0x97);
    const Tlv* mac = find(*objects, 0x8E);
    // The MAC is compulsory, while cryptogram and Le object may be absent, as in a command without
    // data or expected answer.
    if (mac == nullptr || mac->value.size() != 8) {
        return std::nullopt;
    }
    Bytes macInput(s.ssc);
    // The header fills a block of its own, with the secure messaging bits still in the class byte:
    // 4 bytes are padded to 16 for AES or 8 for 3DES.
    const Bytes header = s.suite.pad({c.cla, c.ins, c.p1, c.p2});
    macInput.insert(macInput.end(), header.begin(), header.end());
    // The order is fixed, cryptogram before Le, wherever they stood in the command. Absent objects
    // add nothing.
    for (const Tlv* t : {cryptogram, expected}) {
        if (t != nullptr) {
            macInput.insert(macInput.end(), t->encoded.begin(), t->encoded.end());
        }
    }
    // Suite::mac() pads this input itself, so it must be handed over without padding at the end.
    if (s.suite.mac(s.ksMac, macInput) != mac->value) {
        return std::nullopt;
    }
    // Clearing 0C turns class 0C into 00. Instruction and parameters were never enciphered and are
    // copied.
    Apdu plain{
        static_cast<std::uint8_t>(c.cla & ~0x0C), c.ins, c.p1, c.p2, {}, std::nullopt, c.extended};
    if (cryptogram != nullptr) {
        // An even instruction puts the indicator 01 before the cryptogram; an odd one starts with
        // the first cipher block.
        const std::size_t skip = oddIns ? 0 : 1;
        const Bytes& value = cryptogram->value;
        // The size test stands first, so value[0] is known to exist when it is read. What follows
        // the indicator must be one or more whole blocks.
        if (value.size() < skip + s.suite.block() || (!oddIns && value[0] != 0x01) ||
            (value.size() - skip) % s.suite.block() != 0) {
            return std::nullopt;
        }
        try {
            const Bytes iv = s.suite.iv(s.ksEnc, s.ssc);
            plain.data = crypto::unpad(s.suite.decrypt(
                s.ksEnc, iv,
                Bytes(value.begin() + static_cast<std::ptrdiff_t>(skip), value.end())));
        } catch (const crypto::CryptoError&) {
            // Caught here so that a decryption failure ends the channel with 6988 like other bad
            // objects, and not with the 6F00 of process().
            return std::nullopt;
        }
    }
    if (expected != nullptr) {
        const Bytes& le = expected->value;
        // Le 00 and 0000 get the same meanings as in a plain command. The two-byte form is
        // accepted only inside a command with extended length.
        if (le.size() == 1) {
            plain.le = le[0] == 0 ? kShortAnswer : le[0];
        } else if (le.size() == 2 && c.extended) {
            const std::size_t v = (static_cast<std::size_t>(le[0]) << 8) | le[1];
            plain.le = v == 0 ? kExtendedAnswer : v;
        } else {
            return std::nullopt;
        }
    }
    return plain;
}

// Builds DO'87' or DO'85', DO'99' and DO'8E' in that order around the result of process(). The
// input must end in a status word.
Bytes CccdChip::wrapResponse(const Bytes& answer, bool oddIns) {
    Session& s = *session_;
    const std::uint16_t status = statusOf(answer);
    const Bytes data(answer.begin(), answer.end() - 2);
    // A warning with data (62 82 with a file's last bytes) is protected as a
    // success is, its status in DO'99' and outside.
    const bool warning = (status >> 8) == 0x62 || (status >> 8) == 0x63;
    if (!s.sm || (status != 0x9000 && !(warning && !data.empty()))) {
        // Errors go back in the clear and do not advance the counter.
        return sw(status);
    }
    // Advanced before enciphering, since IV and MAC of the answer use the new value.
    increment(s.ssc);
    Bytes body;
    // Without data the cryptogram is left out: DO'99' with 4 bytes and DO'8E' with 10 remain, 16
    // bytes with the outer status.
    if (!data.empty()) {
        const Bytes iv = s.suite.iv(s.ksEnc, s.ssc);
        Bytes cryptogram = oddIns ? Bytes{} : Bytes{0x01};
        const Bytes enc = s.suite.encrypt(s.ksEnc, iv, s.suite.pad(data));
        cryptogram.insert(cryptogram.end(), enc.begin(), enc.end());
        body = der::tlv(oddIns ? 0x85 : 0x87, cryptogram);
    }
    // The status is covered by the MAC in this object, so the terminal can compare it with the
    // unprotected one at the end.
    const Bytes statusObject = der::tlv(0x99, sw(status));
    body.insert(body.end(), statusObject.begin(), statusObject.end());
    Bytes macInput(s.ssc);
    macInput.insert(macInput.end(), body.begin(), body.end());
    const Bytes mac = der::tlv(0x8E, s.suite.mac(s.ksMac, macInput));
    body.insert(body.end(), mac.begin(), mac.end());
    // Starting the new keys also sets the counter to zero, so this must wait until the MAC above
    // has been computed.
    if (s.nextKeys) {
        // Chip Authentication: its answer went out under the PACE keys; the new keys start now.
        s.startSecureMessaging(s.nextKeys->first, s.nextKeys->second, s.nextSuite);
        s.nextKeys.reset();
    }
    return withSw(body, status);
}

// The flag tells the handlers how the command arrived. Reading and authentication depend on it and
// not just on an open channel.
Bytes CccdChip::process(const Apdu& c, bool protectedCommand) {
    try {
        switch (c.ins) {
            case 0xA4:
                return select(c);
            case 0xB0:
                return readBinary(c, protectedCommand);
            case 0xB1:
                return readBinaryOdd(c, protectedCommand);
            case 0x22:
                return manageSecurityEnvironment(c, protectedCommand);
            case 0x86:
                return generalAuthenticate(c, protectedCommand);
            case 0x88:
                return internalAuthenticate(c, protectedCommand);
            default:
                return sw(0x6D00);
        }
    } catch (const crypto::InvalidPoint&) {
        // A bad point is laid to the terminal's data (6A80), other crypto failures to the chip
        // (6F00). Either way PACE has to start over with MSE:Set AT.
        session_->resetPace();
        return sw(0x6A80);
    } catch (const crypto::CryptoError&) {
        session_->resetPace();
        return sw(0x6F00);
    }
}

Bytes CccdChip::select(const Apdu& c) {
    Session& s = *session_;
    if (c.p1 == 0x04) {
        // A chip with the notEmrtd fault answers as if the application did not exist, whatever
        // identifier is sent.
        if (c.data != kEmrtdAid || faults_.notEmrtd) {
            return sw(0x6A82);
        }
        // An open channel is kept, so the application can be selected in a protected command after
        // PACE.
        s.appSelected = true;
        s.currentFile.reset();
        return sw(0x9000);
    }
    if ((c.p1 == 0x02 || c.p1 == 0x00) && c.data.size() == 2) {
        // The identifier comes high byte first: 01 1E selects EF.COM.
        const auto fileId = static_cast<std::uint16_t>((c.data[0] << 8) | c.data[1]);
        // EF.CardAccess sits in the master file; the rest belongs to the application.
        if (card_.files.count(fileId) == 0 || (!inMasterFile(fileId) && !s.appSelected)) {
            return sw(0x6A82);
        }
        // Files that need Terminal Authentication can be selected as well; the refusal comes with
        // the first read.
        s.currentFile = fileId;
        return sw(0x9000);
    }
    return sw(0x6A86);
}

// Returns either the identifier of the file or the finished status answer. Both READ BINARY forms
// go through here, so the access rules stand in one place.
std::variant<std::uint16_t, Bytes> CccdChip::fileToRead(std::optional<std::uint8_t> sfi,
                                                        bool protectedCommand) {
    Session& s = *session_;
    if (sfi) {
        // The short identifier supplies the low byte: 1E gives 011E and 1C gives 011C.
        // EF.ATR/INFO, 2F01, cannot be reached this way and has to be selected.
        const std::uint16_t fileId = static_cast<std::uint16_t>(0x0100 | *sfi);
        if (card_.files.count(fileId) == 0 || (!inMasterFile(fileId) && !s.appSelected)) {
            return sw(0x6A82);
        }
        // The file becomes the current one even if the access check below refuses this read.
        s.currentFile = fileId;
    }
    if (!s.currentFile) {
        return sw(0x6986);
    }
    const std::uint16_t fileId = *s.currentFile;
    const bool terminalAuthOnly =
        std::find(card_.terminalAuthOnly.begin(), card_.terminalAuthOnly.end(), fileId) !=
        card_.terminalAuthOnly.end();
    // The list is tested first because these files stay closed under secure messaging too. For the
    // others an open channel is not enough: this very command must have been protected.
    if (terminalAuthOnly || (!inMasterFile(fileId) && !(s.sm && protectedCommand))) {
        return sw(0x6982);
    }
    return fileId;
}

// Counts the bytes that may go out: the smallest of Le, what is available and what the answer can
// carry. When refused is set the returned number has no meaning, so callers test it first.
std::size_t CccdChip::readableCount(std::size_t available, std::optional<std::size_t> le,
                                    bool protectedCommand, bool& refused) const {
    // A command without Le counts as a wish for 256 bytes. With 100 bytes left in the file it
    // yields 100.
    const std::size_t wanted = le.value_or(kShortAnswer);
    std::size_t count = std::min(wanted, available);
    // A short protected answer holds 223 bytes: a chip answers fewer, or
    // (strict) refuses the length.
    if (protectedCommand && wanted <= kShortAnswer && count > kMaxProtectedRead) {
        if (faults_.leStrict) {
            refused = true;
        }
        // 223 bytes pad to 224; with the indicator and a 3-byte header DO'87' takes 228, DO'99' 4,
        // DO'8E' 10 and the status 2, together 244. With AES, 224 bytes would pad to 240 and need
        // 260.
        count = kMaxProtectedRead;
    }
    // An extended answer stays within the response size EF.ATR/INFO announces.
    constexpr std::size_t kProtectedOverhead = 40;
    if (wanted > kShortAnswer) {
        // 4096 - 40 leaves 4056 bytes. They pad to 4064, and with headers, indicator, MAC and
        // status the protected answer comes to 4085 bytes.
        count = std::min(count, kExtendedMaxResponse - kProtectedOverhead);
    }
    return count;
}

Bytes CccdChip::readBinary(const Apdu& c, bool protectedCommand) {
    std::optional<std::uint8_t> sfi;
    std::size_t offset = 0;
    // The top bit of P1 selects the form: set, the low five bits name a file and P2 is an offset
    // up to 255; clear, P1-P2 form an offset up to 32767. Later bytes need the odd instruction.
    if ((c.p1 & 0x80) != 0) {
        sfi = static_cast<std::uint8_t>(c.p1 & 0x1F);
        offset = c.p2;
    } else {
        offset = (static_cast<std::size_t>(c.p1) << 8) | c.p2;
    }
    const auto target = fileToRead(sfi, protectedCommand);
    if (const Bytes* status = std::get_if<Bytes>(&target)) {
        return *status;
    }
    const std::uint16_t fileId = std::get<std::uint16_t>(target);
    const Bytes& file = card_.files.at(fileId);
    // An offset right at the end counts as outside, so a terminal reading until the file ends gets
    // 6B00, as it does for an empty file.
    if (offset >= file.size()) {
        return sw(0x6B00);
    }
    bool refused = false;
    const std::size_t count = readableCount(file.size() - offset, c.le, protectedCommand, refused);
    if (refused) {
        return sw(0x6700);
    }
    Bytes data(file.begin() + static_cast<std::ptrdiff_t>(offset),
               file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    if (fileId == fid::kCardAccess && faults_.cardAccessEndOfFile) {
        return withSw(data, 0x6282);
    }
    // Le 00 asks for whatever is there; a definite Le beyond the end is a warning.
    if (c.le && *c.le != kShortAnswer && *c.le != kExtendedAnswer && *c.le > file.size() - offset) {
        // With 100 bytes left and Le 120 the answer holds the 100 bytes and 6282; wrapResponse()
        // protects this warning like a success.
        return withSw(data, 0x6282);
    }
    return withSw(data, 0x9000);
}

Bytes CccdChip::readBinaryOdd(const Apdu& c, bool protectedCommand) {
    // P1-P2 0000: the current file. The offset is DO'54'; the bytes go back in DO'53'.
    if (c.p1 != 0 || c.p2 != 0) {
        return sw(0x6A86);
    }
    const auto objects = parseTlvs(c.data);
    const Tlv* offsetObject = objects ? find(*objects, 0x54) : nullptr;
    // One to three bytes are taken, enough for offsets up to FFFFFF.
    if (offsetObject == nullptr || offsetObject->value.empty() || offsetObject->value.size() > 3) {
        return sw(0x6A80);
    }
    std::size_t offset = 0;
    for (const std::uint8_t b : offsetObject->value) {
        // High byte first: 54 02 80 00 gives 32768, the first offset that the even instruction
        // cannot express.
        offset = (offset << 8) | b;
    }
    const auto target = fileToRead(std::nullopt, protectedCommand);
    if (const Bytes* status = std::get_if<Bytes>(&target)) {
        return *status;
    }
    const Bytes& file = card_.files.at(std::get<std::uint16_t>(target));
    if (offset >= file.size()) {
        return sw(0x6B00);
    }
    // The answer holds DO'53' with as many bytes as fit the Le with its header.
    bool refused = false;
    // The room is for the whole DO'53', header included. The rest of the file is compared
    // afterwards, hence the large number in place of the available bytes.
    const std::size_t room = readableCount(kExtendedAnswer, c.le, protectedCommand, refused);
    if (refused) {
        return sw(0x6700);
    }
    std::size_t count = std::min(file.size() - offset, room);
    // The header grows with the count, so the count shrinks until both fit. For a room of 223
    // bytes the result is 220, as 53 81 DC takes 3.
    while (count > 0 && 1 + lengthField(count).size() + count > room) {
        --count;
    }
    // A room of 1 or 2 bytes cannot hold tag, length and one byte of data.
    if (count == 0) {
        return sw(0x6700);
    }
    Bytes answer{0x53};
    const Bytes length = lengthField(count);
    answer.insert(answer.end(), length.begin(), length.end());
    answer.insert(answer.end(), file.begin() + static_cast<std::ptrdiff_t>(offset),
                  file.begin() + static_cast<std::ptrdiff_t>(offset + count));
    return withSw(answer, 0x9000);
}

// P1-P2 choose the purpose: C1A4 prepares PACE, 41A4 prepares Chip Authentication with AES, and
// 41A6 carries out Chip Authentication with 3DES at once.
Bytes CccdChip::manageSecurityEnvironment(const Apdu& c, bool protectedCommand) {
    Session& s = *session_;
    const auto objects = parseTlvs(c.data);
    if (!objects) {
        return sw(0x6A80);
    }
    const Tlv* protocol = find(*objects, 0x80);
    if (c.p1 == 0xC1 && c.p2 == 0xA4) {
        // PACE starts in the clear only. To repeat it, a terminal sends this command plain, which
        // ends the open channel first.
        if (protectedCommand) {
            return sw(0x6985);
        }
        // Done before the checks, so that a refused command cannot leave an earlier run to be
        // continued.
        s.resetPace();
        const Tlv* reference = find(*objects, 0x83);
        if (protocol == nullptr || protocol->value != paceOid(card_) || reference == nullptr ||
            reference->value.size() != 1) {
            return sw(0x6A80);
        }
        // The domain parameter identifier, when the terminal names one, must be ours.
        const Tlv* parameter = find(*objects, 0x84);
        // The identifier is one byte: parameter set 13 is named by 84 01 0D. Leaving it out is
        // allowed.
        if (parameter != nullptr &&
            parameter->value != Bytes{static_cast<std::uint8_t>(card_.protocols.paceParameterId)}) {
            return sw(0x6A80);
        }
        // Reference 02 is the CAN, used as its ASCII digits; 01 is the password set by
        // acceptMrzPassword(). Others get 6A88.
        if (reference->value[0] == 0x02) {
            const std::string can = card_.can();
            s.password.assign(can.begin(), can.end());
        } else if (reference->value[0] == 0x01 && mrzPassword_) {
            s.password = *mrzPassword_;
        } else {
            return sw(0x6A88);
        }
        s.pace = Session::Pace::PasswordSet;
        return sw(0x9000);
    }
    if (c.p1 == 0x41 && c.p2 == 0xA4) {
        if (!protectedCommand || !s.paceDone || card_.files.count(fid::dataGroup(14)) == 0) {
            return sw(0x6985);
        }
        // A chip with 3DES refuses this command even for the right protocol, since its key
        // agreement runs through 41A6.
        if (protocol == nullptr || protocol->value != caOid(card_.protocols) ||
            card_.protocols.caTripleDes) {
            return sw(0x6A80);
        }
        s.caSelected = true;
        return sw(0x9000);
    }
    if (c.p1 == 0x41 && c.p2 == 0xA6) {
        // MSE:Set KAT: Chip Authentication with 3DES in one command, the
        // terminal's ephemeral key in DO'91'; the new keys follow this answer.
        if (!protectedCommand || !s.paceDone || card_.files.count(fid::dataGroup(14)) == 0) {
            return sw(0x6985);
        }
        const Tlv* key = find(*objects, 0x91);
        // The order matters: the key agreement stores new keys in the session, so it may run only
        // once the chip is known to use 3DES and the key is there.
        if (!card_.protocols.caTripleDes || key == nullptr ||
            !agreeChipAuthenticationKeys(key->value)) {
            return sw(0x6A80);
        }
        return sw(0x9000);
    }
    return sw(0x6A86);
}

// The same instruction serves two protocols: a protected command continues Chip Authentication, a
// plain one PACE. Both wrap their data in a single 7C object.
Bytes CccdChip::generalAuthenticate(const Apdu& c, bool protectedCommand) {
    Session& s = *session_;
    const auto outer = parseTlvs(c.data);
    if (!outer || outer->size() != 1 || (*outer)[0].tag != 0x7C) {
        s.resetPace();
        return sw(0x6A80);
    }
    const Bytes& dynamicData = (*outer)[0].value;
    if (protectedCommand) {
        if (!s.caSelected) {
            return sw(0x6985);
        }
        return chipAuthentication(dynamicData);
    }
    Bytes answer = paceStep(dynamicData);
    // An answer longer than the command's Le (a short Le for a 2048-bit DH
    // key) is refused, as a chip without response chaining does.
    if (answer.size() - 2 > c.le.value_or(0)) {
        // A missing Le counts as 0, so answers with data are then refused. A 256-bit ECDH point
        // needs 69 bytes with its headers and fits; a 2048-bit DH key needs 256 + 4 + 4 = 264,
        // more than a short Le can ask for.
        s.resetPace();
        return sw(0x6700);
    }
    return answer;
}

Bytes CccdChip::encryptedNonce() {
    Session& s = *session_;
    // Integrated Mapping's PRF derives a key from s: a nonce of at least the
    // key's length, in whole AES blocks (32 bytes for AES-192).
    const Suite suite = paceSuite(card_.protocols);
    // Rounded up to whole blocks for Integrated Mapping: key lengths 16, 24 and 32 give 16, 32 and
    // 32 bytes. Otherwise one block is enough, 8 bytes with 3DES.
    const std::size_t nonceLength = card_.protocols.paceIntegratedMapping
                                        ? (card_.protocols.paceKeyLength + 15) / 16 * 16
                                        : suite.block();
    s.nonce = overrides_ ? overrides_->nonce : crypto::randomBytes(nonceLength);
    // A wrong password goes unnoticed here: the terminal just deciphers another nonce, and the
    // difference shows when the tokens are compared.
    const Bytes key = suite.kdf(s.password, 3);
    const Bytes z = suite.encrypt(key, Bytes(suite.block(), 0x00), s.nonce);
    s.pace = Session::Pace::NonceSent;
    return withSw(der::tlv(0x7C, der::tlv(0x80, z)), 0x9000);
}

// Last step of PACE for both kinds of group. Each side's token covers the other side's ephemeral
// key, and secure messaging starts only after the terminal's token has matched.
Bytes CccdChip::mutualAuthentication(const Bytes& terminalToken, std::uint32_t keyTag,
                                     const Bytes& extra) {
    Session& s = *session_;
    const Bytes oid = paceOid(card_);
    const Suite suite = paceSuite(card_.protocols);
    const Bytes expected =
        suite.token(s.pendingMac, publicKeyDataObject(oid, s.chipEphemeralPoint, keyTag));
    // The usual end of a run with a wrong password. The pending keys are discarded, and the next
    // attempt begins with MSE:Set AT.
    if (terminalToken != expected) {
        s.resetPace();
        return sw(0x6300);
    }
    const Bytes chipToken =
        suite.token(s.pendingMac, publicKeyDataObject(oid, s.terminalEphemeralPoint, keyTag));
    // Must come before resetPace(), which clears the pending keys. The answer below still goes out
    // in the clear, because handle() does not wrap answers to plain commands.
    s.startSecureMessaging(s.pendingEnc, s.pendingMac, suite);
    s.paceDone = true;
    s.resetPace();
    // extra is empty, or holds DO'8A' with the Chip Authentication Mapping data.
    return withSw(der::tlv(0x7C, der::concat({der::tlv(0x86, chipToken), extra})), 0x9000);
}

// Runs one step of PACE by the state and the object the terminal sent. A break in the switch means
// a wrong or incomplete step and leads to the reset at the end.
Bytes CccdChip::paceStep(const Bytes& dynamicData) {
    Session& s = *session_;
    const auto objects = parseTlvs(dynamicData);
    if (!objects) {
        s.resetPace();
        return sw(0x6A80);
    }
    // The encrypted nonce comes first, whatever the mapping and the group.
    if (s.pace == Session::Pace::PasswordSet && objects->empty()) {
        return encryptedNonce();
    }
    // DH groups have their own version of the three remaining steps; the curve lookup below knows
    // ECDH parameters only.
    if (card_.protocols.paceDh) {
        return paceStepDh(dynamicData);
    }
    crypto::Group group = crypto::curve(paceCurveNid(card_.protocols.paceParameterId));
    switch (s.pace) {
        case Session::Pace::NonceSent: {
            const Tlv* mapping = find(*objects, 0x81);
            if (mapping == nullptr) {
                break;
            }
            if (card_.protocols.paceIntegratedMapping) {
                // G' = f_G(R(s, t)) with the terminal's nonce t; the answer is empty.
                if (mapping->value.size() != card_.protocols.paceKeyLength) {
                    // The terminal's nonce must be as long as the PACE key: 16 bytes with AES-128.
                    break;
                }
                const auto primeBits = static_cast<std::size_t>(EC_GROUP_get_degree(group.get()));
                crypto::Point mapped = crypto::integratedMappingPoint(
                    group.get(), crypto::integratedMappingPrf(s.nonce, mapping->value, primeBits));
                s.mappedGenerator = crypto::encodePoint(group.get(), mapped.get());
                s.pace = Session::Pace::Mapped;
                return withSw({0x7C, 0x00}, 0x9000);
            }
            crypto::Point terminalPoint = crypto::decodePoint(group.get(), mapping->value);
            // Fault: the terminal gets its own key back. No mapped generator is stored, so the
            // later steps have reflecting branches too.
            if (faults_.reflect) {
                s.pace = Session::Pace::Mapped;
                return withSw(der::tlv(0x7C, der::tlv(0x82, mapping->value)), 0x9000);
            }
            // Used for the chip's public key and for H alike. Drawing it twice would leave the two
            // sides with different generators.
            const Bytes chipKey =
                overrides_ ? overrides_->mappingKey : crypto::randomScalar(group.get());
            crypto::BigNum y1 = crypto::toBn(chipKey);
            crypto::Point chipPoint = crypto::multiply(group.get(), y1.get(), nullptr, nullptr);
            // Generic mapping: G' = s·G + H with H = y1·X1.
            crypto::Point h = crypto::multiply(group.get(), nullptr, terminalPoint.get(), y1.get());
            crypto::BigNum nonce = crypto::toBn(s.nonce);
            crypto::BnCtx ctx(BN_CTX_new());
            crypto::Point mapped(EC_POINT_new(group.get()));
            crypto::Point sg = crypto::multiply(group.get(), nonce.get(), nullptr, nullptr);
            // The point at infinity cannot serve as a generator, as each multiple of it is
            // infinity again.
            if (EC_POINT_add(group.get(), mapped.get(), sg.get(), h.get(), ctx.get()) != 1 ||
                EC_POINT_is_at_infinity(group.get(), mapped.get()) == 1) {
                throw crypto::CryptoError("generic mapping failed");
            }
            s.mappedGenerator = crypto::encodePoint(group.get(), mapped.get());
            // Kept for the token step, where Chip Authentication Mapping combines it with the
            // static key.
            s.mappingKey = chipKey;
            s.pace = Session::Pace::Mapped;
            return withSw(
                der::tlv(0x7C, der::tlv(0x82, crypto::encodePoint(group.get(), chipPoint.get()))),
                0x9000);
        }
        case Session::Pace::Mapped: {
            const Tlv* agreement = find(*objects, 0x83);
            if (agreement == nullptr) {
                break;
            }
            crypto::Point terminalPoint = crypto::decodePoint(group.get(), agreement->value);
            // Returns before the mapped generator is decoded, since the reflecting mapping step
            // has left it empty.
            if (faults_.reflect) {
                s.pace = Session::Pace::KeysAgreed;
                return withSw(der::tlv(0x7C, der::tlv(0x84, agreement->value)), 0x9000);
            }
            // From here on G' replaces the curve's own generator. Only a terminal that deciphered
            // the same nonce arrives at the same G'.
            crypto::Point generator = crypto::decodePoint(group.get(), s.mappedGenerator);
            s.chipEphemeralKey =
                overrides_ ? overrides_->agreementKey : crypto::randomScalar(group.get());
            crypto::BigNum y2 = crypto::toBn(s.chipEphemeralKey);
            crypto::Point chipPoint =
                crypto::multiply(group.get(), nullptr, generator.get(), y2.get());
            s.chipEphemeralPoint = crypto::encodePoint(group.get(), chipPoint.get());
            if (s.chipEphemeralPoint == agreement->value) {
                break;  // TR-03110: the two ephemeral keys must differ
            }
            // Kept as received, because the chip's token is computed over the terminal's encoding.
            s.terminalEphemeralPoint = agreement->value;
            crypto::Point shared =
                crypto::multiply(group.get(), nullptr, terminalPoint.get(), y2.get());
            const Bytes sharedEncoded = crypto::encodePoint(group.get(), shared.get());
            // The secret is the x coordinate alone: the leading format byte is skipped and one
            // field length taken, bytes 1 to 32 of 65 on a 256-bit curve.
            const Bytes secret(sharedEncoded.begin() + 1,
                               sharedEncoded.begin() + static_cast<std::ptrdiff_t>(
                                                           1 + crypto::fieldBytes(group.get())));
            s.pendingEnc = paceSuite(card_.protocols).kdf(secret, 1);
            s.pendingMac = paceSuite(card_.protocols).kdf(secret, 2);
            s.pace = Session::Pace::KeysAgreed;
            return withSw(der::tlv(0x7C, der::tlv(0x84, s.chipEphemeralPoint)), 0x9000);
        }
        case Session::Pace::KeysAgreed: {
            const Tlv* token = find(*objects, 0x85);
            if (token == nullptr) {
                break;
            }
            // The terminal's token is sent back unverified, and no secure messaging is started.
            if (faults_.reflect) {
                s.resetPace();
                return withSw(der::tlv(0x7C, der::tlv(0x86, token->value)), 0x9000);
            }
            // Prepared before mutualAuthentication(), which clears mappingKey and pendingEnc. If
            // the terminal's token is wrong, this data is not sent.
            Bytes extra;
            if (card_.protocols.paceChipAuthenticationMapping) {
                // CA_IC = SK_Map * SK_IC^-1 mod n, so that CA_IC * PK_IC = PK_Map;
                // encrypted with the PACE key under the IV E(KSenc, -1).
                const BIGNUM* order = EC_GROUP_get0_order(group.get());
                crypto::BnCtx ctx(BN_CTX_new());
                crypto::BigNum staticKey = crypto::toBn(card_.caPrivateKey);
                crypto::BigNum inverse(BN_mod_inverse(nullptr, staticKey.get(), order, ctx.get()));
                crypto::BigNum mappingKey = crypto::toBn(s.mappingKey);
                crypto::BigNum ca(BN_new());
                if (!inverse || !ca ||
                    BN_mod_mul(ca.get(), mappingKey.get(), inverse.get(), order, ctx.get()) != 1) {
                    throw crypto::CryptoError("Chip Authentication Mapping data");
                }
                // Written in the full length of the group order, 32 bytes on a 256-bit curve, so
                // that small values keep their leading zeros.
                const Bytes caData =
                    crypto::fromBn(ca.get(), static_cast<std::size_t>(BN_num_bytes(order)));
                const Bytes iv = crypto::aesEcbEncrypt(s.pendingEnc, Bytes(16, 0xFF));
                const Bytes encrypted =
                    crypto::aesCbcEncrypt(s.pendingEnc, iv, crypto::pad16(caData));
                extra = der::tlv(0x8A, encrypted);
            }
            return mutualAuthentication(token->value, 0x86, extra);
        }
        case Session::Pace::PasswordSet:
        case Session::Pace::Idle:
            break;
    }
    // Reached through the breaks above: the object was missing or unsuitable, or no step was due.
    // The terminal has to begin again.
    s.resetPace();
    return sw(0x6985);
}

// The DH counterpart of the steps after the nonce: points become numbers modulo p, and adding
// points becomes multiplying. States and object tags of the exchange are the same as for ECDH.
Bytes CccdChip::paceStepDh(const Bytes& dynamicData) {
    Session& s = *session_;
    const auto objects = parseTlvs(dynamicData);
    if (!objects) {
        s.resetPace();
        return sw(0x6A80);
    }
    const crypto::DhGroup group = crypto::dhGroup(card_.protocols.paceParameterId);
    switch (s.pace) {
        case Session::Pace::NonceSent: {
            const Tlv* mapping = find(*objects, 0x81);
            if (mapping == nullptr) {
                break;
            }
            crypto::BnCtx ctx(BN_CTX_new());
            if (card_.protocols.paceIntegratedMapping) {
                // g' = (R(s, t) mod p)^((p - 1) / q); the answer is empty.
                if (mapping->value.size() != card_.protocols.paceKeyLength) {
                    break;
                }
                crypto::BigNum r = crypto::toBn(crypto::integratedMappingPrf(
                    s.nonce, mapping->value, static_cast<std::size_t>(BN_num_bits(group.p.get()))));
                // The PRF output can exceed p, so it is reduced before the exponentiation.
                BN_nnmod(r.get(), r.get(), group.p.get(), ctx.get());
                // Raising to (p - 1) / q moves the number into the subgroup of order q. In a toy
                // group with p = 23 and q = 11 the exponent is 2, and r = 5 becomes 25 mod 23 = 2,
                // which has order 11.
                crypto::BigNum exponent(BN_dup(group.p.get()));
                BN_sub_word(exponent.get(), 1);
                BN_div(exponent.get(), nullptr, exponent.get(), group.q.get(), ctx.get());
                s.mappedGenerator = crypto::modExp(group, r.get(), exponent.get());
                s.pace = Session::Pace::Mapped;
                return withSw({0x7C, 0x00}, 0x9000);
            }
            // Generic Mapping: g' = g^s * h with h = X1^y1.
            if (!crypto::validDhKey(group, mapping->value)) {
                break;
            }
            const crypto::BigNum y1 = crypto::dhPrivateKey(group);
            const Bytes chipKey = crypto::modExp(group, group.g.get(), y1.get());
            const crypto::BigNum terminalKey = crypto::toBn(mapping->value);
            const crypto::BigNum h =
                crypto::toBn(crypto::modExp(group, terminalKey.get(), y1.get()));
            const crypto::BigNum nonce = crypto::toBn(s.nonce);
            const crypto::BigNum gs =
                crypto::toBn(crypto::modExp(group, group.g.get(), nonce.get()));
            crypto::BigNum mapped(BN_new());
            BN_mod_mul(mapped.get(), gs.get(), h.get(), group.p.get(), ctx.get());
            // Written in the group's full length, so leading zeros are kept.
            s.mappedGenerator = crypto::fromBn(mapped.get(), group.bytes());
            s.pace = Session::Pace::Mapped;
            return withSw(der::tlv(0x7C, der::tlv(0x82, chipKey)), 0x9000);
        }
        case Session::Pace::Mapped: {
            const Tlv* agreement = find(*objects, 0x83);
            if (agreement == nullptr || !crypto::validDhKey(group, agreement->value)) {
                break;
            }
            const crypto::BigNum y2 = crypto::dhPrivateKey(group);
            const crypto::BigNum generator = crypto::toBn(s.mappedGenerator);
            s.chipEphemeralPoint = crypto::modExp(group, generator.get(), y2.get());
            // As with ECDH, equal ephemeral keys on both sides end the run.
            if (s.chipEphemeralPoint == agreement->value) {
                break;
            }
            s.terminalEphemeralPoint = agreement->value;
            const crypto::BigNum terminalKey = crypto::toBn(agreement->value);
            // The whole shared number goes into the key derivation, where ECDH takes the x
            // coordinate alone.
            const Bytes secret = crypto::modExp(group, terminalKey.get(), y2.get());
            s.pendingEnc = paceSuite(card_.protocols).kdf(secret, 1);
            s.pendingMac = paceSuite(card_.protocols).kdf(secret, 2);
            s.pace = Session::Pace::KeysAgreed;
            return withSw(der::tlv(0x7C, der::tlv(0x84, s.chipEphemeralPoint)), 0x9000);
        }
        case Session::Pace::KeysAgreed: {
            const Tlv* token = find(*objects, 0x85);
            if (token == nullptr) {
                break;
            }
            // Tag 84 marks a DH key inside the token's data object. There is nothing extra to
            // send, as Chip Authentication Mapping runs on a curve.
            return mutualAuthentication(token->value, 0x84, {});
        }
        case Session::Pace::PasswordSet:
        case Session::Pace::Idle:
            break;
    }
    s.resetPace();
    return sw(0x6985);
}

Bytes CccdChip::chipAuthentication(const Bytes& dynamicData) {
    Session& s = *session_;
    // Cleared first, so that a refused key also requires a new MSE:Set AT.
    s.caSelected = false;
    const auto objects = parseTlvs(dynamicData);
    const Tlv* key = objects ? find(*objects, 0x80) : nullptr;
    if (key == nullptr || !agreeChipAuthenticationKeys(key->value)) {
        return sw(0x6A80);
    }
    // Fault: the status is a success, but the new keys are thrown away and the channel stays on
    // the PACE keys. The 7C object holds an empty 81 where a regular answer holds nothing.
    if (faults_.caWrongAnswer) {
        s.nextKeys.reset();
        return withSw({0x7C, 0x02, 0x81, 0x00}, 0x9000);
    }
    return withSw({0x7C, 0x00}, 0x9000);
}

// Combines the card's static key with the terminal's ephemeral one. Returns false for a DH key
// that fails validation; errors with curve points arrive as exceptions in process().
bool CccdChip::agreeChipAuthenticationKeys(const Bytes& terminalKey) {
    Session& s = *session_;
    crypto::BigNum privateKey = crypto::toBn(card_.caPrivateKey);
    Bytes secret;
    if (card_.protocols.caDh) {
        const crypto::DhGroup group = crypto::dhGroup(card_.protocols.caDhParameterId);
        if (!crypto::validDhKey(group, terminalKey)) {
            return false;
        }
        const crypto::BigNum y = crypto::toBn(terminalKey);
        secret = crypto::modExp(group, y.get(), privateKey.get());
    } else {
        crypto::Group group = crypto::brainpool();
        crypto::Point terminalPoint = crypto::decodePoint(group.get(), terminalKey);
        crypto::Point shared =
            crypto::multiply(group.get(), nullptr, terminalPoint.get(), privateKey.get());
        const Bytes sharedEncoded = crypto::encodePoint(group.get(), shared.get());
        // The x coordinate of the shared point: 32 bytes after the format byte, as the curve has
        // 256 bits.
        secret.assign(sharedEncoded.begin() + 1, sharedEncoded.begin() + 33);
    }
    const Suite suite = caSuite(card_.protocols);
    // Only stored here. The answer to this command must still go out under the old keys, so
    // wrapResponse() makes the change.
    s.nextKeys = std::make_pair(suite.kdf(secret, 1), suite.kdf(secret, 2));
    s.nextSuite = suite;
    return true;
}

Bytes CccdChip::internalAuthenticate(const Apdu& c, bool protectedCommand) {
    Session& s = *session_;
    // Without DG15 or a key the chip answers 6D00, as for an instruction it does not know.
    if (card_.files.count(fid::dataGroup(15)) == 0 || !card_.aaKey) {
        return sw(0x6D00);
    }
    if (!(s.sm && protectedCommand)) {
        return sw(0x6982);
    }
    // The challenge is 8 bytes long; other lengths are refused before the key is used.
    if (c.data.size() != 8) {
        return sw(0x6700);
    }
    return withSw(activeAuthenticationSignature(card_.aaKey.get(), c.data), 0x9000);
}

// Signs with the form that the key type calls for: plain r and s for EC, a message-recovery
// signature for RSA. Throws CryptoError when OpenSSL fails.
Bytes activeAuthenticationSignature(EVP_PKEY* key, const Bytes& challenge) {
    if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC) return ecdsaPlainSignature(key, challenge);
    // ISO/IEC 9796-2 scheme 1, partial recovery, SHA-1, trailer BC:
    // F = 6A || M1 || SHA-1(M1 || M2) || BC with M2 the challenge.
    const std::size_t k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    // The 22 bytes are 6A, the 20 of SHA-1 and BC. With a 1024-bit key k is 128, so M1 has 106
    // bytes and F comes to 1 + 106 + 20 + 1 = 128.
    const Bytes m1 = crypto::randomBytes(k - 22);
    // The challenge enters the digest but not F: the verifier recovers M1 from the signature and
    // appends the challenge it sent.
    Bytes message(m1);
    message.insert(message.end(), challenge.begin(), challenge.end());
    // The leading 6A keeps F below a modulus whose top bit is set, as RSA without padding
    // requires.
    Bytes f{0x6A};
    f.insert(f.end(), m1.begin(), m1.end());
    const Bytes digest = crypto::sha1(message);
    f.insert(f.end(), digest.begin(), digest.end());
    f.push_back(0xBC);

    // The padding is already part of F, so OpenSSL must add none; in this mode it expects exactly
    // k bytes of input.
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(key, nullptr));
    Bytes signature(k);
    std::size_t length = signature.size();
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), signature.data(), &length, f.data(), f.size()) != 1) {
        throw crypto::CryptoError("Active Authentication signature");
    }
    signature.resize(length);
    return signature;
}

}  // namespace kaveli::vcard
