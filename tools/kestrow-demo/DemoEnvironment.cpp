/*
 * Supplies the build's bridge configuration, a listing of the runtime directory and text that is
 * fit for a terminal. runtimeView collects the data and describe words it; an empty path is the
 * sign between them that there was no usable directory.
 */
#include "DemoEnvironment.hpp"

#include "platform/codesign/DevelopmentConfiguration.hpp"
#include "platform/framesharing/DirectoryLayout.hpp"
#include "platform/system/System.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>

using namespace kestrow;

BridgeConfiguration DemoEnvironment::configuration()
{
    return BridgeConfiguration(KESTROW_APP_GROUP, KESTROW_TEAM_ID, KESTROW_SERVICE_BUNDLE_ID, std::nullopt);
}

DemoEnvironment::RuntimeView DemoEnvironment::runtimeView()
{
    RuntimeView view;
    auto runtime = system::runtimeDirectory();
    if (!runtime) {
        view.problem = runtime.error().message();
        return view;
    }
    view.path = *runtime;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(view.path, error)) {
        auto name = entry.path().filename().string();
        // The test reads name before the next line moves it away, and the "or" keeps an earlier
        // hit.
        view.frameSharingVisible = view.frameSharingVisible || name == framesharing::layout::folderName;
        view.entries.push_back(std::move(name));
    }
    // Directory iteration has no set order; sorting gives the same line for the same entries.
    std::ranges::sort(view.entries);
    return view;
}

std::string DemoEnvironment::describe(const RuntimeView& view)
{
    if (view.path.empty())
        return "no usable runtime directory: " + view.problem;
    std::string text = "runtime directory " + view.path + " holds";
    if (view.entries.empty())
        text += " nothing";
    for (size_t i = 0; i < view.entries.size(); ++i)
        text += (i ? ", " : " ") + view.entries[i];
    text += "; the frame-sharing directory (" + std::string(framesharing::layout::folderName)
        + (view.frameSharingVisible ? ") is visible here" : ") is not visible here");
    return text;
}

std::string DemoEnvironment::printable(std::string_view text)
{
    std::string shown;
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative, fall below
    // 0x20 and turn UTF-8 names into question marks.
    for (unsigned char c : text)
        shown += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    return shown;
}

std::string DemoEnvironment::seconds(std::chrono::duration<double> duration)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", duration.count());
    return text;
}
