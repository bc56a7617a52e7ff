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
        // Compares the fact alone: it matches under an untrusted chain too, so trust comes in only
        // through an anchor clause joined to it.
        return signature.identifier == node.first;
    case Node::Kind::LeafSubjectOu:
        // A missing OU equals no text, not even an empty one.
        return signature.leafSubjectOu == node.first;
    case Node::Kind::LeafFieldExists:
        // Only the platform's authority vouches for its marker extensions (see the header).
        return signature.platformAnchor
            && std::ranges::find(signature.leafExtensionOids, node.first) != signature.leafExtensionOids.end();
    case Node::Kind::Entitlement:
        return signature.entitlements.matches(node.first, node.second);
    case Node::Kind::And:
        return std::ranges::all_of(node.children, [&](size_t child) { return evaluate(child, signature); });
    case Node::Kind::Or:
        return std::ranges::any_of(node.children, [&](size_t child) { return evaluate(child, signature); });
    case Node::Kind::Not:
        // Reads the first operand unchecked, so a Not node must have one.
        return !evaluate(node.children.front(), signature);
    }
    return false;
}

namespace {

// A string in requirement syntax. Strings of a parsed requirement never hold control characters;
// those of a signature may (a signer writes them), and they end up in one-line reports, so they are
// shown as \xHH, and a very long one is cut to shownLength bytes.
std::string quoted(std::string_view value, size_t shownLength = std::string_view::npos)
{
    std::string text = "\"";
    for (char c : value.substr(0, shownLength)) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets UTF-8 text through unchanged. A newline, 0x0a, splits into the
        // digits 0 and a and is shown as \x0a.
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            static constexpr char hex[] = "0123456789abcdef";
            text += "\\x";
            text += hex[byte >> 4];
            text += hex[byte & 0xf];
            continue;
        }
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    // The ellipsis stands outside the closing quote, so it cannot be taken for part of the value.
    // The limit counts bytes before escaping: 256 control characters become 1024 shown.
    return text + (value.size() > shownLength ? "\"…" : "\"");
}

// A fact of a signature, which can be as long as its signer liked.
std::string shown(std::string_view value)
{
    return quoted(value, 256);
}

std::string anchorFacts(const SignatureInfo& signature)
{
    // Asked first because verifyChain sets chainTrusted for a platform anchor as well; in the
    // other order it would be reported as ordinary.
    if (signature.platformAnchor)
        return "chain to a platform anchor";
    if (signature.chainTrusted)
        return "chain to an ordinary anchor";
    return "untrusted anchor (" + signature.untrustedReason + ")";
}

} // namespace

std::optional<Requirement::UnmetClause> Requirement::unmetClause(const SignatureInfo& signature) const
{
    if (m_nodes.empty())
        return UnmetClause { "", "the requirement is empty" };
    if (evaluate(m_root, signature))
        return std::nullopt;
    size_t node = unmetNode(m_root, signature);
    return UnmetClause { text(node), found(node, signature) };
}

std::vector<Requirement::Condition> Requirement::unmetConditions(const SignatureInfo& signature) const
{
    std::vector<Condition> unmet;
    if (!m_nodes.empty() && !evaluate(m_root, signature))
        collectUnmet(m_root, true, signature, unmet);
    return unmet;
}

// Called for a node whose value is not the needed one. A conjunction or alternative has that
// value through each operand that has it too (all of them, when none has the other one), a
// negation through its operand's opposite.
void Requirement::collectUnmet(size_t index, bool needed, const SignatureInfo& signature, std::vector<Condition>& unmet) const
{
    const Node& node = m_nodes[index];
    switch (node.kind) {
    case Node::Kind::And:
    case Node::Kind::Or:
        for (size_t child : node.children) {
            if (evaluate(child, signature) != needed)
                collectUnmet(child, needed, signature, unmet);
        }
        return;
    case Node::Kind::Not:
        collectUnmet(node.children.front(), !needed, signature, unmet);
        return;
    case Node::Kind::AnchorTrusted:
    case Node::Kind::Identifier:
    case Node::Kind::LeafSubjectOu:
    case Node::Kind::LeafFieldExists:
    case Node::Kind::Entitlement:
        unmet.push_back(Condition { node.kind, node.first, node.second, !needed });
        return;
    }
}

std::string Requirement::text() const
{
    return m_nodes.empty() ? std::string() : text(m_root);
}

// A conjunction fails by its first failing operand; any other node fails as a whole.
size_t Requirement::unmetNode(size_t index, const SignatureInfo& signature) const
{
    const Node& node = m_nodes[index];
    if (node.kind == Node::Kind::And) {
        // The node passed in must already have failed, so some operand here fails too. With
        // identifier "a", the requirement `identifier "a" and (identifier "b" or identifier "c")`
        // passes its first operand and blames the whole parenthesised part; a nested conjunction
        // would be searched further.
        for (size_t child : node.children) {
            if (!evaluate(child, signature))
                return unmetNode(child, signature);
        }
    }
    return index;
}

std::string Requirement::text(size_t index) const
{
    const Node& node = m_nodes[index];
    // An operand that binds more loosely than its operator is parenthesised.
    auto operand = [&](size_t child, bool loose) { return loose ? "(" + text(child) + ")" : text(child); };
    auto looserThan = [&](size_t child, std::initializer_list<Node::Kind> kinds) {
        return std::ranges::find(kinds, m_nodes[child].kind) != kinds.end();
    };
    switch (node.kind) {
    case Node::Kind::AnchorTrusted:
        return "anchor apple generic";
    case Node::Kind::Identifier:
        return "identifier " + quoted(node.first);
    case Node::Kind::LeafSubjectOu:
        return "certificate leaf[subject.OU] = " + quoted(node.first);
    case Node::Kind::LeafFieldExists:
        return "certificate leaf[field." + node.first + "] exists";
    case Node::Kind::Entitlement:
        return "entitlement[" + quoted(node.first) + "] = " + quoted(node.second);
    case Node::Kind::Not:
        // The operators bind in the order not, and, or. Hence not wraps both others, and wraps
        // only or, and or wraps nothing: `not (a and b)`, `(a or b) and c`, `a and b or c`.
        return "not " + operand(node.children.front(), looserThan(node.children.front(), { Node::Kind::And, Node::Kind::Or }));
    case Node::Kind::And:
    case Node::Kind::Or: {
        bool conjunction = node.kind == Node::Kind::And;
        std::string joined;
        for (size_t child : node.children) {
            if (!joined.empty())
                joined += conjunction ? " and " : " or ";
            joined += operand(child, conjunction && looserThan(child, { Node::Kind::Or }));
        }
        return joined;
    }
    }
    return {};
}

std::string Requirement::found(size_t index, const SignatureInfo& signature) const
{
    const Node& node = m_nodes[index];
    switch (node.kind) {
    case Node::Kind::AnchorTrusted:
        return anchorFacts(signature);
    case Node::Kind::Identifier:
        return "the identifier is " + shown(signature.identifier);
    case Node::Kind::LeafSubjectOu:
        return signature.leafSubjectOu ? "the leaf's subject OU is " + shown(*signature.leafSubjectOu) : "the leaf has no subject OU";
    case Node::Kind::LeafFieldExists:
        // This clause can fail in two ways. Since found is asked only about a failed node, an
        // extension that is present means the platform anchor is what was lacking.
        if (std::ranges::find(signature.leafExtensionOids, node.first) == signature.leafExtensionOids.end())
            return "the leaf has no such extension";
        return "the leaf has the extension, but only a platform anchor vouches for it; " + anchorFacts(signature);
    case Node::Kind::Entitlement:
        // matches answers only yes or no, so a missing entitlement and one with another value read
        // the same.
        return "not granted";
    case Node::Kind::Not:
    case Node::Kind::And:
    case Node::Kind::Or:
        break;
    }
    // No single fact explains a failed Not or Or, so the signature is described as a whole, for
    // example: signed by team "T1" as "tool", chain to an ordinary anchor.
    std::string team = signature.leafSubjectOu ? "team " + shown(*signature.leafSubjectOu) : "no team (no subject OU)";
    return "signed by " + team + " as " + shown(signature.identifier) + ", " + anchorFacts(signature);
}

} // namespace kestrow::codesign
