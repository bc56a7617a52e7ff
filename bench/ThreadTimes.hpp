#pragma once

// On-CPU time of another process's threads, for benchmarks that report what a peer spent: read
// from /proc/<pid>/task/*/schedstat (ns, unlike the ticks of /proc/<pid>/stat, which are too
// coarse for a window of a few seconds). A thread that ended before a reading is not in it.
// Also the coarser totals that do count ended threads: this process's (getrusage) and another's
// (/proc/<pid>/stat).

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>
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

// User + system time of every thread of this process, in µs.
inline double ownCpuUs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// utime + stime of a process from /proc/<pid>/stat, in µs (clock ticks; threads that ended count
// too).
inline double statCpuUs(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto afterName = text.rfind(')');
    if (afterName == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(afterName + 2));
    std::string field;
    double utime = 0, stime = 0;
    // Fields 3 to 13 come first (state … cmajflt); utime and stime are 14 and 15.
    for (int i = 3; i <= 13; ++i)
        fields >> field;
    fields >> utime >> stime;
    return (utime + stime) * 1e6 / double(::sysconf(_SC_CLK_TCK));
}

} // namespace kestrow::bench
