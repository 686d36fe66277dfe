#include "security/DataGroupDG14.h"

#include <iostream>

namespace kaveli::security {

namespace {

// Position of the ChipAuthenticationPublicKeyInfo among DG14's security
// infos on the cards this system reads.
constexpr std::size_t kChipKeyEntry = 3;

}  // namespace

DataGroupDG14::DataGroupDG14(ByteSpan dg14File)
    : lds::DataGroupParser(Data{lds::decodeDer(dg14File)}) {}

void DataGroupDG14::parse() {
    data_parse.clear();
    ChipAuthenticationPublicKeyInfo.reset();
    const auto* set = std::get_if<lds::DerValue>(&data);
    if (set != nullptr && set->isConstructed()) {
        for (const auto& info : set->elements()) {
            data_parse.push_back(info.isConstructed() ? nestElements(info)
                                                      : NestedList{NestedElement{info}});
        }
    }
    if (data_parse.size() <= kChipKeyEntry) {
        throw DataGroupDG14Exception("DG14 holds " + std::to_string(data_parse.size()) +
                                     " security infos; the chip public key info is the fourth");
    }
    ChipAuthenticationPublicKeyInfo = data_parse[kChipKeyEntry];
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
    for (const auto& entry : accessEntries) {
        bool found = false;
        for (const auto& candidate : dg14.data_parse) found = found || matches(entry, candidate);
        if (!found) return false;
    }
    return true;
}

}  // namespace kaveli::security
