#include "platform/dispatch/RealtimeScheduling.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <dlfcn.h>
#include <sched.h>
#include <string_view>
#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace kestrow::dispatch {

namespace {

constexpr const char* kitService = "org.freedesktop.RealtimeKit1";
constexpr const char* kitPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kitInterface = "org.freedesktop.RealtimeKit1";

// Set once a RealtimeKit request found no bus or no RealtimeKit: asking again would only cost
// every new thread a bus connection.
std::atomic<bool> s_kitAbsent { false };

// Bounds RLIMIT_RTTIME to at most limit (it only ever goes down). The limit is per process, so
// calls from several threads are serialised.
bool boundCpuLimit(uint64_t limit)
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    rlimit current {};
    if (getrlimit(RLIMIT_RTTIME, &current) != 0)
        return false;
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max <= limit && current.rlim_cur <= current.rlim_max)
        return true;
    rlim_t bound = current.rlim_max == RLIM_INFINITY ? limit : std::min<rlim_t>(current.rlim_max, limit);
    rlimit bounded { std::min(current.rlim_cur, bound), bound };
    return setrlimit(RLIMIT_RTTIME, &bounded) == 0;
}

// The few sd-bus calls that asking RealtimeKit takes, from libsystemd loaded on first need. Only a
// thread that the kernel refused real-time scheduling ever asks, and never a service: linking the
// library would make every process of ours load it and the six libraries behind it at start-up,
// which took a third of the service's time from launch to its first reply.
struct SystemBus {
    decltype(&sd_bus_open_system) open;
    decltype(&sd_bus_flush_close_unref) close;
    decltype(&sd_bus_set_method_call_timeout) setTimeout;
    decltype(&sd_bus_get_property_trivial) getProperty;
    decltype(&sd_bus_call_method) callMethod;
    decltype(&sd_bus_error_free) freeError;
    decltype(&sd_bus_error_has_name) errorHasName;

    // Null when the library or one of its calls is not there. Loaded once and never unloaded, so
    // that no thread can find it gone while it asks.
    static const SystemBus* get()
    {
        static const std::optional<SystemBus> loaded = []() -> std::optional<SystemBus> {
            void* library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!library)
                return std::nullopt;
            auto find = [&]<typename Function>(Function& function, const char* name) {
                function = reinterpret_cast<Function>(::dlsym(library, name));
                return function != nullptr;
            };
            SystemBus bus {};
            if (find(bus.open, "sd_bus_open_system") && find(bus.close, "sd_bus_flush_close_unref")
                && find(bus.setTimeout, "sd_bus_set_method_call_timeout") && find(bus.getProperty, "sd_bus_get_property_trivial")
                && find(bus.callMethod, "sd_bus_call_method") && find(bus.freeError, "sd_bus_error_free")
                && find(bus.errorHasName, "sd_bus_error_has_name"))
                return bus;
            return std::nullopt;
        }();
        return loaded ? &*loaded : nullptr;
    }
};

bool setPolicy(int policy, int priority)
{
    sched_param parameters {};
    parameters.sched_priority = priority;
    return sched_setscheduler(0, policy | SCHED_RESET_ON_FORK, &parameters) == 0;
}

struct BusDeleter {
    const SystemBus* functions;
    void operator()(sd_bus* bus) const { functions->close(bus); }
};

// Whether an error says that there is nobody to ask, rather than that the request was refused.
bool meansAbsent(const SystemBus& functions, int result, const sd_bus_error& error)
{
    if (result == -ENOENT || result == -ECONNREFUSED || result == -ENOTCONN || result == -EACCES)
        return true;
    return functions.errorHasName(&error, SD_BUS_ERROR_SERVICE_UNKNOWN)
        || functions.errorHasName(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)
        || functions.errorHasName(&error, SD_BUS_ERROR_UNKNOWN_OBJECT)
        || functions.errorHasName(&error, SD_BUS_ERROR_UNKNOWN_METHOD);
}

template <typename T>
std::optional<T> kitProperty(const SystemBus& functions, sd_bus* bus, const char* name, char type)
{
    sd_bus_error error = SD_BUS_ERROR_NULL;
    T value {};
    int result = functions.getProperty(bus, kitService, kitPath, kitInterface, name, &error, type, &value);
    if (result < 0 && meansAbsent(functions, result, error))
        s_kitAbsent.store(true);
    functions.freeError(&error);
    if (result < 0)
        return std::nullopt;
    return value;
}

bool askRealtimeKit()
{
    if (s_kitAbsent.load())
        return false;
    const SystemBus* functions = SystemBus::get();
    sd_bus* opened = nullptr;
    if (!functions || functions->open(&opened) < 0) {
        s_kitAbsent.store(true);
        return false;
    }
    std::unique_ptr<sd_bus, BusDeleter> bus(opened, BusDeleter { functions });
    functions->setTimeout(bus.get(), std::chrono::microseconds(realtimeKitTimeout).count());

    auto maximumPriority = kitProperty<int32_t>(*functions, bus.get(), "MaxRealtimePriority", 'i');
    if (!maximumPriority || *maximumPriority < 1)
        return false;
    auto cpuLimit = kitProperty<int64_t>(*functions, bus.get(), "RTTimeUSecMax", 'x');
    if (!cpuLimit || *cpuLimit <= 0)
        return false;
    // RealtimeKit refuses a process whose RLIMIT_RTTIME exceeds its own maximum.
    if (!boundCpuLimit(std::min<uint64_t>(*cpuLimit, realtimeCpuLimit.count())))
        return false;

    sd_bus_error error = SD_BUS_ERROR_NULL;
    int result = functions->callMethod(bus.get(), kitService, kitPath, kitInterface, "MakeThreadRealtime", &error, nullptr,
        "tu", static_cast<uint64_t>(gettid()), static_cast<uint32_t>(std::min(realtimePriority, *maximumPriority)));
    if (result < 0 && meansAbsent(*functions, result, error))
        s_kitAbsent.store(true);
    functions->freeError(&error);
    return result >= 0;
}

} // namespace

bool realtimeAllowed()
{
    const char* setting = std::getenv(realtimeEnvironmentVariable);
    return setting == nullptr || std::string_view(setting) != "0";
}

RealtimeOutcome makeCurrentThreadRealtime()
{
    if (!realtimeAllowed())
        return RealtimeOutcome::disabled;
    // The kernel grants it where RLIMIT_RTPRIO or CAP_SYS_NICE allows; the CPU bound follows at
    // once, and without it the thread goes back to normal scheduling.
    if (setPolicy(SCHED_FIFO, realtimePriority)) {
        if (boundCpuLimit(realtimeCpuLimit.count()))
            return RealtimeOutcome::direct;
        setPolicy(SCHED_OTHER, 0);
    }
    if (askRealtimeKit())
        return RealtimeOutcome::realtimeKit;
    return RealtimeOutcome::unavailable;
}

} // namespace kestrow::dispatch
