/*
 * Turns the SET of security infos in a decoded DG14 into nested element lists and picks one of
 * them as the chip's key entry. parse() has to run first, because the lookup by protocol
 * identifier works over the lists it leaves in data_parse. selectKey() can then change the choice,
 * and getPublicKeyChip() reads the key out of the entry chosen at that moment. check_coherent()
 * compares the same lists with the infos of EF.CardAccess.
 */
#include "security/DataGroupDG14.h"

#include <iostream>

#include "security/SecurityInfo.h"

namespace kaveli::security {

namespace {

// The protocol identifier of a security info in nested form, or "".
std::string protocolOf(const NestedList& info) {
    // The order of the tests matters: leaf() on an element that is a list throws
    // std::bad_variant_access, so isList() comes first.
    if (info.empty() || info[0].isList() || !info[0].leaf().isObjectIdentifier()) return "";
    return info[0].leaf().oid();
}

// The identifier is an optional third element; an entry of two elements gives no value, which
// stays distinct from identifier 0.
std::optional<std::int64_t> keyIdOf(const NestedList& info) {
    if (info.size() < 3 || info[2].isList() || !info[2].leaf().isInteger()) return std::nullopt;
    return info[2].leaf().toInt64();
}

}  // namespace

DataGroupDG14::DataGroupDG14(ByteSpan dg14File)
    : lds::DataGroupParser(Data{lds::decodeDer(dg14File)}) {}

void DataGroupDG14::parse() {
    data_parse.clear();
    ChipAuthenticationPublicKeyInfo.reset();
    const auto* set = std::get_if<lds::DerValue>(&data);
    if (set != nullptr && set->isConstructed()) {
        for (const auto& info : set->elements()) {
            // A primitive entry becomes a list of one element, so data_parse keeps one item for
            // each element of the SET.
            data_parse.push_back(info.isConstructed() ? nestElements(info)
                                                      : NestedList{NestedElement{info}});
        }
    }
    // By protocol identifier, not by position: passports hold only the
    // Chip Authentication infos, national cards their whole EF.CardAccess too.
    const std::vector<const NestedList*> keys = chipKeys();
    if (keys.empty()) {
        throw DataGroupDG14Exception("DG14 holds " + std::to_string(data_parse.size()) +
                                     " security infos and no ChipAuthenticationPublicKeyInfo");
    }
    // This is a copy, so the choice outlives later changes to data_parse, which the pointers from
    // chipKeys() do not.
    ChipAuthenticationPublicKeyInfo = *keys.front();
}

std::vector<const NestedList*> DataGroupDG14::chipKeys() const {
    std::vector<const NestedList*> keys;
    for (const NestedList& info : data_parse) {
        if (SecurityInfo::ChipAuthenticationPublicKeyInfo_check(protocolOf(info)))
            keys.push_back(&info);
    }
    return keys;
}

void DataGroupDG14::selectKey(std::optional<std::int64_t> keyId) {
    const std::vector<const NestedList*> keys = chipKeys();
    for (const NestedList* info : keys) {
        // With entries numbered 1 and 2, keyId 2 takes the second and no value takes the first. An
        // entry without an identifier never equals a requested one, and a failed search leaves the
        // earlier choice in place.
        if (!keyId || keyIdOf(*info) == keyId) {
            ChipAuthenticationPublicKeyInfo = *info;
            return;
        }
    }
    throw DataGroupDG14Exception(
        "DG14 holds no ChipAuthenticationPublicKeyInfo with key identifier " +
        (keyId ? std::to_string(*keyId) : std::string("(none)")));
}

std::optional<Bytes> DataGroupDG14::getPublicKeyChip() const {
    // protocol, SubjectPublicKeyInfo { AlgorithmIdentifier, subjectPublicKey BIT STRING }, [keyId]
    if (ChipAuthenticationPublicKeyInfo && ChipAuthenticationPublicKeyInfo->size() >= 2 &&
        (*ChipAuthenticationPublicKeyInfo)[1].isList()) {
        const auto& spki = (*ChipAuthenticationPublicKeyInfo)[1].list();
        if (spki.size() >= 2 && !spki[1].isList()) {
            const auto& key = spki[1].leaf();
            if (key.isBytes() && key.tag().tagClass == lds::DerTagClass::Universal &&
                key.tag().number == lds::DerTag::BIT_STRING) {
                return key.bytes();
            }
        }
    }
    std::cout << "không tìm được publicKey" << std::endl;
    return std::nullopt;
}

bool check_coherent(const std::vector<std::vector<lds::DerValue>>& accessEntries,
                    const DataGroupDG14& dg14) {
    auto matches = [](const std::vector<lds::DerValue>& entry, const NestedList& candidate) {
        if (entry.size() != candidate.size()) return false;
        for (std::size_t i = 0; i < entry.size(); ++i) {
            if (!sameContent(entry[i], candidate[i])) return false;
        }
        return true;
    };
    // The test runs one way: each access entry needs a match, in any position, while further DG14
    // entries are ignored.
    for (const auto& entry : accessEntries) {
        bool found = false;
        for (const auto& candidate : dg14.data_parse) found = found || matches(entry, candidate);
        if (!found) return false;
    }
    return true;
}

}  // namespace kaveli::security
