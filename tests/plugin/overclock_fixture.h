// A board with the group-03 chain loaded, reached the way the host reaches it:
// through the three callbacks dialhub received for each item.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/registration.h"
#include "devices/ec.h"
#include "devices/ec_voltage.h"
#include "devices/smbus.h"
#include "nvram/variable_store.h"
#include "support/item_host_test.h"

class OverclockTest : public ItemHostTest {
protected:
    OverclockTest() : ItemHostTest(Reach::REGISTRATIONS) {}

    // Runs the chain on the board as it stands (adjust the board first).
    void Load() { tweaklink::RunChain(tweaklink::OVERCLOCK_CHAIN); }

    vboard::EmbeddedController& ec() { return *vboard::Ec1(board()); }
    vboard::EcVoltage& voltage() { return *vboard::EcVoltageOf(board()); }
    vboard::SmbusHosts& smbus() { return *board().Get<vboard::SmbusHosts>(vboard::SmbusHosts::NAME); }
    vboard::SmbusRegisterFile& smbusDevice(unsigned controller, u8 address) {
        return *static_cast<vboard::SmbusRegisterFile*>(smbus().Target(controller, address));
    }
    vboard::VariableStore& variables() { return *vboard::VariablesOf(board()); }

    u32 OcField(u32 offset, u32 width) {
        u32 v = 0;
        variables().ReadField(vboard::Guid::Parse(vboard::OC_SETTINGS_GUID_TEXT),
                              vboard::ToUtf16("VARSTORE_OCMR_SETTINGS_NAME"), offset, width, v);
        return v;
    }
    void SetOcField(u32 offset, u32 width, u32 value) {
        ASSERT_TRUE(variables().WriteField(vboard::Guid::Parse(vboard::OC_SETTINGS_GUID_TEXT),
                                           vboard::ToUtf16("VARSTORE_OCMR_SETTINGS_NAME"), offset, width, value));
    }

    // The firmware holds the global lock for the rest of the test.
    void HoldGlobalLock() { board().MutableFaults()["lock.holdForever"] = true; }

    // Bytes the host wrote to an EC register of a bank, in order.
    std::vector<u8> EcWrites(u8 bank, u8 reg) {
        std::vector<u8> out;
        for (auto& a : ec().Accesses())
            if (a.write && a.bank == bank && a.reg == reg) out.push_back(a.value);
        return out;
    }
    // Bytes written to a register of an SMBus device, in order.
    std::vector<u8> SmbusWrites(unsigned controller, u8 address, u8 reg) {
        std::vector<u8> out;
        for (auto& w : smbusDevice(controller, address).Writes())
            if (w.first == reg) out.push_back(w.second);
        return out;
    }
};
