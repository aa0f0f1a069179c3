// A fresh board with the fan, monitor and lighting parts at hand: the
// registers and variables the items touch, and the items themselves built by
// their registration chains (constructors run when a chain is built, so a
// test changes variables first).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/registration.h"
#include "devices/ec.h"
#include "devices/ec_fan.h"
#include "devices/fch.h"
#include "devices/hwm.h"
#include "devices/pt21.h"
#include "devices/superio.h"
#include "firmware/exchange_services.h"
#include "firmware/variable_store.h"
#include "support/board_fixture.h"

class CoolingTest : public BoardTest {
protected:
    vboard::HardwareMonitor& hwm() { return *board().Get<vboard::HardwareMonitor>(vboard::HardwareMonitor::NAME); }
    vboard::SuperIo& sio() { return *board().Get<vboard::SuperIo>(vboard::SuperIo::NAME); }
    vboard::Fch& fch() { return *board().Get<vboard::Fch>(vboard::Fch::NAME); }
    vboard::Pt21& pt21() { return *board().Get<vboard::Pt21>(vboard::Pt21::NAME); }
    vboard::EmbeddedController& ec() { return *vboard::Ec1(board()); }
    vboard::EcFanChannels& ecFan() { return *vboard::EcFanOf(board()); }
    vboard::VariableStore& vars() { return *vboard::VariablesOf(board()); }

    // The board's accepted access token.
    std::vector<u8> AcceptedToken() { return vboard::ExchangeOf(board())->AccessToken(); }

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

    // Builds a chain and finds its items by id.
    void Build(const RegistrationChain& chain) {
        first_ = BoundItemCount();
        RunChain(chain);
    }
    // The item with this id among those this case built; a case builds each
    // item once, so the one it reaches is never from an earlier load.
    Item* Find(u32 id) {
        Item* found = nullptr;
        for (u32 i = 0; i < BoundItemCount(); ++i) {
            ItemDescriptor d;
            BoundItem(i)->describe(&d);
            if (d.id != id) continue;
            if (found) ADD_FAILURE() << "item " << std::hex << id << " is built twice";
            if (!found) found = BoundItem(i);
        }
        if (!found) ADD_FAILURE() << "no item " << std::hex << id;
        return found;
    }
    std::vector<ItemDescriptor> Built() {
        std::vector<ItemDescriptor> out;
        for (u32 i = first_; i < BoundItemCount(); ++i) {
            ItemDescriptor d;
            BoundItem(i)->describe(&d);
            out.push_back(d);
        }
        return out;
    }

    // Requests through the dispatcher, as the host makes them.
    ItemRequest Get(u32 id) {
        ItemRequest r = MakeRequest(0x5A5A);
        DispatchGet(Find(id), &r);
        return r;
    }
    ItemRequest Set(u32 id, i32 value, u32 action = ACTION_STORE) {
        ItemRequest r = MakeRequest(value, action);
        DispatchSet(Find(id), &r);
        return r;
    }
    ItemRequest SetBlock(u32 id, std::vector<u8>& block) {
        ItemRequest r = MakeRequest(0, ACTION_STORE);
        r.blockSize = static_cast<u32>(block.size());
        r.block = block.empty() ? nullptr : block.data();
        DispatchSet(Find(id), &r);
        return r;
    }

    static std::vector<u8> Words(const std::vector<u32>& words) {
        std::vector<u8> out(words.size() * 4);
        if (!out.empty()) std::memcpy(out.data(), words.data(), out.size());
        return out;
    }

    std::string Trace() {
        std::string all;
        for (auto& l : board().DebugLines()) all += l;
        return all;
    }

private:
    u32 first_ = 0;
};
