#include "KestrowService/FatalError.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>

namespace kestrow {

namespace {

// The path as the build spelled it, from the service's own folder on ("KestrowService/main.cpp"),
// so that the text does not depend on where the sources were checked out.
std::string_view sourceName(std::string_view path)
{
    constexpr std::string_view folder = "KestrowService/";
    auto position = path.rfind(folder);
    return position == std::string_view::npos ? path : path.substr(position);
}

} // namespace

void fatalError(std::string_view message, std::source_location location)
{
    std::string text(sourceName(location.file_name()));
    text += ':' + std::to_string(location.line()) + ": Fatal error: ";
    text += message;
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
}

} // namespace kestrow
