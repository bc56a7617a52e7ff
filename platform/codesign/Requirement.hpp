#pragma once

// A parsed code-signing requirement, and its evaluation against a signature.
//
// The language, with the usual precedence (not binds tighter than and, and tighter than or):
//   expr      := term { "or" term }
//   term      := factor { "and" factor }
//   factor    := ( "not" | "!" ) factor | "(" expr ")" | condition
//   condition := "anchor" "apple" "generic"                  the chain reaches a trust anchor
//              | "identifier" [ "=" ] string                  the signing identifier
//              | "certificate" "leaf" "[" "subject.OU" "]" "=" string
//              | "certificate" "leaf" "[" "field." oid "]" "exists"
//              | "entitlement" "[" string "]" "=" string
//   string    := '"' { character | '\"' | '\\' } '"'
// Anything else, including conditions of the wider language that this platform does not
// implement, is a parse error, so a text that this code cannot honour never grants anything.
// Input is bounded in length and nesting depth. A parsed Requirement is an immutable value; it may
// be copied and evaluated from any thread.

#include "platform/codesign/SignatureInfo.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::codesign {

struct RequirementError {
    size_t offset = 0;  // byte offset in the text where parsing stopped
    std::string message;
};

class Requirement {
public:
    static constexpr size_t maximumLength = 16 * 1024;
    static constexpr int maximumDepth = 32;

    static std::expected<Requirement, RequirementError> parse(std::string_view text);

    bool isSatisfiedBy(const SignatureInfo& signature) const;

    // One node of the parsed expression; children index into the same requirement's nodes.
    struct Node {
        enum class Kind { AnchorTrusted, Identifier, LeafSubjectOu, LeafFieldExists, Entitlement, And, Or, Not };
        Kind kind;
        std::string first;   // identifier, OU, OID or entitlement key
        std::string second;  // entitlement value
        std::vector<size_t> children;
    };

private:
    friend class RequirementParser;
    bool evaluate(size_t node, const SignatureInfo& signature) const;

    std::vector<Node> m_nodes;
    size_t m_root = 0;
};

} // namespace kestrow::codesign
