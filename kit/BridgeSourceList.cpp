/*
 * Writes a source list as compact JSON bytes and reads such bytes back, letting no standard
 * exception out in either direction. Encoding builds an ordered document and dumps it, while
 * decoding checks the size and feeds parser events to a handler that fills the result directly.
 * That handler steers by two things, the bracket depth and the member whose value is awaited, and
 * an event that does not fit ends the parse. A list comes out only when the parse succeeded and
 * the outer array was closed.
 */
#include "kit/BridgeSourceList.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace kestrow::BridgeSourceList {

namespace {

// Builds the list while the parser reads, so that nothing but the result is ever held, and refuses
// at the first event that does not fit the list's shape.
class ListReader final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::vector<BridgeSource>> result() &&
    {
        // The text [] passes this check and gives an empty list, which callers can tell from the
        // nullopt of a refusal.
        if (!m_sawList || m_depth != 0)
            return std::nullopt;
        return std::move(m_sources);
    }

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return false; }

    bool string(string_t& value) override
    {
        if (m_depth != elementDepth || m_member == Member::none)
            return scalar();
        // An extra member must not reach field(), which would give it the slot of serverName.
        if (m_member != Member::extra)
            *field(m_member) = std::move(value);
        m_member = Member::none;
        return true;
    }

    bool start_object(std::size_t) override
    {
        if (m_depth == listDepth) {
            m_depth = elementDepth;
            // end_object() moves the strings out but leaves the optionals engaged, so without this
            // reset the next element's uuid would look like a repeated one.
            m_element = {};
            m_member = Member::none;
            return true;
        }
        return enterExtra();
    }

    bool key(string_t& name) override
    {
        // Keys inside an extra member's value are not judged, so a nested uuid, even a repeated
        // one, never touches the element.
        if (m_depth > elementDepth)
            return true;
        m_member = memberNamed(name);
        // A member written twice would leave it open which value counts.
        return m_member == Member::extra || !field(m_member)->has_value();
    }

    bool end_object() override
    {
        if (m_depth > elementDepth)
            return leaveExtra();
        // Only a missing member is refused here; an empty string counts as present.
        if (m_depth != elementDepth || !m_element.uuid || !m_element.applicationName || !m_element.serverName)
            return false;
        m_sources.push_back(BridgeSource { std::move(*m_element.uuid), std::move(*m_element.applicationName),
            std::move(*m_element.serverName) });
        m_depth = listDepth;
        return true;
    }

    bool start_array(std::size_t) override
    {
        if (m_depth == topDepth && !m_sawList) {
            m_sawList = true;
            m_depth = listDepth;
            return true;
        }
        return enterExtra();
    }

    bool end_array() override
    {
        if (m_depth > elementDepth)
            return leaveExtra();
        if (m_depth != listDepth)
            return false;
        m_depth = topDepth;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Member { none, uuid, applicationName, serverName, extra };
    // The depth counts open brackets: 1 after [, 2 after [{, and 3 or more inside an extra
    // member's array or object.
    static constexpr size_t topDepth = 0;
    static constexpr size_t listDepth = 1;
    static constexpr size_t elementDepth = 2;

    struct Element {
        std::optional<std::string> uuid;
        std::optional<std::string> applicationName;
        std::optional<std::string> serverName;
    };

    static Member memberNamed(std::string_view name)
    {
        if (name == "uuid")
            return Member::uuid;
        if (name == "applicationName")
            return Member::applicationName;
        if (name == "serverName")
            return Member::serverName;
        return Member::extra;
    }

    std::optional<std::string>* field(Member member)
    {
        switch (member) {
        case Member::uuid:
            return &m_element.uuid;
        case Member::applicationName:
            return &m_element.applicationName;
        default:
            return &m_element.serverName;
        }
    }

    // A value that is not a string: fine only as (part of) an extra member's value.
    bool scalar()
    {
        if (m_depth > elementDepth)
            return true;
        if (m_depth == elementDepth && m_member == Member::extra) {
            m_member = Member::none;
            return true;
        }
        return false;
    }

    bool enterExtra()
    {
        bool startsExtraValue = m_depth == elementDepth && m_member == Member::extra;
        if (!startsExtraValue && m_depth <= elementDepth)
            return false;
        // The subtraction cannot wrap, since the check above leaves only depths of 2 or more. With
        // a limit of 32, depth 33 gives 31 and may go one deeper, while depth 34 gives 32 and is
        // refused.
        if (m_depth - elementDepth >= maxExtraNesting)
            return false;
        ++m_depth;
        return true;
    }

    bool leaveExtra()
    {
        // Back at depth 2 the whole extra value has ended, so no member awaits a value.
        if (--m_depth == elementDepth)
            m_member = Member::none;
        return true;
    }

    std::vector<BridgeSource> m_sources;
    Element m_element;
    Member m_member = Member::none;
    size_t m_depth = topDepth;
    bool m_sawList = false;
};

} // namespace

// An empty list becomes the two bytes [], distinct from the zero bytes of a failure.
std::vector<std::byte> encode(const std::vector<BridgeSource>& sources)
{
    try {
        // ordered_json keeps the members in the order written here.
        auto list = nlohmann::ordered_json::array();
        for (const auto& source : sources) {
            nlohmann::ordered_json element;
            element["uuid"] = source.uuid;
            element["applicationName"] = source.applicationName;
            element["serverName"] = source.serverName;
            list.push_back(std::move(element));
        }
        // Strict: text that is not valid UTF-8 throws instead of being altered.
        std::string text = list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
        auto bytes = std::as_bytes(std::span(text));
        return { bytes.begin(), bytes.end() };
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::vector<BridgeSource>> decode(std::span<const std::byte> data)
{
    if (data.empty() || data.size() > maxEncodedBytes)
        return std::nullopt;
    try {
        ListReader reader;
        auto first = reinterpret_cast<const char*>(data.data());
        // The parser also demands the end of input after the list, so text such as [] [] is
        // refused.
        if (!nlohmann::json::sax_parse(first, first + data.size(), &reader))
            return std::nullopt;
        return std::move(reader).result();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

} // namespace kestrow::BridgeSourceList
