// Group 00: fixed information for the host. Nothing here touches hardware and
// every item is hidden from display.
#include "core/registration.h"

namespace {

const RegistrationStep kGeneralSteps[] = {
    ITEM_STEP(ITEM_DESC(0x000600A0, nullptr, ITEM_HIDDEN), ITEM_CLASS(DescriptorValueItem), nullptr),
    ITEM_STEP(ITEM_DESC(0x00060001, "Item flag", ITEM_HIDDEN), ITEM_CLASS(FixedValueItem, 0x40), nullptr),
    ITEM_STEP(ITEM_DESC(0x00060008, "Item capability", ITEM_HIDDEN), ITEM_CLASS(FixedValueItem, 0), nullptr),
    ITEM_STEP(ITEM_DESC(0x00060009, "Item control", ITEM_HIDDEN), ITEM_CLASS(FixedValueItem, 0), nullptr),
    ITEM_STEP(ITEM_DESC(0x00070005, "New CPU Installed", ITEM_HIDDEN, 0, 0, 1, 2), ITEM_CLASS(FixedValueItem, 0),
              nullptr),
    ITEM_STEP(ITEM_DESC(0x0006000C, nullptr, ITEM_HIDDEN), ITEM_CLASS(DescriptorValueItem), nullptr),
};

}  // namespace

const RegistrationChain kGeneralChain = MakeChain(kGeneralSteps);
