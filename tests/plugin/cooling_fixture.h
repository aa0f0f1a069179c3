// A fresh board with the fan, monitor and lighting parts at hand: the
// registers and variables the items touch, and the items themselves built by
// their registration chains (constructors run when a chain is built, so a
// test changes variables first).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registration.h"
#include "devices/ec.h"
#include "devices/ec_fan.h"
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/pt21.h"
#include "devices/superio.h"
#include "nvram/variable_store.h"
#include "support/item_host_test.h"

class CoolingTest : public ItemHostTest {
protected:
    // A get that leaves the value word alone answers 0x5A5A.
    CoolingTest() { getValue_ = 0x5A5A; }

    vboard::HardwareMonitor& hwm() { return *board().Get<vboard::HardwareMonitor>(vboard::HardwareMonitor::NAME); }
    vboard::SuperIo& sio() { return *board().Get<vboard::SuperIo>(vboard::SuperIo::NAME); }
    vboard::Fch& fch() { return *board().Get<vboard::Fch>(vboard::Fch::NAME); }
    vboard::Pt21& pt21() { return *board().Get<vboard::Pt21>(vboard::Pt21::NAME); }
    vboard::EmbeddedController& ec() { return *vboard::Ec1(board()); }
    vboard::EcFanChannels& ecFan() { return *vboard::EcFanOf(board()); }
    vboard::VariableStore& vars() { return *vboard::VariablesOf(board()); }

    static vboard::Guid SetupGuid() { return vboard::Guid::Parse(vboard::SETUP_GUID_TEXT); }
    static vboard::Guid PlatformGuid() { return vboard::Guid::Parse("4034591C-48EA-4CDC-864F-E7CB61CFD0F2"); }

    u32 SetupByte(const char* name, u32 offset) {
        u32 v = 0xDEAD;
        EXPECT_TRUE(vars().ReadField(SetupGuid(), vboard::ToUtf16(name), offset, 1, v)) << name << " " << offset;
        return v;
    }
    void SetSetupByte(const char* name, u32 offset, u8 value) {
        ASSERT_TRUE(vars().WriteField(SetupGuid(), vboard::ToUtf16(name), offset, 1, value)) << name << " " << offset;
    }

    // Builds a chain; Built() is what it built.
    void Build(const tweaklink::RegistrationChain& chain) {
        first_ = tweaklink::BoundItemCount();
        tweaklink::RunChain(chain);
    }
    std::vector<ItemDescriptor> Built() { return BuiltSince(first_); }

    // A block set, stored, as the host sends one.
    ItemRequest SetBlock(u32 id, std::vector<u8>& block) { return Set(id, 0, ACTION_STORE, &block); }

private:
    u32 first_ = 0;
};
