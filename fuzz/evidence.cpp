// The evidence of a read as a server receives it: the JSON text parsed
// (members, Base64, each file one element of its own tag), then every check
// of the verifier on what the files hold (CMS, the LDS Security Object,
// EF.COM, DG1, DG2, DG13, the DG15 key and its signature). A text that is
// read once must read back the same after it is written again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "session/Evidence.h"
#include "session/EvidenceVerifier.h"

using namespace kaveli;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    session::Evidence evidence;
    try {
        evidence = session::Evidence::fromJson(text);
    } catch (const session::EvidenceException&) {
        return 0;
    }
    const std::string written = evidence.toJson().dump();
    if (session::Evidence::fromJson(written).toJson().dump() != written) std::abort();

    session::VerifyOptions options;
    options.challenge = Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    const session::EvidenceVerification verification = session::verifyEvidence(evidence, options);
    // Files that fromJson took never leave the verifier without its five checks.
    if (verification.checks.size() != 5) std::abort();
    // Without a trust store the signer is never judged, whatever the files say.
    if (verification.check("signerCertificate")->outcome != session::CheckOutcome::notChecked)
        std::abort();
    (void)verification.toJson().dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
    return 0;
}
