/*
 * Writes the signed content as an XML property list and reads it back. Both directions go through
 * a plist tree: encode() parses the entitlements text and puts a copy into a new dictionary, while
 * decode() checks the version first, then the presence and type of the other entries, and only
 * then copies values out. An item looked up in the tree stays owned by it, so the root has to
 * outlive the items.
 */
#include "platform/codesign/SignedContent.hpp"

#include "platform/codesign/PropertyListXml.hpp"

#include <cstdlib>
#include <cstring>

namespace kestrow::codesign {

namespace {

using Kind = CodeSignError::Kind;

std::unexpected<CodeSignError> malformed(std::string detail)
{
    return std::unexpected(CodeSignError::make(Kind::MalformedSignature, std::move(detail)));
}

// A wrong type is treated like a missing key, so callers can read the value without checking
// again.
plist_t itemOfType(plist_t dict, const char* key, plist_type type)
{
    plist_t item = plist_dict_get_item(dict, key);
    return item && plist_get_node_type(item) == type ? item : nullptr;
}

} // namespace

std::expected<std::string, CodeSignError> SignedContent::encode() const
{
    auto entitlements = parseXmlPropertyList(entitlementsXml);
    if (!entitlements || plist_get_node_type(static_cast<plist_t>(entitlements->get())) != PLIST_DICT)
        return std::unexpected(CodeSignError::make(Kind::BadInput, "entitlements are not an XML dictionary"));
    PlistPtr root(plist_new_dict());
    auto dict = static_cast<plist_t>(root.get());
    plist_dict_set_item(dict, "Version", plist_new_uint(version));
    plist_dict_set_item(dict, "Identifier", plist_new_string(identifier.c_str()));
    plist_dict_set_item(dict, "CodeLength", plist_new_uint(codeLength));
    plist_dict_set_item(dict, "CodeHash", plist_new_data(reinterpret_cast<const char*>(codeHash.data()), codeHash.size()));
    // The dictionary takes ownership of the nodes set into it, while the entitlements still belong
    // to their own document, so a copy goes in; sharing the node would free it twice.
    plist_dict_set_item(dict, "Entitlements", plist_copy(static_cast<plist_t>(entitlements->get())));
    return propertyListToXml(dict);
}

std::expected<SignedContent, CodeSignError> SignedContent::decode(std::string_view xml)
{
    auto root = parseXmlPropertyList(xml);
    if (!root)
        return std::unexpected(root.error());
    auto dict = static_cast<plist_t>(root->get());
    if (plist_get_node_type(dict) != PLIST_DICT)
        return malformed("signed content is not a dictionary");

    // contentVersion stays 0 when the entry is missing or not an integer, which differs from
    // version 1 and is refused below.
    plist_t versionItem = itemOfType(dict, "Version", PLIST_UINT);
    uint64_t contentVersion = 0;
    if (versionItem)
        plist_get_uint_val(versionItem, &contentVersion);
    if (contentVersion != version)
        return malformed("unknown signed content version");

    plist_t identifierItem = itemOfType(dict, "Identifier", PLIST_STRING);
    plist_t lengthItem = itemOfType(dict, "CodeLength", PLIST_UINT);
    plist_t hashItem = itemOfType(dict, "CodeHash", PLIST_DATA);
    plist_t entitlementsItem = itemOfType(dict, "Entitlements", PLIST_DICT);
    if (!identifierItem || !lengthItem || !hashItem || !entitlementsItem)
        return malformed("signed content lacks an entry");

    SignedContent content;
    char* identifier = nullptr;
    plist_get_string_val(identifierItem, &identifier);
    content.identifier = identifier ? identifier : "";
    free(identifier);
    if (content.identifier.empty())
        return malformed("empty signing identifier");

    plist_get_uint_val(lengthItem, &content.codeLength);

    char* hash = nullptr;
    uint64_t hashLength = 0;
    plist_get_data_val(hashItem, &hash, &hashLength);
    // The length is tested before the copy into the 32-byte array, and the result is kept so that
    // the buffer is freed on both paths.
    bool hashFits = hash && hashLength == content.codeHash.size();
    if (hashFits)
        std::memcpy(content.codeHash.data(), hash, content.codeHash.size());
    free(hash);
    if (!hashFits)
        return malformed("code hash is not a SHA-256 digest");

    content.entitlementsXml = propertyListToXml(entitlementsItem);
    return content;
}

} // namespace kestrow::codesign
