// The plug-in's walks of the firmware's ACPI tables over arbitrary tables: the
// input replaces one of the board's tables from its first byte (the RSDP, the
// RSDT, the XSDT, the FADT, the DSDT or another listed table) and picks how the
// operating system offers its firmware-table service (answering, absent, or
// answering 0 for 'ACPI'). The plug-in then looks tables up, copies the FADT
// into buffers of exactly the size it is given, searches the DSDT for "AAKP"
// and "RAMB" and reads a few bytes of both regions. The plug-in is put back as
// a fresh load finds it before each input, and the tables after it (it only
// reads them), so a finding reproduces from its own input.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/state.h"
#include "firmware/firmware_map.h"
#include "hw/acpi.h"
#include "machine/machine.h"

using namespace tweaklink;

namespace {

namespace fw = vboard::fwmap;

// The tables an input may replace, by its first byte (low three bits): the
// RSDP, the root tables, the FADT, the DSDT and the first further table.
const u64 kTargets[] = {fw::RSDP, fw::RSDT, fw::XSDT, fw::FADT, fw::DSDT, fw::OTHER_TABLES};

constexpr u32 MAX_TABLE_BYTES = 0x2000;

vboard::Machine& Board() {
    static vboard::Machine* board = &vboard::Install(vboard::LoadProfile("default"));
    return *board;
}

// The board's own bytes at every target, to put back after each input (the
// plug-in only reads the tables, so the replaced bytes are all that changes).
const std::vector<u8>& Factory(size_t target) {
    static const std::vector<std::vector<u8>> saved = [] {
        std::vector<std::vector<u8>> out;
        for (u64 address : kTargets) {
            out.emplace_back(MAX_TABLE_BYTES);
            Board().ReadPhys(address, out.back().data(), MAX_TABLE_BYTES);
        }
        return out;
    }();
    return saved[target];
}

// The FADT copied into a heap buffer of exactly size bytes, so that a copy past
// its end is caught.
void CopyFadt(u32 size) {
    std::vector<u8> buffer(size);
    ReadAcpiTable("FACP", buffer.data(), size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    vboard::Machine& board = Board();
    const u8 mode = data[0];
    ++data;
    --size;
    if (size > MAX_TABLE_BYTES) size = MAX_TABLE_BYTES;

    // The firmware-table service: offered, absent, or answering 0 for 'ACPI'.
    static const vboard::json kServices[] = {true, false, "fails", true};
    board.MutableProfile()["os"]["getSystemFirmwareTable"] = kServices[(mode >> 3) & 3];

    const size_t target = (mode & 7) % std::size(kTargets);
    Factory(target);
    board.WritePhys(kTargets[target], data, static_cast<u32>(size));

    ResetPluginState();
    for (const char* signature : {"FACP", "APIC", "DSDT", "XSDT"}) FindAcpiTable(signature);
    for (u32 bytes : {4096u, 244u, 36u, 7u}) CopyFadt(bytes);
    FindDsdtName("AAKP");
    FindDsdtName("RAMB");
    AcpiSmiCommandPort();
    u8 window[16];
    AakpRead(0, window, sizeof window);
    RambRead(0, window, sizeof window);

    board.WritePhys(kTargets[target], Factory(target).data(), static_cast<u32>(size));
    return 0;
}
