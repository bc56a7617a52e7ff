/*
 * Copies the list into a map entry by entry; the first value that isn't a string ends the loop
 * with an error, and the partly filled map is dropped.
 */
#include "platform/plist/StringDictionary.hpp"

#include "platform/plist/PropertyList.hpp"

namespace kestrow::plist {

std::expected<std::map<std::string, std::string>, Error> readStringDictionary(const std::filesystem::path& path)
{
    auto list = PropertyList::readFile(path, maxConfigurationBytes);
    if (!list)
        return std::unexpected(list.error());
    // The nodes borrow from list, which must outlive the loop.
    auto root = list->root();
    if (root.type() != Type::dictionary)
        return std::unexpected(Error::withCode("readStringDictionary", EINVAL));

    std::map<std::string, std::string> result;
    for (auto& [key, value] : root.entries()) {
        auto text = value.string();
        if (!text)
            return std::unexpected(Error::withCode("readStringDictionary", EINVAL));
        result[key] = std::move(*text);
    }
    return result;
}

} // namespace kestrow::plist
