/*
 * Resolves a selector to an index into m_methods, by which the declared types and the surface
 * permissions granted through setClasses are then looked up.
 */
#include "platform/ipc/Interface.hpp"

namespace kestrow::ipc {

Interface::Interface(std::vector<Method> methods)
    : m_methods(std::move(methods))
{
}

bool Interface::setClasses(const std::set<ValueClass>& classes, std::string_view selector, size_t argumentIndex, OfReply ofReply)
{
    auto index = methodIndex(selector);
    if (!index)
        return false;
    auto* declared = types(*index, ofReply);
    if (!declared || argumentIndex >= declared->size())
        return false;
    Position position { *index, argumentIndex, ofReply };
    // The set replaces the earlier choice for this position: one without surface withdraws a
    // permission granted before.
    if (classes.contains(ValueClass::surface)) {
        if ((*declared)[argumentIndex] != ValueType::surface)
            return false;
        m_surfacePositions.insert(position);
    } else {
        m_surfacePositions.erase(position);
    }
    return true;
}

std::optional<size_t> Interface::methodIndex(std::string_view selector) const
{
    // The first match wins, so a later method with the same selector is never found by name.
    for (size_t i = 0; i < m_methods.size(); ++i) {
        if (m_methods[i].selector == selector)
            return i;
    }
    return std::nullopt;
}

const std::vector<ValueType>* Interface::types(size_t methodIndex, OfReply ofReply) const
{
    if (methodIndex >= m_methods.size())
        return nullptr;
    const auto& method = m_methods[methodIndex];
    if (ofReply == OfReply::no)
        return &method.arguments;
    // Null means no reply is declared; a declared reply without values gives an empty list. The
    // pointer reaches into m_methods and must not outlive this object.
    return method.reply ? &*method.reply : nullptr;
}

bool Interface::allowsSurface(size_t methodIndex, size_t argumentIndex, OfReply ofReply) const
{
    return m_surfacePositions.contains(Position { methodIndex, argumentIndex, ofReply });
}

} // namespace kestrow::ipc
