// Flash images and capsules for the board. The layout follows the firmware's
// build: every area starts with what the firmware puts there (a firmware
// volume for the FV areas, raw data for the PSP and reserved areas), free space
// is erased flash (0xFF). Contents that do not depend on the version are the
// same in every image, so that an update between two versions changes only what
// a real one would: the identity header, the stamped blocks, the feature volume
// and the configuration records.
#include "testdata/capsule_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "devices/spi_flash.h"

namespace vboard::capsule {

namespace {

// EFI_FIRMWARE_FILE_SYSTEM2_GUID {8C8CE578-8A3D-4F1C-9935-896185C32DD3}
const u8 FFS2_GUID[16] = {0x78, 0xE5, 0x8C, 0x8C, 0x3D, 0x8A, 0x1C, 0x4F,
                          0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3};

// What fills an area.
enum class Fill {
    Raw,           // vendor data in the first part, erased flash after it
    Erased,        // erased flash with a small header block
    OvmfCode,      // the 2 MB OVMF code image (two volumes)
    OvmfCode4M,    // the 4 MB OVMF code image (two volumes)
    OvmfSecFv,     // the SEC volume of the 2 MB OVMF code image
    OvmfVars,      // the OVMF variable store volume (128 KB)
    Volume,        // generated volume, header without extended header
    VolumeExt,     // generated volume with an extended header in a pad file
    VolumeBlocks,  // generated volume with a two-entry block map and a larger extended header
};

struct AreaFill {
    const char* area;
    Fill fill;
    u32 contentSize;   // bytes of content from the area's start (0: the whole area)
    bool versioned;    // content (or its last block) depends on the image's version
};

// The firmware build's placement of contents, area by area.
const AreaFill AREA_FILLS[] = {
    {"AmdSpiArmorArea", Fill::Raw, 0x8000, false},
    {"VornRomReserved", Fill::Raw, 0x4000, true},
    {"FchFirmwareHeader", Fill::Raw, 0x400, false},
    {"AmiPspNvram", Fill::Erased, 0, false},
    {"AmiPspData", Fill::Raw, 0x200000, true},
    {"FV_MAIN", Fill::OvmfCode4M, 0, true},
    {"FV_BIOS_RECOVERY_PATH", Fill::Volume, 0, false},
    {"FV_EVENT_LOG", Fill::Volume, 0, false},
    {"FV_BACKUP", Fill::VolumeExt, 0x4000, false},
    {"FV_US_MAIN", Fill::OvmfSecFv, 0, false},
    {"NVRAM_BACKUP", Fill::OvmfVars, 0, false},
    {"NVRAM", Fill::OvmfVars, 0, false},
    {"SECOND_FV_BB_AMD_FEATURE_FV", Fill::OvmfCode, 0, false},
    {"FV_BB_AMD_FEATURE_FV", Fill::VolumeBlocks, 0, true},
};

const char* const OVMF_DIR = "/usr/share/OVMF/";

const std::vector<u8>& OvmfFile(const char* name) {
    struct Cache {
        std::string name;
        std::vector<u8> data;
    };
    static std::vector<Cache> cache;
    for (auto& c : cache)
        if (c.name == name) return c.data;
    std::ifstream in(std::string(OVMF_DIR) + name, std::ios::binary);
    std::vector<u8> data;
    if (in) data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    cache.push_back({name, std::move(data)});
    return cache.back().data;
}

u32 Le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }
void Put16(u8* p, u16 v) { p[0] = u8(v); p[1] = u8(v >> 8); }
void Put32(u8* p, u32 v) { for (int i = 0; i < 4; ++i) p[i] = u8(v >> (8 * i)); }

bool HoldsVolume(const std::vector<u8>& d, u32 at) {
    return d.size() >= at + 56 && std::memcmp(d.data() + at + 40, "_FVH", 4) == 0;
}

// Volume-sized slice of an OVMF file, or empty when the file is missing or
// does not hold what we expect.
std::vector<u8> OvmfContent(Fill fill) {
    switch (fill) {
    case Fill::OvmfCode:
    case Fill::OvmfCode4M: {
        const auto& d = OvmfFile(fill == Fill::OvmfCode ? "OVMF_CODE.fd" : "OVMF_CODE_4M.fd");
        return HoldsVolume(d, 0) ? d : std::vector<u8>{};
    }
    case Fill::OvmfSecFv: {
        // The SEC volume follows the main volume; the first volume's length says where.
        const auto& d = OvmfFile("OVMF_CODE.fd");
        if (!HoldsVolume(d, 0)) return {};
        u32 at = Le32(d.data() + 32);
        if (!HoldsVolume(d, at)) return {};
        u32 length = Le32(d.data() + at + 32);
        if (at + u64(length) > d.size()) return {};
        return std::vector<u8>(d.begin() + at, d.begin() + at + length);
    }
    case Fill::OvmfVars: {
        const auto& d = OvmfFile("OVMF_VARS.fd");
        return HoldsVolume(d, 0) ? d : std::vector<u8>{};
    }
    default:
        return {};
    }
}

// Deterministic filler (xorshift32), so identical plans give identical images.
struct Filler {
    u32 state;
    explicit Filler(u32 seed) : state(seed ? seed : 0x9E3779B9u) {}
    u8 Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return u8(state);
    }
    void Fill(u8* p, u32 n) { for (u32 i = 0; i < n; ++i) p[i] = Next(); }
};

u32 Hash(const char* text, u32 seed) {
    u32 h = 2166136261u ^ seed;
    for (; *text; ++text) h = (h ^ u8(*text)) * 16777619u;
    return h;
}

u32 VersionSeed(const ImagePlan& plan) { return u32(plan.major) << 8 | plan.minor; }

// A firmware volume as the firmware build writes it: header with block map and
// checksum, optionally a pad file holding the extended header, files, free space.
void PutVolume(u8* p, u32 size, Fill kind, u32 seed) {
    std::memset(p, 0xFF, size);
    std::memset(p, 0, 16);                         // zero vector
    std::memcpy(p + 16, FFS2_GUID, 16);
    Put32(p + 32, size);                           // FvLength (u64)
    Put32(p + 36, 0);
    std::memcpy(p + 40, "_FVH", 4);
    Put32(p + 44, 0x0004FEFF);                     // attributes
    u16 headerLength = 72;
    u16 extSize = 0;
    if (kind == Fill::VolumeBlocks) {
        // Two block-map entries: the first 64 KB in 4 KB blocks, the rest in 64 KB blocks.
        Put32(p + 56, 16);
        Put32(p + 60, 0x1000);
        Put32(p + 64, (size - 0x10000) / 0x10000);
        Put32(p + 68, 0x10000);
        Put32(p + 72, 0);
        Put32(p + 76, 0);
        headerLength = 80;
        extSize = 0x28;                            // FvName, size, one entry
    } else {
        Put32(p + 56, size / 0x1000);
        Put32(p + 60, 0x1000);
        Put32(p + 64, 0);
        Put32(p + 68, 0);
        if (kind == Fill::VolumeExt) extSize = 0x14;
    }
    Put16(p + 48, headerLength);
    p[54] = 0;
    p[55] = 2;                                     // revision
    u32 filesAt = headerLength;
    if (extSize) {
        // Pad file carrying the extended header right after the volume header.
        u16 extAt = u16(headerLength + 24);
        Put16(p + 52, extAt);
        u8* pad = p + headerLength;
        std::memset(pad, 0, 24);
        pad[18] = 0xF0;                            // EFI_FV_FILETYPE_FFS_PAD
        u32 padSize = 24 + extSize;
        pad[20] = u8(padSize);
        pad[21] = u8(padSize >> 8);
        pad[22] = u8(padSize >> 16);
        pad[23] = 0xF8;                            // state: data valid
        u8* ext = p + extAt;
        Filler(seed ^ 0x5EED).Fill(ext, 16);       // FvName
        Put32(ext + 16, extSize);
        if (extSize > 0x14) {
            Put16(ext + 20, u16(extSize - 0x14));  // one used-size entry
            Put16(ext + 22, 3);
            std::memset(ext + 24, 0, extSize - 24);
            Put32(ext + 24, size / 2);
        }
        filesAt = (padSize + headerLength + 7) & ~7u;
    } else {
        Put16(p + 52, 0);
    }
    // Checksum over the header's 16-bit words.
    Put16(p + 50, 0);
    u16 sum = 0;
    for (u32 i = 0; i < headerLength; i += 2) sum = u16(sum + (p[i] | p[i + 1] << 8));
    Put16(p + 50, u16(0x10000 - sum));
    // Files in the first half, free space after them.
    u32 used = size / 2;
    if (used > filesAt) Filler(seed).Fill(p + filesAt, used - filesAt);
}

// Block stamped with the build's version, the last block of a versioned raw area.
void PutStamp(u8* p, const ImagePlan& plan, const char* area) {
    std::memset(p, 0xFF, BLOCK_SIZE);
    std::memcpy(p, "$VBLD", 5);
    p[5] = plan.major;
    p[6] = plan.minor;
    p[7] = plan.hwVersion;
    Filler(Hash(area, VersionSeed(plan))).Fill(p + 16, 256);
}

void FillArea(std::vector<u8>& image, const FlashArea& area, const AreaFill& fill, const ImagePlan& plan) {
    u8* p = image.data() + area.offset;
    std::memset(p, 0xFF, area.size);
    u32 content = fill.contentSize ? fill.contentSize : area.size;
    u32 seed = Hash(area.name, fill.versioned ? VersionSeed(plan) : 0);
    std::vector<u8> real;
    if (plan.useOvmf) real = OvmfContent(fill.fill);
    switch (fill.fill) {
    case Fill::Raw:
        Filler(seed).Fill(p, content);
        if (std::strcmp(area.name, "FchFirmwareHeader") == 0) Put32(p, 0x55AA55AA);  // embedded firmware table
        break;
    case Fill::Erased:
        Filler(seed).Fill(p, 64);
        break;
    case Fill::OvmfCode:
    case Fill::OvmfCode4M:
    case Fill::OvmfSecFv:
    case Fill::OvmfVars:
        if (!real.empty() && real.size() <= area.size)
            std::memcpy(p, real.data(), real.size());
        else
            PutVolume(p, fill.fill == Fill::OvmfVars ? area.size : (area.size / 2) & ~0xFFFu, Fill::VolumeExt, seed);
        break;
    case Fill::Volume:
    case Fill::VolumeExt:
    case Fill::VolumeBlocks:
        PutVolume(p, content, fill.fill, seed);
        break;
    }
    if (fill.versioned && fill.fill == Fill::Raw) PutStamp(p + area.size - BLOCK_SIZE, plan, area.name);
}

void PutSicfStoreAt(u8* store, const std::vector<SicfRecord>& records) {
    std::memset(store, 0xFF, SICF_STORE_SIZE);
    std::memcpy(store, "$SIS", 4);                 // head: signature and revision
    Put32(store + 4, 1);
    u32 at = 8;
    for (const auto& r : records) {
        u32 padded = (u32(r.data.size()) + 3) & ~3u;
        if (at + 8 + padded > SICF_STORE_SIZE) throw std::runtime_error("configuration records do not fit the store");
        Put32(store + at, r.tag);
        Put32(store + at + 4, u32(r.data.size()));
        std::memset(store + at + 8, 0, padded);
        if (!r.data.empty()) std::memcpy(store + at + 8, r.data.data(), r.data.size());
        at += 8 + padded;
    }
}

std::vector<u8> Bytes(const std::string& text) { return std::vector<u8>(text.begin(), text.end()); }

std::vector<SicfRecord> DefaultRecords(const ImagePlan& plan) {
    std::string config = "cfg " + std::to_string(plan.major) + "." + std::to_string(plan.minor);
    return {
        {TagFromText("MACA"), {0x00, 0x1B, 0x21, 0x4C, 0x9E, 0x07}},
        {TagFromText("SERN"), Bytes("VB2607-000123")},
        {SICF_TAG, Bytes(config)},
    };
}

std::vector<u8> DefaultBsa() {
    std::vector<u8> data = Bytes("board security area, owner record");
    data.resize(64, 0);
    return data;
}

}  // namespace

u32 TagFromText(const std::string& fourChars) {
    if (fourChars.size() != 4) throw std::runtime_error("a record tag has four characters: " + fourChars);
    return Le32(reinterpret_cast<const u8*>(fourChars.data()));
}

bool OvmfAvailable() { return !OvmfContent(Fill::OvmfSecFv).empty() && !OvmfContent(Fill::OvmfVars).empty(); }

void PutBootEfiHeader(std::vector<u8>& image, const ImagePlan& plan, u32 anchorOffset) {
    if (image.size() != FLASH_SIZE || anchorOffset + ANCHOR_RECORD_HEADER + BOOTEFI_HEADER_SIZE > FLASH_SIZE)
        throw std::runtime_error("identity header outside the image");
    u8* p = image.data() + anchorOffset;
    std::memcpy(p, ANCHOR_GUID, 16);
    Put32(p + 16, ANCHOR_RECORD_HEADER + BOOTEFI_HEADER_SIZE);  // size of the anchored record
    Put32(p + 20, 0);
    u8* h = p + ANCHOR_RECORD_HEADER;
    std::memset(h, 0, BOOTEFI_HEADER_SIZE);
    std::memcpy(h, "$BOOTEFI$", 9);
    h[9] = 1;                                      // header revision
    h[BOOTEFI_HWVER] = plan.hwVersion;
    h[BOOTEFI_MAJOR] = plan.major;
    h[BOOTEFI_MINOR] = plan.minor;
    std::strncpy(reinterpret_cast<char*>(h + BOOTEFI_MODEL), plan.model.c_str(), BOOTEFI_MODEL_SIZE - 1);
    std::strncpy(reinterpret_cast<char*>(h + BOOTEFI_CUSTOMER), plan.customer.c_str(), BOOTEFI_CUSTOMER_SIZE - 1);
    for (u32 i = 0; i < BOOTEFI_TAG_SIZE; ++i) h[BOOTEFI_TAG + i] = i < plan.tag.size() ? u8(plan.tag[i]) : 0;
    std::strncpy(reinterpret_cast<char*>(h + BOOTEFI_DATE), plan.date.c_str(), 11);
}

void PutSicfStore(std::vector<u8>& image, const std::vector<SicfRecord>& records) {
    PutSicfStoreAt(image.data() + SICF_STORE_OFFSET, records);
}

std::vector<SicfRecord> ReadSicfStore(const std::vector<u8>& image) {
    std::vector<SicfRecord> out;
    const u8* store = image.data() + SICF_STORE_OFFSET;
    for (u32 at = 8; at + 8 <= SICF_STORE_SIZE;) {
        u32 tag = Le32(store + at);
        if (tag == 0xFFFFFFFFu) break;
        u32 length = Le32(store + at + 4);
        if (length > SICF_STORE_SIZE - at - 8) break;
        out.push_back({tag, std::vector<u8>(store + at + 8, store + at + 8 + length)});
        at += 8 + ((length + 3) & ~3u);
    }
    return out;
}

void PutBsa(std::vector<u8>& image, const std::vector<u8>& data) {
    const FlashArea* area = FindArea("FV_US_MAIN");
    u8* p = image.data() + area->offset + BSA_AREA_OFFSET;
    if (BSA_AREA_OFFSET + 8 + data.size() > area->size) throw std::runtime_error("BSA_ block does not fit");
    std::memset(p, 0xFF, area->size - BSA_AREA_OFFSET);
    std::memcpy(p, "BSA_", 4);
    Put32(p + 4, u32(data.size()));
    if (!data.empty()) std::memcpy(p + 8, data.data(), data.size());
}

std::vector<u8> BuildImage(const ImagePlan& plan) {
    std::vector<u8> image(FLASH_SIZE, 0xFF);
    for (const auto& fill : AREA_FILLS) FillArea(image, *FindArea(fill.area), fill, plan);
    PutBootEfiHeader(image, plan);
    if (plan.withBsa) PutBsa(image, plan.bsa.empty() ? DefaultBsa() : plan.bsa);
    if (plan.withSicf) PutSicfStore(image, plan.defaultSicf ? DefaultRecords(plan) : plan.sicf);
    return image;
}

std::vector<u8> BuildCapsule(const CapsulePlan& plan) { return BuildCapsule(plan, BuildImage(plan.image)); }

std::vector<u8> BuildCapsule(const CapsulePlan& plan, const std::vector<u8>& image) {
    if (image.size() != FLASH_SIZE) throw std::runtime_error("a flash image is 32 MB");
    std::vector<u8> file(std::max<size_t>(CAPSULE_SIZE, size_t(plan.imageOffset) + FLASH_SIZE), 0);
    u8* h = file.data();
    std::memcpy(h, CAPSULE_GUID, 16);
    if (!plan.goodGuid) h[15] ^= 0xFF;
    Put32(h + CAPSULE_HEADER_SIZE_FIELD, plan.headerSize);
    Put32(h + CAPSULE_FLAGS_FIELD, plan.flags);
    Put32(h + CAPSULE_IMAGE_SIZE_FIELD, plan.imageSize);
    Put16(h + CAPSULE_IMAGE_OFFSET_FIELD, plan.imageOffset);
    // The image overwrites what is left of a header shorter than 4096 bytes.
    std::memcpy(file.data() + plan.imageOffset, image.data(), FLASH_SIZE);
    return file;
}

}  // namespace vboard::capsule

namespace vboard {

// The board's firmware image, as the chip leaves the factory with it.
std::vector<u8> FirmwareImage(const json& settings) {
    capsule::ImagePlan plan;
    plan.major = settings.value("major", plan.major);
    plan.minor = settings.value("minor", plan.minor);
    plan.hwVersion = settings.value("hwVersion", plan.hwVersion);
    plan.model = settings.value("model", plan.model);
    plan.customer = settings.value("customer", plan.customer);
    plan.tag = settings.value("tag", plan.tag);
    plan.date = settings.value("date", plan.date);
    plan.useOvmf = settings.value("useOvmf", plan.useOvmf);
    return capsule::BuildImage(plan);
}

}  // namespace vboard
