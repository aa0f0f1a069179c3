// The word lists items exchange in their attached block, and the block of the
// items that exchange them behind an access token: a 32-bit token length L,
// L token bytes, then 32-bit payload words ended by 0xFFFFFFFF.
//
// Every token item checks the block before anything else: a missing block, or
// one too short for the stated token length and the payload words the item
// reads or writes, answers STS_BAD_INPUT and touches nothing (not even the
// token service). Whatever length the block states is taken as stated: a
// length the firmware would refuse anyway is refused here when it runs past
// the block, and otherwise by the token service.
#pragma once

#include "core/item.h"
#include "hw/firmware_vars.h"

namespace tweaklink {

constexpr u32 PAYLOAD_MARKER = 0xFFFFFFFF;
// Word counts of a list are 8-bit.
constexpr u32 PAYLOAD_MAX_WORDS = 255;

// Little-endian 32-bit word `index` of a block.
inline u32 BlockWord(const u8* block, u32 index) {
    const u8* p = block + 4 * index;
    return p[0] | u32{p[1]} << 8 | u32{p[2]} << 16 | u32{p[3]} << 24;
}
inline void PutBlockWord(u8* block, u32 index, u32 word) {
    u8* p = block + 4 * index;
    for (u32 i = 0; i < 4; ++i) p[i] = static_cast<u8>(word >> (8 * i));
}

// Counts the words of a list of `available` words up to its marker (or its
// end) into `count`. False when the 8-bit count is full and the block goes on
// without a marker: such a list cannot be counted.
inline bool CountListWords(const u8* words, u32 available, u32* count) {
    u32 n = 0;
    while (n < available && n < PAYLOAD_MAX_WORDS && BlockWord(words, n) != PAYLOAD_MARKER) ++n;
    *count = n;
    return !(n == PAYLOAD_MAX_WORDS && n < available && BlockWord(words, n) != PAYLOAD_MARKER);
}

class TokenBlock {
public:
    // Checks the shape of the request's block for `payloadWords` words and then
    // the token; on failure the request's status is set and false returned.
    bool Open(ItemRequest* request, u32 payloadWords) {
        openRequest = request;
        if (!request->block || request->blockSize < sizeof(u32)) return Refuse(STS_BAD_INPUT);
        const u32 length = BlockWord(request->block, 0);
        const u64 needed = u64{sizeof(u32)} + length + u64{payloadWords} * sizeof(u32);
        if (needed > request->blockSize) return Refuse(STS_BAD_INPUT);
        payload = request->block + sizeof(u32) + length;
        payloadWordCount = (request->blockSize - sizeof(u32) - length) / sizeof(u32);
        if (VerifyApiToken(request->block, request->blockSize) != 0) return Refuse(STS_INVALID_API_TOKEN);
        return true;
    }

    // A set of a single value: the block holds the value and the marker; the
    // request's value becomes the payload's. False, with the status set, for
    // a block that is refused or whose second word is not the marker.
    bool ReadValue(ItemRequest* request) {
        if (!Open(request, 2)) return false;
        if (Word(1) != PAYLOAD_MARKER) return Refuse(STS_BAD_INPUT);
        request->value = static_cast<i32>(Word(0));
        return true;
    }

    // Whole payload words the block holds after the token.
    u32 PayloadWords() const { return payloadWordCount; }
    const u8* Payload() const { return payload; }

    u32 Word(u32 index) const { return BlockWord(payload, index); }
    void SetWord(u32 index, u32 word) { PutBlockWord(payload, index, word); }
    // A get answers its value followed by the marker.
    void Answer(u32 value) {
        SetWord(0, value);
        SetWord(1, PAYLOAD_MARKER);
    }

private:
    bool Refuse(i32 status) {
        openRequest->status = status;
        return false;
    }

    ItemRequest* openRequest = nullptr;
    u8* payload = nullptr;
    u32 payloadWordCount = 0;
};

}  // namespace tweaklink
