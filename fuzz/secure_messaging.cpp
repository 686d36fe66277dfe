// Secure-messaging answer decoding with fixed keys, in both modes. The target
// computes the answer's MAC itself, so the decoding behind the MAC check is
// reached:
//   byte 0, bit 0: mode (BAC or PACE); bit 1: shape of the rest
//   raw shape: the rest is DO'87' and DO'99' as the chip would send them; the
//     target appends DO'8E' with the MAC over them and the trailer 90 00.
//   enciphered shape: bytes 1-2 are the inner status, the rest is plaintext
//     (padded with zeros to whole blocks, so its padding may be anything);
//     the target enciphers it into DO'87' and builds a valid answer, which
//     must decode to unpad(plaintext) and that status when the plaintext
//     ends in 80 and at most a block of 00s, and be refused otherwise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/CryptoSupport.h"
#include "access/PaceCrypto.h"
#include "access/SecureMessaging.h"
#include "lds/Asn1Length.h"
#include "lds/BerTlv.h"
#include "transport/Hex.h"

using namespace kaveli;
using namespace kaveli::access;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

Bytes cat(std::initializer_list<ByteSpan> parts) {
    Bytes out;
    for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kEnc = hexRepToBin("979EC13B1CBFE9DCD01AB0FED307EAE5");
const Bytes kMac = hexRepToBin("F1CB1F1FB5ADF208806B89DC579DC1F8");
// The counters before the answer: BAC's as its key establishment leaves it.
const Bytes kBacSsc = hexRepToBin("887022120C06C22B");

struct Mode {
    bool pace;
    Bytes sscAfter;  // the counter the answer is checked and deciphered with

    std::size_t block() const { return pace ? 16 : 8; }
    Bytes mac(ByteSpan objects) const {
        if (!pace) return access::mac(kMac, pad(cat({sscAfter, objects})));
        Bytes full = PaceCrypto{}.getMAC(kMac, sscAfter, objects);
        full.resize(8);
        return full;
    }
    Bytes encipher(ByteSpan plain) const {
        if (!pace) return crypto::tdesCbc(kEnc, plain, true);
        return crypto::aesCbc(kEnc, PaceCrypto{}.encryptBlock(kEnc, sscAfter), plain, true);
    }
};

Mode modeOf(bool pace) {
    if (pace) {
        Bytes ssc(16, 0x00);
        ssc.back() = 0x01;
        return {true, ssc};
    }
    Bytes ssc = kBacSsc;
    for (std::size_t i = ssc.size(); i-- > 0;) {
        if (++ssc[i] != 0) break;
    }
    return {false, ssc};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool pace = (data[0] & 1) != 0;
    const bool enciphered = (data[0] & 2) != 0;
    const ByteSpan rest(data + 1, size - 1);
    const Mode mode = modeOf(pace);
    SecureMessaging sm(kEnc, kMac, pace ? Bytes{} : kBacSsc, pace ? "PACE" : "BAC");

    if (enciphered) {
        if (rest.size() < 2) return 0;
        const ByteSpan status = rest.first(2);
        Bytes plain(rest.begin() + 2, rest.end());
        plain.resize((plain.size() + mode.block() - 1) / mode.block() * mode.block(), 0x00);
        // The chip's answer data fits a short response.
        if (plain.size() > 224) return 0;
        const Bytes do87 =
            plain.empty() ? Bytes{} : lds::tlv(0x87, {Bytes{0x01}, mode.encipher(plain)});
        const Bytes do99 = lds::tlv(0x99, status);
        const Bytes objects = cat({do87, do99});
        const ResponseAPDU answer(cat({objects, lds::tlv(0x8E, mode.mac(objects))}), 0x90, 0x00);
        std::size_t end = plain.size();
        while (end > 0 && plain[end - 1] == 0x00) --end;
        const bool padded = end > 0 && plain[end - 1] == 0x80 && plain.size() - end < mode.block();
        if (!plain.empty() && !padded) {
            try {
                sm.unprotect(answer);
                std::abort();  // a broken padding behind a correct MAC was accepted
            } catch (const SecureMessagingException&) {
            }
            require(sm.ssc() == mode.sscAfter);
            return 0;
        }
        const ResponseAPDU back = sm.unprotect(answer);
        require(back.getRes() == unpad(plain));
        require(back.getSW1() == status[0] && back.getSW2() == status[1]);
        require(sm.ssc() == mode.sscAfter);
        return 0;
    }

    const Bytes body(rest.begin(), rest.end());
    const ResponseAPDU answer(cat({body, lds::tlv(0x8E, mode.mac(body))}), 0x90, 0x00);
    try {
        const ResponseAPDU back = sm.unprotect(answer);
        // Only a verified answer advances the counter, and its data is
        // never longer than its cryptogram.
        require(sm.ssc() == mode.sscAfter);
        require(back.getRes().size() <= body.size());
    } catch (const SecureMessagingException&) {
    } catch (const lds::asn1Exception&) {
    }
    return 0;
}
