// A board with its factory firmware and helpers around the update library:
// capsules built from image plans, the flash commands and POST codes the
// board saw, and the progress reports the host's callback received.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/cmos.h"
#include "devices/spi_flash.h"
#include "nvram/variable_store.h"
#include "flashpilot/interface.h"
#include "support/board_fixture.h"
#include "testdata/capsule_builder.h"
#include "support/stream_matchers.h"

namespace cap = vboard::capsule;

// What the host's callback saw at one progress report.
struct Report {
    u32 blockCount;
    u32 offset;
    u32 length;
    u8 command;
};

class SequenceTest : public BoardTest {
protected:
    static constexpr u32 CALLER = 0x0102;   // a family-0x01 caller that may write

    void SetUp() override {
        BoardTest::SetUp();
        UPDX_caller_id = CALLER;
        reports().clear();
    }

    static std::vector<Report>& reports() {
        static std::vector<Report> r;
        return r;
    }
    static void OnProgress(FlashProgress* p) {
        reports().push_back({UPDX_block_count, p->offset, p->length, p->command});
    }
    static HostCallback Callback() { return reinterpret_cast<HostCallback>(&OnProgress); }

    vboard::SpiFlash& flash() { return *board().Get<vboard::SpiFlash>("spi_flash"); }
    std::vector<u8> Installed() { return flash().Read(0, cap::FLASH_SIZE); }
    void Install(const std::vector<u8>& image) { flash().Install(image); }

    // The installed image with a change, as a capsule.
    std::vector<u8> CapsuleOf(const std::vector<u8>& image, cap::CapsulePlan plan = {}) {
        return cap::BuildCapsule(plan, image);
    }
    static u8* ImageIn(std::vector<u8>& capsule) { return capsule.data() + cap::CAPSULE_HEADER_SIZE; }

    u32 Check(std::vector<u8>& capsule, u32 flags = 0) {
        return UPDX_check_bios_image(capsule.data(), Callback(), flags);
    }
    u32 Update(std::vector<u8>& capsule, u32 flags = 0) {
        return UPDX_update_bios_firmware(capsule.data(), Callback(), flags);
    }
    // Validation then update, as the host does.
    u32 CheckAndUpdate(std::vector<u8>& capsule, u32 flags = 0) {
        u32 r = Check(capsule, flags);
        if (r != UPDX_OK) return r;
        StartLogs();
        return Update(capsule, flags);
    }

    void StartLogs() {
        flash().ClearCommandLog();
        board().ClearCallLog();
        board().SetCallLog(true);
        reports().clear();
    }
    // Flash commands carried out (not those dropped after a power loss), as "c:offset:length" (offset and length in hex
    // for erase and write, the command alone otherwise).
    std::vector<std::string> Commands() {
        std::vector<std::string> out;
        char text[48];
        for (const auto& c : flash().CommandLog()) {
            if (!c.executed) continue;
            if (c.command == 0x22 || c.command == 0x23)
                std::snprintf(text, sizeof text, "%s:%x:%x", c.command == 0x22 ? "erase" : "write", c.offset, c.length);
            else
                std::snprintf(text, sizeof text, "%s", c.command == 0x20 ? "begin" : c.command == 0x21 ? "clearnv" : "end");
            out.push_back(text);
        }
        return out;
    }
    size_t CountCommands(const std::string& prefix) {
        size_t n = 0;
        for (auto& c : Commands()) n += c.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<u32> PostCodes() {
        std::vector<u32> out;
        for (auto& c : Calls("out"))
            if (c.address == 0x80) out.push_back(static_cast<u32>(c.value));
        return out;
    }
    // Values written to one CMOS index through ports 0x70/0x71, in order.
    std::vector<u32> CmosWrites(u8 index) {
        std::vector<u32> out;
        int selected = -1;
        for (auto& c : board().CallLog()) {
            if (c.kind != "out") continue;
            if (c.address == 0x70) selected = static_cast<int>(c.value);
            if (c.address == 0x71 && selected == index) out.push_back(static_cast<u32>(c.value));
        }
        return out;
    }
    u8 Cmos(u8 index) { return vboard::CmosOf(board())->Byte(index); }

    const vboard::Variable* Var(const char* guid, const char16_t* name) {
        return vboard::VariablesOf(board())->Find(vboard::Guid::Parse(guid), name);
    }
    static constexpr const char* MBSWVAR_GUID = "4AA487E8-599C-4445-A8B8-1BA1F0AAB43F";
    static constexpr const char* UPDATE_FLAG_GUID = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";

    std::string Message() const { return UPDX_message; }
};
