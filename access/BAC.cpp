/*
 * Runs the BAC handshake: two 3DES keys, derived from the MRZ or handed in, encrypt and
 * authenticate an exchange of nonces and key halves with the chip, and the key halves yield the
 * session keys. The derivation methods store kEnc_ and kMac_, authentication() adds both nonces
 * and our key half, and sessionKeys() reads these five members back, so the three stages have to
 * run in that order on one object. A second run overwrites the members, so an answer fits just the
 * latest authentication() call.
 */
#include "access/BAC.h"

#include <bit>

#include "access/CryptoSupport.h"
#include "access/Random.h"
#include "access/SecureMessaging.h"
#include "transport/Hex.h"

namespace kaveli::access {

const Bytes BAC::KENC = {0x00, 0x00, 0x00, 0x01};
const Bytes BAC::KMAC = {0x00, 0x00, 0x00, 0x02};

BAC::BAC(Iso7816& iso7816) : TraceLogger("BAC"), iso7816_(iso7816) {}

// checked() is an optional, so the comparison with true sends both an unchecked MRZ and one that
// failed earlier through checkMRZ(); an invalid length makes that throw.
BacSessionKeys BAC::authenticationAndEstablishmentOfSessionKeys(MRZ& mrz) {
    // The result does not stop the protocol: the session refuses a failing
    // MRZ before it calls BAC.
    if (mrz.checked() != true) mrz.checkMRZ();
    derivationOfDocumentBasicAccesKeys(mrz);
    return run();
}

BacSessionKeys BAC::authenticationAndEstablishmentOfSessionKeys_IDCard(ByteSpan kenc,
                                                                       ByteSpan kmac) {
    derivationOfDocumentBasicAccesKeys_IDCard(kenc, kmac);
    return run();
}

BacSessionKeys BAC::run() {
    log("Get Challenge");
    const Bytes rndIcc = iso7816_.getChallenge();
    log("RND.ICC: " + binToHexRep(rndIcc));
    const Bytes data = authentication(rndIcc);
    log("Mutual Authentication");
    // 28 is hex for 40 and serves as Lc and Le: a 32-byte cryptogram and an 8-byte MAC go out, and
    // the same layout comes back.
    const Bytes answer =
        iso7816_.transmit(CommandAPDU("00", "82", "00", "00", "28", binToHexRep(data), "28"),
                          "Mutual Authentication");
    return sessionKeys(answer);
}

SecretBytes BAC::mrz_information(MRZ& mrz) {
    // The fields stay empty until checkMRZ() has split the zone, and the loop dereferences them
    // unchecked. A failed check digit still leaves them filled.
    if (!mrz.docNumber()) mrz.checkMRZ();
    std::string info;
    for (const auto* field : {&mrz.docNumber(), &mrz.dateOfBirth(), &mrz.dateOfExpiry()}) {
        info += (*field)->first + (*field)->second;
    }
    SecretBytes out(Bytes(info.begin(), info.end()));
    wipe(info);
    return out;
}

BacKeys BAC::derivationOfDocumentBasicAccesKeys(MRZ& mrz) {
    const SecretBytes info = mrz_information(mrz);
    Bytes digest = crypto::sha1(info);
    // SHA-1 gives 20 bytes; the first 16 become the seed and the last 4 are dropped.
    const SecretBytes kseed(Bytes(digest.begin(), digest.begin() + 16));
    wipe(digest);
    log("Derivation of the document basic access keys");
    kEnc_ = SecretBytes(keyDerivation(kseed, KENC));
    kMac_ = SecretBytes(keyDerivation(kseed, KMAC));
    return {kEnc_, kMac_};
}

BacKeys BAC::derivationOfDocumentBasicAccesKeys_IDCard(ByteSpan kenc, ByteSpan kmac) {
    kEnc_ = SecretBytes(kenc);
    kMac_ = SecretBytes(kmac);
    return {kEnc_, kMac_};
}

Bytes BAC::keyDerivation(ByteSpan kseed, ByteSpan c) {
    const Bytes counter(c.begin(), c.end());
    if (counter != KENC && counter != KMAC) throw BACException("Bad parameter (c=0 or c=1)");
    // The lambda keeps the joined seed and counter out of a named plain buffer in this scope.
    SecretBytes d([&] {
        Bytes in(kseed.begin(), kseed.end());
        in.insert(in.end(), counter.begin(), counter.end());
        return in;
    }());
    Bytes h = crypto::sha1(d);
    Bytes key = DESParity(ByteSpan(h).first(16));
    wipe(h);
    return key;
}

Bytes BAC::DESParity(ByteSpan bytes) {
    Bytes out;
    out.reserve(bytes.size());
    for (std::uint8_t b : bytes) {
        // Odd parity over the upper seven bits: 0x00 has none set and becomes 0x01; 0xFF is cut to
        // 0xFE, which has seven set and stays 0xFE.
        const std::uint8_t high = b & 0xFE;
        const bool even = std::popcount(static_cast<unsigned>(high)) % 2 == 0;
        out.push_back(static_cast<std::uint8_t>(high | (even ? 1 : 0)));
    }
    return out;
}

Bytes BAC::authentication(ByteSpan rnd_icc, std::optional<Bytes> rnd_ifd,
                          std::optional<Bytes> kifd) {
    if (rnd_icc.size() != 8)
        throw BACException("RND.ICC must be 8 bytes, got " + std::to_string(rnd_icc.size()));
    rndIcc_.assign(rnd_icc.begin(), rnd_icc.end());
    rndIfd_ = rnd_ifd ? std::move(*rnd_ifd) : randomBytes(8);
    kIfd_ = SecretBytes(kifd ? std::move(*kifd) : randomBytes(16));
    if (rndIfd_.size() != 8 || kIfd_.size() != 16)
        throw BACException("RND.IFD must be 8 bytes and KIFD 16");
    log("RND.IFD: " + binToHexRep(rndIfd_));

    // 8 + 8 + 16 = 32 bytes, four whole DES blocks, so tdesCbc() takes them without padding.
    SecretBytes s([&] {
        Bytes in = rndIfd_;
        in.insert(in.end(), rndIcc_.begin(), rndIcc_.end());
        in.insert(in.end(), kIfd_.bytes().begin(), kIfd_.bytes().end());
        return in;
    }());
    const Bytes eifd = crypto::tdesCbc(kEnc_, s, true);
    const Bytes mifd = mac(kMac_, pad(eifd));
    log("EIFD: " + binToHexRep(eifd));
    log("MIFD: " + binToHexRep(mifd));
    Bytes data = eifd;
    data.insert(data.end(), mifd.begin(), mifd.end());
    log("Command data: " + binToHexRep(data));
    return data;
}

BacSessionKeys BAC::sessionKeys(ByteSpan data) {
    if (data.size() != 40) {
        throw BACException("The chip's authentication answer must be 40 bytes, got " +
                           std::to_string(data.size()));
    }
    const ByteSpan eicc = data.first(32);
    const ByteSpan micc = data.subspan(32, 8);
    // The MAC covers the ciphertext and is checked before decryption, so an altered answer stops
    // here.
    if (!crypto::equalConstantTime(mac(kMac_, pad(eicc)), micc)) {
        throw BACException("The MAC of the chip's authentication answer is wrong");
    }
    const SecretBytes r(crypto::tdesCbc(kEnc_, eicc, false));
    // Bytes 8 to 15 must repeat our nonce, which ties the answer to this run rather than to an
    // earlier one.
    if (!crypto::equalConstantTime(r.span().subspan(8, 8), rndIfd_)) {
        throw BACException("The chip's answer does not return our RND.IFD");
    }
    const ByteSpan kicc = r.span().subspan(16, 16);
    // XOR of both key halves: neither side fixes the seed alone.
    SecretBytes kseed([&] {
        Bytes x(16);
        for (std::size_t i = 0; i < 16; ++i) x[i] = kIfd_[i] ^ kicc[i];
        return x;
    }());
    BacSessionKeys keys{
        SecretBytes(keyDerivation(kseed, KENC)), SecretBytes(keyDerivation(kseed, KMAC)), {}};
    // Nonces ending in 05 06 07 08 (chip) and 15 16 17 18 (ours) give the SSC 05 06 07 08 15 16 17
    // 18.
    keys.ssc.assign(rndIcc_.end() - 4, rndIcc_.end());
    keys.ssc.insert(keys.ssc.end(), rndIfd_.end() - 4, rndIfd_.end());
    log("SSC: " + binToHexRep(keys.ssc));
    return keys;
}

}  // namespace kaveli::access
