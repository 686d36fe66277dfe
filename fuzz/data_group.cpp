// Every LDS file through the data-group factory, as the file reader hands it
// over: tag, length field, then the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lds/Asn1Length.h"
#include "lds/DataGroup.h"
#include "lds/Identifiers.h"

using namespace kaveli;
using namespace kaveli::lds;

namespace {

// Goes through every decoded value the way readers of the map do.
void visit(const DataMap& map) {
    for (const auto& [key, value] : map.entries()) {
        if (key.empty()) std::abort();
        if (value.isMap()) visit(value.map());
    }
}

// A face image that is present is never empty: an empty one is no face.
void checkFaces(const DataGroup& dg) {
    if (dynamic_cast<const DataGroup2*>(&dg) == nullptr) return;
    for (const auto& [key, instance] : dg.map().entries()) {
        if (!instance.isMap()) continue;
        for (const char* tag : {"5F2E", "7F2E"}) {
            const DataValue* image = instance.map().get(tag);
            if (image != nullptr && image->isBytes() && image->bytes().empty()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteSpan input(data, size);
    if (input.size() < 2) return 0;
    std::size_t lengthSize = 0;
    try {
        lengthSize = asn1Length(input.subspan(1)).second;
    } catch (const asn1Exception&) {
        return 0;
    }
    const ByteSpan header = input.first(1 + lengthSize);
    const ByteSpan body = input.subspan(header.size());
    DataGroupFile file;
    try {
        file = DataGroupFile(Bytes(header.begin(), header.end()), Bytes(body.begin(), body.end()));
    } catch (const LookupError&) {
        return 0;  // not an LDS file tag
    }
    // The factory keeps a file whose decoding failed; decoding it again
    // must fail only with the unit's own error.
    auto dg = DataGroupFactory::instance().create(file);
    try {
        dg->parse();
    } catch (const DataGroupException&) {
        return 0;
    }
    visit(dg->map());
    checkFaces(*dg);
    (void)dg->toString();
    return 0;
}
