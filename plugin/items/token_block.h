// The attached block of the items that exchange their value behind an access
// token: a 32-bit token length L, L token bytes, then 32-bit payload words
// ended by 0xFFFFFFFF.
//
// Every such item checks the block before anything else: a missing block, or
// one too short for the token and the payload words the item reads or writes,
// answers STS_BAD_INPUT and touches nothing (not even the token service).
#pragma once

#include <cstring>

#include "core/item.h"
#include "hw/firmware_vars.h"

constexpr u32 PAYLOAD_MARKER = 0xFFFFFFFF;

class TokenBlock {
public:
    // Checks the shape of the request's block for `payloadWords` words and then
    // the token; on failure the request's status is set and false returned.
    bool Open(ItemRequest* request, u32 payloadWords) {
        request_ = request;
        if (!request->block || request->blockSize < sizeof(u32)) return Refuse(STS_BAD_INPUT);
        u32 length;
        std::memcpy(&length, request->block, sizeof length);
        u64 needed = u64{sizeof(u32)} + length + u64{payloadWords} * sizeof(u32);
        if (needed > request->blockSize) return Refuse(STS_BAD_INPUT);
        payload_ = request->block + sizeof(u32) + length;
        if (VerifyApiToken(request->block, request->blockSize) != 0) return Refuse(STS_INVALID_API_TOKEN);
        return true;
    }

    u32 Word(u32 index) const {
        u32 word;
        std::memcpy(&word, payload_ + index * sizeof(u32), sizeof word);
        return word;
    }
    void SetWord(u32 index, u32 word) { std::memcpy(payload_ + index * sizeof(u32), &word, sizeof word); }
    // A get answers its value followed by the marker.
    void Answer(u32 value) {
        SetWord(0, value);
        SetWord(1, PAYLOAD_MARKER);
    }

private:
    bool Refuse(i32 status) {
        request_->status = status;
        return false;
    }

    ItemRequest* request_ = nullptr;
    u8* payload_ = nullptr;
};
