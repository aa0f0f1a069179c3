/*
 * Finds the identity header in a flash image and turns it into an Identity, then into JSON.
 * IdentityOf searches down for the anchor and up from there for the header. If either search
 * fails, found stays false and error holds the reason, which IdentityJson reports in place of the
 * fields.
 */
#include "common/firmware_identity.h"

#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "firmware/capsule_image.h"

namespace firmware {

namespace cap = vboard::capsule;

std::string Text(const u8* p, size_t width) {
    size_t n = 0;
    while (n < width && p[n]) ++n;
    return std::string(reinterpret_cast<const char*>(p), n);
}

Identity IdentityOf(const u8* image) {
    Identity id;
    const u8* window = image + cap::FLASH_LOW_VIEW_FIRST;
    const size_t size = cap::FLASH_LOW_VIEW_SIZE;
    long anchor = -1;
    // Starts at the last multiple of 8 that leaves room for 16 bytes and walks down, so the
    // highest match wins. Offset 0 is not tried.
    for (long at = long(size & ~size_t(7)) - 16; at > 0; at -= 8)
        if (std::memcmp(window + at, cap::ANCHOR_GUID, 16) == 0) {
            anchor = at;
            break;
        }
    if (anchor < 0) {
        id.error = "no identity anchor in the upper 16 MB";
        return id;
    }
    long header = -1;
    for (size_t at = size_t(anchor); at + 9 < size; ++at)
        if (std::memcmp(window + at, "$BOOTEFI$", 9) == 0) {
            header = long(at);
            break;
        }
    // The whole header must lie inside the window before its fields are read.
    if (header < 0 || size_t(header) + cap::BOOTEFI_HEADER_SIZE > size) {
        id.error = "no \"$BOOTEFI$\" header after the anchor";
        return id;
    }
    const u8* h = window + header;
    id.found = true;
    // Relative to the whole flash, not to the window searched above.
    id.offset = u32(cap::FLASH_LOW_VIEW_FIRST + header);
    id.major = h[cap::BOOTEFI_MAJOR];
    id.minor = h[cap::BOOTEFI_MINOR];
    id.hardwareVersion = h[cap::BOOTEFI_HWVER];
    id.model = Text(h + cap::BOOTEFI_MODEL, cap::BOOTEFI_MODEL_SIZE);
    id.customer = Text(h + cap::BOOTEFI_CUSTOMER, cap::BOOTEFI_CUSTOMER_SIZE);
    // Copied at its full width, so unlike the Text fields it does not stop at a NUL.
    id.boardTag = std::string(reinterpret_cast<const char*>(h + cap::BOOTEFI_TAG), cap::BOOTEFI_TAG_SIZE);
    id.date = Text(h + cap::BOOTEFI_DATE, cap::BOOTEFI_HEADER_SIZE - cap::BOOTEFI_DATE);
    return id;
}

nlohmann::json IdentityJson(const Identity& id) {
    nlohmann::json out = {{"found", id.found}};
    if (!id.found) {
        out["error"] = id.error;
        return out;
    }
    out["offset"] = cli::HexWord(id.offset);
    out["version"] = id.Version();
    out["hardwareVersion"] = id.hardwareVersion;
    out["model"] = id.model;
    out["customer"] = id.customer;
    out["boardTag"] = id.boardTag;
    out["date"] = id.date;
    return out;
}

}  // namespace firmware
