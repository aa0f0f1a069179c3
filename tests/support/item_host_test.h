// A fresh board and the item host: items reached by id, requests made as the
// host makes them, token blocks. A fixture reaches the items one way: the
// objects the chains built, through the dispatcher (private objects too), or
// the registrations dialhub received, through their callbacks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/board_fixture.h"
#include "support/item_host.h"

using itemhost::BLOCK_END;
using itemhost::HostedItem;
using tweaklink::Item;

class ItemHostTest : public BoardTest {
protected:
    enum class Reach { OBJECTS, REGISTRATIONS };
    explicit ItemHostTest(Reach reach = Reach::OBJECTS) : reach_(reach) {}

    // The object with this id; a case builds each item once, so the one it
    // reaches is never from an earlier load.
    Item* Object(u32 id) {
        itemhost::Found<Item*> found = itemhost::FindObject(id);
        if (found.matches > 1) ADD_FAILURE() << "item " << std::hex << id << " is built twice";
        if (found.matches == 0) ADD_FAILURE() << "no item " << std::hex << id;
        return found.item;
    }
    // The registration with this id, found the same way.
    HostedItem Registered(u32 id) {
        itemhost::Found<HostedItem> found = itemhost::FindRegistration(id);
        if (found.matches > 1) ADD_FAILURE() << "item " << std::hex << id << " is registered twice";
        if (found.matches == 0) ADD_FAILURE() << "item " << std::hex << id << " is not registered";
        return found.item;
    }
    // The registration at `index`.
    HostedItem RegisteredAt(u32 index) {
        HostedItem h = itemhost::Registration(index);
        if (!h) ADD_FAILURE() << "no registration " << index;
        return h;
    }

    ItemDescriptor Describe(u32 id) {
        if (reach_ == Reach::REGISTRATIONS) {
            HostedItem h = Registered(id);
            return h ? h.Describe() : ItemDescriptor{};
        }
        Item* item = Object(id);
        return item ? itemhost::DescriptorOf(item) : ItemDescriptor{};
    }
    // A get carrying `passed` in its value word (what a get that leaves the
    // value alone answers).
    ItemRequest Get(u32 id, i32 passed, std::vector<u8>* block = nullptr) {
        ItemRequest r = itemhost::Request(passed, 0, block);
        Send(id, false, &r);
        return r;
    }
    ItemRequest Get(u32 id, std::vector<u8>* block = nullptr) { return Get(id, getValue_, block); }
    ItemRequest Set(u32 id, i32 value, u32 action = 0, std::vector<u8>* block = nullptr) {
        ItemRequest r = itemhost::Request(value, action, block);
        Send(id, true, &r);
        return r;
    }
    // A set straight to the object's handler, past the dispatcher (to see a
    // status left unset).
    ItemRequest SetDirect(u32 id, i32 value, u32 action = 0) {
        ItemRequest r = itemhost::Request(value, action);
        if (Item* item = Object(id)) item->set(&r);
        return r;
    }

    // The objects built since `from` (a binding count taken before a load).
    std::vector<ItemDescriptor> BuiltSince(u32 from) { return itemhost::ObjectDescriptors(from); }
    std::vector<u32> ObjectIds() { return itemhost::ObjectIds(); }

    static std::vector<u8> AcceptedToken() { return itemhost::AcceptedToken(); }
    static std::vector<u8> Words(const std::vector<u32>& words) { return itemhost::Words(words); }
    static std::vector<u8> TokenBlock(const std::vector<u8>& token, const std::vector<u32>& payload) {
        return itemhost::TokenBlock(token, payload);
    }
    static u32 WordAt(const std::vector<u8>& block, size_t byteOffset) { return itemhost::WordAt(block, byteOffset); }
    static u32 PayloadWord(const std::vector<u8>& block, unsigned i) { return itemhost::PayloadWord(block, i); }

    // Every trace line sent so far, joined.
    std::string TraceText() {
        std::string all;
        for (auto& l : board().DebugLines()) all += l;
        return all;
    }

    // The value word a get request carries in when the test names none.
    i32 getValue_ = 0;

private:
    void Send(u32 id, bool set, ItemRequest* r) {
        if (reach_ == Reach::REGISTRATIONS) {
            if (HostedItem h = Registered(id)) (set ? h.set : h.get)(r);
        } else if (Item* item = Object(id)) {
            set ? tweaklink::DispatchSet(item, r) : tweaklink::DispatchGet(item, r);
        }
    }

    Reach reach_;
};
