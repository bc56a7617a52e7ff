#pragma once

// On-CPU time of another process's threads, for benchmarks that report what a peer spent: read
// from /proc/<pid>/task/*/schedstat (ns, unlike the ticks of /proc/<pid>/stat, which are too
// coarse for a window of a few seconds). A thread that ended before a reading is not in it.

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>

namespace kestrow::bench {

// On-CPU time (µs) of each thread of a process by thread id, with the thread's name.
using ThreadTimes = std::map<std::string, std::pair<std::string, double>>;

inline ThreadTimes threadTimes(pid_t pid)
{
    ThreadTimes times;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream schedstat(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        double ns = 0;
        std::string name;
        // Threads nobody named carry the program's name, the main thread's too: tell them apart.
        if (task.path().filename() == std::to_string(pid))
            name = "main";
        if (schedstat >> ns && (!name.empty() || std::getline(comm, name)))
            times[task.path().filename()] = { name, ns / 1e3 };
    }
    return times;
}

inline double totalUs(const ThreadTimes& times)
{
    double total = 0;
    for (const auto& [tid, entry] : times)
        total += entry.second;
    return total;
}

// What each thread name spent between the two readings, threads of one name added up.
inline std::map<std::string, double> spentByName(const ThreadTimes& before, const ThreadTimes& after)
{
    std::map<std::string, double> spent;
    for (const auto& [tid, entry] : after) {
        auto earlier = before.find(tid);
        spent[entry.first] += entry.second - (earlier == before.end() ? 0 : earlier->second.second);
    }
    return spent;
}

} // namespace kestrow::bench
