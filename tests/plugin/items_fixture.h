// A board and the item groups under test, loaded through their registration
// chains and reached through the item host, with the processor model, the
// firmware variables behind the items and the trace lines they send.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>

#include "core/registration.h"
#include "devices/processor.h"
#include "nvram/variable_store.h"
#include "support/item_host_test.h"

class ItemsTest : public ItemHostTest {
protected:
    void Load(std::initializer_list<const tweaklink::RegistrationChain*> chains) {
        for (const tweaklink::RegistrationChain* chain : chains) tweaklink::RunChain(*chain);
    }

    // The board's processor becomes its model of this generation, adjusted.
    void UseProcessor(u16 cpuType, const std::function<void(vboard::ProcessorModel&)>& adjust) {
        auto* processor = board().Get<vboard::Processor>(vboard::Processor::NAME);
        ASSERT_NE(processor, nullptr);
        for (const auto& model : vboard::ProcessorModels())
            if (model.cpuType == cpuType) {
                vboard::ProcessorModel m = model;
                adjust(m);
                processor->SetModel(m);
                return;
            }
        FAIL() << "no processor model of type " << cpuType;
    }

    // The firmware takes the ACPI global lock and keeps it.
    void FirmwareHoldsLock() { board().MutableFaults()["lock.holdForever"] = true; }

    // --- firmware variables -------------------------------------------------
    vboard::VariableStore& Variables() { return *vboard::VariablesOf(board()); }
    u32 Field(const char* guid, const char* name, u32 offset, u32 width) {
        u32 value = 0;
        Variables().ReadField(vboard::Guid::Parse(guid), vboard::ToUtf16(name), offset, width, value);
        return value;
    }
    void SetField(const char* guid, const char* name, u32 offset, u32 width, u32 value) {
        auto g = vboard::Guid::Parse(guid);
        auto n = vboard::ToUtf16(name);
        if (!Variables().Find(g, n)) Variables().Define(g, n, 4096);
        ASSERT_TRUE(Variables().WriteField(g, n, offset, width, value));
    }
    u32 OcSetting(u32 offset, u32 width = 1) {
        return Field(vboard::OC_SETTINGS_GUID_TEXT, "VARSTORE_OCMR_SETTINGS_NAME", offset, width);
    }
    void SetOcSetting(u32 offset, u32 width, u32 value) {
        SetField(vboard::OC_SETTINGS_GUID_TEXT, "VARSTORE_OCMR_SETTINGS_NAME", offset, width, value);
    }
    u32 AutoDetect(u32 offset, u32 width = 1) {
        return Field(vboard::SETUP_GUID_TEXT, "AutoDetectData", offset, width);
    }
    void SetAutoDetect(u32 offset, u32 width, u32 value) {
        SetField(vboard::SETUP_GUID_TEXT, "AutoDetectData", offset, width, value);
    }

    // Whether a trace line was sent ("\n" in `line` stands for CR LF).
    bool TraceHas(std::string line) {
        for (size_t at = line.find('\n'); at != std::string::npos; at = line.find('\n', at + 2)) line.insert(at, "\r");
        for (auto& l : board().DebugLines())
            if (l == line) return true;
        return false;
    }
};
