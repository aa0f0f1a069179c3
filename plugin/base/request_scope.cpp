#include "base/request_scope.h"

namespace tweaklink {

namespace {

OpenRequests& openRequests = gOpenRequests;

uintptr_t FrameKey(void* frame) { return reinterpret_cast<uintptr_t>(frame); }

// The record of the request the caller runs in: the open scope whose frame is
// the nearest one at or above the caller's own, within reach (stacks grow
// down, and each thread's stack is far from the others'). Null outside any
// request.
[[gnu::noinline]] RequestFaultRecord* CurrentRecord() {
    const uintptr_t here = FrameKey(__builtin_frame_address(0));
    RequestFaultRecord* found = nullptr;
    uintptr_t nearest = 0;
    for (u32 i = 0; i < MAX_OPEN_REQUESTS; ++i) {
        const uintptr_t frame = openRequests.frames[i].load(std::memory_order_acquire);
        if (frame == 0 || frame < here || frame - here > REQUEST_STACK_REACH) continue;
        if (found && frame >= nearest) continue;
        RequestFaultRecord* record = openRequests.records[i].load(std::memory_order_acquire);
        if (!record) continue;
        found = record;
        nearest = frame;
    }
    return found;
}

u32 DeviceIndex(u32 device) {
    u32 index = 0;
    while (index + 1 < REQUEST_DEVICES && !(device & (1u << index))) ++index;
    return index;
}

}  // namespace

RequestScope::RequestScope(void* frame, Kind kind) : slot(MAX_OPEN_REQUESTS) {
    record.load = kind == LOAD;
    for (u32 i = 0; i < MAX_OPEN_REQUESTS; ++i) {
        // A slot is taken by its record; the frame that makes it findable
        // follows.
        RequestFaultRecord* none = nullptr;
        if (openRequests.records[i].compare_exchange_strong(none, &record, std::memory_order_acq_rel)) {
            openRequests.frames[i].store(FrameKey(frame), std::memory_order_release);
            slot = i;
            return;
        }
    }
}

RequestScope::~RequestScope() {
    if (slot >= MAX_OPEN_REQUESTS) return;
    openRequests.frames[slot].store(0, std::memory_order_release);
    openRequests.records[slot].store(nullptr, std::memory_order_release);
}

void NewLoadStep() {
    RequestFaultRecord* r = CurrentRecord();
    if (!r || !r->load) return;
    const u32 again = r->absentDevices & ~r->askedAgain;
    if (!again) return;
    r->absentDevices &= ~again;
    r->askedAgain |= again;
    for (u32 i = 0; i < REQUEST_DEVICES; ++i)
        if (again & (1u << i)) r->waitedMs[i] = 0;
}

bool DeviceAbsent(u32 device) {
    RequestFaultRecord* r = CurrentRecord();
    return r && (r->absentDevices & device) != 0;
}

void MarkDeviceAbsent(u32 device) {
    if (RequestFaultRecord* r = CurrentRecord()) r->absentDevices |= device;
}

bool FirstTraceInRequest(u32 line) {
    RequestFaultRecord* r = CurrentRecord();
    if (!r) return true;
    const bool first = (r->tracedLines & line) == 0;
    r->tracedLines |= line;
    return first;
}

u32 WaitAllowanceMs(u32 device, u32 deadlineMs) {
    RequestFaultRecord* r = CurrentRecord();
    if (!r) return deadlineMs;
    const u32 waited = r->waitedMs[DeviceIndex(device)];
    return waited >= deadlineMs ? 0 : deadlineMs - waited;
}

void ChargeWait(u32 device, u32 ms) {
    if (RequestFaultRecord* r = CurrentRecord()) r->waitedMs[DeviceIndex(device)] += ms;
}

}  // namespace tweaklink
