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
//
// Which trust anchors (see AnchorStore.hpp) satisfy which condition:
//   anchor apple generic          a chain to any trusted anchor, platform or ordinary.
//   certificate leaf[field.OID] exists
//                                 only a leaf whose chain ends at a platform anchor. The marker
//                                 extensions say how the platform's authority issued the leaf; an
//                                 ordinary anchor is some team's CA, which can write any extension
//                                 into the leaves it issues, so there they prove nothing, and the
//                                 team must then be matched by the leaf's subject OU.
//   certificate leaf[subject.OU], identifier, entitlement
//                                 facts of the signature whatever its anchor; a requirement combines
//                                 them with "anchor apple generic" to believe them.
// Anything else, including conditions of the wider language that this platform does not
// implement, is a parse error, so a text that this code cannot honour never grants anything.
// Input is bounded in length and nesting depth. A parsed Requirement is an immutable value; it may
// be copied and evaluated from any thread.

#include "platform/codesign/SignatureInfo.hpp"

#include <cstddef>
#include <expected>
#include <optional>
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

    // When the signature does not satisfy this requirement: the smallest clause that fails it, in
    // requirement syntax, and what the signature says about that clause. Nothing when it does.
    // Builds strings only on failure; meant for reports, not for the decision.
    struct UnmetClause {
        std::string clause;  // e.g. identifier "a.b", or a whole "… or …" of which no branch holds
        std::string found;   // e.g. the identifier is "a.c"
    };
    std::optional<UnmetClause> unmetClause(const SignatureInfo& signature) const;

    // The whole requirement in canonical syntax (parses to an equivalent requirement).
    std::string text() const;

    // One node of the parsed expression; children index into the same requirement's nodes.
    struct Node {
        enum class Kind { AnchorTrusted, Identifier, LeafSubjectOu, LeafFieldExists, Entitlement, And, Or, Not };
        Kind kind;
        std::string first;   // identifier, OU, OID or entitlement key
        std::string second;  // entitlement value
        std::vector<size_t> children;
    };

    // When the signature does not satisfy this requirement: every simple condition that makes it
    // fail, as facts rather than syntax, for those who explain a refusal in their own words. These
    // are the conditions that are false where the requirement needs them (or, under a "not",
    // true: negated), in the order of the text: every failing operand of a conjunction, and every
    // branch of an alternative none of which holds. Nothing when the signature satisfies it.
    struct Condition {
        Node::Kind kind;     // a simple condition: never And, Or or Not
        std::string first;   // as in Node: the identifier, OU, OID or entitlement key
        std::string second;  // the entitlement value
        bool negated = false;
    };
    std::vector<Condition> unmetConditions(const SignatureInfo& signature) const;

private:
    friend class RequirementParser;
    bool evaluate(size_t node, const SignatureInfo& signature) const;
    size_t unmetNode(size_t node, const SignatureInfo& signature) const;
    void collectUnmet(size_t node, bool needed, const SignatureInfo& signature, std::vector<Condition>& unmet) const;
    std::string text(size_t node) const;
    std::string found(size_t node, const SignatureInfo& signature) const;

    std::vector<Node> m_nodes;
    size_t m_root = 0;
};

} // namespace kestrow::codesign
