// libFuzzer target for the requirement parser: any text either fails to parse or yields a
// requirement that evaluates without fault against a signature.

#include "platform/codesign/Requirement.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto requirement = kestrow::codesign::Requirement::parse(text);
    if (requirement) {
        kestrow::codesign::SignatureInfo signature;
        signature.identifier = "a.b-c";
        signature.leafSubjectOu = "T1";
        signature.leafExtensionOids = { "1.2.840.113635.100.6.1.9" };
        signature.chainTrusted = true;
        (void)requirement->isSatisfiedBy(signature);
    }
    return 0;
}
