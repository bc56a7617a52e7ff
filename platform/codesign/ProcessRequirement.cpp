#include "platform/codesign/ProcessRequirement.hpp"

#include "platform/codesign/ProcessVerifier.hpp"
#include "platform/codesign/Requirement.hpp"

namespace kestrow::codesign {

bool processSatisfiesRequirement(pid_t pid, int pidfd, std::string_view requirementText)
{
    auto requirement = Requirement::parse(requirementText);
    if (!requirement)
        return false;
    auto signature = ProcessVerifier::shared().verify(pid, pidfd);
    return signature && requirement->isSatisfiedBy(**signature);
}

} // namespace kestrow::codesign
