#include "service/Kaveli_S.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "answer/Answer.h"
#include "service/EventHub.h"
#include "service/Logger.h"
#include "session/EvidenceVerifier.h"
#include "session/ReadCCCD.h"

namespace kaveli::service {

using answer::dumpAnswer;
using answer::quotedValue;

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kSuccess = "Thành công";

/// The base name of this file, which every ERROR line of the façade names.
const std::string& sourceName() {
    static const std::string name = std::filesystem::path(__FILE__).filename().string();
    return name;
}

/// The message text of whatever was thrown.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

Json envelope(int code, std::string_view message) {
    Json answer;
    answer["errorCode"] = code;
    answer["message"] = message;
    return answer;
}

}  // namespace

namespace {

/// Ends a read at a step boundary once it has been asked to stop.
class ReadStopped : public std::runtime_error {
  public:
    ReadStopped() : std::runtime_error("The read was stopped") {}
};

}  // namespace

/// A reader's card and what its read is doing.
struct KaveliS::ReaderSlot {
    enum class State { idle, waitingForCard, reading };

    ReaderSlot() {
        // The reading sequence pauses between data groups and attempts: its
        // step boundaries, where a stop request ends the read.
        reader.setSleep([this](double seconds) {
            using Clock = std::chrono::steady_clock;
            const Clock::time_point end =
                Clock::now() +
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            for (;;) {
                stopIfAsked();
                const Clock::time_point now = Clock::now();
                if (now >= end) return;
                std::this_thread::sleep_for(
                    std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
            }
        });
    }
    void stopIfAsked() const {
        if (stop.load()) throw ReadStopped();
    }

    std::mutex mutex;            // held by a process for its whole read and by a probe
    session::CCCDReader reader;  // guarded by mutex
    std::atomic<State> state{State::idle};
    std::atomic<bool> stop{false};
};

KaveliS::KaveliS(std::string version, const Logger& logger, std::optional<std::string> boxPort)
    : version_(std::move(version)), logger_(logger), comCmd_(std::move(boxPort)) {
    clear();
}

KaveliS::~KaveliS() = default;

std::vector<ReaderEntry> KaveliS::listReaders() {
    std::lock_guard lock(listMutex_);
    lister_.getReaders();
    return lister_.lReaders();
}

KaveliS::ReaderSlot& KaveliS::slot(const std::string& readerName) {
    std::lock_guard lock(slotsMutex_);
    auto& made = slots_[readerName];
    if (!made) {
        made = std::make_unique<ReaderSlot>();
        made->reader.setExtendedLength(readSettings_.extendedLength);
        made->reader.setTrustStore(readSettings_.trust);
        made->reader.setProgress([this, readerName](const session::ReadProgress& progress) {
            reportProgress(readerName, progress.step, progress.dg, progress.percent);
        });
    }
    return *made;
}

namespace {

/// The position of the first listed reader named exactly `readerName`.
std::optional<int> readerNumber(const std::vector<ReaderEntry>& readers,
                                const std::string& readerName) {
    for (std::size_t number = 0; number < readers.size(); ++number) {
        if (readers[number].name == readerName) return static_cast<int>(number);
    }
    return std::nullopt;
}

const std::string kNotConnected = "Không thể kết nối đầu đọc thẻ : ";

/// What a log line shows of a reader name the client sent.
constexpr std::size_t kLoggedNameBytes = 120;

}  // namespace

std::string KaveliS::answered(const Json& answer) const {
    std::string text = dumpAnswer(answer);
    logger_.log_debug(text);
    return text;
}

std::string KaveliS::answeredAs(std::string_view name, const Json& answer) const {
    logger_.log_debug(std::string(name) + " : " + answer["message"].get<std::string>());
    return dumpAnswer(answer);
}

std::string KaveliS::failed(const Json& answer) const {
    std::string text = dumpAnswer(answer);
    logger_.log(text + " : " + sourceName());
    return text;
}

void KaveliS::reportProgress(const std::string& readerName, std::string_view step,
                             const std::string& dg, int percent) const {
    if (events_ == nullptr) return;
    try {
        events_->progress(readerName, step, dg, percent);
    } catch (...) {
        // An event that cannot be made is lost; the read goes on.
    }
}

void KaveliS::setExtendedLength(bool on) {
    std::lock_guard lock(slotsMutex_);
    readSettings_.extendedLength = on;
}

std::string KaveliS::getReaders() {
    try {
        Json names = Json::array();
        for (const auto& entry : listReaders()) names.push_back(entry.name);
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["readerNames"] = std::move(names);
        return answered(answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_READER_ERROR, errorText(std::current_exception()));
        answer["readerNames"] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::answeredNaming(const Json& answer, const std::string& readerName) const {
    // The name is the client's text: the log line shows its beginning only.
    // The line is the answer's own, escaped once as JSON and once quoted, so
    // no text can start a line of its own.
    Json logged = answer;
    logged["message"] = std::string(kNotConnected) + cutText(readerName, kLoggedNameBytes);
    logger_.log_debug(dumpAnswer(logged));
    return dumpAnswer(answer);
}

std::string KaveliS::isCardAvailable(const std::string& readerName) {
    try {
        const std::optional<int> number = readerNumber(listReaders(), readerName);
        if (!number) {
            Json answer = envelope(KAVELI_IS_CARD_AVAILABLE_ERROR, kNotConnected + readerName);
            answer["isCardAvailable"] = false;
            return answeredNaming(answer, readerName);
        }
        ReaderSlot& reader = slot(readerName);
        std::unique_lock lock(reader.mutex, std::try_to_lock);
        std::optional<bool> available;
        while (!lock.owns_lock() && !available) {
            // A process holds the reader: its read says whether a card is there.
            const auto state = reader.state.load();
            if (state != ReaderSlot::State::idle) {
                available = state == ReaderSlot::State::reading;
            } else {
                // Another probe (or a process just starting): a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.try_lock();
            }
        }
        if (!available) available = reader.reader.isCardAvailable(*number);
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["isCardAvailable"] = *available;
        return answered(answer);
    } catch (...) {
        Json answer = envelope(KAVELI_IS_CARD_AVAILABLE_ERROR, errorText(std::current_exception()));
        answer["isCardAvailable"] = nullptr;
        return failed(answer);
    }
}

// ---------------------------------------------------------------- the card

namespace {

constexpr std::string_view kReadFailed = "Đọc thẻ không thành công. Vui lòng thử lại.";
constexpr std::string_view kWrongNumber = "Đọc thẻ không thành công: Số CCCD nhập vào không đúng";
constexpr std::string_view kNotProcessed = "Yêu cầu thực thi hàm process trước";
constexpr std::string_view kCancelled = "Đọc thẻ đã bị hủy";

/// The card refuses a wrong access number with a status whose ISO 7816
/// message is "No information given".
bool refusedAccessNumber(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text.find("no information given") != std::string::npos;
}

}  // namespace

/// The query answers of one result, in the order of queries().
struct KaveliS::Stored {
    struct Answer {
        std::string text;
        std::string message;  // of a prepared answer, for its DEBUG line
        bool failed = false;  // built from a caught error: an ERROR line
    };

    Stored(session::CCCDFullInfor record, bool processed);

    session::CCCDFullInfor cccdFullInfor;
    bool isProcessed = false;
    std::array<Answer, 7> answers;
    /// The face image decoded from the record's Base64 once; null without one.
    std::shared_ptr<const StoredFace> face;
};

namespace {

/// One query: its name, its error code, its data members and their values.
struct Query {
    const char* name;
    int errorCode;
    std::vector<const char*> members;
    std::vector<Json> (*values)(const session::CCCDFullInfor&);
};

const std::array<Query, 7>& queries() {
    static const std::array<Query, 7> table{{
        {"getFullInfor",
         KAVELI_GET_FULL_INFOR_ERROR,
         {"cccdSecurity", "cccdChipInfor", "cccdPersonalInfor"},
         [](const session::CCCDFullInfor& r) {
             return std::vector<Json>{r.cccdSecurity.toJson(), r.cccdChipInfor.toJson(),
                                      r.cccdPersonalInfor.toJson()};
         }},
        {"getChipAuthentication",
         KAVELI_GET_CHIP_AUTHENTICATION_ERROR,
         {"chipAuthentication"},
         [](const session::CCCDFullInfor& r) {
             const auto& value = r.cccdSecurity.ChipAuthentication;
             return std::vector<Json>{value ? Json(*value) : Json(nullptr)};
         }},
        {"getSOD",
         KAVELI_GET_SOD_ERROR,
         {"sod"},
         [](const session::CCCDFullInfor& r) {
             const auto& value = r.cccdSecurity.sod;
             return std::vector<Json>{value ? Json(*value) : Json(nullptr)};
         }},
        {"getVerifyDGIntergrity",
         KAVELI_GET_VERIFY_DG_ERROR,
         {"verifyDGIntegrity"},
         [](const session::CCCDFullInfor& r) {
             return std::vector<Json>{r.cccdSecurity.toJson()["VerifyDGIntegrity"]};
         }},
        {"getChipInfor",
         KAVELI_GET_CHIP_INFOR_ERROR,
         {"cccdChipInfor"},
         [](const session::CCCDFullInfor& r) {
             return std::vector<Json>{r.cccdChipInfor.toJson()};
         }},
        // 107, as getFullInfor: the personal data is part of the full result.
        {"getPersonalInfor",
         KAVELI_GET_FULL_INFOR_ERROR,
         {"cccdPersonalInfor"},
         [](const session::CCCDFullInfor& r) {
             return std::vector<Json>{r.cccdPersonalInfor.toJson()};
         }},
        {"getEvidence",
         KAVELI_GET_EVIDENCE_ERROR,
         {"evidence"},
         [](const session::CCCDFullInfor& r) {
             return std::vector<Json>{r.evidence ? r.evidence->toJson() : Json(nullptr)};
         }},
    }};
    return table;
}

enum QueryIndex : std::size_t {
    kFullInfor,
    kChipAuthentication,
    kSOD,
    kVerifyDGIntegrity,
    kChipInfor,
    kPersonalInfor,
    kEvidence
};

}  // namespace

KaveliS::Stored::Stored(session::CCCDFullInfor record, bool processed)
    : cccdFullInfor(std::move(record)), isProcessed(processed) {
    if (processed && cccdFullInfor.cccdPersonalInfor.FaceImage) {
        if (auto bytes = session::fromBase64(*cccdFullInfor.cccdPersonalInfor.FaceImage))
            face = std::make_shared<const StoredFace>(std::move(*bytes));
    }
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Query& q = queries()[i];
        Answer& prepared = answers[i];
        try {
            Json answer = envelope(processed ? KAVELI_SUCCESS : q.errorCode,
                                   processed ? kSuccess : kNotProcessed);
            std::vector<Json> data = q.values(cccdFullInfor);
            for (std::size_t m = 0; m < q.members.size(); ++m)
                answer[q.members[m]] = std::move(data.at(m));
            prepared.message = answer["message"].get<std::string>();
            prepared.text = dumpAnswer(answer);
        } catch (...) {
            Json answer = envelope(q.errorCode, errorText(std::current_exception()));
            for (const char* member : q.members) answer[member] = nullptr;
            prepared.text = dumpAnswer(answer);
            prepared.failed = true;
        }
    }
}

std::shared_ptr<const KaveliS::Stored> KaveliS::stored() const {
    std::lock_guard lock(resultMutex_);
    return result_;
}

std::uint64_t KaveliS::store(std::shared_ptr<const Stored> result) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(resultMutex_);
        result_.swap(result);
        generation = ++generation_;
    }
    // The previous record (now in `result`) is freed outside the lock.
    return generation;
}

void KaveliS::expire(std::uint64_t generation, const std::string& why) {
    auto empty = std::make_shared<const Stored>(session::CCCDFullInfor{}, false);
    {
        std::lock_guard lock(resultMutex_);
        if (generation_ != generation) return;  // a newer read replaced it
        result_.swap(empty);
        ++generation_;
    }
    logger_.log_debug("clear : " + why);
}

void KaveliS::setResultExpiry(ResultExpiry::Settings settings, ResultExpiry::CardProbe probe) {
    expiry_ = std::make_unique<ResultExpiry>(
        settings, std::move(probe),
        [this](std::uint64_t generation, const std::string& why) { expire(generation, why); });
}

std::shared_ptr<const StoredFace> KaveliS::faceImage() const {
    // The record is never changed in place: the face stays valid for the
    // caller while a new read replaces the result.
    return stored()->face;
}

void KaveliS::clear() {
    if (expiry_) expiry_->forget();
    store(std::make_shared<const Stored>(session::CCCDFullInfor{}, false));
}

void KaveliS::setTrust(std::shared_ptr<const security::TrustStore> trust,
                       bool requireTrustedSigner) {
    std::lock_guard lock(slotsMutex_);
    readSettings_.trust = std::move(trust);
    requireTrustedSigner_ = requireTrustedSigner;
}

namespace {

/// The chip's signature of the caller's challenge, judged as a server judges
/// it: by the verifier, on the read's own evidence. Null when the card has no
/// Active Authentication key.
void judgeActiveAuthentication(session::CCCDFullInfor& record, const Bytes& challenge) {
    session::VerifyOptions options;
    options.challenge = challenge;
    const session::EvidenceVerification verification =
        session::verifyEvidence(*record.evidence, options);
    const session::CheckResult* aa = verification.check("activeAuthentication");
    session::CCCDSecurity& security = record.cccdSecurity;
    security.activeAuthenticationChecked = true;
    if (aa != nullptr && aa->outcome == session::CheckOutcome::notAvailable) {
        security.ActiveAuthentication = std::nullopt;
    } else {
        security.ActiveAuthentication =
            aa != nullptr && aa->outcome == session::CheckOutcome::passed;
    }
}

}  // namespace

void KaveliS::setLed(LED_RGB_INDEX colour) {
    // A counter without a box reads cards all the same.
    if (!comCmd_.hasBox()) return;
    std::lock_guard lock(boxMutex_);
    comCmd_.led_rgb_control(colour);
}

void KaveliS::readAndJudge(const std::string& readerName, std::optional<int> number,
                           const std::exception_ptr& listError, ReaderSlot* slot,
                           const nlohmann::json& cccdNumber, int retry,
                           const std::optional<Bytes>& challenge, Json& answer,
                           std::optional<std::uint64_t>& stored) {
    setLed(LED_RGB_INDEX::LED_RGB_OFF);
    clear();
    if (listError) std::rethrow_exception(listError);
    if (!number || slot == nullptr) {
        answer = envelope(KAVELI_PROCESS_ERROR, kNotConnected + readerName);
        return;
    }
    session::CCCDReader& reader = slot->reader;
    slot->state = ReaderSlot::State::waitingForCard;
    slot->stopIfAsked();
    if (reader.autoDetect(*number, 5) == nullptr) {
        answer = envelope(KAVELI_PROCESS_ERROR, "Yêu cầu đưa thẻ vào đầu đọc");
        return;
    }
    slot->state = ReaderSlot::State::reading;
    slot->stopIfAsked();

    // Only a text is a card number; with none every attempt of the reading
    // sequence fails (and is retried like any other failure).
    std::optional<std::string> password;
    if (cccdNumber.is_string()) password = cccdNumber.get<std::string>();
    session::CCCDFullInfor record =
        reader.readCCCD(std::nullopt, password, nullptr, retry, challenge);
    if (record.evidence) record.evidence->reader = readerName;
    if (challenge && record.evidence) judgeActiveAuthentication(record, *challenge);
    auto result = std::make_shared<const Stored>(std::move(record), true);
    const session::CCCDSecurity security = result->cccdFullInfor.cccdSecurity;
    stored = store(std::move(result));

    int code = KAVELI_SUCCESS;
    std::string message;
    if (security.ChipAuthentication != true) {
        message += "ChipAuthentication Fail ";
        code = KAVELI_PROCESS_ERROR;
    }
    const auto& integrity = security.VerifyDGIntegrity;
    bool intact = integrity && !integrity->empty();
    if (intact) {
        for (const auto& entry : *integrity) intact = intact && entry.second == true;
    }
    if (!intact) {
        message += "VerifyDGIntegrity Fail ";
        code = KAVELI_PROCESS_ERROR;
    }
    if (security.trustChecked && security.PassiveAuthentication != true) {
        logger_.log("PassiveAuthentication: " + security.passiveAuthenticationReason);
        if (requireTrustedSigner_) {
            message += "PassiveAuthentication Fail ";
            code = KAVELI_PROCESS_ERROR;
        }
    }
    if (security.activeAuthenticationChecked && security.ActiveAuthentication == false) {
        message += "ActiveAuthentication Fail ";
        code = KAVELI_PROCESS_ERROR;
    }
    answer = envelope(code, code == KAVELI_SUCCESS ? std::string(kSuccess) : message);
    setLed(code == KAVELI_SUCCESS ? LED_RGB_INDEX::LED_RGB_G : LED_RGB_INDEX::LED_RGB_R);
}

std::string KaveliS::process(const std::string& readerName, const nlohmann::json& cccdNumber,
                             int retry, const std::stop_token& stop,
                             const std::optional<Bytes>& challenge) {
    // Listing takes no reader's lock; the reader's own lock is held from here
    // to the end, so two reads of one reader run one after the other.
    std::optional<int> number;
    std::exception_ptr listError;
    try {
        number = readerNumber(listReaders(), readerName);
    } catch (...) {
        listError = std::current_exception();
    }
    ReaderSlot* reader = number ? &slot(readerName) : nullptr;
    std::unique_lock<std::mutex> card;
    if (reader != nullptr) {
        card = std::unique_lock(reader->mutex);
        reader->stop = false;
    }
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    if (reader != nullptr) onStop.emplace(stop, [reader] { reader->stop = true; });

    Json answer;
    std::exception_ptr ledError;
    std::optional<std::uint64_t> stored;
    try {
        readAndJudge(readerName, number, listError, reader, cccdNumber, retry, challenge, answer,
                     stored);
        if (!number) {
            answeredNaming(answer, readerName);
        } else {
            answered(answer);
        }
    } catch (...) {
        // The error's own text only chooses the message: it may quote what
        // the card or the reader said, and it is neither answered nor logged.
        const bool wrongNumber = refusedAccessNumber(errorText(std::current_exception()));
        answer = envelope(KAVELI_PROCESS_ERROR, wrongNumber ? kWrongNumber : kReadFailed);
        // A read that was asked to stop (a cancel, its client gone) says so,
        // whatever step it failed at.
        if (reader != nullptr && reader->stop.load()) answer["message"] = kCancelled;
        failed(answer);
        try {
            setLed(LED_RGB_INDEX::LED_RGB_R);
        } catch (...) {
            ledError = std::current_exception();  // reaches the HTTP layer, after the disconnect
        }
    }
    // The reader of the last successful card wait, possibly of an earlier call.
    if (Reader* connected = reader != nullptr ? reader->reader.reader() : nullptr) {
        try {
            connected->disconnect();
        } catch (...) {
            logger_.log(errorText(std::current_exception()));
        }
    }
    // The result read from this card ends with it, when so configured.
    if (stored && expiry_) expiry_->watch(*stored, readerName);
    if (reader != nullptr) {
        reader->state = ReaderSlot::State::idle;
        const bool done = answer["errorCode"] == KAVELI_SUCCESS;
        reportProgress(readerName, done ? "done" : "failed", {}, done ? 100 : 0);
    }
    if (ledError) std::rethrow_exception(ledError);
    return dumpAnswer(answer);
}

std::string KaveliS::cancel() {
    ++qrCancels_;
    std::lock_guard lock(slotsMutex_);
    for (auto& [name, reader] : slots_) {
        if (reader->state.load() != ReaderSlot::State::idle) reader->stop = true;
    }
    return answeredAs("cancel", envelope(KAVELI_SUCCESS, kSuccess));
}

std::string KaveliS::query(std::size_t which) {
    const std::shared_ptr<const Stored> result = stored();
    const Stored::Answer& prepared = result->answers.at(which);
    if (prepared.failed) {
        logger_.log(prepared.text + " : " + sourceName());
        return prepared.text;
    }
    logger_.log_debug(std::string(queries()[which].name) + " : " + prepared.message);
    return prepared.text;
}

std::string KaveliS::getFullInfor() {
    return query(kFullInfor);
}

std::string KaveliS::getChipAuthentication() {
    return query(kChipAuthentication);
}

std::string KaveliS::getSOD() {
    return query(kSOD);
}

std::string KaveliS::getVerifyDGIntergrity() {
    return query(kVerifyDGIntegrity);
}

std::string KaveliS::getChipInfor() {
    return query(kChipInfor);
}

std::string KaveliS::getPersonalInfor() {
    return query(kPersonalInfor);
}

std::string KaveliS::getEvidence() {
    return query(kEvidence);
}

// ---------------------------------------------------------------- the box

namespace {

/// "waitingTimeout" as the client sent it: a number of seconds.
double waitingSeconds(const nlohmann::json& timeout) {
    if (!timeout.is_number()) {
        throw std::invalid_argument("waitingTimeout must be a number of seconds, not " +
                                    quotedValue(timeout));
    }
    const double seconds = timeout.get<double>();
    if (!(seconds <= kMaxWaitingSeconds)) {
        throw std::invalid_argument("waitingTimeout must be at most " +
                                    std::to_string(static_cast<int>(kMaxWaitingSeconds)) +
                                    " seconds, not " + quotedValue(timeout));
    }
    return seconds;
}

/// A client's value as a box argument: an integer (a boolean counts as 0 or 1,
/// a number without fraction as that integer) in the argument's range; checked
/// before anything is sent to the box.
int boxArgument(const nlohmann::json& value, const box::Argument& argument) {
    std::optional<long long> n;
    if (value.is_boolean()) {
        n = value.get<bool>() ? 1 : 0;
    } else if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = value.get<double>();
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e9) {
            n = static_cast<long long>(d);
        }
    }
    if (!n || *n < argument.lo || *n > argument.hi) {
        throw box::invalidArgument(argument, quotedValue(value));
    }
    return static_cast<int>(*n);
}

void pause(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string KaveliS::answeredMasked(const Json& answer, const char* member) const {
    // The card number opens the chip (its last six digits are the access
    // number) and a scanned code may carry anything: neither goes to the log.
    Json logged = answer;
    if (logged[member].is_string()) {
        const std::size_t size = logged[member].get_ref<const std::string&>().size();
        logged[member] = "<hidden, " + std::to_string(size) + " bytes>";
    }
    logger_.log_debug(dumpAnswer(logged));
    return dumpAnswer(answer);
}

template <typename Read>
std::string KaveliS::waitForQR(const nlohmann::json& timeout, const std::stop_token& stop,
                               Read read, int errorCode, std::string_view notFound,
                               const char* member) {
    try {
        const double seconds = waitingSeconds(timeout);
        const auto start = std::chrono::steady_clock::now();
        const std::uint64_t cancels = qrCancels_.load();
        const auto stopped = [&] { return stop.stop_requested() || qrCancels_.load() != cancels; };
        std::optional<std::string> value;
        // The elapsed time is tested before each trigger-and-read cycle, so the
        // last cycle may end up to one read wait after the timeout.
        while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                   seconds &&
               !stopped()) {
            std::lock_guard lock(boxMutex_);
            comCmd_.qr_trigger();
            value = read();
            if (value) break;
        }
        // A code was scanned; what it says stays with the one who asked.
        if (value && events_ != nullptr) {
            try {
                events_->publish(EventHub::kQr, Json::object());
            } catch (...) {
                // A lost event does not fail the wait.
            }
        }
        if (!value && stopped()) {
            // Nobody waits for a code any more (cancelled, or the client has
            // left): the scanner goes off, so that the next user's code is
            // not scanned for nobody.
            std::lock_guard lock(boxMutex_);
            comCmd_.power_qr(0);
        }
        Json answer = envelope(value ? KAVELI_SUCCESS : errorCode, value ? kSuccess : notFound);
        answer[member] = value ? Json(*value) : Json(nullptr);
        return answeredMasked(answer, member);
    } catch (...) {
        Json answer = envelope(errorCode, errorText(std::current_exception()));
        answer[member] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::getCCCDNumberByQRcode(const nlohmann::json& timeout,
                                           const std::stop_token& stop) {
    return waitForQR(
        timeout, stop, [this] { return comCmd_.getCCCDNumber(0.5); }, KAVELI_GET_CCCDNUMBER_ERROR,
        "Không đọc được số CCCD bằng QRcode", "cccdNumber");
}

std::string KaveliS::getQRcode(const nlohmann::json& timeout, const std::stop_token& stop) {
    return waitForQR(
        timeout, stop, [this] { return comCmd_.getQRcode(0.5); }, KAVELI_GET_QRCODE_ERROR,
        "Không đọc được QR code", "qrcode");
}

std::string KaveliS::powerQR(const nlohmann::json& qrState) {
    try {
        // The state goes first to the LED command, whose name the error carries.
        const int state = boxArgument(qrState, box::LED_STATE);
        std::lock_guard lock(boxMutex_);
        comCmd_.led_control(state, 30);
        pause(0.5);
        comCmd_.power_qr(state);
        pause(0.5);
        return answeredAs("powerQR", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_POWER_QR_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::powerNFC(const nlohmann::json& nfcState) {
    try {
        const int state = boxArgument(nfcState, box::NFC_POWER_STATE);
        std::lock_guard lock(boxMutex_);
        if (state == 0) {
            // The QR scanner goes off before the NFC reader.
            comCmd_.led_control(0, 30);
            pause(0.5);
            comCmd_.power_qr(0);
            pause(0.5);
        }
        comCmd_.power_nfc(state);
        pause(0.2);
        return answeredAs("powerNFC", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_POWER_NFC_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::ledRgbControl(const nlohmann::json& ledRgbIndex) {
    try {
        const auto colour =
            static_cast<LED_RGB_INDEX>(boxArgument(ledRgbIndex, box::LED_COLOUR_INDEX));
        std::lock_guard lock(boxMutex_);
        comCmd_.led_rgb_control(colour);
        return answeredAs("ledRgbControl", envelope(KAVELI_SUCCESS, kSuccess));
    } catch (...) {
        return failed(envelope(KAVELI_LED_RGB_ERROR, errorText(std::current_exception())));
    }
}

std::string KaveliS::getSerialNumber() {
    try {
        std::optional<std::string> serial;
        {
            std::lock_guard lock(boxMutex_);
            serial = comCmd_.getSerialNumber();
        }
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["serialNumber"] = serial ? Json(*serial) : Json(nullptr);
        return answeredAs("getSerialNumber", answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_SERIAL_NUMBER_ERROR, errorText(std::current_exception()));
        answer["serialNumber"] = nullptr;
        return failed(answer);
    }
}

std::string KaveliS::getFirmwareVersion() {
    try {
        std::optional<std::string> version;
        {
            std::lock_guard lock(boxMutex_);
            version = comCmd_.getFirmwareVer();
        }
        Json answer = envelope(KAVELI_SUCCESS, kSuccess);
        answer["firmwareVersion"] = version ? Json(*version) : Json(nullptr);
        return answeredAs("getFirmwareVersion", answer);
    } catch (...) {
        Json answer = envelope(KAVELI_GET_FIRMWARE_VER_ERROR, errorText(std::current_exception()));
        answer["firmwareVersion"] = nullptr;
        return failed(answer);
    }
}

}  // namespace kaveli::service
