#include "platform/codesign/Requirement.hpp"

#include "platform/codesign/RequirementParser.hpp"

#include <algorithm>

namespace kestrow::codesign {

std::expected<Requirement, RequirementError> Requirement::parse(std::string_view text)
{
    return RequirementParser(text).parse();
}

bool Requirement::isSatisfiedBy(const SignatureInfo& signature) const
{
    return !m_nodes.empty() && evaluate(m_root, signature);
}

// Recursion depth is bounded by the parser's nesting bound: and/or chains are single nodes.
bool Requirement::evaluate(size_t index, const SignatureInfo& signature) const
{
    const Node& node = m_nodes[index];
    switch (node.kind) {
    case Node::Kind::AnchorTrusted:
        return signature.chainTrusted;
    case Node::Kind::Identifier:
        return signature.identifier == node.first;
    case Node::Kind::LeafSubjectOu:
        return signature.leafSubjectOu == node.first;
    case Node::Kind::LeafFieldExists:
        return std::ranges::find(signature.leafExtensionOids, node.first) != signature.leafExtensionOids.end();
    case Node::Kind::Entitlement:
        return signature.entitlements.matches(node.first, node.second);
    case Node::Kind::And:
        return std::ranges::all_of(node.children, [&](size_t child) { return evaluate(child, signature); });
    case Node::Kind::Or:
        return std::ranges::any_of(node.children, [&](size_t child) { return evaluate(child, signature); });
    case Node::Kind::Not:
        return !evaluate(node.children.front(), signature);
    }
    return false;
}

} // namespace kestrow::codesign
