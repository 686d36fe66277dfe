/*
 * Turns the parsed records of EF.CardAccess and DG14 into protocol choices that are ready to run.
 * PACE entries compete by rank: one whose variant or domain parameters cannot be used drops out,
 * and the highest rank left wins. Chip Authentication goes by list order instead: the protocol
 * comes from the first usable info, and its key is looked up in DG14 through chipStaticKey. A
 * choice owns its group, so it is handed out by move. Finding nothing usable ends in
 * ProtocolSelectionException, while a missing Active Authentication algorithm is just no value.
 */
#include "security/ProtocolSelection.h"

#include <tuple>

#include "access/CryptoSupport.h"

namespace kaveli::security {

namespace {

// Only the relative order matters, as the first field of the rank in choosePace. A value outside
// the four cases gets -1 and loses to the listed ones.
int cipherRank(access::SessionCipher cipher) {
    switch (cipher) {
        case access::SessionCipher::TripleDes:
            return 0;
        case access::SessionCipher::Aes128:
            return 1;
        case access::SessionCipher::Aes192:
            return 2;
        case access::SessionCipher::Aes256:
            return 3;
    }
    return -1;
}

int mappingRank(access::PaceMapping mapping) {
    switch (mapping) {
        case access::PaceMapping::Generic:
            return 0;
        case access::PaceMapping::Integrated:
            return 1;
        case access::PaceMapping::ChipAuthentication:
            return 2;
    }
    return -1;
}

// An absent element and one that is not an INTEGER both become no value, so neither equals a given
// identifier when callers compare optionals.
std::optional<std::int64_t> integerOf(const std::optional<lds::DerValue>& value) {
    if (!value || !value->isInteger()) return std::nullopt;
    return value->toInt64();
}

// The domain parameters a PACEInfo names: standardized by identifier, or the
// PACEDomainParameterInfo with the same identifier (the only one when neither
// names an identifier). Null when none fits or they cannot be read.
std::unique_ptr<access::PaceGroup> paceDomain(const DataGroupAccess& cardAccess,
                                              const PACEInfo& info) {
    const bool named = info.parameterId >= 0;
    const std::int64_t id = info.parameterId;
    for (const security::PACEDomainParameterInfo& explicitInfo :
         cardAccess.PACEDomainParameterInfos) {
        const std::optional<std::int64_t> explicitId = integerOf(explicitInfo.parameterId);
        // Without an identifier a sole entry is taken; two or more fit nothing, as nothing tells
        // them apart.
        const bool fits =
            named ? explicitId == id : cardAccess.PACEDomainParameterInfos.size() == 1;
        if (!fits) continue;
        try {
            return access::domainParametersFrom(explicitInfo.domainParameters);
        } catch (const access::CryptoError&) {
            // The first fitting entry decides: after a CryptoError neither a later entry nor the
            // standardized table is tried.
            return nullptr;
        }
    }
    // Standardized identifiers are 0-31; larger ones name proprietary parameters.
    if (named && id < 32) return access::standardizedDomainParameters(id);
    return nullptr;
}

}  // namespace

PaceChoice choosePace(const DataGroupAccess& cardAccess) {
    std::optional<PaceChoice> best;
    // Tuples compare from left to right, so a field counts only when those before it tie. AES-256
    // over DH with a 2048-bit prime, (3, 0, 2048, 0), beats AES-128 over ECDH with a 256-bit
    // prime, (1, 1, 256, 0), because 3 > 1 settles it. The group must not be null here.
    auto rank = [](const PaceChoice& c) {
        return std::make_tuple(cipherRank(c.variant.cipher),
                               c.variant.agreement == access::KeyAgreement::ECDH ? 1 : 0,
                               c.group->primeBits(), mappingRank(c.variant.mapping));
    };
    for (const security::PACEInfo& info : cardAccess.PACEInfos) {
        const std::optional<access::PaceVariant> variant = access::findPaceVariant(info.oid);
        if (!variant) continue;
        std::unique_ptr<access::PaceGroup> group = paceDomain(cardAccess, info);
        // Identifier and parameters are read separately and may disagree, such as an ECDH variant
        // with a DH group.
        if (!group || group->agreement() != variant->agreement) continue;
        PaceChoice choice{info.oid, *variant, std::move(group), std::nullopt};
        const bool named = info.parameterId >= 0;
        if (named &&
            (cardAccess.PACEInfos.size() > 1 || !cardAccess.PACEDomainParameterInfos.empty()))
            choice.parameterReference = info.parameterId;
        // The strict comparison keeps the earlier entry on a tie.
        if (!best || rank(choice) > rank(*best)) best = std::move(choice);
    }
    if (!best) {
        throw ProtocolSelectionException(
            cardAccess.PACEInfos.empty()
                ? "EF.CardAccess holds no PACEInfo: PACE is not available"
                : "EF.CardAccess names no PACE variant and domain parameters this reader runs");
    }
    return std::move(*best);
}

std::pair<std::unique_ptr<access::PaceGroup>, Bytes> chipStaticKey(
    const DataGroupAccess& dg14, std::optional<std::int64_t> keyId) {
    const auto& keys = dg14.ChipAuthenticationPublicKeyInfos;
    for (const security::ChipAuthenticationPublicKeyInfo& info : keys) {
        // With a keyId, a key that carries no identifier is skipped too, because no value differs
        // from any number.
        if (keyId && integerOf(info.keyId) != keyId) continue;
        if (!keyId && keys.size() > 1)
            throw ProtocolSelectionException(
                "DG14 holds several chip keys and nothing names one of them");
        try {
            const auto& spki = info.publicKey.elements();
            if (spki.size() < 2) throw access::CryptoError("no subjectPublicKey");
            std::unique_ptr<access::PaceGroup> group = access::domainParametersFrom(spki[0]);
            // The key is decoded on its group, so this has to come before the group is moved into
            // the result.
            Bytes key = access::chipAuthenticationPublicKey(*group, spki[1].bytes());
            return {std::move(group), std::move(key)};
        } catch (const std::exception& e) {
            throw ProtocolSelectionException(
                std::string("The chip public key for Chip Authentication cannot be read: ") +
                e.what());
        }
    }
    throw ProtocolSelectionException(
        keyId ? "DG14 holds no chip public key with key identifier " + std::to_string(*keyId)
              : std::string("DG14 holds no ChipAuthenticationPublicKeyInfo"));
}

ChipAuthenticationChoice chooseChipAuthentication(const DataGroupAccess& cardAccess,
                                                  const DataGroupAccess& dg14) {
    // Passports announce Chip Authentication in DG14 only.
    const auto& infos = cardAccess.ChipAuthenticationInfos.empty()
                            ? dg14.ChipAuthenticationInfos
                            : cardAccess.ChipAuthenticationInfos;
    if (infos.empty())
        throw ProtocolSelectionException(
            "Neither EF.CardAccess nor DG14 holds a ChipAuthenticationInfo: Chip Authentication "
            "is not available");
    for (const security::ChipAuthenticationInfo& info : infos) {
        const std::optional<access::ChipAuthenticationVariant> variant =
            access::findChipAuthenticationVariant(info.oid);
        if (!variant) continue;
        const std::optional<std::int64_t> keyId = integerOf(info.keyId);
        // A key that is missing or unreadable throws out of the whole selection; only a mismatch
        // of key agreement moves on to the next info.
        auto [group, key] = chipStaticKey(dg14, keyId);
        if (group->agreement() != variant->agreement) continue;
        // The key identifier goes to the chip only when it has to choose.
        const std::optional<std::int64_t> reference =
            dg14.ChipAuthenticationPublicKeyInfos.size() > 1 ? keyId : std::nullopt;
        return ChipAuthenticationChoice{*variant, std::move(group), std::move(key), reference};
    }
    throw ProtocolSelectionException("No ChipAuthenticationInfo names a protocol this reader runs");
}

std::optional<std::string> activeAuthenticationAlgorithm(const DataGroupAccess& dg14) {
    if (!dg14.ActiveAuthenticationInfo || !dg14.ActiveAuthenticationInfo->signatureAlgorithmOID)
        return std::nullopt;
    const lds::DerValue& oid = *dg14.ActiveAuthenticationInfo->signatureAlgorithmOID;
    // An element of another type counts as no algorithm.
    if (!oid.isObjectIdentifier()) return std::nullopt;
    return oid.oid();
}

}  // namespace kaveli::security
