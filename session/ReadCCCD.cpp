#include "session/ReadCCCD.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include <openssl/evp.h>

#include "session/DataGroupBody.h"
#include "session/DataGroupCommon.h"
#include "session/EPassport.h"
#include "transport/Utf8.h"

namespace kaveli::session {

namespace {

using DataGroupPtr = EPassport::DataGroupPtr;
using DGPairs = std::vector<std::pair<std::string, DataGroupPtr>>;

// Fixed pauses: after each data group read, and between two attempts.
constexpr double PAUSE_AFTER_DATA_GROUP = 0.1;
constexpr double PAUSE_BETWEEN_ATTEMPTS = 1.0;

/// A step that came back without its result fails the attempt with this.
[[noreturn]] void missing(const std::string& what) {
    throw ReaderCheckException(what);
}

std::string utf8Text(const Bytes& bytes, const std::string& what) {
    if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        missing("EF.COM: the " + what + " is not UTF-8 text");
    return std::string(bytes.begin(), bytes.end());
}

/// The decoded data group of the first pair named `name`, or null.
DataGroupPtr get_DGContent(const DGPairs& pairs, const std::string& name) {
    for (const auto& [dgName, dg] : pairs) {
        if (dgName == name) return dg;
    }
    return nullptr;
}

/// One reading attempt, step by step; writes into `record`.
class Attempt {
  public:
    /// With `replayed`, the reader serves recorded files: no secure channel
    /// and no Chip Authentication, their outcomes taken from it.
    Attempt(Reader& reader, const std::optional<std::string>& mrzData,
            const std::optional<std::string>& password, DeviceChannel* comCmd,
            CCCDFullInfor& record, const Sleeper& sleep, const LiveChecks* replayed = nullptr,
            const security::TrustStore* trust = nullptr, const SessionOptions& options = {},
            const ProgressListener* progress = nullptr)
        : ep_(reader, mrzData, password, options),
          comCmd_(comCmd),
          record_(record),
          sleep_(sleep),
          replayed_(replayed),
          trust_(trust),
          challenge_(options.activeAuthenticationChallenge),
          progress_(progress != nullptr && *progress ? progress : nullptr) {
        if (progress_ != nullptr) {
            // The session, and with it the reader, ends with the attempt.
            ep_.dataGroupReader().processed().registerListener(
                [this](int percent) { fileProgress(percent); });
        }
    }

    void run() {
        quietBox();
        report("pace");
        openSecureChannel();
        report("com");
        readCommon();
        report("ca");
        authenticateChip();
        readListedDataGroups();
        authenticateActively();
        report("verify");
        verifyIntegrity();
        const Bytes face = firstFace();
        readPersonalData();
        record_.cccdPersonalInfor.FaceImage = toBase64(face);
        record_.cccdChipInfor.Features = features(ep_.cardAccess(), listed_);
        keepEvidence();
    }

    EPassport& session() { return ep_; }

  private:
    /// The QR scanner off and the LED reset; the box's answer does not matter.
    void quietBox() {
        if (comCmd_ == nullptr) return;
        try {
            comCmd_->power_qr(0);
        } catch (...) {
        }
        try {
            comCmd_->led_control(0, 0);
        } catch (...) {
        }
    }

    void openSecureChannel() {
        record_.cccdChipInfor.PACEResult = replayed_ ? replayed_->PACEResult : ep_.doPACE();
    }

    void readCommon() {
        const DataGroupPtr com = ep_["Common"];
        if (!com) missing("EF.COM could not be read");
        DataGroupCommon parser(com->file());
        const auto parsed = parser.parse();
        if (!parsed) missing("EF.COM could not be parsed");
        const auto& [ldsVersion, unicodeVersion, names] = *parsed;
        record_.cccdChipInfor.LDSVersion = utf8Text(ldsVersion, "LDS version");
        record_.cccdChipInfor.UnicodeVersion = utf8Text(unicodeVersion, "Unicode version");
        listed_ = names;
        record_.cccdChipInfor.DGAvailable = names;
    }

    void authenticateChip() {
        if (replayed_) {
            record_.cccdSecurity.ChipAuthentication = replayed_->ChipAuthentication;
            return;
        }
        const bool hasDG14 = std::find(listed_.begin(), listed_.end(), "DG14") != listed_.end();
        record_.cccdSecurity.ChipAuthentication = hasDG14 ? ep_.doCA() : false;
    }

    /// DG3 and DG4 need Terminal Authentication, which the sequence does not run.
    void readListedDataGroups() {
        for (const std::string& name : listed_) {
            if (name == "DG3" || name == "DG4") continue;
            readingDg_ = name;
            lastPercent_ = -1;
            pairs_.emplace_back(name, ep_[name]);
            // A data group read before (DG14 by Chip Authentication) reports
            // its end only.
            if (lastPercent_ != 100) fileProgress(100);
            readingDg_.clear();
            sleep_(PAUSE_AFTER_DATA_GROUP);
        }
    }

    /// With a verifier's challenge: the chip signs it with its DG15 key. A
    /// card without DG15 is read as it is; its evidence says so.
    void authenticateActively() {
        if (!challenge_) return;
        aaRun_ = Evidence::ActiveAuthenticationRun{*challenge_, std::nullopt};
        const DataGroupPtr dg15 = get_DGContent(pairs_, "DG15");
        if (!dg15) return;
        try {
            ep_.doActiveAuthentication(dg15, challenge_);
        } catch (const std::exception&) {
            // The verdict is the verifier's, on the evidence: a signature that
            // does not check, or none because the chip refused to sign, fails
            // there. The session has traced why.
        }
        const Bytes& signature = ep_.activeAuthentication().signature();
        if (!signature.empty()) aaRun_->signature = signature;
    }

    /// Every file exactly as read, for a verifier away from the counter.
    void keepEvidence() {
        Evidence evidence;
        evidence.readAt = utcTimestamp(std::chrono::system_clock::now());
        if (const auto& pace = ep_.paceRun())
            evidence.pace = Evidence::Protocol{pace->oid, pace->name};
        if (const auto& ca = ep_.chipAuthenticationRun())
            evidence.chipAuthentication = Evidence::Protocol{ca->oid, ca->name};
        evidence.cardAccess = ep_.getCardAccess();
        evidence.com = ep_["Common"]->file();
        evidence.sod = sod_;
        for (const auto& [name, dg] : pairs_) {
            if (dg) evidence.dataGroups.push_back({name, dg->file()});
        }
        evidence.activeAuthentication = aaRun_;
        record_.evidence = std::move(evidence);
    }

    void report(const char* step) {
        if (progress_ != nullptr) (*progress_)(ReadProgress{step, {}, 0});
    }

    /// A percentage of the file being read: reported during the "dg" step,
    /// once per value.
    void fileProgress(int percent) {
        if (progress_ == nullptr || readingDg_.empty()) return;
        percent = std::clamp(percent, 0, 100);
        if (percent == lastPercent_) return;
        lastPercent_ = percent;
        (*progress_)(ReadProgress{"dg", readingDg_, percent});
    }

    void verifyIntegrity() {
        std::vector<DataGroupPtr> dgs;
        for (const auto& pair : pairs_) dgs.push_back(pair.second);
        const auto verified = ep_.doVerifyDGIntegrity(dgs);
        if (!verified) missing("The data groups could not be verified against EF.SOD");
        record_.cccdSecurity.VerifyDGIntegrity = verified->first;
        sod_ = verified->second->file();
        record_.cccdSecurity.sod = toBase64(sod_);
        if (trust_ != nullptr) {
            // executePA verified the signature with the signer's certificate;
            // this asks whether that certificate is one a trusted CSCA issued.
            const security::TrustVerdict verdict = trust_->verifySigner(verified->second->body());
            record_.cccdSecurity.trustChecked = true;
            record_.cccdSecurity.PassiveAuthentication = verdict.trusted;
            record_.cccdSecurity.passiveAuthenticationReason = verdict.reason;
        }
    }

    Bytes firstFace() {
        const std::vector<Bytes> faces = ep_.getFaces();
        if (faces.empty()) missing("DG2 holds no face image");
        return faces.front();
    }

    void readPersonalData() {
        const DataGroupPtr dg13 = get_DGContent(pairs_, "DG13");
        if (!dg13) missing("DG13 was not read: EF.COM does not list it");
        DataGroupBody body(dg13->file());
        const auto records = body.parse();
        if (!records) missing("DG13 could not be parsed");
        record_.cccdPersonalInfor.getData(*records);
    }

    EPassport ep_;
    DeviceChannel* comCmd_;
    CCCDFullInfor& record_;
    const Sleeper& sleep_;
    const LiveChecks* replayed_;
    const security::TrustStore* trust_;
    std::optional<Bytes> challenge_;
    const ProgressListener* progress_;
    std::string readingDg_;
    int lastPercent_ = -1;
    std::vector<std::string> listed_;
    DGPairs pairs_;
    Bytes sod_;
    std::optional<Evidence::ActiveAuthenticationRun> aaRun_;
};

}  // namespace

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string toBase64(ByteSpan data) {
    if (data.empty()) return {};
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                        static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    Bytes out(text.size() / 4 * 3);
    const int written =
        EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t size = static_cast<std::size_t>(written);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) --size;
    out.resize(size);
    return out;
}

std::string features(const security::DataGroupAccess& cardAccess,
                     const std::vector<std::string>& dgAvailable) {
    std::string text;
    if (cardAccess.PACEInfo) text = "PACE";
    if (cardAccess.TerminalAuthenticationInfo) text += ",EAC";
    if (std::find(dgAvailable.begin(), dgAvailable.end(), "DG15") != dgAvailable.end())
        text += ",AA";
    return text;
}

CCCDFullInfor readCCCDOn(Reader& reader, const std::optional<std::string>& mrzData,
                         const std::optional<std::string>& password, DeviceChannel* comCmd,
                         int retry, const Sleeper& sleep, const SessionHook& completed,
                         const security::TrustStore* trust, const SessionOptions& options,
                         const ProgressListener& progress) {
    const Sleeper pause = sleep ? sleep : Sleeper(sleepSeconds);
    CCCDFullInfor record;
    for (int attempt = 0;; ++attempt) {
        {
            // Each attempt owns a new session: the connection is reset and PACE runs again.
            std::optional<Attempt> current;
            try {
                current.emplace(reader, mrzData, password, comCmd, record, pause, nullptr, trust,
                                options, &progress);
                current->run();
            } catch (...) {
                if (attempt >= retry) throw;
                current.reset();
            }
            if (current) {
                if (completed) completed(current->session(), record);
                return record;
            }
        }
        pause(PAUSE_BETWEEN_ATTEMPTS);
    }
}

CCCDFullInfor replayCCCDOn(Reader& dump, const LiveChecks& live, const SessionHook& completed) {
    CCCDFullInfor record;
    const Sleeper noPause = [](double) {};
    Attempt attempt(dump, std::nullopt, std::nullopt, nullptr, record, noPause, &live);
    attempt.run();
    if (completed) completed(attempt.session(), record);
    return record;
}

CCCDFullInfor CCCDReader::readCCCD(const std::optional<std::string>& mrzData,
                                   const std::optional<std::string>& password,
                                   DeviceChannel* comCmd, int retry,
                                   const std::optional<Bytes>& challenge) {
    if (!reader_) throw ReaderCheckException("No card reader is connected");
    return readCCCDOn(*reader_, mrzData, password, comCmd, retry, sleep_, {}, trust_.get(),
                      SessionOptions{extendedLength_, challenge}, progress_);
}

}  // namespace kaveli::session
