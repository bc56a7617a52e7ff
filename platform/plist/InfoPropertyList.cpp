/*
 * Loads a bundle's list in stages (bounded read, parse, check of the root's type), where the first
 * stage to fail ends the load with its own Failure. Key lookups then work on the parsed list in
 * memory.
 */
#include "platform/plist/InfoPropertyList.hpp"

#include "platform/system/BoundedFile.hpp"

namespace kestrow::plist {

namespace {

InfoPropertyList::Failure fileFailure(const Error& error)
{
    switch (error.code) {
    case ENOENT:
    // A path component that is a plain file, such as a bundle path naming one, counts as absence
    // too.
    case ENOTDIR:
        return InfoPropertyList::Failure::noFile;
    case EFBIG:
        return InfoPropertyList::Failure::tooLarge;
    default:
        return InfoPropertyList::Failure::unreadable;
    }
}

} // namespace

std::expected<InfoPropertyList, InfoPropertyList::Failure> InfoPropertyList::read(const std::filesystem::path& bundle)
{
    auto contents = system::readBoundedFile(bundle / "Contents" / "Info.plist", maxBytes);
    if (!contents)
        return std::unexpected(fileFailure(contents.error()));
    auto list = PropertyList::parse(*contents);
    if (!list)
        return std::unexpected(Failure::notAPropertyList);
    // string() looks keys up in the root without checking its type, so it relies on this check.
    if (list->root().type() != Type::dictionary)
        return std::unexpected(Failure::notADictionary);
    return InfoPropertyList(std::move(*list));
}

std::expected<std::string, InfoPropertyList::Failure> InfoPropertyList::readString(const std::filesystem::path& bundle,
    const std::string& key)
{
    // Parses the file anew on each call, so two calls may see different versions of it.
    auto info = read(bundle);
    if (!info)
        return std::unexpected(info.error());
    return info->string(key);
}

std::expected<std::string, InfoPropertyList::Failure> InfoPropertyList::string(const std::string& key) const
{
    auto node = m_list.root().get(key);
    if (!node)
        return std::unexpected(Failure::noSuchKey);
    auto text = node->string();
    if (!text)
        return std::unexpected(Failure::notAString);
    return std::move(*text);
}

} // namespace kestrow::plist
