// What one host request has learnt about devices that did not answer. A
// request is one get or set through the dispatcher, or the load as a whole.
// Once a device has let one wait run into its deadline, the rest of the
// request treats it as absent: every later wait on it ends at once, as a wait
// that timed out does, and nothing more is sent to it. The next request tries
// afresh, so a device that has recovered is used again at once. Outside any
// request (a hardware operation called directly) nothing is remembered and
// every wait runs its full deadline.
//
// Host threads may overlap their requests: each request keeps its own record
// in its scope, on the calling thread's stack, so that a device that failed
// one thread's request costs another thread's request its own deadline and no
// more, and every record starts empty. The hardware code finds the record of
// the request it runs in by its stack frame: the innermost open scope above
// it on the same stack.
//
// The load is one request of many constructors, each of which may meet a
// fault that was only passing (the firmware holding the lock for a few
// seconds). A device found absent in the load is asked once more, at the next
// registration step; if it fails again it stays absent for the rest of the
// load. So a passing fault does not hide items for the life of the process,
// and a dead device costs the load at most two of its deadlines.
#pragma once

#include <atomic>

#include "seam/platform.h"

namespace tweaklink {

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

// One request's record. Only the thread that opened the request uses it.
struct RequestFaultRecord {
    u32 absentDevices = 0;
    u32 tracedLines = 0;
    u32 waitedMs[REQUEST_DEVICES] = {};
    bool load = false;
    u32 askedAgain = 0;   // load: devices already given their second chance
};

// The requests open at once, over all threads; a request beyond them runs as
// if outside any request.
constexpr u32 MAX_OPEN_REQUESTS = 32;
// How far below its scope's frame the hardware code of a request may run.
constexpr uintptr_t REQUEST_STACK_REACH = 256 * 1024;

// The request record's part of the plug-in's process record (core/state.h).
struct OpenRequests {
    std::atomic<uintptr_t> frames[MAX_OPEN_REQUESTS];        // 0: slot free
    std::atomic<RequestFaultRecord*> records[MAX_OPEN_REQUESTS];
};
extern OpenRequests& gOpenRequests;

// Brackets one request. `frame` is __builtin_frame_address(0) of the function
// that holds the scope: everything the request runs is below it.
class RequestScope {
public:
    enum Kind : u8 { HOST_REQUEST, LOAD };
    explicit RequestScope(void* frame, Kind kind = HOST_REQUEST);
    ~RequestScope();
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;

private:
    RequestFaultRecord record;
    u32 slot;
};

// Called at every registration step of the load: a device found absent
// earlier in the load, and not asked again yet, is asked again.
void NewLoadStep();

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

}  // namespace tweaklink
