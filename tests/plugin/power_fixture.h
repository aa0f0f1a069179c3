// A board and the item groups under test, loaded through their registration
// chains, with helpers to reach items by id the way the host does, to build
// token blocks and to look at firmware variables.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/registration.h"
#include "firmware/exchange_services.h"
#include "firmware/variable_store.h"
#include "support/board_fixture.h"

class ItemsTest : public BoardTest {
protected:
    void Load(std::initializer_list<const RegistrationChain*> chains) {
        for (const RegistrationChain* chain : chains) RunChain(*chain);
    }

    // The item with this id; a case builds each item once, so the one it
    // reaches is never from an earlier load.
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
    ItemDescriptor Describe(u32 id) {
        ItemDescriptor d{};
        if (Item* item = Find(id)) item->describe(&d);
        return d;
    }
    std::vector<u32> RegisteredIds() {
        std::vector<u32> ids;
        for (u32 i = 0; i < BoundItemCount(); ++i) {
            ItemDescriptor d;
            BoundItem(i)->describe(&d);
            ids.push_back(d.id);
        }
        return ids;
    }

    // Requests through the dispatcher, as the host's callbacks make them.
    ItemRequest Get(u32 id, std::vector<u8>* block = nullptr) {
        ItemRequest r = Request(0, 0, block);
        if (Item* item = Find(id)) DispatchGet(item, &r);
        return r;
    }
    ItemRequest Set(u32 id, i32 value, u32 action = 0, std::vector<u8>* block = nullptr) {
        ItemRequest r = Request(value, action, block);
        if (Item* item = Find(id)) DispatchSet(item, &r);
        return r;
    }
    // A request straight to the object's handler (to see a status left unset).
    ItemRequest SetDirect(u32 id, i32 value, u32 action = 0) {
        ItemRequest r = Request(value, action, nullptr);
        r.status = STS_UNSET;
        if (Item* item = Find(id)) item->set(&r);
        return r;
    }

    // The board's accepted access token (a secret of the board state).
    std::vector<u8> AcceptedToken() { return vboard::ExchangeOf(board())->AccessToken(); }
    // The firmware takes the ACPI global lock and keeps it.
    void FirmwareHoldsLock() { board().MutableFaults()["lock.holdForever"] = true; }

    // u32 length, the token, the payload words.
    static std::vector<u8> Block(const std::vector<u8>& token, const std::vector<u32>& payload) {
        std::vector<u8> block;
        auto put = [&block](u32 w) {
            for (int i = 0; i < 4; ++i) block.push_back(static_cast<u8>(w >> (8 * i)));
        };
        put(static_cast<u32>(token.size()));
        block.insert(block.end(), token.begin(), token.end());
        for (u32 w : payload) put(w);
        return block;
    }
    static u32 Word(const std::vector<u8>& block, size_t byteOffset) {
        u32 w;
        std::memcpy(&w, block.data() + byteOffset, 4);
        return w;
    }
    // Payload word i of a token block.
    static u32 PayloadWord(const std::vector<u8>& block, unsigned i) { return Word(block, 4 + Word(block, 0) + 4 * i); }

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

private:
    static ItemRequest Request(i32 value, u32 action, std::vector<u8>* block) {
        ItemRequest r{};
        r.value = value;
        r.action = action;
        if (block) {
            r.block = block->data();
            r.blockSize = static_cast<u32>(block->size());
        }
        return r;
    }
};
