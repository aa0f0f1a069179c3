#include "core/registration.h"

#include <array>
#include <utility>

#include "base/request_scope.h"
#include "base/runtime.h"
#include "core/state.h"

namespace tweaklink {

namespace {

// One binding per item step: the object and its three callbacks. The host
// passes no context back, so every binding owns three functions of its own,
// instantiated per binding index.
Item* (&bindings)[MAX_BINDINGS] = gPlugin.registration.bindings;
u32& bindingCount = gPlugin.registration.bindingCount;

template <u32 N>
void HOST_API DescribeThunk(u32 descriptor[10]) {
    bindings[N]->describe(reinterpret_cast<ItemDescriptor*>(descriptor));
}
template <u32 N>
ItemRequest* HOST_API GetThunk(ItemRequest* request) {
    return DispatchGet(bindings[N], request);
}
template <u32 N>
ItemRequest* HOST_API SetThunk(ItemRequest* request) {
    return DispatchSet(bindings[N], request);
}

struct Callbacks {
    DescribeFn describe;
    RequestFn get;
    RequestFn set;
};

template <u32... N>
constexpr auto MakeCallbacks(std::integer_sequence<u32, N...>) {
    return std::array<Callbacks, sizeof...(N)>{Callbacks{&DescribeThunk<N>, &GetThunk<N>, &SetThunk<N>}...};
}
constexpr auto CALLBACKS = MakeCallbacks(std::make_integer_sequence<u32, MAX_BINDINGS>{});

// A handler that returns without a status broke its contract; the request is
// answered as failed so that the host never sees STS_UNSET.
ItemRequest* Finish(Item* item, ItemRequest* request) {
    if (request->status != STS_UNSET) return request;
    ItemDescriptor scratch;
    item->describe(&scratch);
    Trace("item %08X left its status unset\n", scratch.id);
    request->status = STS_FAILED;
    return request;
}

}  // namespace

ItemRequest* DispatchGet(Item* item, ItemRequest* request) {
    RequestScope scope(__builtin_frame_address(0));
    request->status = STS_UNSET;
    item->get(request);
    return Finish(item, request);
}

ItemRequest* DispatchSet(Item* item, ItemRequest* request) {
    RequestScope scope(__builtin_frame_address(0));
    request->status = STS_UNSET;
    item->set(request);
    return Finish(item, request);
}

u32 BoundItemCount() { return bindingCount; }

Item* BoundItem(u32 index) { return index < bindingCount ? bindings[index] : nullptr; }

void RunStep(const RegistrationStep& step) {
    NewLoadStep();
    if (step.kind == STEP_PRIVATE) {
        void* memory = ArenaAllocate(step.item.size);
        if (!memory) {
            Trace("no room for private object %08X\n", step.descriptor.id);
            return;
        }
        Item* object = step.item.create(memory, step.descriptor);
        if (step.keep) *step.keep = object;
        return;
    }

    ItemDescriptor local = step.descriptor;
    Trace("to initialize item %08X\n", step.descriptor.id);
    void* memory = ArenaAllocate(step.item.size);
    if (!memory || bindingCount >= MAX_BINDINGS) {
        // Without an object the item cannot be served: it is left out.
        Trace("no room for item %08X\n", step.descriptor.id);
        return;
    }
    Item* object = step.item.create(memory, local);
    u32 index = bindingCount++;
    bindings[index] = object;
    if (step.keep) *step.keep = object;
    object->describe(&local);
    if (local.flags & ITEM_INTERNAL) {
        Trace("register internal item %08X\n", step.descriptor.id);
        return;
    }
    Trace("register item %08X\n", step.descriptor.id);
    Register(CALLBACKS[index].describe, CALLBACKS[index].get, CALLBACKS[index].set);
}

void RunChain(const RegistrationChain& chain) {
    for (const RegistrationStep* step = chain.First(); step; step = chain.Next(step)) RunStep(*step);
}

void RunRegistrationChains() {
    static const RegistrationChain* const LOAD_ORDER[12] = {
        &GENERAL_CHAIN, &OVERCLOCK_CHAIN, &FAN_CHAIN,  &EMPTY_CHAIN, &MONITOR_CHAIN, &AUTO_OC_CHAIN,
        &POWER_CHAIN,   &VRM_CHAIN,       &EMPTY_CHAIN, &EMPTY_CHAIN, &LIGHTING_CHAIN, &EMPTY_CHAIN,
    };
    // The load counts as one request: a device that does not answer costs its
    // deadline once more at most, not once per constructor that asks it.
    RequestScope scope(__builtin_frame_address(0), RequestScope::LOAD);
    for (const RegistrationChain* chain : LOAD_ORDER) RunChain(*chain);
}

}  // namespace tweaklink
