// Everything the plug-in keeps for the life of the process, in one record:
// the arena count, the item bindings, the open requests, the
// objects that items of a group call, the ACPI findings, the variable request
// block and the token SMI buffer. A
// fresh load finds it all zero, like the arena's bytes. Each unit binds names
// to its own part of the record.
#pragma once

#include "core/item.h"
#include "core/registration.h"
#include "core/request_scope.h"
#include "core/runtime.h"
#include "hw/acpi.h"
#include "hw/firmware_vars.h"

struct PluginState {
    struct Runtime {
        u32 arenaCount;                    // bytes handed out; past the arena's size once a request failed
        char traceText[TRACE_CAPACITY];    // terminator included
        u32 traceFill;
        bool zeroPad;                      // padding state of the conversion in progress
    } runtime;

    struct Registration {
        Item* bindings[MAX_BINDINGS];      // the object of each item step, in load order
        u32 bindingCount;
    } registration;

    // The host requests open at this moment (each keeps its record of absent
    // devices in its own scope).
    OpenRequests openRequests;

    // Found once and kept; 0 means not found yet.
    struct Acpi {
        alignas(8) u8 fadtCopy[FADT_COPY_SIZE];   // the FADT as the table fetch copied it
        u16 pm1aEventBlock;
        u32 facsAddress;
        u32 aakpRegion;
        u32 rambRegion;
        u16 smiCommandPort;
    } acpi;
    AcpiFetchState acpiFetch;

    struct FirmwareVariables {
        VariableRequestBlock requestBlock;   // rebuilt for every exchange
        // Token SMI buffer: allocated and mapped on first use, kept.
        PhysAddr tokenBufferAddress;
        u8* tokenBuffer;
        Handle tokenAllocation;
        Handle tokenMapping;
    } firmwareVariables;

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

// The arena's bytes, outside the record: a reset zeroes only those handed out.
alignas(8) extern u8 gItemArena[ITEM_ARENA_SIZE];

// Puts the whole state back as a fresh load finds it: the record and the
// arena's bytes zeroed, nothing bound, nothing found. Driver handles held in
// the old state (the token buffer's allocation and mapping) are dropped, not
// released: they belong to the machine the caller is replacing. A host loads
// the library once and never needs this; the unit tests and the fuzz targets
// call it before every case, and run the chains again if they need items.
void ResetPluginState();
