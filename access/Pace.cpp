#include "access/Pace.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cctype>
#include <climits>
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
constexpr std::size_t kPointSize = 1 + 2 * kCoordinateSize;
constexpr std::size_t kTokenSize = 8;
constexpr std::size_t kNonceSize = 16;
const char* const kLabel = "PACE";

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

Bytes leftPad(Bytes bytes, std::size_t width) {
    if (bytes.size() < width) bytes.insert(bytes.begin(), width - bytes.size(), 0x00);
    return bytes;
}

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
        std::string where;
        for (const std::uint32_t tag : path)
            where += (where.empty() ? "" : "/") + binToHexRep(lds::berTag(tag));
        throw CryptoError("PACE answer without data object " + where);
    }
    return *object;
}

}  // namespace

BigInt hex_to_int(ByteSpan bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Integer too large");
    BigInt n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    if (!n) throw CryptoError("BN_bin2bn failed");
    return n;
}

Bytes long_to_bytearray(const BIGNUM* value, bool littleEndian) {
    if (BN_is_negative(value)) throw CryptoError("long_to_bytearray needs a non-negative integer");
    const int size = BN_num_bytes(value);
    Bytes out(static_cast<std::size_t>(size == 0 ? 1 : size), 0x00);
    if (size > 0) {
        const int written = littleEndian ? BN_bn2lebinpad(value, out.data(), size)
                                         : BN_bn2binpad(value, out.data(), size);
        if (written != size) throw CryptoError("BIGNUM conversion failed");
    }
    return out;
}

void incrementAtIndex(Bytes& counter, std::size_t index) {
    if (index >= counter.size())
        throw std::out_of_range("incrementAtIndex: index outside the counter");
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
    if (!result || BN_cmp(x.get(), p.get()) >= 0 || BN_cmp(y.get(), p.get()) >= 0 ||
        EC_POINT_set_affine_coordinates(group_.get(), result.get(), x.get(), y.get(), ctx.get()) !=
            1 ||
        EC_POINT_is_on_curve(group_.get(), result.get(), ctx.get()) != 1) {
        throw CryptoError("Public point is not on brainpoolP256r1");
    }
    return result;
}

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
    if (!result ||
        EC_POINT_mul(group_.get(), result.get(), k.get(), nullptr, nullptr, ctx.get()) != 1) {
        throw CryptoError("EC_POINT_mul failed");
    }
    return encode(result.get());
}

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

Bytes PaceCurve::xCoordinate(ByteSpan point) {
    if (point.size() != kPointSize) throw CryptoError("Encoded point of the wrong size");
    return Bytes(point.begin() + 1, point.begin() + 1 + kCoordinateSize);
}

Bytes publicKeyDataObject(ByteSpan oid, ByteSpan point) {
    return lds::tlv(0x7F49, {lds::tlv(0x06, oid), lds::tlv(0x86, point)});
}

Bytes dynamicAuthenticationObject(ByteSpan answer, std::uint8_t tag) {
    const ByteSpan value = answerObject(answer, {0x7C, tag}).value;
    return Bytes(value.begin(), value.end());
}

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
    mac.resize(kTokenSize);
    return mac;
}

Pace::Pace(Iso7816& connection) : connection_(connection) {}

namespace {

// General Authenticate with one dynamic authentication data object, chained.
Bytes generalAuthenticate(Iso7816& connection, std::uint8_t tag, ByteSpan value, bool last) {
    const Bytes data = lds::tlv(0x7C, lds::tlv(tag, value));
    return connection.transmit(CommandAPDU(last ? "00" : "10", "86", "00", "00",
                                           lengthHex(data.size()), binToHexRep(data), "00"),
                               kLabel);
}

}  // namespace

std::optional<PaceKeys> Pace::performPACE(const std::vector<int>& algorithm_oid, ByteSpan password,
                                          int pw_ref) {
    const Bytes oid = oidBytes(algorithm_oid);
    if (pw_ref < 0 || pw_ref > 255) throw CardException("PACE password reference out of range");

    // 1. MSE:Set AT.
    Bytes mse = lds::tlv(0x80, oid);
    const Bytes reference = lds::tlv(0x83, Bytes{static_cast<std::uint8_t>(pw_ref)});
    mse.insert(mse.end(), reference.begin(), reference.end());
    connection_.transmit(
        CommandAPDU("00", "22", "C1", "A4", lengthHex(mse.size()), binToHexRep(mse)), kLabel);

    // 2. Encrypted nonce: 7C 12 80 10 z.
    const Bytes z = dynamicAuthenticationObject(
        connection_.transmit(CommandAPDU("10", "86", "00", "00", "02", "7C00", "00"), kLabel),
        0x80);
    if (z.size() != kNonceSize) {
        throw CryptoError("PACE encrypted nonce of " + std::to_string(z.size()) +
                          " bytes, expected 16");
    }

    // 3. s = D(K_pi, z).
    const SecretBytes kPi(crypto_.kdf(password, 3));
    const SecretBytes s(crypto_.decryptBlock(kPi, z));

    // 4.-6. Generic Mapping: G' = s·G + x1·Y1.
    const SecretBytes x1(randomBytes(kCoordinateSize));
    const Bytes mappingKey = curve_.publicKey(x1);
    const Bytes chipMappingKey = dynamicAuthenticationObject(
        generalAuthenticate(connection_, 0x81, mappingKey, false), 0x82);
    const SecretBytes h(curve_.multiply(x1, chipMappingKey));
    const SecretBytes mappedGenerator(curve_.mapGenerator(s, h));

    // 7.-8. Ephemeral keys on G'.
    const SecretBytes x2(randomBytes(kCoordinateSize));
    const Bytes ephemeralKey = curve_.multiply(x2, mappedGenerator);
    const Bytes chipEphemeralKey = dynamicAuthenticationObject(
        generalAuthenticate(connection_, 0x83, ephemeralKey, false), 0x84);

    // 9.-10. Shared secret and session keys.
    const SecretBytes agreed(curve_.multiply(x2, chipEphemeralKey));
    const SecretBytes secret(PaceCurve::xCoordinate(agreed));
    PaceKeys keys{SecretBytes(crypto_.kdf(secret, 1)), SecretBytes(crypto_.kdf(secret, 2))};

    // 11.-12. Mutual authentication: our token over the chip's key.
    const Bytes terminalToken = authenticationToken(keys.ksMac, oid, chipEphemeralKey);
    const std::optional<Bytes> chipToken =
        chipAuthenticationToken(generalAuthenticate(connection_, 0x85, terminalToken, true));

    // 13. The chip's token over our key.
    if (!chipToken) return std::nullopt;
    const Bytes expected = authenticationToken(keys.ksMac, oid, ephemeralKey);
    if (!crypto::equalConstantTime(*chipToken, expected)) return std::nullopt;
    return keys;
}

}  // namespace kaveli::access
