// Everything the plug-in keeps for the life of the process, in one record:
// the arena count, the item bindings, the open requests, the objects that
// items of a group call, the ACPI findings, the variable request block and
// the token SMI buffer. A fresh load finds it all zero, like the arena's bytes.
// Each unit binds names to its own part of the record; a part that a lower
// layer owns is declared there with the reference it is reached by (bound in
// state.cpp).
#pragma once

#include "base/request_scope.h"
#include "base/runtime.h"
#include "core/item.h"
#include "core/registration.h"
#include "hw/acpi.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

struct PluginState {
    RuntimeState runtime;

    struct Registration {
        Item* bindings[MAX_BINDINGS];      // the object of each item step, in load order
        u32 bindingCount;
    } registration;

    // The host requests open at this moment (each keeps its record of absent
    // devices in its own scope).
    OpenRequests openRequests;

    AcpiState acpi;
    AcpiFetchState acpiFetch;
    FirmwareVariablesState firmwareVariables;

    // Objects that items of group 03 and of other groups call at run time.
    struct Group03 {
        Item* autoDetectFlags;
        Item* ratioMode;
        Item* memoryStepMode;
        Item* cpuCoreVoltage;
        Item* ratioRecordHigh;
        Item* ratioRecordLow;
        Item* coreSelect;
        Item* pmicSelect;
    } group03;

    // Private field objects and registered items of group 0B that its items call.
    struct Power {
        Item* smuTableLowObject;
        Item* smuTableHighObject;
        Item* autoDetect8Object;
        Item* powerSavingFlagObject;
        Item* pptModeObject;
        Item* pptLimitObject;
        Item* autoDetect1Object;
        Item* pptCtrlItem;
        Item* pptLimitItem;
    } power;

    struct Lighting {
        Item* lumoWdlItem;   // kept for the S0 switch built after it
    } lighting;
};

extern PluginState gPlugin;


// Puts the whole state back as a fresh load finds it: the record and the
// arena's bytes zeroed, nothing bound, nothing found. Driver handles held in
// the old state (the token buffer's allocation and mapping) are dropped, not
// released: they belong to the machine the caller is replacing. A host loads
// the library once and never needs this; the unit tests and the fuzz targets
// call it before every case, and run the chains again if they need items.
void ResetPluginState();

}  // namespace tweaklink
