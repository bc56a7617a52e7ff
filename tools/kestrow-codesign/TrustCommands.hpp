#pragma once

// kestrow-codesign anchors | trust --user <ca.pem> | trust --system <ca.pem>: what this machine
// trusts, and placing a development CA among the ordinary anchors (see AnchorStore.hpp) so that
// the rules of the anchor folders hold: the folder is created owned by its user, mode 0700 for
// the user's and 0755 for the system's; the certificate is written whole beside its final name
// and renamed into place, mode 0644, named after its fingerprint so that trusting it again
// changes nothing. Platform anchors are never placed by this tool.

#include <string>
#include <vector>

namespace kestrow::codesigntool {

int listAnchors(const std::vector<std::string>& words);
int trust(const std::vector<std::string>& words);

} // namespace kestrow::codesigntool
