// A fresh board for the update library's tests, with handles on the parts the
// library talks to: the flash chip, the firmware's flash services and the
// variable store.
#pragma once

#include <string>
#include <vector>

#include "devices/spi_flash.h"
#include "firmware/flash_services.h"
#include "nvram/variable_store.h"
#include "support/board_fixture.h"

class FlashTest : public BoardTest {
protected:
    vboard::SpiFlash& Flash() { return *board().Get<vboard::SpiFlash>("spi_flash"); }
    vboard::FlashServices& Services() { return *vboard::FlashServicesOf(board()); }
    vboard::VariableStore& Store() { return *vboard::VariablesOf(board()); }

    // SMI commands raised since the log was last cleared, by value.
    std::vector<vboard::Machine::SmiRecord> Smis(vboard::u8 command) {
        std::vector<vboard::Machine::SmiRecord> out;
        for (auto& s : board().SmiLog())
            if (s.command == command) out.push_back(s);
        return out;
    }
    // Sizes of the allocations the product made since the call log was started.
    std::vector<vboard::u32> AllocationSizes() {
        std::vector<vboard::u32> out;
        for (auto& c : Calls("alloc")) out.push_back(c.size);
        return out;
    }
    void SetVariable(const std::string& name, const char* guid, std::vector<vboard::u8> data, vboard::u32 attributes = 7) {
        Store().Set(vboard::Guid::Parse(guid), vboard::ToUtf16(name), attributes, std::move(data));
    }
    const vboard::Variable* FindVariable(const std::string& name, const char* guid) {
        return Store().Find(vboard::Guid::Parse(guid), vboard::ToUtf16(name));
    }
};
