// What one host request has learnt about devices that did not answer. A
// request is one get or set through the dispatcher, or the load as a whole.
// Once a device has let one wait run into its deadline, the rest of the
// request treats it as absent: every later wait on it ends at once, as a wait
// that timed out does, and nothing more is sent to it. The next request tries
// afresh, so a device that has recovered is used again at once. Outside any
// request (a hardware operation called directly) nothing is remembered and
// every wait runs its full deadline.
#pragma once

#include <atomic>

#include "seam/platform.h"

// Devices of the record, one bit each (their order is their index).
enum RequestDevice : u32 {
    DEVICE_EC1 = 1u << 0,
    DEVICE_EC2 = 1u << 1,
    DEVICE_GLOBAL_LOCK = 1u << 2,
    DEVICE_SMU = 1u << 3,
    DEVICE_SMBUS0 = 1u << 4,
    DEVICE_SMBUS1 = 1u << 5,
    DEVICE_PT21 = 1u << 6,
};
constexpr u32 REQUEST_DEVICES = 7;

// Trace lines that a skipped wait writes once per request (a wait skipped for
// an absent lock has not written its own line before).
enum RequestTraceLine : u32 {
    TRACE_SMU_TIMEOUT = 1u << 0,
};

// The process-wide record. Host threads may overlap their requests: the
// record then covers them together, from the first one's start to the last
// one's end, and a device absent for one is absent for the others.
struct RequestFaultRecord {
    std::atomic<u32> openRequests{0};
    std::atomic<u32> absentDevices{0};
    std::atomic<u32> tracedLines{0};
    std::atomic<u32> waitedMs[REQUEST_DEVICES] = {};

    // Forgets everything (a request that starts when none is open).
    void Reset() {
        absentDevices = 0;
        tracedLines = 0;
        for (std::atomic<u32>& ms : waitedMs) ms = 0;
    }
};
extern RequestFaultRecord& requestFaults;

void BeginRequest();
void EndRequest();

// Brackets one request.
class RequestScope {
public:
    RequestScope() { BeginRequest(); }
    ~RequestScope() { EndRequest(); }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
};

// true when a wait on the device ran out earlier in the open request.
bool DeviceAbsent(u32 device);
// Records that a wait on the device ran out (nothing outside a request).
void MarkDeviceAbsent(u32 device);
// How long the next wait on the device may take: its own deadline, or what
// is left of that deadline for the whole request, whichever is less. A
// device's waits within one request share one deadline, so a controller that
// takes nearly its deadline for every byte costs the request that deadline
// once, not once per byte. Outside a request: the wait's own deadline.
u32 WaitAllowanceMs(u32 device, u32 deadlineMs);
// Adds a wait's length to the device's share of the request.
void ChargeWait(u32 device, u32 ms);
// true the first time it is asked for the line within the open request (and
// always outside a request).
bool FirstTraceInRequest(u32 line);
