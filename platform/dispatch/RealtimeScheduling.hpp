#pragma once

// Real-time scheduling for the threads that carry frames (a client's connection thread, the
// frame-sharing thread, a device's completion thread; never a thread that reads unchecked peers). Each frame wakes several of these in a row; at
// normal priority every wake-up may wait behind whatever else runs on that CPU, at a modest
// real-time priority it runs at once.
//
// makeCurrentThreadRealtime() asks for SCHED_FIFO at realtimePriority for the calling thread:
// - directly, where RLIMIT_RTPRIO (or CAP_SYS_NICE) allows it;
// - otherwise through RealtimeKit on the system bus, when the bus and that service are there;
// - otherwise not at all: the thread keeps normal scheduling and works as before.
// It never fails loudly. With a grant it bounds the process's RLIMIT_RTTIME (soft and hard, at
// most realtimeCpuLimit, or RealtimeKit's own maximum when lower): a real-time thread that runs
// that long without blocking is a runaway, and RealtimeKit requires the bound anyway.
// Children never inherit the policy (SCHED_RESET_ON_FORK).
//
// Setting KESTROW_REALTIME=0 in the environment turns it off for the process. Once a RealtimeKit
// request has found no bus or no RealtimeKit, later calls do not ask again.
//
// Any thread; each call concerns only the calling thread. A RealtimeKit request blocks the caller
// for up to realtimeKitTimeout.

#include <chrono>

namespace kestrow::dispatch {

inline constexpr const char* realtimeEnvironmentVariable = "KESTROW_REALTIME";
inline constexpr int realtimePriority = 10;
inline constexpr std::chrono::microseconds realtimeCpuLimit { 200'000 };
inline constexpr std::chrono::milliseconds realtimeKitTimeout { 500 };

enum class RealtimeOutcome {
    disabled, // turned off through the environment
    direct, // granted by the kernel
    realtimeKit, // granted by RealtimeKit
    unavailable, // refused, or nobody to ask: normal scheduling
};

RealtimeOutcome makeCurrentThreadRealtime();

// Whether the environment allows real-time threads (KESTROW_REALTIME is not "0").
bool realtimeAllowed();

} // namespace kestrow::dispatch
