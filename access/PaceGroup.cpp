/*
 * Provides the key agreement arithmetic of PACE and Chip Authentication behind one interface, once
 * over elliptic curves and once over prime-order subgroups modulo p. A group is built from a
 * standardized parameter number or from a DER algorithm identifier. A mapping does not change the
 * group it is called on: it returns a new group with the same parameters and another generator,
 * and the ephemeral key pair must then come from that new object. Peer keys go through the class's
 * decode before a private key is applied to them, and rejected input or a failing library call
 * ends in CryptoError.
 */
#include "access/PaceGroup.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include <array>
#include <climits>
#include <utility>

#include "access/CryptoSupport.h"
#include "access/Random.h"
#include "transport/OpenSslPtr.h"

namespace kaveli::access {

namespace {

using Bn = OpenSslPtr<BIGNUM, BN_clear_free>;
using BnCtx = OpenSslPtr<BN_CTX, BN_CTX_free>;
using Group = OpenSslPtr<EC_GROUP, EC_GROUP_free>;
using Point = OpenSslPtr<EC_POINT, EC_POINT_clear_free>;

// These dotted identifiers are compared as text with what DerValue::oid() returns, so they must
// keep exactly that notation.
const char* const kEcPublicKey = "1.2.840.10045.2.1";
const char* const kPrimeField = "1.2.840.10045.1.1";
const char* const kDhPublicNumber = "1.2.840.10046.2.1";
const char* const kStandardizedDomainParameters = "0.4.0.127.0.7.1.2";

// Reports a library call that did not succeed; input that is refused for its content gets its own
// message at the place of the check.
void ensure(bool ok, const char* what) {
    if (!ok) throw CryptoError(std::string("OpenSSL failure: ") + what);
}

Bn newBn() {
    Bn n(BN_new());
    ensure(n != nullptr, "BN_new");
    return n;
}

// Reads the bytes as an unsigned big-endian number, so leading zeros do not matter and an empty
// string gives 0. BN_bin2bn takes its length as int, hence the size check before the cast.
Bn toBn(ByteSpan bytes) {
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Integer too large");
    Bn n(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    ensure(n != nullptr, "BN_bin2bn");
    return n;
}

Bn copyBn(const BIGNUM* from) {
    Bn n(BN_dup(from));
    ensure(n != nullptr, "BN_dup");
    return n;
}

// Left-pads with zeros to exactly `width` bytes, so the length of an encoded value does not depend
// on how small the number is. A number that needs more than `width` bytes throws instead of being
// cut.
Bytes fromBn(const BIGNUM* n, std::size_t width) {
    Bytes out(width);
    ensure(BN_num_bytes(n) <= static_cast<int>(width) &&
               BN_bn2binpad(n, out.data(), static_cast<int>(width)) == static_cast<int>(width),
           "BN_bn2binpad");
    return out;
}

BnCtx newCtx() {
    BnCtx ctx(BN_CTX_new());
    ensure(ctx != nullptr, "BN_CTX_new");
    return ctx;
}

// A private key in [1, order - 1] from the random source: order-length draws
// with the bits above the order's top bit cleared, repeated until in range.
SecretBytes drawPrivateKey(const BIGNUM* order) {
    const int bits = BN_num_bits(order);
    const auto length = static_cast<std::size_t>((bits + 7) / 8);
    // The mask keeps only the bits of the top byte that the order can use. An order of 521 bits
    // gives length 66 and 0xFF >> (528 - 521) = 0x01; an order of 256 bits gives length 32 and
    // 0xFF, which clears nothing.
    const auto mask = static_cast<std::uint8_t>(0xFF >> (8 * static_cast<int>(length) - bits));
    // Draws out of range are discarded, not reduced modulo the order, because reduction would
    // favour small keys. The order has its top bit set, so a masked draw fits about half the time
    // or more, and 1000 misses in a row point to a broken random source.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        Bytes draw = randomBytes(length);
        draw[0] &= mask;
        SecretBytes key(std::move(draw));
        const Bn k = toBn(key);
        if (!BN_is_zero(k.get()) && BN_cmp(k.get(), order) < 0) return key;
    }
    throw CryptoError("The random source gives no private key in range");
}

// Returns the content bytes of a DER INTEGER, possibly with the leading 00 that keeps a large
// positive value from reading as negative. A set top bit in the first byte means a negative number
// in DER, and toBn would silently read it as a large positive one.
Bytes integerBytes(const lds::DerValue& value) {
    if (!value.isInteger()) throw CryptoError("Domain parameter is not an INTEGER");
    const Bytes& bytes = value.integer().bytes;
    if (!bytes.empty() && (bytes[0] & 0x80) != 0) throw CryptoError("Negative domain parameter");
    return bytes;
}

// ------------------------------------------------------------------ ECDH

class EcGroup : public PaceGroup {
  public:
    // Takes ownership of the group and copies p, a and b out of it for the Integrated Mapping,
    // which calculates with them directly.
    EcGroup(Group group, std::string name) : group_(std::move(group)), name_(std::move(name)) {
        ensure(group_ != nullptr, "EC group");
        p_ = newBn();
        a_ = newBn();
        b_ = newBn();
        BnCtx ctx = newCtx();
        ensure(EC_GROUP_get_curve(group_.get(), p_.get(), a_.get(), b_.get(), ctx.get()) == 1,
               "EC_GROUP_get_curve");
        // Width of one coordinate. An uncompressed point takes 1 + 2 * fieldBytes_ bytes: 65 for a
        // 256-bit prime, 133 for a 521-bit one (66 bytes per coordinate).
        fieldBytes_ = static_cast<std::size_t>(BN_num_bytes(p_.get()));
    }

    KeyAgreement agreement() const override { return KeyAgreement::ECDH; }
    std::string name() const override { return name_; }
    std::size_t primeBits() const override {
        return static_cast<std::size_t>(BN_num_bits(p_.get()));
    }

    SecretBytes generatePrivateKey() const override {
        return drawPrivateKey(EC_GROUP_get0_order(group_.get()));
    }

    // Calculates k · G with this object's own generator, so on a mapped group the result is a key
    // for the mapped generator. A scalar that leads to the point at infinity is refused in encode.
    Bytes publicKey(ByteSpan privateKey) const override {
        const Bn k = toBn(privateKey);
        return encode(multiply(k.get(), nullptr, nullptr).get());
    }

    void checkPublicKey(ByteSpan publicKey) const override { (void)decode(publicKey); }

    SecretBytes sharedSecret(ByteSpan privateKey, ByteSpan peerPublicKey) const override {
        const Point peer = decode(peerPublicKey);
        const Bn k = toBn(privateKey);
        const SecretBytes shared(encode(multiply(nullptr, peer.get(), k.get()).get()));
        // The shared secret is the X coordinate alone: skip the 04 byte and take fieldBytes_
        // bytes, which for a 256-bit curve are bytes 1 to 32 of 65. Leading zeros of X stay in, so
        // both sides derive keys from the same length.
        return SecretBytes(shared.span().subspan(1, fieldBytes_));
    }

    // Forms H = x · chip key and then G' = s · G + H, with the nonce s as an unreduced big-endian
    // number. The private key must be the one whose public key was sent for the mapping, or the
    // two sides end up with different generators.
    std::unique_ptr<PaceGroup> genericMapping(ByteSpan nonce, ByteSpan privateKey,
                                              ByteSpan chipMappingKey) const override {
        const Point chip = decode(chipMappingKey);
        const Bn x = toBn(privateKey);
        const Point h = multiply(nullptr, chip.get(), x.get());
        checkFinite(h.get());
        const Bn s = toBn(nonce);
        const Bn one = newBn();
        ensure(BN_one(one.get()) == 1, "BN_one");
        // EC_POINT_mul calculates n · G + m · Q in one call, so a factor of 1 on H turns it into
        // the sum that is needed.
        return withGenerator(multiply(s.get(), h.get(), one.get()).get());
    }

    // Turns the pseudo-random output into a point without either side learning its logarithm to
    // the old generator. Curves that fail the condition below are refused, among them NIST P-224,
    // whose prime is 1 mod 4.
    std::unique_ptr<PaceGroup> integratedMapping(ByteSpan prfOutput) const override {
        // ICAO Doc 9303 Part 11 Appendix B.2 (affine coordinates), which takes
        // a square root as a power and so needs p = 3 mod 4 and a != 0.
        if (!BN_is_bit_set(p_.get(), 0) || !BN_is_bit_set(p_.get(), 1) || BN_is_zero(a_.get()))
            throw CryptoError("Integrated Mapping is not defined on " + name_);
        BnCtx ctx = newCtx();
        const BIGNUM* p = p_.get();
        const Bn r = toBn(prfOutput);
        Bn t = newBn();
        // The pseudo-random string may be longer than p, so it is reduced into 0 to p - 1 before
        // use.
        ensure(BN_nnmod(t.get(), r.get(), p, ctx.get()) == 1, "BN_nnmod");

        auto mulMod = [&](const BIGNUM* x, const BIGNUM* y) {
            Bn out = newBn();
            ensure(BN_mod_mul(out.get(), x, y, p, ctx.get()) == 1, "BN_mod_mul");
            return out;
        };
        auto addMod = [&](const BIGNUM* x, const BIGNUM* y) {
            Bn out = newBn();
            ensure(BN_mod_add(out.get(), x, y, p, ctx.get()) == 1, "BN_mod_add");
            return out;
        };
        // No inverse exists when alpha + alpha^2 is 0, that is for t = 0, 1 or p - 1. Such an
        // output cannot be mapped and throws.
        auto inverse = [&](const BIGNUM* x) {
            Bn out(BN_mod_inverse(nullptr, x, p, ctx.get()));
            if (!out) throw CryptoError("Integrated Mapping: no inverse");
            return out;
        };
        auto power = [&](const BIGNUM* x, const BIGNUM* e) {
            Bn out = newBn();
            ensure(BN_mod_exp(out.get(), x, e, p, ctx.get()) == 1, "BN_mod_exp");
            return out;
        };

        // alpha = -t^2; X2 = -b · a^-1 · (1 + (alpha + alpha^2)^-1); X3 = alpha · X2.
        Bn tt = mulMod(t.get(), t.get());
        Bn alpha = newBn();
        // Subtracting from p instead of from 0 gives the negative value modulo p; t = 0 still
        // yields 0 because the result is reduced.
        ensure(BN_mod_sub(alpha.get(), p, tt.get(), p, ctx.get()) == 1, "BN_mod_sub");
        Bn alpha2 = mulMod(alpha.get(), alpha.get());
        Bn sum = addMod(alpha.get(), alpha2.get());
        Bn one = newBn();
        ensure(BN_one(one.get()) == 1, "BN_one");
        Bn bracket = addMod(one.get(), inverse(sum.get()).get());
        Bn minusB = newBn();
        ensure(BN_mod_sub(minusB.get(), p, b_.get(), p, ctx.get()) == 1, "BN_mod_sub");
        Bn x2 = mulMod(mulMod(minusB.get(), inverse(a_.get()).get()).get(), bracket.get());
        Bn x3 = mulMod(alpha.get(), x2.get());
        // h2 = X2^3 + a·X2 + b; U = t^3 · h2; A = h2^(p - 1 - (p + 1)/4).
        Bn x2cube = mulMod(mulMod(x2.get(), x2.get()).get(), x2.get());
        Bn h2 = addMod(addMod(x2cube.get(), mulMod(a_.get(), x2.get()).get()).get(), b_.get());
        Bn u = mulMod(mulMod(tt.get(), t.get()).get(), h2.get());
        Bn exponent = copyBn(p);
        Bn quarter = copyBn(p);
        // (p + 1) / 4 is a whole number because p = 3 mod 4, so shifting right by two bits loses
        // nothing. For p = 7 it is 2, and the exponent becomes 7 - 1 - 2 = 4.
        ensure(
            BN_add_word(quarter.get(), 1) == 1 && BN_rshift(quarter.get(), quarter.get(), 2) == 1,
            "BN_rshift");
        ensure(BN_sub_word(exponent.get(), 1) == 1 &&
                   BN_sub(exponent.get(), exponent.get(), quarter.get()) == 1,
               "BN_sub");
        Bn a = power(h2.get(), exponent.get());
        // A^2 · h2 is 1 exactly when h2 is a nonzero square. With p = 7 and h2 = 2, A = 2^4 = 2
        // and the check is 2 · 2 · 2 = 1; with h2 = 3, A = 3^4 = 4 and the check is 4 · 4 · 3 = 6,
        // so 3 is no square.
        Bn check = mulMod(mulMod(a.get(), a.get()).get(), h2.get());
        const bool square = BN_is_one(check.get());
        // Both candidates are finished before this choice, so moving one out is fine. If X2 has no
        // point on the curve, X3 has one.
        Bn x = square ? std::move(x2) : std::move(x3);
        // A · h2 is a root of h2: in the example with p = 7 it is 2 · 2 = 4, and 4^2 = 16 = 2. In
        // the other case A · U is the root that belongs to X3.
        Bn y = mulMod(a.get(), square ? h2.get() : u.get());

        Point mapped(EC_POINT_new(group_.get()));
        ensure(mapped != nullptr, "EC_POINT_new");
        if (EC_POINT_set_affine_coordinates(group_.get(), mapped.get(), x.get(), y.get(),
                                            ctx.get()) != 1 ||
            EC_POINT_is_on_curve(group_.get(), mapped.get(), ctx.get()) != 1) {
            throw CryptoError("Integrated Mapping gave no point of " + name_);
        }
        // The standardized curves have cofactor 1; otherwise f_G multiplies by it.
        const BIGNUM* cofactor = EC_GROUP_get0_cofactor(group_.get());
        // Multiplying by the cofactor moves the point into the subgroup of the stated order, which
        // the new group needs of its generator.
        if (cofactor != nullptr && !BN_is_one(cofactor)) {
            Point scaled = multiply(nullptr, mapped.get(), cofactor);
            return withGenerator(scaled.get());
        }
        return withGenerator(mapped.get());
    }

    Bytes multiplyPublicKey(ByteSpan scalar, ByteSpan publicKey) const override {
        const Point point = decode(publicKey);
        const Bn k = toBn(scalar);
        return encode(multiply(nullptr, point.get(), k.get()).get());
    }

    Bytes order() const override {
        const BIGNUM* n = EC_GROUP_get0_order(group_.get());
        return fromBn(n, static_cast<std::size_t>(BN_num_bytes(n)));
    }

  private:
    // Calculates n · G + m · q; a null n leaves out the generator term, and a null q and m leave
    // out the other. The result may be the point at infinity, so callers check it, directly or
    // through encode or withGenerator.
    Point multiply(const BIGNUM* n, const EC_POINT* q, const BIGNUM* m) const {
        Point out(EC_POINT_new(group_.get()));
        BnCtx ctx = newCtx();
        ensure(out && EC_POINT_mul(group_.get(), out.get(), n, q, m, ctx.get()) == 1,
               "EC_POINT_mul");
        return out;
    }

    void checkFinite(const EC_POINT* point) const {
        if (EC_POINT_is_at_infinity(group_.get(), point) == 1)
            throw CryptoError("Point at infinity in the key agreement");
    }

    Bytes encode(const EC_POINT* point) const {
        checkFinite(point);
        Bytes out(1 + 2 * fieldBytes_);
        BnCtx ctx = newCtx();
        ensure(EC_POINT_point2oct(group_.get(), point, POINT_CONVERSION_UNCOMPRESSED, out.data(),
                                  out.size(), ctx.get()) == out.size(),
               "EC_POINT_point2oct");
        return out;
    }

    Point decode(ByteSpan encoded) const {
        // The length is tested first, so encoded[0] is not read from an empty string. Compressed
        // points and the one-byte encoding of infinity fail here too.
        if (encoded.size() != 1 + 2 * fieldBytes_ || encoded[0] != 0x04) {
            throw CryptoError("Public point of " + std::to_string(encoded.size()) +
                              " bytes is not an uncompressed point of " + name_);
        }
        Point point(EC_POINT_new(group_.get()));
        BnCtx ctx = newCtx();
        // oct2point refuses coordinates of p or more and points off the curve.
        if (!point ||
            EC_POINT_oct2point(group_.get(), point.get(), encoded.data(), encoded.size(),
                               ctx.get()) != 1 ||
            EC_POINT_is_on_curve(group_.get(), point.get(), ctx.get()) != 1 ||
            EC_POINT_is_at_infinity(group_.get(), point.get()) == 1) {
            throw CryptoError("Public point is not on " + name_);
        }
        return point;
    }

    std::unique_ptr<PaceGroup> withGenerator(const EC_POINT* generator) const {
        checkFinite(generator);
        // The generator is set on a copy, so the group in use stays valid for its own keys. Order
        // and cofactor carry over because the curve is the same.
        Group mapped(EC_GROUP_dup(group_.get()));
        ensure(mapped != nullptr, "EC_GROUP_dup");
        ensure(EC_GROUP_set_generator(mapped.get(), generator, EC_GROUP_get0_order(group_.get()),
                                      EC_GROUP_get0_cofactor(group_.get())) == 1,
               "EC_GROUP_set_generator");
        return std::make_unique<EcGroup>(std::move(mapped), name_ + " (mapped)");
    }

    Group group_;
    std::string name_;
    Bn p_, a_, b_;
    std::size_t fieldBytes_ = 0;
};

// Library builds can lack some curves, and the lookup then gives null, which becomes an error
// carrying the curve's name.
std::unique_ptr<PaceGroup> namedCurve(int nid, std::string name) {
    Group group(EC_GROUP_new_by_curve_name(nid));
    if (!group) throw CryptoError(name + " is unavailable");
    return std::make_unique<EcGroup>(std::move(group), std::move(name));
}

std::unique_ptr<PaceGroup> explicitCurve(const lds::DerValue& parameters) {
    // ECParameters { version, FieldID { prime-field, p }, Curve { a, b, seed? },
    //                base, order, cofactor? }
    const auto& fields = parameters.elements();
    // Version, field, curve, base point and order are mandatory; the cofactor may follow as a
    // sixth element.
    if (fields.size() < 5) throw CryptoError("Explicit EC parameters are incomplete");
    const auto& fieldId = fields[1].elements();
    if (fieldId.size() < 2 || !fieldId[0].isObjectIdentifier() || fieldId[0].oid() != kPrimeField)
        throw CryptoError("Explicit EC parameters are not over a prime field");
    const auto& curve = fields[2].elements();
    if (curve.size() < 2 || !curve[0].isBytes() || !curve[1].isBytes() || !fields[3].isBytes())
        throw CryptoError("Explicit EC parameters are malformed");
    const Bn p = toBn(integerBytes(fieldId[1]));
    // The coefficients a and b are octet strings, not INTEGERs, so a set top bit is no sign and
    // they skip the check in integerBytes.
    const Bn a = toBn(curve[0].bytes());
    const Bn b = toBn(curve[1].bytes());
    const Bn n = toBn(integerBytes(fields[4]));
    // An absent cofactor is taken as 1.
    const Bn h = fields.size() > 5 ? toBn(integerBytes(fields[5])) : copyBn(BN_value_one());
    BnCtx ctx = newCtx();
    Group group(EC_GROUP_new_curve_GFp(p.get(), a.get(), b.get(), ctx.get()));
    if (!group) throw CryptoError("Explicit EC parameters do not define a curve");
    Point g(EC_POINT_new(group.get()));
    const Bytes& base = fields[3].bytes();
    // The base point may be compressed or uncompressed, since oct2point reads both forms, and it
    // fails for a point off the curve just defined.
    if (!g || EC_POINT_oct2point(group.get(), g.get(), base.data(), base.size(), ctx.get()) != 1 ||
        EC_GROUP_set_generator(group.get(), g.get(), n.get(), h.get()) != 1) {
        throw CryptoError("Explicit EC parameters have no valid base point");
    }
    return std::make_unique<EcGroup>(
        std::move(group),
        "explicit prime curve of " + std::to_string(BN_num_bits(p.get())) + " bits");
}

// ------------------------------------------------------------------ DH

class DhGroup : public PaceGroup {
  public:
    // Takes ownership of the three numbers. q serves as a divisor and as the bound for private
    // keys, so it must not be 0; g must lie strictly between 1 and p.
    DhGroup(Bn p, Bn q, Bn g, std::string name)
        : p_(std::move(p)), q_(std::move(q)), g_(std::move(g)), name_(std::move(name)) {
        if (BN_is_zero(q_.get()) || BN_cmp(g_.get(), BN_value_one()) <= 0 ||
            BN_cmp(g_.get(), p_.get()) >= 0)
            throw CryptoError("DH domain parameters are not usable");
        pBytes_ = static_cast<std::size_t>(BN_num_bytes(p_.get()));
    }

    KeyAgreement agreement() const override { return KeyAgreement::DH; }
    std::string name() const override { return name_; }
    std::size_t primeBits() const override {
        return static_cast<std::size_t>(BN_num_bits(p_.get()));
    }

    // Private keys are exponents, so their range follows the subgroup order q and not p.
    SecretBytes generatePrivateKey() const override { return drawPrivateKey(q_.get()); }

    Bytes publicKey(ByteSpan privateKey) const override {
        const Bn x = toBn(privateKey);
        return fromBn(power(g_.get(), x.get()).get(), pBytes_);
    }

    void checkPublicKey(ByteSpan publicKey) const override { (void)decode(publicKey); }

    // Calculates y^x mod p and pads it to the length of p. A result of 1 would be the same for
    // many keys and carries no secret, so it is refused.
    SecretBytes sharedSecret(ByteSpan privateKey, ByteSpan peerPublicKey) const override {
        const Bn y = decode(peerPublicKey);
        const Bn x = toBn(privateKey);
        const Bn k = power(y.get(), x.get());
        if (BN_is_one(k.get())) throw CryptoError("Degenerate DH shared secret");
        return SecretBytes(fromBn(k.get(), pBytes_));
    }

    // The multiplicative form of the curve mapping: g' = g^s · y^x mod p. With p = 23, g = 2, s =
    // 3 and y^x = 4 it gives 8 · 4 = 32 = 9.
    std::unique_ptr<PaceGroup> genericMapping(ByteSpan nonce, ByteSpan privateKey,
                                              ByteSpan chipMappingKey) const override {
        const Bn y = decode(chipMappingKey);
        const Bn x = toBn(privateKey);
        const Bn h = power(y.get(), x.get());
        const Bn s = toBn(nonce);
        const Bn gs = power(g_.get(), s.get());
        Bn mapped = newBn();
        BnCtx ctx = newCtx();
        ensure(BN_mod_mul(mapped.get(), gs.get(), h.get(), p_.get(), ctx.get()) == 1, "BN_mod_mul");
        return withGenerator(std::move(mapped));
    }

    std::unique_ptr<PaceGroup> integratedMapping(ByteSpan prfOutput) const override {
        BnCtx ctx = newCtx();
        const Bn r = toBn(prfOutput);
        Bn rp = newBn();
        ensure(BN_nnmod(rp.get(), r.get(), p_.get(), ctx.get()) == 1, "BN_nnmod");
        // g' = Rp^((p - 1) / q)
        Bn exponent = copyBn(p_.get());
        // Raising to (p - 1) / q lands in the subgroup of order q. For p = 23 and q = 11 the
        // exponent is 2, so Rp = 5 becomes 25 = 2, which has order 11; Rp = 0 or 22 becomes 0 or 1
        // and is refused in withGenerator.
        ensure(BN_sub_word(exponent.get(), 1) == 1 &&
                   BN_div(exponent.get(), nullptr, exponent.get(), q_.get(), ctx.get()) == 1,
               "BN_div");
        return withGenerator(power(rp.get(), exponent.get()));
    }

    Bytes multiplyPublicKey(ByteSpan scalar, ByteSpan publicKey) const override {
        const Bn y = decode(publicKey);
        const Bn k = toBn(scalar);
        return fromBn(power(y.get(), k.get()).get(), pBytes_);
    }

    Bytes order() const override {
        return fromBn(q_.get(), static_cast<std::size_t>(BN_num_bytes(q_.get())));
    }

  private:
    Bn power(const BIGNUM* base, const BIGNUM* exponent) const {
        Bn out = newBn();
        BnCtx ctx = newCtx();
        Bn e = copyBn(exponent);
        // The flag selects OpenSSL's constant-time exponentiation, as the exponent is often a
        // private key. It is set on a copy because the caller's number is const.
        BN_set_flags(e.get(), BN_FLG_CONSTTIME);
        ensure(BN_mod_exp(out.get(), base, e.get(), p_.get(), ctx.get()) == 1, "BN_mod_exp");
        return out;
    }

    Bn decode(ByteSpan encoded) const {
        if (encoded.empty() || encoded.size() > pBytes_)
            throw CryptoError("DH public key of " + std::to_string(encoded.size()) +
                              " bytes for a group of " + std::to_string(pBytes_));
        Bn y = toBn(encoded);
        Bn pMinusOne = copyBn(p_.get());
        ensure(BN_sub_word(pMinusOne.get(), 1) == 1, "BN_sub_word");
        // Accepts 1 < y < p - 1 with y^q = 1 mod p. For p = 23 and q = 11, y = 2 passes (2^11 =
        // 2048 = 1) and y = 5 fails (5^11 = 22). Without the power test, a key from a small
        // subgroup would make the result reveal part of the private exponent.
        if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), pMinusOne.get()) >= 0 ||
            !BN_is_one(power(y.get(), q_.get()).get())) {
            throw CryptoError("DH public key is not an element of the group");
        }
        return y;
    }

    std::unique_ptr<PaceGroup> withGenerator(Bn generator) const {
        if (BN_cmp(generator.get(), BN_value_one()) <= 0)
            throw CryptoError("DH mapping gave a degenerate generator");
        // Each group owns its numbers, so p and q are copied while the new generator is moved in.
        return std::make_unique<DhGroup>(copyBn(p_.get()), copyBn(q_.get()), std::move(generator),
                                         name_ + " (mapped)");
    }

    Bn p_, q_, g_;
    std::string name_;
    std::size_t pBytes_ = 0;
};

// p, q and g of an RFC 5114 group that OpenSSL knows by name.
std::unique_ptr<PaceGroup> namedDhGroup(const char* openSslName, std::string name) {
    // The key type is DHX and not DH because its parameters include the subgroup order q.
    OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "DHX", nullptr));
    // The parameter constructor wants a writable char pointer, hence the copy, which has to
    // outlive the fromdata call. A length of 0 makes OpenSSL measure the string itself.
    std::string group = openSslName;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group.data(), 0),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    ensure(ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
               EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEY_PARAMETERS, params) == 1,
           "DH group");
    OpenSslPtr<EVP_PKEY, EVP_PKEY_free> key(raw);
    BIGNUM* p = nullptr;
    BIGNUM* q = nullptr;
    BIGNUM* g = nullptr;
    const bool ok = EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_P, &p) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_Q, &q) == 1 &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_FFC_G, &g) == 1;
    // With null pointers passed in, the calls above allocate the numbers. They get owners before
    // the result is checked, so those already read are freed when a later one fails.
    Bn pp(p), qq(q), gg(g);
    ensure(ok, "DH group parameters");
    return std::make_unique<DhGroup>(std::move(pp), std::move(qq), std::move(gg), std::move(name));
}

}  // namespace

std::unique_ptr<PaceGroup> standardizedDomainParameters(std::int64_t parameterId) {
    struct Curve {
        std::int64_t id;
        int nid;
        const char* name;
    };
    static constexpr std::array<Curve, 11> kCurves{{
        {8, NID_X9_62_prime192v1, "NIST P-192"},
        {9, NID_brainpoolP192r1, "brainpoolP192r1"},
        {10, NID_secp224r1, "NIST P-224"},
        {11, NID_brainpoolP224r1, "brainpoolP224r1"},
        {12, NID_X9_62_prime256v1, "NIST P-256"},
        {13, NID_brainpoolP256r1, "brainpoolP256r1"},
        {14, NID_brainpoolP320r1, "brainpoolP320r1"},
        {15, NID_secp384r1, "NIST P-384"},
        {16, NID_brainpoolP384r1, "brainpoolP384r1"},
        {17, NID_brainpoolP512r1, "brainpoolP512r1"},
        {18, NID_secp521r1, "NIST P-521"},
    }};
    struct Modp {
        std::int64_t id;
        const char* openSslName;
        const char* name;
    };
    static constexpr std::array<Modp, 3> kGroups{{
        {0, "dh_1024_160", "1024-bit MODP group with 160-bit prime order subgroup"},
        {1, "dh_2048_224", "2048-bit MODP group with 224-bit prime order subgroup"},
        {2, "dh_2048_256", "2048-bit MODP group with 256-bit prime order subgroup"},
    }};
    // The two tables share no number, so their order does not matter. A number in neither, such as
    // 3 or 19, gives null and leaves the error to the caller.
    for (const Curve& c : kCurves)
        if (c.id == parameterId) return namedCurve(c.nid, c.name);
    for (const Modp& m : kGroups)
        if (m.id == parameterId) return namedDhGroup(m.openSslName, m.name);
    return nullptr;
}

std::unique_ptr<PaceGroup> domainParametersFrom(const lds::DerValue& algorithmIdentifier) {
    // Decoder exceptions from the whole body are turned into CryptoError, so callers need not know
    // about the DER layer.
    try {
        const auto& parts = algorithmIdentifier.elements();
        if (parts.empty() || !parts[0].isObjectIdentifier())
            throw CryptoError("Domain parameters without an algorithm identifier");
        const std::string& algorithm = parts[0].oid();
        if (parts.size() < 2) throw CryptoError("Domain parameters missing for " + algorithm);
        const lds::DerValue& parameters = parts[1];
        if (algorithm == kStandardizedDomainParameters) {
            std::unique_ptr<PaceGroup> group = standardizedDomainParameters(parameters.toInt64());
            if (!group)
                throw CryptoError("Unknown standardized domain parameters " +
                                  std::to_string(parameters.toInt64()));
            return group;
        }
        if (algorithm == kEcPublicKey) {
            // The parameters are either the identifier of a named curve or a full description of
            // one.
            if (parameters.isObjectIdentifier()) {
                const int nid = OBJ_txt2nid(parameters.oid().c_str());
                if (nid == NID_undef) throw CryptoError("Unknown named curve " + parameters.oid());
                return namedCurve(nid, OBJ_nid2sn(nid));
            }
            return explicitCurve(parameters);
        }
        if (algorithm == kDhPublicNumber) {
            // DomainParameters { p, g, q, j OPTIONAL, validationParms OPTIONAL }
            const auto& numbers = parameters.elements();
            if (numbers.size() < 3) throw CryptoError("DH domain parameters without q");
            Bn p = toBn(integerBytes(numbers[0]));
            Bn g = toBn(integerBytes(numbers[1]));
            Bn q = toBn(integerBytes(numbers[2]));
            // The encoding has the order p, g, q while the constructor takes p, q, g. std::move
            // only casts here and make_unique takes references, so p still holds its number when
            // the name is built from it.
            return std::make_unique<DhGroup>(
                std::move(p), std::move(q), std::move(g),
                "explicit " + std::to_string(BN_num_bits(p.get())) + "-bit MODP group");
        }
        throw CryptoError("Unsupported domain parameters " + algorithm);
    } catch (const lds::DerException& e) {
        throw CryptoError(std::string("Malformed domain parameters: ") + e.what());
    }
}

// Brings the card's public key into the form the group's methods take. A curve point is returned
// unchanged and is not checked here; it gets its check when the group decodes it.
Bytes chipAuthenticationPublicKey(const PaceGroup& group, ByteSpan subjectPublicKey) {
    if (group.agreement() == KeyAgreement::ECDH)
        return Bytes(subjectPublicKey.begin(), subjectPublicKey.end());
    // A DH key is the DER INTEGER y inside the BIT STRING.
    try {
        const lds::DerValue y = lds::decodeDer(subjectPublicKey);
        Bytes value = integerBytes(y);
        while (value.size() > 1 && value[0] == 0x00) value.erase(value.begin());
        // With a 2048-bit p the width is 256. A y with its top bit set arrives as 257 bytes, and
        // stripping the 00 brings it to 256; a y of 255 bytes gets one 00 in front.
        const std::size_t width = (group.primeBits() + 7) / 8;
        // This must come before the padding: the sizes are unsigned, and a longer value would make
        // the difference wrap to a huge count.
        if (value.size() > width) throw CryptoError("DH public key longer than p");
        value.insert(value.begin(), width - value.size(), 0x00);
        return value;
    } catch (const lds::DerException& e) {
        throw CryptoError(std::string("Malformed DH public key: ") + e.what());
    }
}

}  // namespace kaveli::access
