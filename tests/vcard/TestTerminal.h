/*
 * Plays the reader's side of a card session against a CardHandler in the same process, with small
 * helpers for hex, TLV and AES work. Commands travel in the clear until pace() succeeds and stores
 * a SecureChannel; from then on send() wraps each command and unwraps its answer.
 * chipAuthentication() runs over send() and then swaps in a channel with fresh keys, while
 * readFile() works in whichever state is current. The channel's counter has to match the chip's,
 * so once a channel is up commands must go through send(), one at a time.
 */
#pragma once
// A terminal written for the chip tests on OpenSSL (and the card library's
// BER-TLV reader), separately from the chip's own code, so that the two sides
// check each other: PACE-GM on brainpoolP256r1, AES secure messaging and Chip
// Authentication key agreement as ICAO Doc 9303-11 describes them.

#include "tools/vcard/chip/CccdChip.h"

#include "lds/BerTlv.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport/OpenSslPtr.h"

namespace kaveli::vcard::test {

using Bytes = std::vector<std::uint8_t>;

// Skips anything that is not a hex digit, so test vectors may hold spaces or line breaks. An odd
// digit left at the end is dropped: "7F 4" gives the single byte 7F.
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) {
            digits.push_back(c);
        }
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Empty parts add nothing, which lets protect() and unprotect() pass an absent data object without
// a special case.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The status is the last two bytes, high byte first: 90 00 gives 0x9000. An answer too short to
// hold one gives 0, which no caller mistakes for success.
inline std::uint16_t statusOf(const Bytes& r) {
    return r.size() < 2 ? 0 : static_cast<std::uint16_t>((r[r.size() - 2] << 8) | r[r.size() - 1]);
}

/// One BER-TLV object, for looking into the generated files.
struct Node {
    std::uint32_t tag = 0;
    Bytes value;
    Bytes encoded;
};

/// The TLV objects that follow one another in `data`, read with the card
/// library's BER-TLV reader (the chip writes its files with a DER writer of
/// its own); fails the test on malformed input.
inline std::vector<Node> children(const Bytes& data) {
    std::vector<Node> out;
    try {
        for (const lds::TlvElement& e : lds::tlvElements(data)) {
            out.push_back({e.tagCode(), Bytes(e.value.begin(), e.value.end()),
                           Bytes(e.encoded.begin(), e.encoded.end())});
        }
    } catch (const lds::BerTlvException& e) {
        // ADD_FAILURE marks the test as failed but does not stop it, so the caller still gets a
        // vector and must cope with a short or empty one.
        ADD_FAILURE() << "malformed TLV: " << e.what();
    }
    return out;
}

/// The single TLV object that is `data`.
inline Node single(const Bytes& data) {
    const std::vector<Node> nodes = children(data);
    if (nodes.size() != 1) {
        ADD_FAILURE() << "expected one TLV object, found " << nodes.size();
        // The empty node has tag 0 and no value, so later checks in the test fail on their own
        // instead of reading past the end of the list.
        return {};
    }
    return nodes[0];
}

namespace ssl {
inline Bytes digest(const EVP_MD* md, const Bytes& data) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned n = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) {
        throw std::runtime_error("digest");
    }
    // The buffer was sized for the longest digest; cut it to what was written, 20 bytes for SHA-1.
    out.resize(n);
    return out;
}

// One-shot AES without padding, so the input must be whole 16-byte blocks; a partial block makes
// the final call fail and throws. Callers pad with pad() first. An empty iv is for ECB, which
// takes none.
inline Bytes aes(const EVP_CIPHER* cipher, const Bytes& key, const Bytes& iv, const Bytes& in,
                 bool enc) {
    OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
    Bytes out(in.size() + 32);
    int n = 0, m = 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                          enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + n, &m) != 1) {
        throw std::runtime_error("aes");
    }
    out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m));
    return out;
}

// Returns the full 16-byte AES-CMAC. Secure messaging and the PACE tokens use just the first 8
// bytes, and the callers do that cut.
inline Bytes cmac(const Bytes& key, const Bytes& data) {
    OpenSslPtr<EVP_MAC, EVP_MAC_free> mac(EVP_MAC_fetch(nullptr, "CMAC", nullptr));
    OpenSslPtr<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_new(mac.get()));
    char cipher[] = "AES-128-CBC";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                           OSSL_PARAM_construct_end()};
    Bytes out(16);
    std::size_t n = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1) {
        throw std::runtime_error("cmac");
    }
    return out;
}

// Hashes the secret followed by a 32-bit big-endian counter and keeps the first 16 of SHA-1's 20
// bytes as an AES-128 key. The counter separates the uses: 1 for encryption, 2 for the MAC, 3 for
// the key that decrypts the PACE nonce.
inline Bytes kdf(const Bytes& secret, std::uint8_t c) {
    Bytes h = digest(EVP_sha1(), cat({secret, Bytes{0, 0, 0, c}}));
    h.resize(16);
    return h;
}

// Adds 80 and then zeros up to a block boundary. The 80 is added even to a full block, so 16 bytes
// become 32 and the padding can be removed without doubt; 5 bytes become 16.
inline Bytes pad(Bytes d) {
    d.push_back(0x80);
    while (d.size() % 16 != 0) {
        d.push_back(0);
    }
    return d;
}

/// brainpoolP256r1 arithmetic with EC_POINT, separately from the chip's helpers.
struct Curve {
    OpenSslPtr<EC_GROUP, EC_GROUP_free> group{EC_GROUP_new_by_curve_name(NID_brainpoolP256r1)};
    using Pt = OpenSslPtr<EC_POINT, EC_POINT_free>;
    using Bn = OpenSslPtr<BIGNUM, BN_free>;

    static Bn bn(const Bytes& b) {
        return Bn(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
    }
    Pt point(const Bytes& enc) const {
        Pt p(EC_POINT_new(group.get()));
        if (EC_POINT_oct2point(group.get(), p.get(), enc.data(), enc.size(), nullptr) != 1) {
            throw std::runtime_error("bad point");
        }
        return p;
    }
    Bytes encode(const EC_POINT* p) const {
        // Uncompressed form: 04, then 32 bytes each of x and y, 65 in all. The fixed lengths 0x41
        // in the commands below rely on this.
        Bytes out(65);
        EC_POINT_point2oct(group.get(), p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           nullptr);
        return out;
    }
    /// a·G + b·P
    Pt mul(const Bytes* a, const EC_POINT* p, const Bytes* b) const {
        // A null `a` leaves out the generator term, and a null `p` with a null `b` leaves out the
        // other, so one call serves for making key pairs and for key agreement.
        Pt r(EC_POINT_new(group.get()));
        Bn an = a ? bn(*a) : Bn();
        Bn bnum = b ? bn(*b) : Bn();
        EC_POINT_mul(group.get(), r.get(), an.get(), p, bnum.get(), nullptr);
        return r;
    }
    Bytes scalar() const {
        Bytes k(32);
        RAND_bytes(k.data(), 32);
        // The order of this curve starts with A9, so clearing the top bit is enough to stay below
        // it. Setting the lowest bit below rules out zero.
        k[0] &= 0x7F;  // below the order
        k[31] |= 0x01;
        return k;
    }
};
}  // namespace ssl

/// ICAO 9303-11 AES secure messaging, terminal side.
struct SecureChannel {
    Bytes ksEnc, ksMac;
    // The send sequence counter starts at zero for each new set of keys, so a new channel must be
    // a new object and not an old one with its keys replaced.
    Bytes ssc = Bytes(16, 0);

    // Adds one to the counter as a 16-byte big-endian number, carrying leftwards: an ending of 00
    // FF becomes 01 00. The loop stops at the first byte that does not wrap to zero.
    void step() {
        for (std::size_t i = 16; i-- > 0;) {
            if (++ssc[i] != 0) {
                break;
            }
        }
    }
    // The IV is the current counter encrypted under ksEnc, so step() must have run for this
    // message before the IV is taken.
    Bytes iv() const { return ssl::aes(EVP_aes_128_ecb(), ksEnc, {}, ssc, true); }

    // Turns a plain short APDU of at least four bytes into a protected one. The counter moves
    // first because both the IV and the MAC depend on it.
    Bytes protect(const Bytes& plain) {
        step();
        const Bytes header{0x0C, plain[1], plain[2], plain[3]};
        Bytes do87, do97;
        std::optional<std::uint8_t> le;
        Bytes data;
        // Five bytes mean a header and Le. With more, the fifth byte is Lc, and one byte beyond
        // the data is Le: 00 A4 02 0C 02 01 1E has 7 bytes, which is 5 + 2, so there is no Le.
        if (plain.size() == 5) {
            le = plain[4];
        } else if (plain.size() > 5) {
            data.assign(plain.begin() + 5, plain.begin() + 5 + plain[4]);
            if (plain.size() == 6u + plain[4]) {
                le = plain.back();
            }
        }
        if (!data.empty()) {
            Bytes c = ssl::aes(EVP_aes_128_cbc(), ksEnc, iv(), ssl::pad(data), true);
            // The 01 says that the plaintext was padded with 80 and zeros. It counts in the
            // object's length but is not encrypted.
            c.insert(c.begin(), 0x01);
            // From 128 bytes on, BER needs the length form 81 xx. For example, 69 data bytes pad
            // to 80, the 01 makes 81, and the object starts 87 51.
            do87 = cat({Bytes{0x87},
                        c.size() < 128 ? Bytes{static_cast<std::uint8_t>(c.size())}
                                       : Bytes{0x81, static_cast<std::uint8_t>(c.size())},
                        c});
        }
        if (le) {
            do97 = {0x97, 0x01, *le};
        }
        // The MAC covers the counter and the header, padded to a block of its own, then the data
        // objects, padded again. The chip must build the same string, so neither the order nor the
        // inner padding may change.
        Bytes mac = ssl::cmac(ksMac, ssl::pad(cat({ssc, ssl::pad(header), do87, do97})));
        mac.resize(8);
        const Bytes body = cat({do87, do97, Bytes{0x8E, 0x08}, mac});
        return cat({header, Bytes{static_cast<std::uint8_t>(body.size())}, body, Bytes{0x00}});
    }

    /// The plain answer (data and status); fails the test on a bad MAC.
    Bytes unprotect(const Bytes& response) {
        if (statusOf(response) != 0x9000) {
            return response;
        }
        std::size_t i = 0;
        Bytes do87, cryptogram;
        if (response[0] == 0x87) {
            // The length counts the 01 byte too. In 87 11 01 followed by 16 bytes, len is 17, the
            // object takes 19 bytes and the cryptogram starts at index 3.
            std::size_t len = response[1], lenSize = 1;
            if (len == 0x81) {
                len = response[2];
                lenSize = 2;
            }
            do87.assign(response.begin(),
                        response.begin() + static_cast<std::ptrdiff_t>(1 + lenSize + len));
            cryptogram.assign(do87.begin() + static_cast<std::ptrdiff_t>(2 + lenSize), do87.end());
            i = do87.size();
        }
        // After the optional 87 object come 99 02 SW1 SW2, then 8E 08 and 8 MAC bytes, then the
        // outer status. That is 16 bytes in total, hence the offsets 4, 6 and 14 and the size
        // check below.
        const Bytes do99(response.begin() + static_cast<std::ptrdiff_t>(i),
                         response.begin() + static_cast<std::ptrdiff_t>(i + 4));
        const Bytes mac(response.begin() + static_cast<std::ptrdiff_t>(i + 6),
                        response.begin() + static_cast<std::ptrdiff_t>(i + 14));
        // The answer has its own counter value, one above the command's. It must be set before the
        // MAC is computed and before iv() is used for decryption.
        step();
        Bytes expected = ssl::cmac(ksMac, ssl::pad(cat({ssc, do87, do99})));
        expected.resize(8);
        EXPECT_EQ(toHex(mac), toHex(expected)) << "response MAC";
        EXPECT_EQ(i + 16, response.size());
        Bytes data;
        if (!cryptogram.empty()) {
            data = ssl::aes(EVP_aes_128_cbc(), ksEnc, iv(), cryptogram, false);
            // Strips the padding from the end: first the zeros, then the 80 that stops this loop.
            // Zeros that belong to the data are kept because they stand before the 80.
            while (!data.empty() && data.back() == 0x00) {
                data.pop_back();
            }
            EXPECT_FALSE(data.empty());
            if (!data.empty()) {
                data.pop_back();  // the 80 of the padding
            }
        }
        // The status returned is the one inside the 99 object, which the MAC covers, not the outer
        // one.
        data.push_back(do99[2]);
        data.push_back(do99[3]);
        return data;
    }
};

/// Drives a chip the way a reader does.
struct TestTerminal {
    // Held by reference: the chip must outlive the terminal.
    CardHandler& chip;
    std::optional<SecureChannel> sm;

    explicit TestTerminal(CardHandler& c) : chip(c) {}

    Bytes send(const Bytes& plain) {
        if (!sm) {
            return chip.apdu(plain);
        }
        return sm->unprotect(chip.apdu(sm->protect(plain)));
    }

    /// PACE-GM with the given password bytes and reference; true when the chip's token verifies.
    bool pace(const Bytes& password, std::uint8_t reference, std::uint16_t* failure = nullptr) {
        // PACE starts in the clear, so an earlier channel is dropped first. The commands below go
        // straight to the chip; a failed run leaves no channel behind.
        sm.reset();
        const Bytes oid = hex("04007F00070202040202");
        auto fail = [&](const Bytes& r) {
            if (failure != nullptr) {
                *failure = statusOf(r);
            }
            return false;
        };
        Bytes r = chip.apdu(cat({hex("0022C1A40F800A"), oid, Bytes{0x83, 0x01, reference}}));
        if (statusOf(r) != 0x9000) {
            return fail(r);
        }
        r = chip.apdu(hex("10860000027C0000"));
        // 22 bytes are 7C 12 80 10, the 16-byte encrypted nonce and the status.
        if (statusOf(r) != 0x9000 || r.size() != 22) {
            return fail(r);
        }
        const Bytes z(r.begin() + 4, r.begin() + 20);
        // Only the right password turns z into the chip's nonce s. A wrong one raises no error
        // here; it yields another s and so another generator, which shows up when the tokens are
        // compared.
        const Bytes s = ssl::aes(EVP_aes_128_ecb(), ssl::kdf(password, 3), {}, z, false);
        ssl::Curve curve;
        const Bytes x1 = curve.scalar();
        r = chip.apdu(cat({hex("10860000457C438141"),
                           curve.encode(curve.mul(&x1, nullptr, nullptr).get()), Bytes{0x00}}));
        if (statusOf(r) != 0x9000) {
            return fail(r);
        }
        const auto y1 = curve.point(Bytes(r.begin() + 4, r.end() - 2));
        // Generic mapping: the new generator is s·G + h, where h is the secret of the first key
        // agreement. The second agreement uses this generator in place of G.
        const auto h = curve.mul(nullptr, y1.get(), &x1);
        const auto sg = curve.mul(&s, nullptr, nullptr);
        ssl::Curve::Pt mapped(EC_POINT_new(curve.group.get()));
        EC_POINT_add(curve.group.get(), mapped.get(), sg.get(), h.get(), nullptr);
        const Bytes x2 = curve.scalar();
        const Bytes X2 = curve.encode(curve.mul(nullptr, mapped.get(), &x2).get());
        r = chip.apdu(cat({hex("10860000457C438341"), X2, Bytes{0x00}}));
        if (statusOf(r) != 0x9000) {
            return fail(r);
        }
        const Bytes Y2(r.begin() + 4, r.end() - 2);
        const Bytes k = curve.encode(curve.mul(nullptr, curve.point(Y2).get(), &x2).get());
        // The shared secret is the x coordinate alone: skip the leading 04 and take 32 bytes.
        const Bytes secret(k.begin() + 1, k.begin() + 33);
        SecureChannel channel{ssl::kdf(secret, 1), ssl::kdf(secret, 2)};
        // Each side authenticates the other's public point: the terminal sends a token over Y2 and
        // expects one over X2. The length 4F is 79 bytes: 12 for the OID object, 2 for 86 41 and
        // 65 for the point.
        auto token = [&](const Bytes& point) {
            Bytes t =
                ssl::cmac(channel.ksMac, cat({hex("7F494F060A"), oid, Bytes{0x86, 0x41}, point}));
            t.resize(8);
            return t;
        };
        r = chip.apdu(cat({hex("008600000C7C0A8508"), token(Y2), Bytes{0x00}}));
        if (statusOf(r) != 0x9000) {
            return fail(r);
        }
        // Here `failure` is left as it was, since the status was 9000 and the token itself did not
        // match.
        if (Bytes(r.begin() + 4, r.end() - 2) != token(X2)) {
            return false;
        }
        // Stored only now, when both tokens have been accepted, with the counter still at zero.
        sm = channel;
        return true;
    }

    /// Chip Authentication against the chip's public point; returns the GA answer data and status.
    Bytes chipAuthentication(const Bytes& chipPublicPoint) {
        ssl::Curve curve;
        const Bytes x = curve.scalar();
        const Bytes X = curve.encode(curve.mul(&x, nullptr, nullptr).get());
        Bytes r = send(hex("002241A40C800A04007F00070202030202"));
        if (statusOf(r) != 0x9000) {
            return r;
        }
        r = send(cat({hex("10860000457C438041"), X}));
        // The answer to this command still comes under the old keys. The new channel therefore
        // replaces the old one only after send() has returned, and only on success; otherwise the
        // old one stays in use.
        if (r == hex("7C009000")) {
            const Bytes k =
                curve.encode(curve.mul(nullptr, curve.point(chipPublicPoint).get(), &x).get());
            const Bytes secret(k.begin() + 1, k.begin() + 33);
            sm = SecureChannel{ssl::kdf(secret, 1), ssl::kdf(secret, 2)};
        }
        return r;
    }

    /// SELECT by file identifier and READ BINARY as the reader does: 4 bytes, then chunks.
    Bytes readFile(std::uint16_t fid, std::uint8_t chunk = 0xE0) {
        Bytes r = send({0x00, 0xA4, 0x02, 0x0C, 0x02, static_cast<std::uint8_t>(fid >> 8),
                        static_cast<std::uint8_t>(fid)});
        if (statusOf(r) != 0x9000) {
            return r;
        }
        r = send(hex("00B0000004"));
        if (statusOf(r) != 0x9000) {
            return r;
        }
        // The first four bytes hold a one-byte tag and the length. 61 82 01 2C gives a header of 4
        // and a body of 300, so 304 bytes are to be read.
        std::size_t header = 2, body = r[1];
        if (r[1] == 0x81) {
            header = 3;
            body = r[2];
        } else if (r[1] == 0x82) {
            header = 4;
            body = (static_cast<std::size_t>(r[2]) << 8) | r[3];
        }
        // Keeps only the header. With a short length the four bytes already contain some of the
        // body, and these are read again from offset `header`.
        Bytes file(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(header));
        while (file.size() < header + body) {
            const std::size_t offset = file.size();
            // The last read asks for just what remains: with the default chunk of 224, a body of
            // 300 takes reads of 224 and 76.
            const std::size_t want = std::min<std::size_t>(chunk, header + body - offset);
            r = send({0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                      static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(want)});
            // A 9000 without data also ends the read; otherwise the offset would never move and
            // the loop would not end.
            if (statusOf(r) != 0x9000 || r.size() == 2) {
                return r;
            }
            file.insert(file.end(), r.begin(), r.end() - 2);
        }
        // Success carries a status like any other answer, so callers test statusOf() first and
        // then drop the last two bytes.
        file.push_back(0x90);
        file.push_back(0x00);
        return file;
    }
};

}  // namespace kaveli::vcard::test
