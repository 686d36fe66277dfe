/*
 * Converts decoded DER values into nested lists and compares the two forms. nest() and
 * nestElements() call each other, descending only through SEQUENCEs, so a SEQUENCE inside a SET
 * stays within that leaf.
 */
#include "security/NestedList.h"

namespace kaveli::security {

bool isSequence(const lds::DerValue& value) {
    const auto& tag = value.tag();
    return tag.tagClass == lds::DerTagClass::Universal && tag.constructed &&
           tag.number == lds::DerTag::SEQUENCE && value.isConstructed();
}

NestedList nestElements(const lds::DerValue& sequence) {
    NestedList out;
    for (const auto& element : sequence.elements()) out.push_back(nest(element));
    return out;
}

NestedElement nest(const lds::DerValue& value) {
    if (isSequence(value)) return NestedElement{nestElements(value)};
    return NestedElement{value};
}

bool sameContent(const lds::DerValue& value, const NestedElement& nested) {
    // nest() never leaves a SEQUENCE as a leaf, so a SEQUENCE on one side and a leaf on the other
    // count as different.
    if (!nested.isList()) return !isSequence(value) && value == nested.leaf();
    if (!isSequence(value)) return false;
    const auto& elements = value.elements();
    const auto& list = nested.list();
    if (elements.size() != list.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (!sameContent(elements[i], list[i])) return false;
    }
    return true;
}

}  // namespace kaveli::security
