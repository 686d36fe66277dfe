#pragma once
// A decoded DER tree with every SEQUENCE turned into the list of its
// elements, recursively; other values stay as decoded. DG14's security infos
// and the Document Signer summary are kept in this form.

#include <variant>
#include <vector>

#include "lds/Der.h"

namespace kaveli::security {

struct NestedElement;
/// The elements of one SEQUENCE, in encoded order.
using NestedList = std::vector<NestedElement>;

/// A leaf value, or the list that replaced a SEQUENCE.
struct NestedElement {
    std::variant<lds::DerValue, NestedList> value;

    bool isList() const { return std::holds_alternative<NestedList>(value); }
    const NestedList& list() const { return std::get<NestedList>(value); }
    const lds::DerValue& leaf() const { return std::get<lds::DerValue>(value); }
    bool operator==(const NestedElement& other) const { return value == other.value; }
};

/// True for a universal constructed SEQUENCE (sets and tagged values are leaves).
bool isSequence(const lds::DerValue& value);
/// A SEQUENCE becomes a list of the nested forms of its elements; anything else a leaf.
NestedElement nest(const lds::DerValue& value);
/// The elements of a SEQUENCE value in nested form.
NestedList nestElements(const lds::DerValue& sequence);
/// Equality by content between a decoded value and a nested element: a
/// SEQUENCE equals the list of its elements.
bool sameContent(const lds::DerValue& value, const NestedElement& nested);

}  // namespace kaveli::security
