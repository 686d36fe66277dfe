#pragma once
// ICAO CSCA Master Lists for tests, built on libcrypto directly: a fresh
// list-signing CSCA and its Master List Signer sign a CscaMasterList.

#include <vector>

#include "transport/Bytes.h"

namespace kaveli::test {

enum class MasterListFault {
    None,
    BrokenSignature,    // one byte of the signature value flipped
    SignerOutsideList,  // the signer's CSCA is left out of the list
};

/// DER CMS SignedData (eContentType id-icao-cscaMasterList) over a list of
/// `cscas` (DER certificates) plus the list's own signing CSCA.
Bytes makeMasterList(const std::vector<Bytes>& cscas,
                     MasterListFault fault = MasterListFault::None);

/// DER CscaMasterList content (version 0, SET OF the given DER certificates).
Bytes cscaMasterListContent(const std::vector<Bytes>& certificates);

}  // namespace kaveli::test
