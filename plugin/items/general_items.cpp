// Group 00: fixed information for the host. Nothing here touches hardware and
// every item is hidden from display.
#include "core/registration.h"
#include "items/item_ids.h"

namespace tweaklink {

namespace {

// Lists six hidden steps: a header and a closing header that use the descriptor's own value, and
// between them four items with values fixed at compile time, 0x40 for the item flag and 0 for the
// rest. The array order is the chain order, so the closing header has to stay last.
const RegistrationStep GENERAL_STEPS[] = {
    {.descriptor = {.id = ID_GEN_GROUP_HEADER, .flags = ITEM_HIDDEN}, .item = ItemOf<DescriptorValueItem>()},
    {.descriptor = {.id = ID_GEN_ITEM_FLAG, .name = "Item flag", .flags = ITEM_HIDDEN},
     .item = ItemOf<FixedValueItem, 0x40>()},
    {.descriptor = {.id = ID_GEN_ITEM_CAPABILITY, .name = "Item capability", .flags = ITEM_HIDDEN},
     .item = ItemOf<FixedValueItem, 0>()},
    {.descriptor = {.id = ID_GEN_ITEM_CONTROL, .name = "Item control", .flags = ITEM_HIDDEN},
     .item = ItemOf<FixedValueItem, 0>()},
    {.descriptor = {.id = ID_GEN_NEW_CPU_INSTALLED, .name = "New CPU Installed", .flags = ITEM_HIDDEN, .step = 1,
                    .count = 2},
     .item = ItemOf<FixedValueItem, 0>()},
    {.descriptor = {.id = ID_GEN_CLOSING_HEADER, .flags = ITEM_HIDDEN}, .item = ItemOf<DescriptorValueItem>()},
};

}  // namespace

// MakeChain takes the array itself, so an added step needs no separate count.
const RegistrationChain GENERAL_CHAIN = MakeChain(GENERAL_STEPS);

}  // namespace tweaklink
