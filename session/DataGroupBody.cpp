#include "session/DataGroupBody.h"

#include <iostream>

namespace kaveli::session {

namespace {
const std::string PERSONAL_DATA_POSITION = lds::derFieldName(2);
}

DataGroupBody::DataGroupBody(ByteSpan fileBytes)
    : lds::DataGroupParser(lds::decodeDer(fileBytes)) {}

std::optional<std::vector<DataGroupBody::FieldRecord>> DataGroupBody::parse() {
    const auto fail = []() -> std::optional<std::vector<FieldRecord>> {
        std::cout << "Không phân tích được cú pháp CCCD" << std::endl;
        return std::nullopt;
    };

    const auto* decoded = std::get_if<lds::DerValue>(&data);
    if (decoded == nullptr || !decoded->isRecord()) return fail();
    const auto& keys = lds::DataGroupParser::parse();
    bool found = false;
    for (const auto& key : keys) {
        const auto* name = std::get_if<std::string>(&key);
        if (name != nullptr && *name == PERSONAL_DATA_POSITION) {
            dataBody = component(key);
            found = true;
            break;
        }
    }
    if (!found || !dataBody->isConstructed()) return fail();

    std::vector<FieldRecord> records;
    // A body whose elements carry different tags is a record: going through it
    // gives position names, not field records, so nothing is kept.
    if (dataBody->isCollection()) {
        for (const auto& element : dataBody->elements()) {
            // Only a record (components with at least two tags) addresses its
            // components by position, and its positions are exactly its
            // components in order; anything else is dropped without a word.
            // Taken whole: a record may hold thousands of components.
            if (element.isRecord()) records.push_back(element.elements());
        }
    }
    return records;
}

}  // namespace kaveli::session
