/*
 * Counts open requests and, while at least one is open, remembers per device the timeouts and
 * milliseconds waited, and which trace lines were written. Begin and End must pair, because the
 * count leaving or reaching zero is what clears the record.
 */
#include "core/request_scope.h"

#include "core/state.h"

RequestFaultRecord& requestFaults = gPlugin.requestFaults;

void BeginRequest() {
    if (requestFaults.openRequests.fetch_add(1) == 0) requestFaults.Reset();
}

void EndRequest() {
    if (requestFaults.openRequests.fetch_sub(1) == 1) requestFaults.Reset();
}

bool DeviceAbsent(u32 device) {
    return requestFaults.openRequests.load() != 0 && (requestFaults.absentDevices.load() & device) != 0;
}

void MarkDeviceAbsent(u32 device) {
    if (requestFaults.openRequests.load() != 0) requestFaults.absentDevices.fetch_or(device);
}

bool FirstTraceInRequest(u32 line) {
    if (requestFaults.openRequests.load() == 0) return true;
    return (requestFaults.tracedLines.fetch_or(line) & line) == 0;
}

namespace {

u32 DeviceIndex(u32 device) {
    // A mask without a known bit stops at index 6, still inside waitedMs.
    u32 index = 0;
    while (index + 1 < REQUEST_DEVICES && !(device & (1u << index))) ++index;
    return index;
}

}  // namespace

u32 WaitAllowanceMs(u32 device, u32 deadlineMs) {
    if (requestFaults.openRequests.load() == 0) return deadlineMs;
    const u32 waited = requestFaults.waitedMs[DeviceIndex(device)].load();
    // With 70 ms charged against a deadline of 100, 30 remain.
    return waited >= deadlineMs ? 0 : deadlineMs - waited;
}

void ChargeWait(u32 device, u32 ms) {
    if (requestFaults.openRequests.load() != 0) requestFaults.waitedMs[DeviceIndex(device)].fetch_add(ms);
}
