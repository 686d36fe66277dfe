/*
 * Sorts the SecurityInfo records of a DER-encoded SET into typed members. The constructor decodes
 * the bytes, parse collects the fields of each record in data_parse, and getSecurityInfo turns
 * those into typed records. getSecurityInfo takes its input from data_parse alone, so parse must
 * run before it.
 */
#include "security/DataGroupAccess.h"

#include <iostream>

namespace kaveli::security {

DataGroupAccess::DataGroupAccess(ByteSpan bytes) : lds::DataGroupParser(lds::decodeDer(bytes)) {}

void DataGroupAccess::parse() {
    data_parse.clear();
    lds::DataGroupParser::parse();
    const auto* set = std::get_if<lds::DerValue>(&data);
    if (set == nullptr || !set->isConstructed()) return;  // the base has said so
    for (const auto& info : set->elements()) {
        // An entry that is not constructed ends the walk: records before it stay in data_parse,
        // those after it are not looked at.
        if (!info.isConstructed()) {
            std::cout << "Không phân tích được cú pháp SecurityInfo" << std::endl;
            return;
        }
        data_parse.push_back(info.elements());
    }
}

void DataGroupAccess::getSecurityInfo() {
    PACEInfos.clear();
    PACEDomainParameterInfos.clear();
    ChipAuthenticationInfos.clear();
    ChipAuthenticationPublicKeyInfos.clear();
    for (const auto& entry : data_parse) {
        const auto record = SecurityInfo(entry).getInstance();
        if (!record) continue;
        std::visit(
            [this](const auto& r) {
                using T = std::decay_t<decltype(r)>;
                // The security:: prefix is needed because members of this class bear the same
                // names as the types. Of two PACEInfo records the list keeps both, while the
                // single member ends up with the second.
                if constexpr (std::is_same_v<T, security::PACEInfo>) {
                    PACEInfo = r;
                    PACEInfos.push_back(r);
                }
                if constexpr (std::is_same_v<T, security::PACEDomainParameterInfo>) {
                    PACEDomainParameterInfo = r;
                    PACEDomainParameterInfos.push_back(r);
                }
                if constexpr (std::is_same_v<T, security::TerminalAuthenticationInfo>)
                    TerminalAuthenticationInfo = r;
                if constexpr (std::is_same_v<T, security::ChipAuthenticationInfo>) {
                    ChipAuthenticationInfo = r;
                    ChipAuthenticationInfos.push_back(r);
                }
                if constexpr (std::is_same_v<T, security::ChipAuthenticationPublicKeyInfo>) {
                    ChipAuthenticationPublicKeyInfo = r;
                    ChipAuthenticationPublicKeyInfos.push_back(r);
                }
                if constexpr (std::is_same_v<T, security::ActiveAuthenticationInfo>)
                    ActiveAuthenticationInfo = r;
            },
            *record);
    }
}

}  // namespace kaveli::security
