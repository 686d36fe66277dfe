/*
 * Runs PACE with the chip: it selects the protocol, decrypts the chip's nonce, maps it to a fresh
 * generator, agrees on a secret, derives session keys and compares tokens. performPACE() drives
 * these steps through a PaceGroup and a CipherSuite, so one flow serves different groups, ciphers
 * and mappings, while local helpers build the commands and take the answers apart. Malformed
 * answers throw, whereas a token that is missing or wrong gives an empty optional. PaceCurve
 * offers the point arithmetic on brainpoolP256r1 separately, and secureMessagingFor() turns the
 * resulting keys into a channel.
 */
#include "access/Pace.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cctype>
#include <climits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "access/CryptoSupport.h"
#include "access/Random.h"
#include "access/TLV.h"
#include "lds/BerTlv.h"
#include "transport/Hex.h"

namespace kaveli::access {

namespace {

constexpr std::size_t kCoordinateSize = 32;
// One prefix byte and two 32-byte coordinates: 65 bytes.
constexpr std::size_t kPointSize = 1 + 2 * kCoordinateSize;
constexpr std::size_t kTokenSize = 8;
const char* const kLabel = "PACE";
// The longest data field of a short command.
constexpr std::size_t kMaxShortCommandData = 255;

using BnCtx = OpenSslPtr<BN_CTX, BN_CTX_free>;

BnCtx newCtx() {
    BnCtx ctx(BN_CTX_new());
    if (!ctx) throw CryptoError("BN_CTX_new failed");
    return ctx;
}

BigInt newBigInt() {
    BigInt n(BN_new());
    if (!n) throw CryptoError("BN_new failed");
    return n;
}

// long_to_bytearray() yields the shortest form, so roughly one coordinate in 256 comes out a byte
// short. The zeros go in front because the value is big-endian; input that is already wide enough
// is returned unchanged.
Bytes leftPad(Bytes bytes, std::size_t width) {
    if (bytes.size() < width) bytes.insert(bytes.begin(), width - bytes.size(), 0x00);
    return bytes;
}

// Values above 127 are copied as they stand, without base-128 splitting, so the vector has to hold
// the content bytes of the identifier: {4, 0, 127} becomes 04 00 7F.
Bytes oidBytes(const std::vector<int>& algorithmOid) {
    Bytes out;
    for (int arc : algorithmOid) {
        if (arc < 0 || arc > 255) {
            throw CardException("PACE protocol identifier arc out of one-byte range: " +
                                std::to_string(arc));
        }
        out.push_back(static_cast<std::uint8_t>(arc));
    }
    if (out.size() > 100) throw CardException("PACE protocol identifier too long");
    return out;
}

std::string lengthHex(std::size_t n) {
    return intToHexRep(n);
}

std::string lowerHex(ByteSpan bytes) {
    std::string hex = binToHexRep(bytes);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

// The element at `path` in a General Authenticate answer; CryptoError when the
// answer is malformed or lacks it.
lds::TlvElement answerObject(ByteSpan answer, std::initializer_list<std::uint32_t> path) {
    std::optional<lds::TlvElement> object;
    try {
        object = lds::tlvFind(answer, path);
    } catch (const lds::BerTlvException& e) {
        throw CryptoError(std::string("Malformed PACE answer: ") + e.what());
    }
    if (!object) {
        // The message spells the missing path as tags joined by a slash, such as 7C/80, and
        // carries no value from the answer.
        std::string where;
        for (const std::uint32_t tag : path)
            where += (where.empty() ? "" : "/") + binToHexRep(lds::berTag(tag));
        throw CryptoError("PACE answer without data object " + where);
    }
    return *object;
}

}  // namespace

// BN_bin2bn takes its length as int, hence the bound. The bytes are read as unsigned and
// big-endian; empty input gives 0.
BigInt hex_to_int(ByteSpan bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Integer too large");
    BigInt n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!n) throw CryptoError("BN_bin2bn failed");
    return n;
}

Bytes long_to_bytearray(const BIGNUM* value, bool littleEndian) {
    if (BN_is_negative(value)) throw CryptoError("long_to_bytearray needs a non-negative integer");
    // BN_num_bytes is 0 for the value zero, yet the result is then one 00 byte and not an empty
    // array. The value 256 gives 01 00, or 00 01 with littleEndian.
    const int size = BN_num_bytes(value);
    Bytes out(static_cast<std::size_t>(size == 0 ? 1 : size), 0x00);
    if (size > 0) {
        const int written = littleEndian ? BN_bn2lebinpad(value, out.data(), size)
                                         : BN_bn2binpad(value, out.data(), size);
        if (written != size) throw CryptoError("BIGNUM conversion failed");
    }
    return out;
}

// Adds one to the big-endian number in bytes 0 to index and leaves later bytes alone. With index
// 1, 00 FF 07 becomes 01 00 07, and FF FF 07 wraps to 00 00 07 without an error.
void incrementAtIndex(Bytes& counter, std::size_t index) {
    if (index >= counter.size())
        throw std::out_of_range("incrementAtIndex: index outside the counter");
    // The test comes before the decrement, so the unsigned i still reaches 0 in the body and the
    // loop ends without using a wrapped index.
    for (std::size_t i = index + 1; i-- > 0;) {
        if (++counter[i] != 0) return;
    }
}

PaceCurve::PaceCurve() : group_(EC_GROUP_new_by_curve_name(NID_brainpoolP256r1)) {
    if (!group_) throw CryptoError("brainpoolP256r1 is unavailable");
}

PaceCurve::~PaceCurve() = default;

EcPoint PaceCurve::decode(ByteSpan point) const {
    // 04 | X | Y; the X coordinate is bytes 1..32, Y the rest.
    if (point.size() != kPointSize) {
        throw CryptoError("Public point of " + std::to_string(point.size()) +
                          " bytes, expected 65");
    }
    BigInt x = hex_to_int(point.subspan(1, kCoordinateSize));
    BigInt y = hex_to_int(point.subspan(1 + kCoordinateSize));
    BnCtx ctx = newCtx();
    BigInt p = newBigInt();
    if (EC_GROUP_get_curve(group_.get(), p.get(), nullptr, nullptr, ctx.get()) != 1) {
        throw CryptoError("EC_GROUP_get_curve failed");
    }
    EcPoint result(EC_POINT_new(group_.get()));
    // Coordinates that are not below the prime are refused instead of being reduced. The curve
    // test matters to multiply() and mapGenerator(), because the group formulas hold just for
    // points on the curve.
    if (!result || BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0 ||
        EC_POINT_set_affine_coordinates(group_.get(), result.get(), x.get(), y.get(), ctx.get()) !=
            1 ||
        EC_POINT_is_on_curve(group_.get(), result.get(), ctx.get()) != 1) {
        throw CryptoError("Public point is not on brainpoolP256r1");
    }
    return result;
}

// The point at infinity has no affine coordinates, so it is refused before they are asked for.
// publicKey(), multiply() and mapGenerator() return through here, so a scalar that is a multiple
// of the group order ends in this error too.
Bytes PaceCurve::encode(const ec_point_st* point) const {
    if (EC_POINT_is_at_infinity(group_.get(), point) == 1) {
        throw CryptoError("Point at infinity in the PACE computation");
    }
    BnCtx ctx = newCtx();
    BigInt x = newBigInt();
    BigInt y = newBigInt();
    if (EC_POINT_get_affine_coordinates(group_.get(), point, x.get(), y.get(), ctx.get()) != 1) {
        throw CryptoError("EC_POINT_get_affine_coordinates failed");
    }
    // Points H, G' and K are secret too: the coordinate copies are wiped.
    Bytes out{0x04};
    // Without the padding, an X with a leading zero byte would shift Y forward; decode() and
    // xCoordinate() count on X at bytes 1 to 32 and Y from 33.
    const SecretBytes xb(leftPad(long_to_bytearray(x.get()), kCoordinateSize));
    const SecretBytes yb(leftPad(long_to_bytearray(y.get()), kCoordinateSize));
    out.insert(out.end(), xb.bytes().begin(), xb.bytes().end());
    out.insert(out.end(), yb.bytes().begin(), yb.bytes().end());
    return out;
}

Bytes PaceCurve::publicKey(ByteSpan scalar) const {
    BigInt k = hex_to_int(scalar);
    EcPoint result(EC_POINT_new(group_.get()));
    BnCtx ctx = newCtx();
    // The third argument of EC_POINT_mul multiplies the group's own generator; the null pair after
    // it adds no second point.
    if (!result ||
        EC_POINT_mul(group_.get(), result.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
        throw CryptoError("EC_POINT_mul failed");
    }
    return encode(result.get());
}

// decode() comes first, so a point off the curve throws before the scalar is used. The generator's
// scalar is passed as null, which leaves the product of scalar and point alone.
Bytes PaceCurve::multiply(ByteSpan scalar, ByteSpan point) const {
    EcPoint q = decode(point);
    BigInt k = hex_to_int(scalar);
    EcPoint result(EC_POINT_new(group_.get()));
    BnCtx ctx = newCtx();
    if (!result ||
        EC_POINT_mul(group_.get(), result.get(), nullptr, q.get(), k.get(), ctx.get()) != 1) {
        throw CryptoError("EC_POINT_mul failed");
    }
    return encode(result.get());
}

Bytes PaceCurve::mapGenerator(ByteSpan s, ByteSpan h) const {
    EcPoint hp = decode(h);
    BigInt sn = hex_to_int(s);
    BigInt one = newBigInt();
    // EC_POINT_mul computes n times G plus m times a point and has no plain addition, so H goes in
    // with the factor one.
    BN_one(one.get());
    EcPoint result(EC_POINT_new(group_.get()));
    BnCtx ctx = newCtx();
    // s·G + 1·H in one call.
    if (!result ||
        EC_POINT_mul(group_.get(), result.get(), sn.get(), hp.get(), one.get(), ctx.get()) != 1) {
        throw CryptoError("EC_POINT_mul failed");
    }
    return encode(result.get());
}

// Skips the prefix byte and takes the next 32. Just the size is checked here, not whether the
// point lies on the curve.
Bytes PaceCurve::xCoordinate(ByteSpan point) {
    if (point.size() != kPointSize) throw CryptoError("Encoded point of the wrong size");
    return Bytes(point.begin() + 1, point.begin() + 1 + kCoordinateSize);
}

// Both sides compute the token over these exact bytes, so order and tags are fixed. A 10-byte
// identifier and a 65-byte point take 12 + 67 = 79 bytes inside the 7F49 object.
Bytes publicKeyDataObject(ByteSpan oid, ByteSpan point) {
    return lds::tlv(0x7F49, {lds::tlv(0x06, oid), lds::tlv(0x86, point)});
}

// The value is copied out, so the result does not depend on the answer's buffer.
Bytes dynamicAuthenticationObject(ByteSpan answer, std::uint8_t tag) {
    const ByteSpan value = answerObject(answer, {0x7C, tag}).value;
    return Bytes(value.begin(), value.end());
}

// An absent token is a result here and not an error: without an 86 the optional is empty, while an
// answer without 7C throws.
std::optional<Bytes> chipAuthenticationToken(ByteSpan answer) {
    const ByteSpan objects = answerObject(answer, {0x7C}).value;
    const TlvMap parsed = TLV(std::vector<std::string>{"86", "87", "88"}).parse(lowerHex(objects));
    // The references of 87 and 88 are decoded for completeness; nothing uses them.
    for (const char* reference : {"87", "88"}) {
        if (const std::string* value = parsed.find(reference)) (void)hexRepToBin(*value);
    }
    const std::string* token = parsed.find("86");
    if (token == nullptr) return std::nullopt;
    return hexRepToBin(*token);
}

Bytes authenticationToken(ByteSpan ksMac, ByteSpan oid, ByteSpan point) {
    Bytes mac = PaceCrypto{}.getCMAC(ksMac, publicKeyDataObject(oid, point));
    // The front 8 bytes of the CMAC form the token; the rest is cut off.
    mac.resize(kTokenSize);
    return mac;
}

// Stricter than dynamicAuthenticationObject(), which looks up a path: exactly one 7C holding
// exactly one object of the wanted tag is accepted, so additional objects beside it lead to an
// error.
Bytes expectDynamicAuthenticationObject(ByteSpan answer, std::uint8_t tag) {
    const std::string expected = binToHexRep(Bytes{tag});
    // Both parsing levels lie inside the try, so a BerTlvException from the inner one is
    // translated as well. The CryptoErrors thrown in here pass the handler untouched.
    try {
        const std::vector<lds::TlvElement> outer = lds::tlvElements(answer);
        if (outer.size() != 1 || outer[0].tagCode() != 0x7C)
            throw CryptoError("PACE answer is not one dynamic authentication data object (7C)");
        const std::vector<lds::TlvElement> inner = outer[0].children();
        if (inner.size() != 1 || inner[0].tagCode() != tag) {
            std::string found;
            for (const lds::TlvElement& e : inner)
                found += (found.empty() ? "" : " ") + e.tagText();
            throw CryptoError("PACE answer holds [" + found + "] where 7C/" + expected +
                              " was expected");
        }
        return Bytes(inner[0].value.begin(), inner[0].value.end());
    } catch (const lds::BerTlvException& e) {
        throw CryptoError(std::string("Malformed PACE answer: ") + e.what());
    }
}

// PaceKeys carries the cipher beside the keys, so the channel's mode follows from the variant that
// was negotiated and is not chosen a second time.
std::shared_ptr<SecureMessaging> secureMessagingFor(const PaceKeys& keys) {
    const CipherSuite suite(keys.cipher);
    return std::make_shared<SecureMessaging>(keys.ksEnc.bytes(), keys.ksMac.bytes(), Bytes{},
                                             suite.secureMessagingMode());
}

// The chip's data is its mapping private key divided by its static private key. Multiplying it
// with the static public key must therefore give back the mapping key seen during PACE, which
// shows that the chip knows the static private key. The static key is checked against the group
// before it enters the multiplication. The group has to be the one PACE ran on, not the mapped
// one.
bool verifyChipAuthenticationMapping(const PaceGroup& group,
                                     const ChipAuthenticationMappingData& data,
                                     ByteSpan chipStaticKey) {
    group.checkPublicKey(chipStaticKey);
    const Bytes expected = group.multiplyPublicKey(data.caData, chipStaticKey);
    return crypto::equalConstantTime(expected, data.chipMappingKey);
}

Pace::Pace(Iso7816& connection) : connection_(connection) {}

namespace {

// General Authenticate with one dynamic authentication data object, chained.
// The public keys of the 2048-bit DH groups do not fit a short command: those
// steps go as extended-length commands (the chaining bit already links the
// protocol's steps, so it cannot also split one), and their extended Le lets
// the chip's key of the same size come back whole.
Bytes generalAuthenticate(Iso7816& connection, std::uint8_t tag, ByteSpan value, bool last) {
    const Bytes data = lds::tlv(0x7C, lds::tlv(tag, value));
    // A 65-byte point needs 2 + 2 + 65 = 69 bytes and goes out as a short command. A 256-byte DH
    // key needs 4 + 4 + 256 = 264, more than one length byte can express, and goes extended.
    const bool extended = data.size() > kMaxShortCommandData;
    if (extended) {
        // Header, 00 and two length bytes, the data, and a two-byte Le.
        const std::size_t size = 4 + 3 + data.size() + 2;
        // The check comes before sending, so the error can name both sizes: 264 data bytes make a
        // command of 273. A reader that reports no limit is tried as it is.
        const std::optional<std::size_t> carried = connection.reader().maxApduSize();
        if (carried && *carried < size)
            throw CardException("PACE needs a General Authenticate of " + std::to_string(size) +
                                " bytes; the reader carries " + std::to_string(*carried));
    }
    // Class byte 10 announces that another command of the chain follows, and 00 ends it. The
    // extended Lc for 264 bytes is 000108, and Le takes the matching two-byte form 0000.
    return connection.transmit(
        CommandAPDU(last ? "00" : "10", "86", "00", "00",
                    extended ? "00" + intToHexRep(data.size(), 4) : lengthHex(data.size()),
                    binToHexRep(data), extended ? "0000" : "00"),
        kLabel);
}

// The Integrated Mapping answer carries no mapping data: 7C 00, or an empty 82.
void expectEmptyMappingAnswer(ByteSpan answer) {
    // The empty handler lets a malformed answer reach the same throw as one with a wrong tag or
    // with content; just the two accepted forms return early.
    try {
        const std::vector<lds::TlvElement> outer = lds::tlvElements(answer);
        if (outer.size() == 1 && outer[0].tagCode() == 0x7C) {
            const std::vector<lds::TlvElement> inner = outer[0].children();
            if (inner.empty() ||
                (inner.size() == 1 && inner[0].tagCode() == 0x82 && inner[0].value.empty()))
                return;
        }
    } catch (const lds::BerTlvException&) {
    }
    throw CryptoError("Integrated Mapping answer is not an empty 7C object");
}

// The data objects of the mutual authentication answer: exactly one 7C
// holding the token 86, the certification authority references 87 and 88
// (chips add them after Terminal Authentication, some also without it) and,
// with Chip Authentication Mapping, the encrypted data 8A; each at most once.
std::map<std::uint32_t, Bytes> mutualAuthenticationObjects(ByteSpan answer, bool cam) {
    std::map<std::uint32_t, Bytes> objects;
    try {
        const std::vector<lds::TlvElement> outer = lds::tlvElements(answer);
        if (outer.size() != 1 || outer[0].tagCode() != 0x7C)
            throw CryptoError("PACE answer is not one dynamic authentication data object (7C)");
        for (const lds::TlvElement& e : outer[0].children()) {
            const std::uint32_t tag = e.tagCode();
            // 8A counts as known with Chip Authentication Mapping and is refused otherwise.
            // Missing objects are not noticed here: performPACE() decides what the absence of 86
            // or 8A means.
            const bool known = tag == 0x86 || tag == 0x87 || tag == 0x88 || (cam && tag == 0x8A);
            if (!known)
                throw CryptoError("PACE answer holds an unexpected data object " + e.tagText());
            // emplace keeps the first entry and reports false for a repeated tag, so a duplicate
            // is an error and cannot replace the earlier value.
            if (!objects.emplace(tag, Bytes(e.value.begin(), e.value.end())).second)
                throw CryptoError("PACE answer holds data object " + e.tagText() + " twice");
        }
    } catch (const lds::BerTlvException& e) {
        throw CryptoError(std::string("Malformed PACE answer: ") + e.what());
    }
    return objects;
}

// A chip that sends the terminal's own key back does not know the password.
void refuseReflection(ByteSpan chipKey, ByteSpan terminalKey, const char* which) {
    if (crypto::equalConstantTime(chipKey, terminalKey))
        throw CryptoError(std::string("The chip's ") + which +
                          " equals the terminal's: a reflecting chip is refused");
}

}  // namespace

std::optional<PaceKeys> Pace::performPACE(const std::vector<int>& algorithm_oid, ByteSpan password,
                                          int pw_ref) {
    // The full overload takes the group by reference, and this local owner keeps it alive until
    // that call has returned.
    const std::unique_ptr<PaceGroup> brainpool = standardizedDomainParameters(13);
    return performPACE(algorithm_oid, password, pw_ref, *brainpool);
}

std::optional<PaceKeys> Pace::performPACE(const std::vector<int>& algorithm_oid, ByteSpan password,
                                          int pw_ref, const PaceGroup& domain,
                                          std::optional<std::int64_t> parameterReference) {
    // Identifier, password reference, group kind and parameter identifier are checked before the
    // first command, so unusable arguments throw without changing the chip's state.
    const Bytes oid = oidBytes(algorithm_oid);
    if (pw_ref < 0 || pw_ref > 255) throw CardException("PACE password reference out of range");
    const std::optional<PaceVariant> variant = findPaceVariant(oid);
    if (!variant) throw CardException("Unsupported PACE protocol identifier " + binToHexRep(oid));
    // The identifier fixes the kind of key agreement, and the group has to be of that same kind;
    // the mismatch is caught here with both names at hand.
    if (variant->agreement != domain.agreement())
        throw CardException(variant->name() + " does not run on " + domain.name());
    const CipherSuite suite(variant->cipher);

    // 1. MSE:Set AT: protocol, password reference, and the domain parameters
    //    when the chip has to be told which.
    Bytes mse = lds::tlv(0x80, oid);
    // With a 10-byte identifier the data is 12 + 3 = 15 bytes; a parameter identifier adds another
    // 3 for 18.
    const Bytes reference = lds::tlv(0x83, Bytes{static_cast<std::uint8_t>(pw_ref)});
    mse.insert(mse.end(), reference.begin(), reference.end());
    if (parameterReference) {
        if (*parameterReference < 0 || *parameterReference > 255)
            throw CardException("PACE domain parameter identifier out of range");
        const Bytes id = lds::tlv(0x84, Bytes{static_cast<std::uint8_t>(*parameterReference)});
        mse.insert(mse.end(), id.begin(), id.end());
    }
    connection_.transmit(
        CommandAPDU("00", "22", "C1", "A4", lengthHex(mse.size()), binToHexRep(mse)), kLabel);

    // 2.-3. The encrypted nonce z and s = D(K_pi, z).
    const Bytes z = expectDynamicAuthenticationObject(
        connection_.transmit(CommandAPDU("10", "86", "00", "00", "02", "7C00", "00"), kLabel),
        0x80);
    // Decryption runs without padding and so needs whole blocks: 16 bytes suit both 8-byte and
    // 16-byte blocks, 20 suit neither. Refusing an empty z keeps the mapping from running without
    // a nonce.
    if (z.empty() || z.size() % suite.blockSize() != 0 || z.size() > 64) {
        throw CryptoError("PACE encrypted nonce of " + std::to_string(z.size()) +
                          " bytes is no whole number of " + suite.name() + " blocks");
    }
    // The number separates the derived keys: 3 for the nonce key from the password, 1 and 2
    // further down for encryption and MAC from the shared secret. A wrong password goes unnoticed
    // at this point, because s is then merely another value; it shows when the tokens are
    // compared.
    const SecretBytes kPi(suite.kdf(password, 3));
    const SecretBytes s(suite.cbcZeroIv(kPi, z, false));

    // 4.-6. The mapping to an ephemeral generator.
    std::unique_ptr<PaceGroup> mapped;
    // Stays empty with Integrated Mapping. The other branch fills it, and Chip Authentication
    // Mapping needs it again after the tokens.
    Bytes chipMappingKey;
    if (variant->mapping == PaceMapping::Integrated) {
        // t travels unencrypted and the chip returns no data of its own. Both sides compute r from
        // s and t, so a side with a different s arrives at a different generator.
        const SecretBytes t(randomBytes(suite.keyLength()));
        expectEmptyMappingAnswer(generalAuthenticate(connection_, 0x81, t, false));
        const SecretBytes r(suite.integratedMappingPrf(s, t, domain.primeBits()));
        mapped = domain.integratedMapping(r);
    } else {
        const SecretBytes x1 = domain.generatePrivateKey();
        const Bytes mappingKey = domain.publicKey(x1);
        chipMappingKey = expectDynamicAuthenticationObject(
            generalAuthenticate(connection_, 0x81, mappingKey, false), 0x82);
        // A key from the chip is checked before a private key is combined with it, here and again
        // for the ephemeral key.
        domain.checkPublicKey(chipMappingKey);
        refuseReflection(chipMappingKey, mappingKey, "mapping key");
        mapped = domain.genericMapping(s, x1, chipMappingKey);
    }

    // 7.-8. Ephemeral keys on the mapped generator.
    const SecretBytes x2 = mapped->generatePrivateKey();
    const Bytes ephemeralKey = mapped->publicKey(x2);
    const Bytes chipEphemeralKey = expectDynamicAuthenticationObject(
        generalAuthenticate(connection_, 0x83, ephemeralKey, false), 0x84);
    mapped->checkPublicKey(chipEphemeralKey);
    refuseReflection(chipEphemeralKey, ephemeralKey, "ephemeral key");

    // 9.-10. Shared secret and session keys.
    const SecretBytes secret = mapped->sharedSecret(x2, chipEphemeralKey);
    // chipAuthentication starts out empty and is filled at the very end, for Chip Authentication
    // Mapping alone.
    PaceKeys keys{SecretBytes(suite.kdf(secret, 1)), SecretBytes(suite.kdf(secret, 2)),
                  variant->cipher, std::nullopt};

    // 11.-12. Mutual authentication: our token over the chip's key.
    const std::uint32_t keyTag = domain.publicKeyTag();
    // One template serves both directions, and just the public key differs: we send the MAC over
    // the chip's key and expect the MAC over ours. Swapping the two would make an honest chip
    // fail.
    auto token = [&](ByteSpan key) {
        return suite.token(keys.ksMac,
                           lds::tlv(0x7F49, {lds::tlv(0x06, oid), lds::tlv(keyTag, key)}));
    };
    const Bytes terminalToken = token(chipEphemeralKey);
    const bool cam = variant->mapping == PaceMapping::ChipAuthentication;
    // The flag true ends the command chain that the nonce request opened.
    const Bytes answer = generalAuthenticate(connection_, 0x85, terminalToken, true);
    const std::map<std::uint32_t, Bytes> objects = mutualAuthenticationObjects(answer, cam);

    // 13. The chip's token over our key; never our own token sent back.
    const auto chipToken = objects.find(0x86);
    // A missing, returned or wrong token gives the same empty optional, which the caller can tell
    // from the exceptions for malformed answers. The derived keys are dropped with it.
    if (chipToken == objects.end()) return std::nullopt;
    if (crypto::equalConstantTime(chipToken->second, terminalToken)) return std::nullopt;
    if (!crypto::equalConstantTime(chipToken->second, token(ephemeralKey))) return std::nullopt;

    if (cam) {
        // The chip's encrypted Chip Authentication data: IV = E(KSenc, -1).
        const auto encrypted = objects.find(0x8A);
        // By now the token has matched, so the password is proven and missing data is a protocol
        // error that throws, not an empty result.
        if (encrypted == objects.end())
            throw CryptoError("Chip Authentication Mapping answer without its data (8A)");
        // Sixteen FF bytes are -1 as a 128-bit number. AES is called directly and not through the
        // suite, since this mapping is defined with AES ciphers.
        const Bytes iv = crypto::aesEcb(keys.ksEnc, Bytes(16, 0xFF), true);
        const Bytes& cryptogram = encrypted->second;
        if (cryptogram.empty() || cryptogram.size() % 16 != 0)
            throw CryptoError("Chip Authentication data is not whole AES blocks");
        const SecretBytes padded(crypto::aesCbc(keys.ksEnc, iv, cryptogram, false));
        const SecretBytes caData(unpad(padded));
        // Padding adds at least one byte, so an unchanged length after unpad() means that none was
        // found.
        if (caData.size() == padded.size())
            throw CryptoError("Chip Authentication data without its padding");
        // The mapping key of this run travels with the data because
        // verifyChipAuthenticationMapping() compares against it. That proof is left to the caller:
        // it needs the chip's static public key, which is not an argument here.
        keys.chipAuthentication = ChipAuthenticationMappingData{chipMappingKey, caData};
    }
    return keys;
}

}  // namespace kaveli::access
