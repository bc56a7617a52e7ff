#pragma once

// The recursive-descent parser behind Requirement::parse. Internal to this layer; one parser per
// text, used once, on the caller's thread. The grammar is written down in Requirement.hpp.

#include "platform/codesign/Requirement.hpp"

#include <optional>

namespace kestrow::codesign {

class RequirementParser {
public:
    explicit RequirementParser(std::string_view text) : m_text(text) {}

    std::expected<Requirement, RequirementError> parse();

private:
    enum class TokenKind { End, Word, String, LeftParen, RightParen, LeftBracket, RightBracket, Equals, Bang };
    struct Token {
        TokenKind kind = TokenKind::End;
        std::string text;  // a word, or a string with its escapes resolved
        size_t offset = 0;
    };

    // Each returns the index of the node it added, or nothing after recording an error.
    std::optional<size_t> parseOr(int depth);
    std::optional<size_t> parseAnd(int depth);
    std::optional<size_t> parseChain(int depth, std::string_view word, Requirement::Node::Kind kind,
        std::optional<size_t> (RequirementParser::*operand)(int));
    std::optional<size_t> parseFactor(int depth);
    std::optional<size_t> parseCondition();
    std::optional<size_t> parseCertificate();
    std::optional<size_t> parseEntitlement();

    const Token& peek();
    Token take();
    bool expect(TokenKind kind, const char* what);
    std::optional<std::string> expectString(const char* what);
    bool expectWord(std::string_view word);
    bool peekWord(std::string_view word);
    std::optional<Token> lex();
    size_t addNode(Requirement::Node node);
    void fail(size_t offset, std::string message);

    std::string_view m_text;
    size_t m_position = 0;
    std::optional<Token> m_lookahead;
    Requirement m_requirement;
    std::optional<RequirementError> m_error;
};

} // namespace kestrow::codesign
