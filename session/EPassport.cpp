#include "session/EPassport.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "access/CryptoSupport.h"
#include "access/Pace.h"
#include "access/SecureMessaging.h"
#include "lds/DataGroupDump.h"
#include "lds/Identifiers.h"
#include "security/ChipAuthentication.h"
#include "security/KeyManagement.h"
#include "security/ProtocolSelection.h"
#include "session/DataGroupCommon.h"
#include "session/ExtendedLength.h"

namespace kaveli::session {

namespace {

constexpr const char* EMRTD_AID = "A0000002471001";
// Password references (ICAO Doc 9303 Part 11, 4.4.4.1): the MRZ and the card access number.
constexpr int PACE_MRZ_REFERENCE = 1;
constexpr int PACE_CAN_REFERENCE = 2;

/// The arcs of a dotted object identifier without its first arc; for the BSI
/// identifiers these are exactly the DER content bytes the protocols send.
std::vector<int> arcsWithoutFirst(const std::string& dotted) {
    std::vector<int> arcs;
    std::size_t start = 0;
    bool first = true;
    while (start <= dotted.size()) {
        const std::size_t dot = std::min(dotted.find('.', start), dotted.size());
        int arc = 0;
        const auto [end, ec] = std::from_chars(dotted.data() + start, dotted.data() + dot, arc);
        if (ec != std::errc{} || end != dotted.data() + dot) {
            throw EPassportException("Invalid protocol identifier: " + dotted);
        }
        if (!first) arcs.push_back(arc);
        first = false;
        start = dot + 1;
    }
    return arcs;
}

/// Number of characters of a UTF-8 text, and the byte offset of character `index`.
std::size_t utf8Length(const std::string& text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}
std::size_t utf8Offset(const std::string& text, std::size_t index) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == index) return i;
            ++seen;
        }
    }
    return text.size();
}

std::string resultText(const security::PAResult& result) {
    std::string text = "{";
    for (const auto& [name, ok] : result) {
        if (text.size() > 1) text += ", ";
        text += name + ": " + (ok ? (*ok ? "true" : "false") : "null");
    }
    return text + "}";
}

std::uint16_t statusWord(const Iso7816Exception& e) {
    return static_cast<std::uint16_t>((e.sw1() << 8) | e.sw2());
}

bool isStatus6982(const Iso7816Exception& e) {
    return e.sw1() == 0x69 && e.sw2() == 0x82;
}

std::string messageOf(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

/// True when `e` is of one of the kinds `Kinds` (or a subclass of one).
template <typename... Kinds>
bool isOneOf(const std::exception& e) {
    return ((dynamic_cast<const Kinds*>(&e) != nullptr) || ...);
}

}  // namespace

EPassport::EPassport(Reader& reader, const std::optional<std::string>& mrz,
                     const std::optional<std::string>& cardNumber, const SessionOptions& options)
    : TraceLogger("EPassport"), iso7816_(reader) {
    // Everything that can be refused without the card is refused first.
    if (mrz && !mrz->empty()) {
        mrz_.emplace(*mrz);
        if (!mrz_->checkMRZ()) throw EPassportException("Invalid MRZ");
    }
    if (cardNumber && !cardNumber->empty()) {
        if (utf8Length(*cardNumber) != 12) throw EPassportException("Wrong Length ID Number");
        const std::size_t from = utf8Offset(*cardNumber, 6);
        canKey_.emplace(
            Bytes(cardNumber->begin() + static_cast<std::ptrdiff_t>(from), cardNumber->end()));
    }

    forwardTraces(iso7816_);
    reset();
    try {
        // EF.CardAccess lies beside the application and is read in the clear,
        // in one command: it tells which PACE variant the chip runs.
        iso7816_.selectFile("02", "0C", "011C");
        cardAccessBytes_ = iso7816_.readBinary(0, 0);
        cardAccess_ = std::make_unique<security::DataGroupAccess>(cardAccessBytes_);
        cardAccess_->parse();
        cardAccess_->getSecurityInfo();

        reader_ = lds::DataGroupReaderFactory::instance().create(iso7816_, "FS");
        forwardTraces(*reader_);
        bac_ = std::make_unique<access::BAC>(iso7816_);
        forwardTraces(*bac_);
        openssl_ = std::make_shared<security::OpenSSL>();
        forwardTraces(*openssl_);
        aa_ = std::make_unique<security::ActiveAuthentication>(iso7816_, openssl_);
        forwardTraces(*aa_);
        pa_ = std::make_unique<security::PassiveAuthentication>(openssl_);
        forwardTraces(*pa_);

        if (options.extendedLength) useExtendedLengthIfAnnounced();
        selectPassportApp();
    } catch (...) {
        // No destructor runs for a session that was never made.
        iso7816_.reader().endTransaction();
        throw;
    }
}

EPassport::~EPassport() {
    iso7816_.reader().endTransaction();
}

void EPassport::useExtendedLengthIfAnnounced() {
    ExtendedLengthInfo chip;
    chip.inAtr = atrAnnouncesExtendedLength(iso7816_.reader().atr());
    if (chip.inAtr) {
        // EF.ATR/INFO (master file) tells how long an answer may be; a chip
        // without it is read with what the reader carries.
        try {
            iso7816_.selectFile("02", "0C", "2F01");
            chip.maxResponse = atrInfoMaxResponse(iso7816_.readBinary(0, 0));
        } catch (const Iso7816Exception& e) {
            log(std::string("No EF.ATR/INFO: ") + e.what());
        }
    }
    const std::optional<std::size_t> limit =
        extendedAnswerLimit(chip, iso7816_.reader().maxApduSize());
    if (!limit) {
        log("Short APDUs: extended length is not announced or not carried");
        return;
    }
    log("Extended length: answers up to " + std::to_string(*limit) + " bytes");
    reader_->useExtendedLength(*limit);
}

void EPassport::forwardTraces(TraceLogger& source) {
    source.registerListener(
        [this](const std::string& name, const std::string& message) { log(message, name); });
}

// ------------------------------------------------------------ secure channel

bool EPassport::doPACE() {
    if (!canKey_ && !mrz_)
        throw EPassportException("The object must be initialized with the ePassport ID Number");
    security::PaceChoice choice;
    try {
        choice = security::choosePace(*cardAccess_);
    } catch (const security::ProtocolSelectionException& e) {
        throw EPassportException(e.what());
    }
    log("PACE variant: " + choice.variant.name() + " on " + choice.group->name());
    const std::vector<int> arcs = arcsWithoutFirst(choice.oid);
    // The card access number when there is one; otherwise the MRZ, whose
    // password is SHA-1 of the fields BAC derives its keys from.
    const access::SecretBytes password =
        canKey_ ? *canKey_
                : access::SecretBytes(access::crypto::sha1(access::BAC::mrz_information(*mrz_)));
    access::Pace pace(iso7816_);
    const std::optional<access::PaceKeys> keys =
        pace.performPACE(arcs, password.span(), canKey_ ? PACE_CAN_REFERENCE : PACE_MRZ_REFERENCE,
                         *choice.group, choice.parameterReference);
    if (!keys) throw EPassportException("PACE failed");
    paceRun_ = ProtocolRun{choice.oid, choice.variant.name()};
    chipAuthenticationMapping_ = keys->chipAuthentication;
    auto sm = access::secureMessagingFor(*keys);
    forwardTraces(*sm);
    iso7816_.setCiphering(sm);
    return true;
}

bool EPassport::doBasicAccessControl() {
    if (!mrz_) throw EPassportException("The object must be initialized with the ePassport MRZ");
    const access::BacSessionKeys keys = bac_->authenticationAndEstablishmentOfSessionKeys(*mrz_);
    auto sm = std::make_shared<access::SecureMessaging>(keys.ksEnc, keys.ksMac, keys.ssc, "BAC");
    forwardTraces(*sm);
    iso7816_.setCiphering(sm);
    return true;
}

bool EPassport::doCA() {
    const DataGroupPtr dg14 = require("DG14");
    securityInfo_ = std::make_unique<security::DataGroupDG14>(dg14->file());
    securityInfo_->parse();
    // Informative only: a chip may list more in DG14 than in EF.CardAccess.
    const bool coherent = security::check_coherent(*cardAccess_, *securityInfo_);
    log(std::string("EF.CardAccess and DG14 ") + (coherent ? "agree" : "differ"));
    security::DataGroupAccess infos(dg14->body());
    infos.parse();
    infos.getSecurityInfo();

    try {
        if (chipAuthenticationMapping_) {
            // PACE with Chip Authentication Mapping authenticated the chip
            // already: its data must match the static key of DG14.
            const std::optional<std::int64_t> keyId =
                infos.ChipAuthenticationPublicKeyInfos.size() > 1 &&
                        !infos.ChipAuthenticationInfos.empty() &&
                        infos.ChipAuthenticationInfos.front().keyId
                    ? std::optional<std::int64_t>(
                          infos.ChipAuthenticationInfos.front().keyId->toInt64())
                    : std::nullopt;
            const auto [group, staticKey] = security::chipStaticKey(infos, keyId);
            const bool verified = access::verifyChipAuthenticationMapping(
                *group, *chipAuthenticationMapping_, staticKey);
            log(std::string("Chip Authentication Mapping: ") + (verified ? "true" : "false"));
            if (paceRun_) caRun_ = ProtocolRun{paceRun_->oid, paceRun_->name};
            return verified;
        }
        const security::ChipAuthenticationChoice choice =
            security::chooseChipAuthentication(*cardAccess_, infos);
        log("Chip Authentication: " + choice.variant.name() + " on " + choice.group->name());
        const security::KeyManagement keyManagement(*choice.group, choice.chipPublicKey,
                                                    choice.variant.cipher);
        security::chipAuthenticationExchange(iso7816_, choice.variant, keyManagement.public_key(),
                                             keyManagement.ksEnc(), keyManagement.ksMac(),
                                             choice.keyReference);
        caRun_ = ProtocolRun{choice.variant.oid, choice.variant.name()};
    } catch (const security::ProtocolSelectionException& e) {
        throw EPassportException(e.what());
    } catch (const security::ChipAuthenticationException& e) {
        throw EPassportException(e.what());
    }
    return true;
}

// ------------------------------------------------------------ item access

const EPassport::ReadResult* EPassport::resultOf(const std::string& tag) const {
    const auto entry = std::find_if(results_.begin(), results_.end(),
                                    [&tag](const auto& e) { return e.first == tag; });
    return entry == results_.end() ? nullptr : &entry->second;
}

void EPassport::remember(const std::string& tag, ReadResult result) {
    // A new result replaces an earlier failure and goes last: data groups
    // stay in the order they were read.
    std::erase_if(results_, [&tag](const auto& e) { return e.first == tag; });
    results_.emplace_back(tag, std::move(result));
}

EPassport::DataGroupPtr EPassport::get(const std::string& identifier) {
    // The same identifier again gets what its first request gave, without the
    // card; another form of it reads again when that request failed.
    const bool askedBefore = std::find(dataGroupsAvailable_.begin(), dataGroupsAvailable_.end(),
                                       identifier) != dataGroupsAvailable_.end();
    if (!askedBefore) {
        dataGroupsAvailable_.push_back(identifier);
        log("getitem " + identifier);
    }
    const std::string tag = lds::toTAG(identifier);  // an unknown identifier escapes unwrapped
    const ReadResult* known = resultOf(tag);
    if (askedBefore) return known ? known->group : nullptr;
    log("getitem converted " + tag);
    if (known && known->group) return known->group;

    failedStatus_.reset();
    try {
        DataGroupPtr dg = readWithSecureChannel(tag);
        remember(tag, {dg, nullptr, 0x9000});
        return dg;
    } catch (const Iso7816Exception& e) {
        remember(tag, {nullptr, std::current_exception(), statusWord(e)});
        throw;
    } catch (...) {
        remember(tag, {nullptr, std::current_exception(), failedStatus_});
        throw;
    }
}

EPassport::DataGroupPtr EPassport::require(const std::string& identifier) {
    if (DataGroupPtr dg = get(identifier)) return dg;
    const std::string tag = lds::toTAG(identifier);
    std::string message = "The data group '" + tag + "' could not be read";
    if (const ReadResult* known = resultOf(tag); known != nullptr && known->error)
        message += ": " + messageOf(known->error);
    throw lds::DataGroupException(message);
}

EPassport::DataGroupPtr EPassport::readWithSecureChannel(const std::string& tag) {
    try {
        return readDataGroupOnce(tag);
    } catch (const Iso7816Exception& e) {
        failedStatus_ = statusWord(e);
        if (!isStatus6982(e)) throw lds::DataGroupException(e.what());
        if (isSecureMessaging()) {
            // Under secure messaging the chip refuses for good (e.g. a data
            // group that needs Terminal Authentication); its session is lost.
            log("Security status not satisfied, while secure messaging. Will reset connection");
            reset();
            throw;
        }
    } catch (const lds::LookupError&) {
        throw lds::DataGroupException("The data group '" + tag + "' does not exist");
    } catch (const lds::DataGroupException& e) {
        log(e.what());
        throw;  // already of the kind, subclass kept
    } catch (const std::exception& e) {
        log(e.what());
        throw lds::DataGroupException(e.what());
    }

    // The chip wants a secure channel first: open one and read once more.
    // Errors from here on are thrown as they come.
    log("Enabling Secure Messaging");
    if (canKey_) {
        doPACE();
    } else if (mrz_) {
        doBasicAccessControl();
    }
    return readDataGroupOnce(tag);
}

EPassport::DataGroupPtr EPassport::readDataGroupOnce(const std::string& tag) {
    try {
        log("Reading " + lds::toDG(tag));
        // The reader refuses a file whose own tag is not `tag`.
        const lds::DataGroupFile file = reader_->readDG(tag);
        log("File " + file.toString());
        DataGroupPtr dg = lds::DataGroupFactory::instance().create(file);
        log("DG " + dg->toString());
        return dg;
    } catch (const ReaderException& e) {
        // The connection itself failed (card gone, reader error).
        log(std::string("Reading error: ") + e.what());
        throw lds::DataGroupException(e.what());
    }
}

std::vector<std::string> EPassport::readCom() {
    const DataGroupPtr com = require("Common");
    const lds::DataValue* list = com->get("5C");
    if (list == nullptr || !list->isTexts())
        throw lds::DataGroupException("EF.COM holds no data group list");
    ListedDataGroups listed = listedDataGroups(list->texts());
    if (!listed.refused.empty()) throw EPassportException(listed.refused);
    return std::move(listed.names);
}

std::vector<EPassport::DataGroupPtr> EPassport::readDataGroups() {
    std::vector<DataGroupPtr> groups;
    for (const std::string& name : readCom()) groups.push_back(get(lds::toTAG(name)));
    return groups;
}

EPassport::DataGroupPtr EPassport::readSod() {
    return get("SecurityData");
}

EPassport& EPassport::readPassport() {
    log("Reading Passport");
    readCom();
    readDataGroups();
    readSod();
    return *this;
}

std::vector<std::string> EPassport::tags() {
    readPassport();
    std::vector<std::string> keys;
    for (const auto& [tag, result] : results_) {
        if (result.group) keys.push_back(tag);
    }
    return keys;
}

// ------------------------------------------------------------ checks

std::optional<EPassport::IntegrityResult> EPassport::doVerifyDGIntegrity(
    const std::optional<std::vector<DataGroupPtr>>& dgs) {
    const std::string line = "Data Groups integrity verification: ";
    try {
        const DataGroupPtr sod = require("SecurityData");
        const std::vector<DataGroupPtr> groups = dgs ? *dgs : readDataGroups();
        security::PAResult pa = pa_->executePA(*sod, groups);
        log(line + resultText(pa));
        return IntegrityResult{std::move(pa), sod};
    } catch (const std::exception& e) {
        log(line + e.what());
        if (isOneOf<lds::DataGroupException, security::PassiveAuthenticationException,
                    security::OpenSSLException>(e))
            throw;
        // Any other failure yields no result; the caller treats that as a failed check.
        return std::nullopt;
    }
}

bool EPassport::doVerifySODCertificate() {
    const std::string line = "Document Signer Certificate verification: ";
    try {
        const DataGroupPtr sod = require("SecurityData");
        const bool ok = pa_->verifySODandCDS(*sod, csca_ ? &*csca_ : nullptr);
        log(line + (ok ? "true" : "false"));
        return ok;
    } catch (const std::exception& e) {
        log(line + e.what());
        throw;
    }
}

bool EPassport::doActiveAuthentication(DataGroupPtr dg15, const std::optional<Bytes>& challenge) {
    const std::string line = "Active Authentication: ";
    try {
        if (!dg15) dg15 = require("DG15");
        // An ECDSA key's signature algorithm is named in DG14.
        std::optional<std::string> algorithm;
        if (security::ActiveAuthentication::usesEcdsa(*dg15)) {
            security::DataGroupAccess infos(require("DG14")->body());
            infos.parse();
            infos.getSecurityInfo();
            algorithm = security::activeAuthenticationAlgorithm(infos);
        }
        const bool ok = aa_->executeAA(*dg15, algorithm, challenge);
        log(line + (ok ? "true" : "false"));
        return ok;
    } catch (const std::exception& e) {
        log(line + e.what());
        if (isOneOf<lds::DataGroupException, security::OpenSSLException,
                    security::ActiveAuthenticationException>(e))
            throw;
        throw security::ActiveAuthenticationException(e.what());
    }
}

// ------------------------------------------------------------ extractions

std::vector<Bytes> facesOf(const lds::DataGroup& dg2,
                           const std::function<void(const std::string&)>& trace) {
    std::vector<Bytes> faces;
    try {
        int counter = 1;
        for (const std::string& key : dg2.keys()) {
            if (trace) trace("DG2 " + key);
            if (key != "A" + std::to_string(counter)) continue;
            ++counter;
            const lds::DataValue& instance = dg2.at(key);
            if (!instance.isMap()) continue;
            for (const char* imageTag : {"5F2E", "7F2E"}) {
                if (const lds::DataValue* image = instance.map().get(imageTag))
                    faces.push_back(image->bytes());
            }
        }
    } catch (const std::exception&) {
        // A malformed entry ends the walk; what was found is kept.
    }
    return faces;
}

std::vector<Bytes> EPassport::getFaces() {
    const DataGroupPtr dg2 = get("DG2");
    if (!dg2) return {};
    return facesOf(*dg2, [this](const std::string& line) { log(line); });
}

std::vector<EPassport::FaceImage> EPassport::getFaceImages() {
    std::vector<FaceImage> faces;
    for (Bytes& image : getFaces()) {
        std::optional<std::string> type = lds::imageType(image);
        faces.push_back({std::move(image), std::move(type)});
    }
    return faces;
}

std::vector<Bytes> EPassport::getSignatures() {
    std::vector<Bytes> signatures;
    try {
        const DataGroupPtr dg7 = get("DG7");
        if (!dg7) return signatures;
        const lds::DataValue* images = dg7->get("5F43");
        if (images == nullptr) return signatures;
        if (images->isByteList()) {
            for (const Bytes& image : images->byteList()) signatures.push_back(image);
        } else {
            signatures.push_back(images->bytes());
        }
    } catch (const std::exception&) {
        // DG7 absent or unreadable: no signature images.
    }
    return signatures;
}

std::optional<std::string> EPassport::getCertificate() {
    try {
        if (const DataGroupPtr sod = readSod()) return pa_->getCertificate(*sod);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<std::string> EPassport::getPublicKey() {
    try {
        if (const DataGroupPtr dg15 = get("DG15")) return aa_->getPubKey(*dg15);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// ------------------------------------------------------------ dump

void EPassport::dump(const std::optional<std::string>& directory, const std::string& format,
                     const std::string& extension) {
    std::string target;
    if (directory) {
        target = *directory;
    } else {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            throw EPassportException("No directory given and HOME is not set");
        target = home;
    }
    const lds::DataGroupDump dumper(target, extension);

    // Every listed file, then EF.SOD. DG3 and DG4 come last and may fail:
    // they need Terminal Authentication, which this library does not run,
    // and a chip's refusal under secure messaging ends its session.
    std::vector<std::string> deferred;
    for (const std::string& name : readCom()) {
        if (name == "DG3" || name == "DG4") {
            deferred.push_back(name);
        } else {
            get(lds::toTAG(name));
        }
    }
    readSod();
    for (const std::string& name : deferred) {
        try {
            get(lds::toTAG(name));
        } catch (const std::exception& e) {
            log("Not dumped: " + name + ": " + e.what());
        }
    }

    // EF.CardAccess too: a session cannot open over a dump without it.
    const std::string cardAccess = lds::to(format, "CardAccess") + extension;
    dumper.dumpData(cardAccessBytes_, cardAccess);
    std::vector<std::pair<std::string, std::uint16_t>> statuses{{cardAccess, 0x9000}};
    for (const auto& [tag, result] : results_) {
        if (result.group) dumper.dumpDG(*result.group, format);
        if (result.status) statuses.emplace_back(lds::to(format, tag) + extension, *result.status);
    }
    // By name: the same card gives the same file, whatever the order of reading.
    std::sort(statuses.begin(), statuses.end());
    dumper.dumpStatuses(statuses);

    const std::vector<Bytes> signatures = getSignatures();
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        dumper.dumpData(signatures[i], "signature" + std::to_string(i) + ".jpg");
    }
    // A JPEG 2000 face is written as such; anything else keeps the ".jpg" name.
    const std::vector<FaceImage> faces = getFaceImages();
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const bool jp2 = faces[i].type == lds::IMAGE_JPEG2000;
        dumper.dumpData(faces[i].image, "face" + std::to_string(i) + (jp2 ? ".jp2" : ".jpg"));
    }
    auto asBytes = [](const std::optional<std::string>& text) {
        return text ? Bytes(text->begin(), text->end()) : Bytes{};
    };
    dumper.dumpData(asBytes(getPublicKey()), "DG15PubKey.pk");
    dumper.dumpData(asBytes(getCertificate()), "DocumentSigner.cer");
}

// ------------------------------------------------------------ other operations

void EPassport::reset() {
    iso7816_.reader().endTransaction();
    iso7816_.reset();
    // The session holds the card alone: another application's command
    // between two protected ones would break secure messaging.
    if (iso7816_.reader().isConnected()) iso7816_.reader().beginTransaction();
}

void EPassport::stopReading() {
    reader_->stop();
}

void EPassport::selectPassportApp() {
    log("Select Passport Application");
    iso7816_.selectFile("04", "0C", EMRTD_AID);
}

void EPassport::setCSCADirectory(const std::string& value, bool /*hash*/) {
    // The check reads the directory's certificates in memory, whatever their
    // names: hashed copies would serve no check, and the CSCA directory is
    // left as its owner made it.
    csca_.emplace(value);
}

}  // namespace kaveli::session
