/*
 * Keeps results in an unsorted vector searched linearly by file identity, and orders them by a
 * counter that each hit and each stored result advances, so the smallest lastUse marks the entry
 * to evict.
 */
#include "platform/codesign/VerificationCache.hpp"

#include <algorithm>

namespace kestrow::codesign {

FileIdentity FileIdentity::of(const struct stat& status)
{
    return FileIdentity { status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim };
}

bool FileIdentity::operator==(const FileIdentity& other) const
{
    return device == other.device && inode == other.inode && size == other.size && modified.tv_sec == other.modified.tv_sec
        && modified.tv_nsec == other.modified.tv_nsec && changed.tv_sec == other.changed.tv_sec
        && changed.tv_nsec == other.changed.tv_nsec;
}

std::optional<CachedVerification> VerificationCache::find(const FileIdentity& file)
{
    auto entry = std::ranges::find(m_entries, file, &Entry::file);
    if (entry == m_entries.end())
        return std::nullopt;
    entry->lastUse = ++m_clock;
    return entry->result;
}

void VerificationCache::insert(const FileIdentity& file, CachedVerification result)
{
    // Without this, an empty vector would reach the eviction below and erase its end iterator,
    // which is undefined.
    if (m_capacity == 0)
        return;
    if (auto entry = std::ranges::find(m_entries, file, &Entry::file); entry != m_entries.end()) {
        entry->result = std::move(result);
        entry->lastUse = ++m_clock;
        return;
    }
    // With capacity 2, inserting A (1) and B (2), then finding A (3), makes inserting C evict B,
    // and C gets 4.
    if (m_entries.size() >= m_capacity)
        m_entries.erase(std::ranges::min_element(m_entries, {}, &Entry::lastUse));
    m_entries.push_back(Entry { file, std::move(result), ++m_clock });
}

} // namespace kestrow::codesign
