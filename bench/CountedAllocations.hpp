#pragma once

// Counts every heap allocation of the process, for benchmarks that report allocations per call.
// It replaces the global operator new and delete, so exactly one source file of a benchmark
// program includes it.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace kestrow::bench {
std::atomic<uint64_t> allocations = 0;
// The calling thread's own, for a figure that the process's other threads (a connection's queue,
// an in-process stand-in) do not blur.
thread_local uint64_t threadAllocations = 0;
}

// Neither is inlined: g++ would otherwise pair the malloc() and free() inside with the
// operator calls around them and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size)
{
    kestrow::bench::allocations.fetch_add(1, std::memory_order_relaxed);
    ++kestrow::bench::threadAllocations;
    if (void* memory = std::malloc(size ? size : 1))
        return memory;
    throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* memory) noexcept
{
    std::free(memory);
}

[[gnu::noinline]] void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}
