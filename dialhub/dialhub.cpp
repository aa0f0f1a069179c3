/*
 * Keeps the callback triples that are registered and hands them back by index, in order of
 * arrival. One mutex guards the list, and each exported function holds it throughout.
 */
#include "dialhub/dialhub.h"

#include <mutex>
#include <vector>

namespace {

struct Registration {
    DescribeFn describe;
    RequestFn get;
    RequestFn set;
};

std::mutex lock;
// Built on first use, so a registration made while other static objects are still being
// constructed finds a usable list.
std::vector<Registration>& Items() {
    static std::vector<Registration> items;
    return items;
}

}  // namespace

extern "C" {

DIALHUB_API void HOST_API Register(DescribeFn describe, RequestFn get, RequestFn set) {
    std::lock_guard<std::mutex> guard(lock);
    Items().push_back({describe, get, set});
}

DIALHUB_API u32 HOST_API DialhubItemCount(void) {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<u32>(Items().size());
}

DIALHUB_API i32 HOST_API DialhubItem(u32 index, DescribeFn* describe, RequestFn* get, RequestFn* set) {
    std::lock_guard<std::mutex> guard(lock);
    if (index >= Items().size()) return 0;
    const Registration& r = Items()[index];
    // A null out pointer skips that callback.
    if (describe) *describe = r.describe;
    if (get) *get = r.get;
    if (set) *set = r.set;
    return 1;
}

#if defined(DIALHUB_TEST_EXPORTS)
DIALHUB_API void HOST_API DialhubReset(void) {
    std::lock_guard<std::mutex> guard(lock);
    Items().clear();
}
#endif

}  // extern "C"
