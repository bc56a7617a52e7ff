/*
 * Turns requirement text into the flat node vector of a Requirement by recursive descent. Control
 * descends from or to and, then to factor and condition, and each level hands back the index of
 * its node, so children are stored before their parent. Tokens are lexed on demand with one token
 * of lookahead, which peek() fills and take() empties. Failures are recorded in m_error, where the
 * first one stays, and an empty optional unwinds the descent. A lexical error looks like the end
 * of the text to the parser, so parse() consults m_error before it hands out a result.
 */
#include "platform/codesign/RequirementParser.hpp"

#include <charconv>

namespace kestrow::codesign {

namespace {

// Dots and hyphens count as word characters so that subject.OU or field.1.2.3 arrives as one
// token. The explicit ranges do not depend on the locale and leave out bytes from 0x80 up, which
// are therefore accepted only inside quoted strings.
bool isWordCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_'
        || c == '-';
}

// A dotted object identifier: at least two arcs of decimal digits without leading zeros, the
// first 0, 1 or 2. Written the way OpenSSL prints an extension's OID, so evaluation compares text.
bool isObjectIdentifier(std::string_view oid)
{
    size_t arcs = 0;
    while (true) {
        size_t end = oid.find('.');
        std::string_view arc = oid.substr(0, end);
        // Nine digits at most keep an arc below 1000000000, which fits a 32-bit unsigned. A lone 0
        // is fine, but 02 is refused because the comparison is textual and 1.02 would never equal
        // 1.2. The empty test catches leading, doubled and trailing dots.
        if (arc.empty() || arc.size() > 9 || (arc.size() > 1 && arc.front() == '0'))
            return false;
        unsigned value = 0;
        auto [rest, error] = std::from_chars(arc.data(), arc.data() + arc.size(), value);
        // A word may also hold letters, '-' and '_', so the conversion has to consume the whole
        // arc; 1.2a stops at the a and is refused.
        if (error != std::errc() || rest != arc.data() + arc.size())
            return false;
        if (arcs == 0 && value > 2)
            return false;
        ++arcs;
        if (end == std::string_view::npos)
            break;
        oid.remove_prefix(end + 1);
    }
    return arcs >= 2;
}

} // namespace

std::expected<Requirement, RequirementError> RequirementParser::parse()
{
    if (m_text.size() > Requirement::maximumLength)
        return std::unexpected(RequirementError { 0, "requirement text too long" });
    auto root = parseOr(0);
    // A complete expression may be followed by more tokens, as in anchor apple generic identifier
    // "a", where the chain loops stop at identifier without an error of their own.
    if (root && peek().kind != TokenKind::End)
        fail(peek().offset, "unexpected text after the requirement");
    // A root alone is not enough: after a stray character, as in identifier "a" #, the parser sees
    // the end of the text and still returns a root, and only m_error tells that the text was bad.
    if (m_error || !root)
        return std::unexpected(m_error.value_or(RequirementError { 0, "malformed requirement" }));
    m_requirement.m_root = *root;
    return std::move(m_requirement);
}

std::optional<size_t> RequirementParser::parseOr(int depth)
{
    return parseChain(depth, "or", Requirement::Node::Kind::Or, &RequirementParser::parseAnd);
}

std::optional<size_t> RequirementParser::parseAnd(int depth)
{
    return parseChain(depth, "and", Requirement::Node::Kind::And, &RequirementParser::parseFactor);
}

// operand { word operand }, as one node with all operands as children, so that a long chain does
// not nest (and evaluation does not recurse once per operand).
std::optional<size_t> RequirementParser::parseChain(
    int depth, std::string_view word, Requirement::Node::Kind kind, std::optional<size_t> (RequirementParser::*operand)(int))
{
    auto first = (this->*operand)(depth);
    if (!first || !peekWord(word))
        return first;
    // a and b and c becomes one And node with three children; a single operand, returned above,
    // gets no wrapper node.
    Requirement::Node node { kind, {}, {}, { *first } };
    while (peekWord(word)) {
        take();
        auto next = (this->*operand)(depth);
        if (!next)
            return std::nullopt;
        node.children.push_back(*next);
    }
    return addNode(std::move(node));
}

std::optional<size_t> RequirementParser::parseFactor(int depth)
{
    // Bounds the recursion, since each parenthesis or not adds a level: with a limit of 32, 31
    // nested ones reach depth 31 and pass, and one more is refused at depth 32.
    if (depth >= Requirement::maximumDepth) {
        fail(peek().offset, "requirement nested too deeply");
        return std::nullopt;
    }
    if (peekWord("not") || peek().kind == TokenKind::Bang) {
        take();
        // Recursing into parseFactor rather than parseOr makes not bind tightest: not a and b is
        // read as (not a) and b.
        auto operand = parseFactor(depth + 1);
        if (!operand)
            return std::nullopt;
        return addNode({ Requirement::Node::Kind::Not, {}, {}, { *operand } });
    }
    if (peek().kind == TokenKind::LeftParen) {
        take();
        auto inner = parseOr(depth + 1);
        if (!inner || !expect(TokenKind::RightParen, "')'"))
            return std::nullopt;
        return inner;
    }
    return parseCondition();
}

std::optional<size_t> RequirementParser::parseCondition()
{
    Token token = take();
    if (m_error)
        return std::nullopt;
    if (token.kind != TokenKind::Word) {
        fail(token.offset, "expected a condition");
        return std::nullopt;
    }
    if (token.text == "anchor") {
        if (!expectWord("apple") || !expectWord("generic"))
            return std::nullopt;
        return addNode({ Requirement::Node::Kind::AnchorTrusted, {}, {}, {} });
    }
    if (token.text == "identifier") {
        // The equals sign is optional, so identifier "a.b" and identifier = "a.b" give the same
        // node.
        if (peek().kind == TokenKind::Equals)
            take();
        auto identifier = expectString("an identifier string");
        if (!identifier)
            return std::nullopt;
        return addNode({ Requirement::Node::Kind::Identifier, std::move(*identifier), {}, {} });
    }
    if (token.text == "certificate")
        return parseCertificate();
    if (token.text == "entitlement")
        return parseEntitlement();
    fail(token.offset, "unsupported condition '" + token.text + "'");
    return std::nullopt;
}

std::optional<size_t> RequirementParser::parseCertificate()
{
    if (!expectWord("leaf") || !expect(TokenKind::LeftBracket, "'['"))
        return std::nullopt;
    Token field = take();
    if (m_error)
        return std::nullopt;
    if (field.kind != TokenKind::Word) {
        fail(field.offset, "expected a certificate field");
        return std::nullopt;
    }
    if (!expect(TokenKind::RightBracket, "']'"))
        return std::nullopt;
    if (field.text == "subject.OU") {
        if (!expect(TokenKind::Equals, "'='"))
            return std::nullopt;
        auto value = expectString("an organisational unit string");
        if (!value)
            return std::nullopt;
        return addNode({ Requirement::Node::Kind::LeafSubjectOu, std::move(*value), {}, {} });
    }
    std::string_view prefix = "field.";
    if (field.text.starts_with(prefix)) {
        std::string oid = field.text.substr(prefix.size());
        if (!isObjectIdentifier(oid)) {
            fail(field.offset, "malformed object identifier");
            return std::nullopt;
        }
        if (!expectWord("exists"))
            return std::nullopt;
        return addNode({ Requirement::Node::Kind::LeafFieldExists, std::move(oid), {}, {} });
    }
    fail(field.offset, "unsupported certificate field '" + field.text + "'");
    return std::nullopt;
}

std::optional<size_t> RequirementParser::parseEntitlement()
{
    if (!expect(TokenKind::LeftBracket, "'['"))
        return std::nullopt;
    auto key = expectString("an entitlement key string");
    if (!key || !expect(TokenKind::RightBracket, "']'") || !expect(TokenKind::Equals, "'='"))
        return std::nullopt;
    auto value = expectString("an entitlement value string");
    if (!value)
        return std::nullopt;
    return addNode({ Requirement::Node::Kind::Entitlement, std::move(*key), std::move(*value), {} });
}

const RequirementParser::Token& RequirementParser::peek()
{
    if (!m_lookahead) {
        auto token = lex();
        // After a lexical error the parser sees the end, and the recorded error wins.
        m_lookahead = token ? std::move(*token) : Token { TokenKind::End, {}, m_position };
    }
    return *m_lookahead;
}

RequirementParser::Token RequirementParser::take()
{
    peek();
    Token token = std::move(*m_lookahead);
    m_lookahead.reset();
    return token;
}

bool RequirementParser::expect(TokenKind kind, const char* what)
{
    Token token = take();
    if (token.kind == kind)
        return true;
    fail(token.offset, std::string("expected ") + what);
    return false;
}

std::optional<std::string> RequirementParser::expectString(const char* what)
{
    Token token = take();
    if (token.kind == TokenKind::String)
        return std::move(token.text);
    fail(token.offset, std::string("expected ") + what);
    return std::nullopt;
}

bool RequirementParser::expectWord(std::string_view word)
{
    Token token = take();
    // The kind is compared too, so a quoted "apple" does not pass for the keyword; case matters.
    if (token.kind == TokenKind::Word && token.text == word)
        return true;
    fail(token.offset, "expected '" + std::string(word) + "'");
    return false;
}

bool RequirementParser::peekWord(std::string_view word)
{
    return peek().kind == TokenKind::Word && peek().text == word;
}

std::optional<RequirementParser::Token> RequirementParser::lex()
{
    while (m_position < m_text.size()
        && (m_text[m_position] == ' ' || m_text[m_position] == '\t' || m_text[m_position] == '\n'
            || m_text[m_position] == '\r'))
        ++m_position;
    size_t start = m_position;
    if (m_position == m_text.size())
        return Token { TokenKind::End, {}, start };

    char c = m_text[m_position];
    auto single = [&](TokenKind kind) {
        ++m_position;
        return Token { kind, {}, start };
    };
    switch (c) {
    case '(':
        return single(TokenKind::LeftParen);
    case ')':
        return single(TokenKind::RightParen);
    case '[':
        return single(TokenKind::LeftBracket);
    case ']':
        return single(TokenKind::RightBracket);
    case '=':
        return single(TokenKind::Equals);
    case '!':
        return single(TokenKind::Bang);
    case '"': {
        std::string value;
        ++m_position;
        while (m_position < m_text.size()) {
            char ch = m_text[m_position++];
            if (ch == '"')
                return Token { TokenKind::String, std::move(value), start };
            // The cast keeps bytes from 0x80 up, which are negative where char is signed, from
            // counting as control characters, so UTF-8 text passes.
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) {
                fail(m_position - 1, "control character in string");
                return std::nullopt;
            }
            if (ch == '\\') {
                // A backslash as the very last character leaves the loop and is reported as an
                // unterminated string.
                if (m_position == m_text.size())
                    break;
                char escaped = m_text[m_position++];
                if (escaped != '"' && escaped != '\\') {
                    fail(m_position - 2, "unsupported escape in string");
                    return std::nullopt;
                }
                // An escaped quote is appended below without ending the string, because the test
                // for the closing quote has already run on the backslash.
                ch = escaped;
            }
            value.push_back(ch);
        }
        fail(start, "unterminated string");
        return std::nullopt;
    }
    default:
        break;
    }
    if (isWordCharacter(c)) {
        while (m_position < m_text.size() && isWordCharacter(m_text[m_position]))
            ++m_position;
        return Token { TokenKind::Word, std::string(m_text.substr(start, m_position - start)), start };
    }
    fail(start, "unexpected character");
    return std::nullopt;
}

// Returns an index because a pointer would dangle when the vector grows.
size_t RequirementParser::addNode(Requirement::Node node)
{
    m_requirement.m_nodes.push_back(std::move(node));
    return m_requirement.m_nodes.size() - 1;
}

void RequirementParser::fail(size_t offset, std::string message)
{
    // A later error may be a mere consequence of the first, so the first offset and message are
    // kept.
    if (!m_error)
        m_error = RequirementError { offset, std::move(message) };
}

} // namespace kestrow::codesign
