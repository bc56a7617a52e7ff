#pragma once

// How kestrow-codesign describes a verified signature to its user: the lines that sign, verify
// and display share, so that the three say the same things the same way.

#include "platform/codesign/AnchorStore.hpp"
#include "platform/codesign/SignatureInfo.hpp"

#include <ostream>
#include <string>

namespace kestrow::codesigntool {

// "yes, chain to an ordinary anchor: <subject> (<file>)", or "no (<why>)".
std::string trustDescription(const codesign::SignatureInfo& signature, const codesign::AnchorStore& anchors);

// Identifier, team, signer, trust and the entitlements' values, one "Name: value" line each.
void printSummary(std::ostream& out, const codesign::SignatureInfo& signature, const codesign::AnchorStore& anchors);

} // namespace kestrow::codesigntool
