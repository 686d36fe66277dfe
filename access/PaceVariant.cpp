/*
 * Turns dotted protocol identifiers into variant records and carries out the symmetric steps that
 * the cipher in such a record calls for. Two tables, each built on first use from small lists of
 * arcs, answer the lookups, and protocolOidBytes gives the encoded form that the byte lookup
 * compares against. A caller finds a variant, makes a CipherSuite from its cipher, and derives
 * keys with kdf before computing tokens with them. The suite keeps no state between calls, so keys
 * and nonces are passed in each time.
 */
#include "access/PaceVariant.h"

#include <array>
#include <charconv>
#include <map>
#include <vector>

#include "access/CryptoSupport.h"
#include "access/SecretBytes.h"
#include "access/SecureMessaging.h"

namespace kaveli::access {

namespace {

// The trailing dot makes the prefix test stop at an arc boundary, so 0.4.0.127.0.71 is refused.
constexpr std::string_view kBsiPrefix = "0.4.0.127.0.7.";
// Both prefixes end in a dot because the table builders append the family arc directly.
const std::string kPacePrefix = "0.4.0.127.0.7.2.2.4.";
const std::string kCaPrefix = "0.4.0.127.0.7.2.2.3.";

// The last arc of every protocol identifier names the symmetric suite.
constexpr std::array<std::pair<int, SessionCipher>, 4> kCipherArcs{{
    {1, SessionCipher::TripleDes},
    {2, SessionCipher::Aes128},
    {3, SessionCipher::Aes192},
    {4, SessionCipher::Aes256},
}};

const char* cipherSuffix(SessionCipher cipher) {
    switch (cipher) {
        case SessionCipher::TripleDes:
            return "3DES-CBC-CBC";
        case SessionCipher::Aes128:
            return "AES-CBC-CMAC-128";
        case SessionCipher::Aes192:
            return "AES-CBC-CMAC-192";
        case SessionCipher::Aes256:
            return "AES-CBC-CMAC-256";
    }
    return "";
}

// Anything other than DH is named ECDH, so a new enumerator would need its own case here.
const char* agreementName(KeyAgreement agreement) {
    return agreement == KeyAgreement::DH ? "DH" : "ECDH";
}

const char* mappingName(PaceMapping mapping) {
    switch (mapping) {
        case PaceMapping::Generic:
            return "GM";
        case PaceMapping::Integrated:
            return "IM";
        case PaceMapping::ChipAuthentication:
            return "CAM";
    }
    return "";
}

// id-PACE families by their arc under id-PACE (arc 5 is unassigned; there is
// no DH family for Chip Authentication Mapping).
struct PaceFamily {
    int arc;
    KeyAgreement agreement;
    PaceMapping mapping;
};
constexpr std::array<PaceFamily, 5> kPaceFamilies{{
    {1, KeyAgreement::DH, PaceMapping::Generic},
    {2, KeyAgreement::ECDH, PaceMapping::Generic},
    {3, KeyAgreement::DH, PaceMapping::Integrated},
    {4, KeyAgreement::ECDH, PaceMapping::Integrated},
    {6, KeyAgreement::ECDH, PaceMapping::ChipAuthentication},
}};

// Built once, on the first call, by crossing families with cipher arcs: 5 times 4 less the skipped
// 3DES entry gives 19. Family arc 4 with cipher arc 4 gives 0.4.0.127.0.7.2.2.4.4.4, named
// id-PACE-ECDH-IM-AES-CBC-CMAC-256. std::less<> lets a string_view be looked up without building a
// string.
const std::map<std::string, PaceVariant, std::less<>>& paceTable() {
    static const auto table = [] {
        std::map<std::string, PaceVariant, std::less<>> t;
        for (const PaceFamily& family : kPaceFamilies) {
            for (const auto& [arc, cipher] : kCipherArcs) {
                // Chip Authentication Mapping has no 3DES identifier.
                if (family.mapping == PaceMapping::ChipAuthentication &&
                    cipher == SessionCipher::TripleDes)
                    continue;
                const std::string oid =
                    kPacePrefix + std::to_string(family.arc) + "." + std::to_string(arc);
                t.emplace(oid, PaceVariant{oid, family.agreement, family.mapping, cipher});
            }
        }
        return t;
    }();
    return table;
}

// Works like paceTable but has no mapping and skips nothing, so it holds 2 times 4 = 8 entries.
const std::map<std::string, ChipAuthenticationVariant, std::less<>>& caTable() {
    static const auto table = [] {
        std::map<std::string, ChipAuthenticationVariant, std::less<>> t;
        for (const auto& [familyArc, agreement] :
             {std::pair{1, KeyAgreement::DH}, std::pair{2, KeyAgreement::ECDH}}) {
            for (const auto& [arc, cipher] : kCipherArcs) {
                const std::string oid =
                    kCaPrefix + std::to_string(familyArc) + "." + std::to_string(arc);
                t.emplace(oid, ChipAuthenticationVariant{oid, agreement, cipher});
            }
        }
        return t;
    }();
    return table;
}

// The 128-bit and 256-bit constants of the Integrated Mapping function.
const Bytes kC0Short{0xA6, 0x68, 0x89, 0x2A, 0x7C, 0x41, 0xE3, 0xCA,
                     0x73, 0x9F, 0x40, 0xB0, 0x57, 0xD8, 0x59, 0x04};
const Bytes kC1Short{0xA4, 0xE1, 0x36, 0xAC, 0x72, 0x5F, 0x73, 0x8B,
                     0x01, 0xC1, 0xF6, 0x02, 0x17, 0xC1, 0x88, 0xAD};
const Bytes kC0Long{0xD4, 0x63, 0xD6, 0x52, 0x34, 0x12, 0x4E, 0xF7, 0x89, 0x70, 0x54,
                    0x98, 0x6D, 0xCA, 0x0A, 0x17, 0x4E, 0x28, 0xDF, 0x75, 0x8C, 0xBA,
                    0xA0, 0x3F, 0x24, 0x06, 0x16, 0x41, 0x4D, 0x5A, 0x16, 0x76};
const Bytes kC1Long{0x54, 0xBD, 0x72, 0x55, 0xF0, 0xAA, 0xF8, 0x31, 0xBE, 0xC3, 0x42,
                    0x3F, 0xCF, 0x39, 0xD6, 0x9B, 0x6C, 0xBF, 0x06, 0x66, 0x77, 0xD0,
                    0xFA, 0xAE, 0x5A, 0xAD, 0xD9, 0x9D, 0xF8, 0xE5, 0x35, 0x17};

}  // namespace

// kdf cuts its hash to this length, and integratedMappingPrf uses it to choose constants and to
// size each chained key.
std::size_t CipherSuite::keyLength() const {
    switch (cipher_) {
        case SessionCipher::Aes192:
            return 24;
        case SessionCipher::Aes256:
            return 32;
        default:
            return 16;
    }
}

std::size_t CipherSuite::blockSize() const {
    return cipher_ == SessionCipher::TripleDes ? 8 : 16;
}

std::string CipherSuite::name() const {
    switch (cipher_) {
        case SessionCipher::TripleDes:
            return "3DES";
        case SessionCipher::Aes128:
            return "AES-128";
        case SessionCipher::Aes192:
            return "AES-192";
        case SessionCipher::Aes256:
            return "AES-256";
    }
    return "";
}

Bytes CipherSuite::kdf(ByteSpan secret, std::uint32_t counter) const {
    SecretBytes input([&] {
        Bytes in(secret.begin(), secret.end());
        // Appends the counter most significant byte first, so 3 becomes 00 00 00 03.
        for (int shift = 24; shift >= 0; shift -= 8)
            in.push_back(static_cast<std::uint8_t>(counter >> shift));
        return in;
    }());
    // SHA-1 yields 20 bytes, enough for a 16-byte key; the 24- and 32-byte keys need the 32 bytes
    // of SHA-256. The cut below relies on the hash being at least keyLength() long.
    const bool sha256 = cipher_ == SessionCipher::Aes192 || cipher_ == SessionCipher::Aes256;
    SecretBytes hash(crypto::digest(sha256 ? "SHA256" : "SHA1", input));
    return Bytes(hash.bytes().begin(),
                 hash.bytes().begin() + static_cast<std::ptrdiff_t>(keyLength()));
}

Bytes CipherSuite::cbcZeroIv(ByteSpan key, ByteSpan data, bool encrypt) const {
    // The 3DES helper takes no IV argument, while the AES one is handed 16 zero bytes.
    if (cipher_ == SessionCipher::TripleDes) return crypto::tdesCbc(key, data, encrypt);
    return crypto::aesCbc(key, Bytes(16, 0x00), data, encrypt);
}

Bytes CipherSuite::token(ByteSpan ksMac, ByteSpan data) const {
    Bytes full =
        cipher_ == SessionCipher::TripleDes ? mac(ksMac, pad(data)) : crypto::aesCmac(ksMac, data);
    // Keeps the leading 8 bytes, which shortens the 16-byte AES-CMAC.
    full.resize(8);
    return full;
}

// Runs a chain of CBC encryptions in which t is the first key and s the first plaintext. Each
// round encrypts c1 for output and c0 for the next key, both under the current key.
Bytes CipherSuite::integratedMappingPrf(ByteSpan s, ByteSpan t, std::size_t primeBits) const {
    // k0 = E(t, s); x_i = E(k_{i-1}, c1); k_i = E(k_{i-1}, c0), each truncated
    // to the key size; the output is x_1 | ... | x_n with n·|c| >= |p| + 64.
    const std::size_t keyBytes = keyLength();
    // Goes by key size and not by cipher, so 3DES shares the 128-bit constants with AES-128.
    const bool shortConstants = keyBytes == 16;
    const Bytes& c0 = shortConstants ? kC0Short : kC0Long;
    const Bytes& c1 = shortConstants ? kC1Short : kC1Long;
    if (t.size() != keyBytes) throw CryptoError("Integrated Mapping nonce t of the wrong length");
    // The first encryption must fill a whole key, and CBC without padding needs whole blocks. For
    // AES-192 a 24-byte s fails the block test, so the shortest accepted is 32 bytes.
    if (s.size() < keyBytes || s.size() % blockSize() != 0)
        throw CryptoError("Integrated Mapping needs a nonce s of at least the key length");
    // Has an effect when the ciphertext is longer than the key: AES-192 keeps 24 of 32 bytes. Only
    // keys pass through here; the output blocks x keep their full length.
    auto truncated = [keyBytes](Bytes k) {
        k.resize(keyBytes);
        return SecretBytes(std::move(k));
    };
    SecretBytes k = truncated(cbcZeroIv(t, s, true));
    // Rounds up to whole constants. For a 256-bit prime, 16-byte constants give (256 + 64 + 127) /
    // 128 = 3 rounds and 384 bits, while 32-byte ones give 575 / 256 = 2 rounds and 512 bits.
    const std::size_t n = (primeBits + 64 + 8 * c1.size() - 1) / (8 * c1.size());
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) {
        const SecretBytes x(cbcZeroIv(k, c1, true));
        out.insert(out.end(), x.bytes().begin(), x.bytes().end());
        // Must follow the computation of x, which needs the old key.
        k = truncated(cbcZeroIv(k, c0, true));
    }
    return out;
}

std::string CipherSuite::secureMessagingMode() const {
    return cipher_ == SessionCipher::TripleDes ? "BAC" : "PACE";
}

std::string PaceVariant::name() const {
    return std::string("id-PACE-") + agreementName(agreement) + "-" + mappingName(mapping) + "-" +
           cipherSuffix(cipher);
}

std::string ChipAuthenticationVariant::name() const {
    return std::string("id-CA-") + agreementName(agreement) + "-" + cipherSuffix(cipher);
}

std::optional<PaceVariant> findPaceVariant(std::string_view dottedOid) {
    const auto& table = paceTable();
    const auto it = table.find(dottedOid);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Encodes each table identifier and compares bytes, so no decoder is needed and malformed input
// simply matches nothing instead of throwing.
std::optional<PaceVariant> findPaceVariant(ByteSpan oidContent) {
    for (const auto& [oid, variant] : paceTable()) {
        if (protocolOidBytes(oid) == Bytes(oidContent.begin(), oidContent.end())) return variant;
    }
    return std::nullopt;
}

std::optional<ChipAuthenticationVariant> findChipAuthenticationVariant(std::string_view dottedOid) {
    const auto& table = caTable();
    const auto it = table.find(dottedOid);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Gives the content bytes alone, without tag or length: 0.4.0.127.0.7.2.2.4.4.4 becomes 04 00 7F
// 00 07 02 02 04 04 04.
Bytes protocolOidBytes(std::string_view dottedOid) {
    if (dottedOid.substr(0, kBsiPrefix.size()) != kBsiPrefix)
        throw CryptoError("Not a BSI protocol identifier: " + std::string(dottedOid));
    // 0.4 is the one byte 04; every later arc in base 128.
    Bytes out{0x04};
    // Skips the four characters "0.4." that the first byte already covers.
    std::size_t start = 4;
    while (start < dottedOid.size()) {
        // find returns npos for the last arc, and min turns that into the end of the string.
        const std::size_t dot = std::min(dottedOid.find('.', start), dottedOid.size());
        unsigned long arc = 0;
        const auto [end, ec] =
            std::from_chars(dottedOid.data() + start, dottedOid.data() + dot, arc);
        // An empty arc sets ec, and a stray character stops the parse before the dot. The upper
        // limit keeps an arc within 28 bits, or four base-128 digits.
        if (ec != std::errc{} || end != dottedOid.data() + dot || arc > 0x0FFFFFFF)
            throw CryptoError("Invalid protocol identifier: " + std::string(dottedOid));
        Bytes digits{static_cast<std::uint8_t>(arc & 0x7F)};
        // Puts higher digits in front with the continuation bit set, leaving the last byte without
        // it: 300 becomes 82 2C.
        for (arc >>= 7; arc != 0; arc >>= 7)
            digits.insert(digits.begin(), static_cast<std::uint8_t>(0x80 | (arc & 0x7F)));
        out.insert(out.end(), digits.begin(), digits.end());
        start = dot + 1;
    }
    return out;
}

}  // namespace kaveli::access
