#pragma once

// The update feed: an RSS 2.0 document, close to the appcasts updaters commonly read, with the
// elements and attributes of our own under the fixed prefix "kestrow:" (bound to the namespace
// urn:kestrow:appcast:1):
//
//   <rss version="2.0" xmlns:kestrow="urn:kestrow:appcast:1"><channel>
//     <item>
//       <title>Kestrow 43</title>                               (optional, shown to the user)
//       <kestrow:build>43</kestrow:build>                        the CFBundleVersion of that build
//       <enclosure url="https://…/Kestrow-43.tar.gz" length="1234567"
//                  kestrow:edSignature="<base64 of the 64-byte Ed25519 signature>"/>
//     </item>
//   </channel></rss>
//
// The archive is a tar file (optionally gzip- or xz-compressed) whose one top-level folder is the
// new bundle ("Kestrow.app/…"). The signature is over the whole archive file as downloaded.
//
// The feed comes from the network and is untrusted: it is parsed from a bounded buffer, and an item
// whose build is not a positive whole number, whose URL is not https or file, or whose length or
// signature is missing or malformed is skipped, never guessed at. Plain functions; any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::update {

struct AppcastItem {
    std::string title;
    int64_t build = 0;
    std::string url;
    uint64_t length = 0;
    std::string edSignature;
};

// The usable items in document order; fails with a sentence when the document is not an appcast.
std::expected<std::vector<AppcastItem>, std::string> parseAppcast(std::string_view document);

// The item with the highest build above installedBuild, if any.
std::optional<AppcastItem> newestItemAbove(const std::vector<AppcastItem>& items, int64_t installedBuild);

// A whole base-10 number with an optional sign and nothing else, within 64 bits.
std::optional<int64_t> parseBuildNumber(std::string_view text);

} // namespace kestrow::update
