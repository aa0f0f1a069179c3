// The driver's conformance probe, run inside a machine emulator's guest as
// root (static, 32-bit, like the plug-in). It reaches the machine only through
// the driver's own functions (PIOX and kernel32 of hostdrv/linux) and checks
// each against what the kernel says through another road: sysfs, /dev/port,
// /dev/cpu/0/msr. One line per check ("ok NAME: ..." or "FAIL NAME: ..."),
// then "probe: N checks, M failed".
//
//   probe accept   the machine names the board: every mechanism works
//   probe refuse   it does not: every call refuses and nothing is touched
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host_access.h"
#include "seam/platform.h"

extern "C" u64 HostdrvHardwareAccesses(void);

namespace {

int checks = 0, failures = 0;

void Check(bool ok, const char* name, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ++checks;
    if (!ok) ++failures;
    std::printf("%s %s: %s\n", ok ? "ok" : "FAIL", name, text);
    std::fflush(stdout);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

u32 Le32(const std::string& s, size_t at) {
    u32 v = 0;
    if (at + 4 <= s.size()) std::memcpy(&v, s.data() + at, 4);
    return v;
}
u64 Le64(const std::string& s, size_t at) {
    u64 v = 0;
    if (at + 8 <= s.size()) std::memcpy(&v, s.data() + at, 8);
    return v;
}

// The firmware-table service as the product finds it: through LoadLibraryA
// and GetProcAddress.
std::string FirmwareTable(u32 provider, const char* id) {
    auto fn = reinterpret_cast<GetSystemFirmwareTableFn>(
        GetProcAddress(LoadLibraryA("kernel32.dll"), "GetSystemFirmwareTable"));
    if (!fn) return "";
    u32 sig = 0;
    std::memcpy(&sig, id, 4);
    u32 need = fn(provider, sig, nullptr, 0);
    std::string table(need, '\0');
    if (!need || fn(provider, sig, table.data(), need) != need) return "";
    return table;
}
constexpr u32 ACPI = 0x41435049, RSMB = 0x52534D42;

// /dev/port and /dev/cpu/0/msr, opened by the probe itself: the second road.
u8 DevPortRead(u16 port) {
    int fd = open("/dev/port", O_RDONLY);
    u8 v = 0xEE;
    if (fd >= 0 && pread(fd, &v, 1, port) != 1) v = 0xEE;
    if (fd >= 0) close(fd);
    return v;
}
void DevPortWrite(u16 port, u8 v) {
    int fd = open("/dev/port", O_WRONLY);
    if (fd >= 0 && pwrite(fd, &v, 1, port) != 1) std::printf("note: /dev/port write failed\n");
    if (fd >= 0) close(fd);
}
bool DevMsr(u32 index, u64& v, bool write) {
    int fd = open("/dev/cpu/0/msr", write ? O_WRONLY : O_RDONLY);
    if (fd < 0) return false;
    bool ok = write ? pwrite(fd, &v, 8, index) == 8 : pread(fd, &v, 8, index) == 8;
    close(fd);
    return ok;
}
u8 CmosViaDevPort(u8 index) {
    DevPortWrite(0x70, index);
    return DevPortRead(0x71);
}

u8 PortRead8(u16 port) {
    u32 v = 0xFFFFFFFFu;
    GetPortVal(port, &v, 1);
    return static_cast<u8>(v);
}
void PortWrite8(u16 port, u8 v) { SetPortVal(port, v, 1); }

u32 PciRead32(u32 bus, u32 dev, u32 fn, u32 reg) {
    SetPortVal(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC), 4);
    u32 v = 0xFFFFFFFFu;
    GetPortVal(0xCFC, &v, 4);
    return v;
}
void PciWrite32(u32 bus, u32 dev, u32 fn, u32 reg, u32 v) {
    SetPortVal(0xCF8, 0x80000000u | bus << 16 | dev << 11 | fn << 8 | (reg & 0xFC), 4);
    SetPortVal(0xCFC, v, 4);
}

std::string Mapped(PhysAddr address, u32 length) {
    Handle h = nullptr;
    void* p = MapPhysToLin(address, length, &h);
    if (!p) return "";
    std::string bytes(static_cast<const char*>(p), length);
    UnmapPhysicalMemory(h, p);
    return bytes;
}

// --- accept --------------------------------------------------------------------------------------

void CheckCmos() {
    const u8 index = 0x7E;  // the last bytes of the standard bank are free in this firmware
    PortWrite8(0x70, index);
    u8 before = PortRead8(0x71);
    Check(before == CmosViaDevPort(index), "cmos.read", "byte 0x%02X reads 0x%02X, as /dev/port reads it", index,
          before);
    u8 want = static_cast<u8>(~before);
    PortWrite8(0x70, index);
    PortWrite8(0x71, want);
    u8 other = CmosViaDevPort(index);
    PortWrite8(0x70, index);
    u8 after = PortRead8(0x71);
    Check(after == want && other == want, "cmos.write", "wrote 0x%02X, read 0x%02X (driver) and 0x%02X (/dev/port)",
          want, after, other);
    PortWrite8(0x70, index);
    PortWrite8(0x71, before);
    PortWrite8(0x72, 0x10);
    u8 bank2 = PortRead8(0x73);
    std::printf("note: cmos.bank2: port 0x73 reads 0x%02X (0xFF: the emulator has no second bank)\n", bank2);
}

void CheckAcpi(const std::string& fadt) {
    Check(fadt.size() >= 116 && fadt.compare(0, 4, "FACP") == 0, "acpi.fadt", "GetSystemFirmwareTable('ACPI','FACP'): %zu bytes",
          fadt.size());
    if (fadt.size() < 116) return;
    u64 facs = Le32(fadt, 36);
    if (!facs && fadt.size() >= 140) facs = Le64(fadt, 132);
    u64 dsdt = Le32(fadt, 40);
    if (!dsdt && fadt.size() >= 148) dsdt = Le64(fadt, 140);
    u16 pm1a = static_cast<u16>(Le32(fadt, 56));
    u16 smiCmd = static_cast<u16>(Le32(fadt, 48));
    std::printf("note: fadt: FACS 0x%llX, DSDT 0x%llX, PM1a_EVT_BLK 0x%X, SMI_CMD 0x%X\n", (unsigned long long)facs,
                (unsigned long long)dsdt, pm1a, smiCmd);

    // The product's own road when the service is missing: the RSDP in the
    // BIOS area, the RSDT, the FADT among its entries.
    std::string bios = Mapped(0xE0000, 0x20000);
    size_t rsdp = bios.find("RSD PTR ");
    u32 rsdt = rsdp == std::string::npos ? 0 : Le32(bios, rsdp + 16);
    std::string root = rsdt ? Mapped(rsdt, 36) : "";
    u32 rootLength = Le32(root, 4);
    root = rsdt && rootLength >= 36 && rootLength < 4096 ? Mapped(rsdt, rootLength) : "";
    u32 found = 0;
    for (u32 at = 36; at + 4 <= root.size(); at += 4)
        if (Mapped(Le32(root, at), 4) == "FACP") found = Le32(root, at);
    std::string fadtMapped = found ? Mapped(found, static_cast<u32>(fadt.size())) : "";
    Check(fadtMapped == fadt, "acpi.rsdp", "RSDP at 0x%zX of the BIOS area, RSDT 0x%X, FADT 0x%X equals sysfs",
          rsdp == std::string::npos ? 0 : 0xE0000 + rsdp, rsdt, found);

    // The DSDT by its physical address against the kernel's copy.
    std::string sysDsdt = ReadFile("/sys/firmware/acpi/tables/DSDT");
    std::string physDsdt = dsdt ? Mapped(static_cast<PhysAddr>(dsdt), static_cast<u32>(sysDsdt.size())) : "";
    Check(!sysDsdt.empty() && physDsdt == sysDsdt, "acpi.dsdt", "%zu bytes at 0x%llX equal /sys/firmware/acpi/tables/DSDT",
          sysDsdt.size(), (unsigned long long)dsdt);

    // The global lock: taken and released by compare-and-exchange on the
    // mapped FACS, as the firmware and the kernel take it.
    Handle h = nullptr;
    auto* f = static_cast<u8*>(facs ? MapPhysToLin(static_cast<PhysAddr>(facs), 64, &h) : nullptr);
    Check(f && std::memcmp(f, "FACS", 4) == 0, "acpi.facs", "FACS mapped at 0x%llX", (unsigned long long)facs);
    if (f && std::memcmp(f, "FACS", 4) == 0) {
        auto* word = reinterpret_cast<u32*>(f + 16);
        u32 old = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        bool taken = false;
        for (int tries = 0; tries < 100 && !taken; ++tries) {
            u32 want = (old & ~3u) | ((old & 2u) ? 3u : 2u);
            u32 seen = old;
            bool exchanged = __atomic_compare_exchange_n(word, &seen, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            taken = exchanged && !(old & 2u);
            old = exchanged ? want : seen;
            if (!taken) Sleep(1);
        }
        u32 held = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        u32 seen = held;
        while (!__atomic_compare_exchange_n(word, &seen, seen & ~3u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
        u32 released = __atomic_load_n(word, __ATOMIC_SEQ_CST);
        Check(taken && (held & 2u) && !(released & 3u), "acpi.globallock",
              "lock word 0x%X while held, 0x%X after the release", held, released);
        UnmapPhysicalMemory(h, f);
    }
    // The kernel's rules the driver's mapping rests on, seen directly: an
    // uncached mapping of the tables, and read() of memory above 1 MB.
    if (facs) {
        int fd = open("/dev/mem", O_RDWR | O_SYNC);
        void* p = fd >= 0 ? mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(facs & ~0xFFFull)) : MAP_FAILED;
        std::printf("note: devmem: an O_SYNC mapping of the FACS page %s (%s)\n", p == MAP_FAILED ? "is refused" : "works",
                    p == MAP_FAILED ? strerror(errno) : "uncached");
        if (p != MAP_FAILED) munmap(p, 4096);
        char b[16];
        ssize_t n = fd >= 0 ? pread(fd, b, sizeof b, static_cast<off_t>(facs)) : -1;
        std::printf("note: devmem: read() of the FACS above 1 MB %s\n", n == 16 ? "works" : strerror(errno));
        if (fd >= 0) close(fd);
    }
    u32 pm1 = 0;
    GetPortVal(pm1a, &pm1, 4);
    std::printf("note: pm1a: status and enable 0x%08X, GBL_EN (bit 21) %s\n", pm1, (pm1 >> 21) & 1 ? "set" : "clear");
}

void CheckPci() {
    DIR* dir = opendir("/sys/bus/pci/devices");
    int compared = 0, differing = 0;
    std::string first;
    while (dir) {
        dirent* e = readdir(dir);
        if (!e) break;
        unsigned domain, bus, dev, fn;
        if (std::sscanf(e->d_name, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) continue;
        std::string config = ReadFile(std::string("/sys/bus/pci/devices/") + e->d_name + "/config");
        if (config.size() < 64) continue;
        ++compared;
        for (u32 reg = 0; reg < 64; reg += 4) {
            u32 v = PciRead32(bus, dev, fn, reg);
            u32 want = Le32(config, reg);
            // The status half of word 4 holds bits the device sets by itself.
            if (reg == 4) v &= 0xFFFF, want &= 0xFFFF;
            if (v != want) {
                ++differing;
                if (first.empty()) first = std::string(e->d_name) + " register " + std::to_string(reg);
            }
        }
    }
    if (dir) closedir(dir);
    Check(compared > 0 && differing == 0, "pci.ports", "%d functions, the first 64 bytes through 0xCF8/0xCFC equal sysfs%s%s",
          compared, first.empty() ? "" : "; first difference: ", first.c_str());

    // The memory-mapped configuration space where the firmware declares one.
    std::string mcfg = FirmwareTable(ACPI, "MCFG");
    if (mcfg.size() >= 56) {
        u64 base = Le64(mcfg, 44);
        std::string ecam = Mapped(static_cast<PhysAddr>(base), 64);
        std::string sys = ReadFile("/sys/bus/pci/devices/0000:00:00.0/config").substr(0, 64);
        Check(ecam.size() == 64 && ecam.substr(0, 4) == sys.substr(0, 4), "pci.ecam",
              "host bridge's id at ECAM 0x%llX (mapped uncached) equals sysfs", (unsigned long long)base);
    } else {
        std::printf("note: pci.ecam: the firmware declares no MCFG\n");
    }
}

// The emulator's SMBus host, moved to the board's port 0xB00.
void CheckSmbus() {
    constexpr u16 BASE = 0xB00;
    u32 id00 = PciRead32(0, 0x1F, 3, 0), id01 = PciRead32(0, 1, 3, 0);
    if (id00 == 0x29308086) {  // ICH9 SMBus controller
        PciWrite32(0, 0x1F, 3, 0x20, BASE | 1);
        PciWrite32(0, 0x1F, 3, 0x04, PciRead32(0, 0x1F, 3, 0x04) | 1);
        PciWrite32(0, 0x1F, 3, 0x40, (PciRead32(0, 0x1F, 3, 0x40) & ~0xFFu) | 1);
    } else if (id01 == 0x71138086) {  // PIIX4 power management, SMBus inside
        PciWrite32(0, 1, 3, 0x90, BASE | 1);
        PciWrite32(0, 1, 3, 0xD0, PciRead32(0, 1, 3, 0xD0) | (1u << 16));
        PciWrite32(0, 1, 3, 0x04, PciRead32(0, 1, 3, 0x04) | 1);
    } else {
        Check(false, "smbus.host", "no SMBus controller known here (00:1f.3 %08X, 00:01.3 %08X)", id00, id01);
        return;
    }
    auto transaction = [&](u8 address, u8 command, u8& data) -> u8 {
        PortWrite8(BASE + 0, 0xFF);  // clear every status bit
        PortWrite8(BASE + 4, static_cast<u8>(address << 1 | 1));
        PortWrite8(BASE + 3, command);
        PortWrite8(BASE + 2, 0x48);  // start, byte-data protocol
        u8 status = 0;
        for (int i = 0; i < 1000; ++i) {
            status = PortRead8(BASE + 0);
            if (!(status & 1) && (status & 0x1E)) break;
        }
        data = PortRead8(BASE + 5);
        PortWrite8(BASE + 0, status);
        return status;
    };
    u8 data = 0;
    u8 status = transaction(0x50, 0, data);
    Check((status & 0x1E) == 0x02, "smbus.read", "SPD device 0x50 byte 0: status 0x%02X, data 0x%02X", status, data);
    status = transaction(0x3A, 0, data);
    Check((status & 0x04) != 0, "smbus.missing", "no device at 0x3A: status 0x%02X (device error)", status);
}

void CheckMsr() {
    std::printf("note: msr: running on processor %d\n", sched_getcpu());
    // EFER of a processor in long mode: LME and LMA set, as the kernel left it.
    u64 efer = 0;
    u64 other = 0;
    bool ok = PIOX_ReadMSR(0xC0000080, &efer) && DevMsr(0xC0000080, other, false);
    Check(ok && (efer & 0x500) == 0x500 && efer == other, "msr.read", "EFER 0x%llX (driver) and 0x%llX (msr file)",
          (unsigned long long)efer, (unsigned long long)other);
    constexpr u32 TSC_AUX = 0xC0000103;
    u64 before = 0, readBack = 0;
    other = 0;
    PIOX_ReadMSR(TSC_AUX, &before);
    ok = PIOX_WriteMSR(TSC_AUX, 0x5A) && PIOX_ReadMSR(TSC_AUX, &readBack) && DevMsr(TSC_AUX, other, false);
    Check(ok && readBack == 0x5A && other == 0x5A, "msr.write", "TSC_AUX written 0x5A, read 0x%llX (driver) and 0x%llX (msr file)",
          (unsigned long long)readBack, (unsigned long long)other);
    PIOX_WriteMSR(TSC_AUX, before);
}

void CheckPool() {
    Handle first = nullptr, second = nullptr;
    PhysAddr a = AllocatePhysMemory(5000, &first);
    PhysAddr b = AllocatePhysMemory(4096, &second);
    Handle h = nullptr;
    auto* p = static_cast<u8*>(a ? MapPhysToLin(a, 5000, &h) : nullptr);
    bool zero = p != nullptr;
    for (u32 i = 0; p && i < 5000; ++i) zero = zero && p[i] == 0;
    if (p) {
        std::memset(p, 0xA5, 5000);
        UnmapPhysicalMemory(h, p);
    }
    std::string again = a ? Mapped(a + 4999, 1) : "";
    Check(a && b && b == a + 8192 && zero && again == "\xA5", "pool.allocate",
          "blocks at 0x%X and 0x%X, the first zeroed and keeping what was written", a, b);
    FreePhysMemory(first);
    Handle third = nullptr;
    PhysAddr c = AllocatePhysMemory(4096, &third);
    auto* q = static_cast<u8*>(c ? MapPhysToLin(c, 4096, &h) : nullptr);
    bool rezeroed = q && q[0] == 0 && q[4095] == 0;
    if (q) UnmapPhysicalMemory(h, q);
    Check(c == a && rezeroed, "pool.free", "a freed block is handed out again (0x%X), zeroed", c);
    FreePhysMemory(second);
    FreePhysMemory(third);
}

// A software SMI with the general registers loaded: the host's side of the
// check reads the emulator's log of the SMM entry for these values.
void CheckSmi(u16 smiCmd) {
    PioxRegisters regs{{0x11111100u, 0x22222222u, 0x33333333u, 0x44440000u, 0x55555555u, 0x66666666u, 0x77777777u}};
    std::printf("smi: port 0x%X EAX=%08X EBX=%08X ECX=%08X EDX=%08X ESI=%08X EDI=%08X EBP=%08X\n", 0xB2,
                (regs.word[0] & ~0xFFu) | 0x99, regs.word[1], regs.word[2], (regs.word[3] & ~0xFFFFu) | 0xB2,
                regs.word[4], regs.word[5], regs.word[6]);
    std::fflush(stdout);
    i32 r = SetPortValReg(0xB2, 0x99, 1, regs);
    Check(r == 1, "smi.raise", "SetPortValReg(0xB2, 0x99) returned %d (FADT SMI_CMD 0x%X)", r, smiCmd);
}

void Accept() {
    std::string fadt = FirmwareTable(ACPI, "FACP");
    CheckCmos();
    CheckAcpi(fadt);
    CheckPci();
    CheckSmbus();
    CheckMsr();
    CheckPool();
    std::string smbios = FirmwareTable(RSMB, "\0\0\0\0");
    Check(smbios.size() > 8 && smbios.find("TALON Z9 MINI PLAY WIFI") != std::string::npos, "firmware.rsmb",
          "raw SMBIOS data of %zu bytes names the board", smbios.size());
    CheckSmi(static_cast<u16>(Le32(fadt, 48)));
    Check(HostdrvHardwareAccesses() > 0, "guard.accept", "the board is named: %llu hardware accesses made",
          (unsigned long long)HostdrvHardwareAccesses());
}

// --- refuse ----------------------------------------------------------------------------------------

bool OpenTo(const char* prefix) {
    DIR* dir = opendir("/proc/self/fd");
    bool found = false;
    while (dir) {
        dirent* e = readdir(dir);
        if (!e) break;
        char target[256] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && std::strncmp(target, prefix, std::strlen(prefix)) == 0)
            found = true;
    }
    if (dir) closedir(dir);
    return found;
}

void Refuse() {
    const u8 index = 0x7E;
    u8 cmos = CmosViaDevPort(index);
    u64 aux = 0;
    DevMsr(0xC0000103, aux, false);

    u32 v = 0x12345678;
    bool refused = !GetPortVal(0x71, &v, 1) && v == 0x12345678;
    refused = !SetPortVal(0x70, index, 1) && refused;
    refused = !SetPortVal(0x71, static_cast<u8>(~cmos), 1) && refused;
    refused = !SetPortValReg(0xB2, 0x99, 1, PioxRegisters{}) && refused;
    Handle h = nullptr;
    refused = !MapPhysToLin(0xE0000, 0x20000, &h) && refused;
    refused = !AllocatePhysMemory(4096, &h) && refused;
    u64 m = 0;
    refused = !PIOX_ReadMSR(0x10, &m) && !PIOX_WriteMSR(0xC0000103, 0x5A) && refused;
    Check(refused, "guard.refuse", "every port, memory and MSR call answered failure");
    Check(HostdrvHardwareAccesses() == 0, "guard.count", "the driver made %llu hardware accesses",
          (unsigned long long)HostdrvHardwareAccesses());
    Check(!OpenTo("/dev/mem") && !OpenTo("/dev/port") && !OpenTo("/dev/cpu"), "guard.files",
          "no /dev/mem, /dev/port or MSR file is open");
    // Without iopl a port instruction faults: a child (which inherits the
    // privilege) shows that the driver never raised it.
    pid_t child = fork();
    if (child == 0) {
        u8 x;
        __asm__ __volatile__("inb $0x80, %0" : "=a"(x));
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    Check(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV, "guard.iopl", "a port instruction faults (%s)",
          WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "it did not");
    u64 auxAfter = 0;
    DevMsr(0xC0000103, auxAfter, false);
    Check(CmosViaDevPort(index) == cmos && auxAfter == aux, "guard.untouched",
          "CMOS byte 0x%02X still 0x%02X, TSC_AUX still 0x%llX", index, cmos, (unsigned long long)aux);
    // The firmware tables are the kernel's files, not the hardware: served.
    Check(FirmwareTable(ACPI, "FACP").size() >= 116, "guard.tables", "the firmware tables are still served from sysfs");
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "accept")
        Accept();
    else if (mode == "refuse")
        Refuse();
    else {
        std::fprintf(stderr, "usage: probe accept|refuse\n");
        return 2;
    }
    std::printf("probe: %d checks, %d failed\n", checks, failures);
    return failures ? 1 : 0;
}
