#include "tests/codesign/AnonymousCode.hpp"

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

namespace kestrow::codesigntest {

namespace {

struct Region {
    uintptr_t start = 0;
    uintptr_t end = 0;
    int protection = PROT_NONE;
    std::string file; // device and inode, as the memory map writes them
};

std::vector<Region> memoryMap()
{
    // Read whole before anything is moved: the map changes under each move.
    std::ifstream in("/proc/self/maps");
    std::stringstream text;
    text << in.rdbuf();
    std::vector<Region> regions;
    for (std::string line; std::getline(text, line);) {
        unsigned long start = 0, end = 0, inode = 0;
        char permissions[5] {};
        char device[32] {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s %*x %31s %lu", &start, &end, permissions, device, &inode) != 5 || inode == 0)
            continue;
        int protection = (permissions[0] == 'r' ? PROT_READ : 0) | (permissions[1] == 'w' ? PROT_WRITE : 0)
            | (permissions[2] == 'x' ? PROT_EXEC : 0);
        regions.push_back({ start, end, protection, std::string(device) + " " + std::to_string(inode) });
    }
    return regions;
}

} // namespace

bool moveOwnFileIntoAnonymousMemory()
{
    auto regions = memoryMap();
    auto here = reinterpret_cast<uintptr_t>(&moveOwnFileIntoAnonymousMemory);
    std::string ownFile;
    for (const auto& region : regions) {
        if (here >= region.start && here < region.end)
            ownFile = region.file;
    }
    // Read through the kernel rather than copied by hand: a segment holds globals of every kind,
    // and an instrumented build would take copying them whole for an overflow of one of them.
    std::ifstream memory("/proc/self/mem", std::ios::binary);
    if (ownFile.empty() || !memory)
        return false;
    for (const auto& region : regions) {
        if (region.file != ownFile)
            continue;
        size_t size = region.end - region.start;
        void* copy = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (copy == MAP_FAILED)
            return false;
        // A mapping that cannot be read is a gap between segments: its bytes mean nothing.
        if ((region.protection & PROT_READ)
            && !memory.seekg(static_cast<std::streamoff>(region.start)).read(static_cast<char*>(copy), static_cast<std::streamsize>(size)))
            return false;
        // One system call puts the copy in place, so the code running here (this function, when
        // the region is its own) continues in identical bytes.
        if (::mprotect(copy, size, region.protection) < 0
            || ::mremap(copy, size, size, MREMAP_MAYMOVE | MREMAP_FIXED, reinterpret_cast<void*>(region.start)) == MAP_FAILED)
            return false;
    }
    return true;
}

} // namespace kestrow::codesigntest
