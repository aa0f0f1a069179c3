// The records the board keeps of what it saw (trace lines, SMIs, port and
// register writes, lock signals), for tests and tools to read back. A host
// runs for as long as it likes (the service, a sensor watch, a fuzzer making
// an update per input), so a record keeps at least its most recent `kept`
// entries and drops its older half when it holds twice as many: one move of
// `kept` entries for every `kept` appended, never one per entry.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace vboard {

constexpr std::size_t LOG_KEPT = 65536;

template <class T>
void AppendBounded(std::vector<T>& log, T entry, std::size_t kept = LOG_KEPT) {
    if (log.size() >= 2 * kept) log.erase(log.begin(), log.end() - static_cast<std::ptrdiff_t>(kept));
    log.push_back(std::move(entry));
}

}  // namespace vboard
