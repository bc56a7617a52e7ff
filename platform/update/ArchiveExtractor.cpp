/*
 * Streams a tar archive through a libarchive reader into a libarchive disk writer, one entry at a
 * time. Each header must pass the count, name, link, type and size checks before the writer sees
 * it; its path is then rebuilt below the staging folder and its data copied block by block. The
 * components from safeComponents() serve the bundle name check, the link check and the rebuilt
 * path alike. The first failure ends the extraction, and the two unique_ptrs free the libarchive
 * handles on every return.
 */
#include "platform/update/ArchiveExtractor.hpp"

#include "platform/update/UpdateFailure.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kestrow::update {

namespace {

struct ReadCleanup {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCleanup {
    void operator()(archive* a) const { archive_write_free(a); }
};

// The name's components, or absent when it is absolute or holds an empty, "." or ".." component
// (a leading "./" and a trailing '/' are allowed, as tar writes them).
std::optional<std::vector<std::string>> safeComponents(std::string_view name)
{
    // The prefix goes before the test for a leading '/', so ".//etc" becomes "/etc" and is still
    // refused as absolute. "./Kestrow.app/Contents/" gives { "Kestrow.app", "Contents" }; a bare
    // "./" becomes empty and is refused.
    while (name.starts_with("./"))
        name.remove_prefix(2);
    while (name.ends_with('/'))
        name.remove_suffix(1);
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        auto component = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == ".." || component.find('\0') != std::string_view::npos)
            return std::nullopt;
        // A successful result holds at least one component, so callers may use front() without a
        // check.
        components.emplace_back(component);
        if (end == std::string_view::npos)
            return components;
        start = end + 1;
    }
}

// A link target that, read from the link's folder, stays inside the bundle's folder.
bool isContainedLinkTarget(const std::vector<std::string>& linkComponents, std::string_view target)
{
    if (target.empty() || target.front() == '/')
        return false;
    // Starts from the folder that holds the link. For Kestrow.app/Contents/Current that is {
    // Kestrow.app, Contents }: the target "../Resources" pops Contents and adds Resources, which
    // is accepted, while "../../x" is refused at its second "..".
    std::vector<std::string> resolved(linkComponents.begin(), linkComponents.end() - 1);
    size_t start = 0;
    for (;;) {
        size_t end = target.find('/', start);
        auto component = target.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component == "..") {
            // The first component is the bundle's folder itself. Popping it would leave the
            // bundle, even if a later component named it again.
            if (resolved.size() <= 1)
                return false;
            resolved.pop_back();
        } else if (!component.empty() && component != ".") {
            resolved.emplace_back(component);
        }
        // Tested after the component was handled, so a ".." at the very end of the target counts
        // too.
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

} // namespace

// The descriptor stays the caller's: libarchive reads from it but does not close it. The returned
// path lies below the canonical form of stagingDirectory, so it can be spelled differently from
// the path passed in.
std::expected<std::filesystem::path, std::string> extractBundleArchive(int archiveFd,
    const std::filesystem::path& stagingDirectory, const std::string& bundleName, ExtractionLimits limits)
{
    // For faults of the archive's content; errors of the disk writer go through unpackFailure()
    // instead, so that a full disk is not reported as a bad archive.
    auto refuse = [](const std::string& why) { return std::unexpected("The update archive is refused: " + why + "."); };
    std::unique_ptr<archive, ReadCleanup> reader(archive_read_new());
    std::unique_ptr<archive, WriteCleanup> writer(archive_write_disk_new());
    if (!reader || !writer)
        return std::unexpected("The update archive could not be opened.");
    // A failed write names its cause when the system gave one, and libarchive's own text otherwise.
    auto unpackFailure = [&]() -> std::unexpected<std::string> {
        if (int error = archive_errno(writer.get()); error > 0)
            return std::unexpected(failureMessage(UpdateStep::unpack, stagingDirectory.parent_path(), error));
        const char* text = archive_error_string(writer.get());
        return std::unexpected(std::string("The update could not be unpacked: ") + (text ? text : "unknown error") + ".");
    };
    // libarchive recognises only the formats and filters enabled here, so any other kind of
    // archive fails when it is opened or at its first header.
    archive_read_support_format_tar(reader.get());
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_filter_xz(reader.get());
    // The staging folder's own path is resolved once, so that the symbolic-link check below looks at
    // the archive's components only.
    std::error_code error;
    auto root = std::filesystem::canonical(stagingDirectory, error);
    if (error)
        return std::unexpected("The staging folder cannot be used.");
    // ARCHIVE_EXTRACT_PERM applies an entry's mode without the umask, which is why the mode is
    // masked below. ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS must stay out, because the rebuilt
    // entry paths are absolute.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT
        | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK);
    // The descriptor's offset may stand anywhere, for instance at the end after the file was
    // written, so reading starts with a rewind.
    if (::lseek(archiveFd, 0, SEEK_SET) < 0 || archive_read_open_fd(reader.get(), archiveFd, 64 * 1024) != ARCHIVE_OK)
        return refuse("it is not a tar archive");

    uint64_t entries = 0;
    uint64_t bytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            break;
        // A mere warning from libarchive (ARCHIVE_WARN) is refused here as well.
        if (status != ARCHIVE_OK)
            return refuse("it is damaged or not a tar archive");
        if (++entries > limits.maxEntries)
            return refuse("it holds too many entries");
        const char* name = archive_entry_pathname(entry);
        auto components = name ? safeComponents(name) : std::nullopt;
        if (!components || components->front() != bundleName)
            return refuse(std::string("an entry lies outside ") + bundleName);
        // A hard link is an attribute of an entry and not a file type of its own, so the type
        // check below would not catch it.
        if (archive_entry_hardlink(entry))
            return refuse("it holds a hard link");
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !isContainedLinkTarget(*components, target))
                return refuse("a symbolic link leads out of the bundle");
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return refuse("it holds a special file");
        }
        // bytes never exceeds maxBytes at this point, so the subtraction cannot wrap. With a limit
        // of 100 and 70 bytes written, a declared size of 31 is refused and 30 passes.
        if (archive_entry_size(entry) < 0 || static_cast<uint64_t>(archive_entry_size(entry)) > limits.maxBytes - bytes)
            return refuse("it is too large");
        std::filesystem::path target = root;
        for (const auto& component : *components)
            target /= component;
        archive_entry_set_pathname(entry, target.c_str());
        // 04775 becomes 0755 and 0664 becomes 0644: the special bits and the write bits of group
        // and others go, the execute bits stay.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return unpackFailure();
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                int read = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (read == ARCHIVE_EOF)
                    break;
                if (read != ARCHIVE_OK)
                    return refuse("it is damaged");
                // Counts the bytes actually delivered, before they are written, so the limit does
                // not rest on the size declared in the header. It also keeps bytes within maxBytes
                // for the next entry's subtraction.
                bytes += size;
                if (bytes > limits.maxBytes)
                    return refuse("it is too large");
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return unpackFailure();
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return unpackFailure();
    }
    // The writer puts off some directory modes and times until it is closed, after the files
    // inside are written, so closing can fail too and is checked.
    if (archive_write_close(writer.get()) != ARCHIVE_OK)
        return unpackFailure();
    auto bundle = root / bundleName;
    // An archive without entries gets this far, as does one whose top-level entry is a file or a
    // link. is_directory() follows links, hence the separate question about a symbolic link.
    if (!std::filesystem::is_directory(bundle, error) || std::filesystem::is_symlink(bundle, error))
        return refuse(std::string("it holds no ") + bundleName + " folder");
    return bundle;
}

} // namespace kestrow::update
