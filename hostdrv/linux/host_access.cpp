#include "host_access.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace hostdrv {

namespace {

constexpr std::uint64_t PAGE = 4096;

int RealOpen(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int RealIopl(int level) { return ::iopl(level); }

const OsCalls REAL_OS = {RealOpen, ::close, ::pread, ::pwrite, ::mmap, ::munmap, RealIopl};

// Everything the driver decided or opened in this process, in one record.
struct State {
    Paths paths;
    OsCalls os = REAL_OS;
    std::mutex lock;
    int allowed = -1;  // -1 not decided yet
    std::atomic<std::uint64_t> accesses{0};
    // Ports: iopl(3) where the kernel grants it, else /dev/port.
    int portFd = -1;
    bool portTried = false;
    bool useIopl = false;
    // /dev/mem, once cached and once with O_SYNC.
    int memFd = -1, memSyncFd = -1;
    // /dev/cpu/N/msr by processor.
    std::map<int, int> msrFds;
    // The allocation pool: blocks in use by offset, and the lock file that
    // keeps a second process off it.
    bool poolRead = false;
    Pool pool;
    int poolLockFd = -1;
    std::map<std::uint64_t, std::uint64_t> blocks;  // offset -> size
    std::vector<std::string> debugLines;
    // /proc/iomem, read once: [start, end] and the innermost name.
    bool iomemRead = false;
    struct Range {
        std::uint64_t start, end;
        int depth;
        std::string name;
    };
    std::vector<Range> iomem;
};

State& S() {
    static State state;
    return state;
}

// The thread's I/O privilege: iopl applies to the thread that asked (and
// the threads it starts later), so each thread raises it once.
thread_local bool threadIopl = false;

struct MappingRecord {
    void* base;
    std::size_t length;
    void* linear;
    bool pool;  // a mapping made by Allocate, not handed out
};

struct BlockRecord {
    std::uint64_t offset, size;
};

std::string ReadSmallFile(const std::string& path, bool* ok = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (ok) *ok = static_cast<bool>(in);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
    std::size_t first = s.find_first_not_of(" \t");
    return first == std::string::npos ? "" : s.substr(first);
}

std::string Normalised(const std::string& s) {
    std::string out;
    for (char c : s) {
        char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out += (u == '-' || u == '_') ? ' ' : u;
    }
    return out;
}

bool Count() {
    S().accesses.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// The access log: counted in memory (an embedded controller's status is
// polled thousands of times a second) and written once, at exit.
struct AccessLog {
    std::mutex lock;
    std::map<std::string, std::uint64_t> counts;
    std::string file;
    AccessLog() {
        const char* f = std::getenv("TWEAKLINK_HW_ACCESS_LOG");
        if (f) file = f;
    }
    ~AccessLog() {
        if (file.empty()) return;
        // Written by root: never through a link someone else left there.
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        std::FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!out) {
            if (fd >= 0) ::close(fd);
            return;
        }
        for (auto& [key, n] : counts) std::fprintf(out, "%s %llu\n", key.c_str(), static_cast<unsigned long long>(n));
        std::fclose(out);
    }
};
AccessLog& Log() {
    static AccessLog log;
    return log;
}

bool RaiseIopl() {
    State& s = S();
    if (threadIopl) return true;
    if (s.os.iopl(3) != 0) return false;
    threadIopl = true;
    return true;
}

// Decides once between iopl and /dev/port.
void ChoosePortRoute() {
    State& s = S();
    if (s.portTried) return;
    s.portTried = true;
    if (RaiseIopl()) {
        s.useIopl = true;
        return;
    }
    s.portFd = s.os.open((s.paths.dev + "/port").c_str(), O_RDWR);
}

int MemFd(bool sync) {
    State& s = S();
    int& fd = sync ? s.memSyncFd : s.memFd;
    if (fd < 0) fd = s.os.open((s.paths.dev + "/mem").c_str(), O_RDWR | (sync ? O_SYNC : 0));
    return fd;
}

void ReadIomem() {
    State& s = S();
    if (s.iomemRead) return;
    s.iomemRead = true;
    std::istringstream in(ReadSmallFile(s.paths.iomem));
    std::string line;
    while (std::getline(in, line)) {
        std::size_t indent = line.find_first_not_of(' ');
        std::size_t dash = line.find('-');
        std::size_t colon = line.find(" : ");
        if (indent == std::string::npos || dash == std::string::npos || colon == std::string::npos) continue;
        State::Range r;
        r.start = std::strtoull(line.c_str() + indent, nullptr, 16);
        r.end = std::strtoull(line.c_str() + dash + 1, nullptr, 16);
        r.depth = static_cast<int>(indent);
        r.name = line.substr(colon + 3);
        // Without the privilege to see addresses the kernel shows zeros.
        if (r.start == 0 && r.end == 0) continue;
        s.iomem.push_back(r);
    }
}

bool IsMemoryName(const std::string& name) {
    static const char* const MEMORY[] = {"System RAM", "ACPI Tables", "ACPI Non-volatile Storage", "Reserved",
                                         "reserved", "System ROM", "Video ROM", "Adapter ROM", "Kernel code",
                                         "Kernel data", "Kernel rodata", "Kernel bss", "Persistent Memory"};
    for (const char* m : MEMORY)
        if (name == m) return true;
    return false;
}

void ReadPool() {
    State& s = S();
    if (s.poolRead) return;
    s.poolRead = true;
    s.pool = PoolFromCommandLine(ReadSmallFile(s.paths.cmdline));
}

// The MSR file of the processor this thread runs on.
int MsrFd() {
    State& s = S();
    int cpu = sched_getcpu();
    if (cpu < 0) return -1;
    auto it = s.msrFds.find(cpu);
    if (it != s.msrFds.end()) return it->second;
    int fd = s.os.open((s.paths.dev + "/cpu/" + std::to_string(cpu) + "/msr").c_str(), O_RDWR);
    if (fd >= 0) s.msrFds[cpu] = fd;
    return fd;
}

}  // namespace

Paths& CurrentPaths() { return S().paths; }
OsCalls& Os() { return S().os; }

void ResetForTests() {
    State& s = S();
    for (int fd : {s.portFd, s.memFd, s.memSyncFd, s.poolLockFd})
        if (fd >= 0) ::close(fd);
    for (auto& [cpu, fd] : s.msrFds) ::close(fd);
    s.paths = Paths{};
    s.os = REAL_OS;
    s.allowed = -1;
    s.accesses = 0;
    s.portFd = s.memFd = s.memSyncFd = s.poolLockFd = -1;
    s.portTried = s.useIopl = false;
    s.msrFds.clear();
    s.poolRead = false;
    s.pool = Pool{};
    s.blocks.clear();
    s.debugLines.clear();
    s.iomemRead = false;
    s.iomem.clear();
    threadIopl = false;
}

// --- the board guard ---------------------------------------------------------------------------

namespace {
// The board this driver is for, as its firmware names it in SMBIOS (type 2,
// the baseboard): the maker's customer id leads the vendor text, and the
// model is named with spaces or, in the update files, with dashes.
constexpr const char* BOARD_VENDOR = "VORN";
constexpr const char* BOARD_NAME = "TALON Z9 MINI PLAY WIFI";
}  // namespace

BoardIdentity ReadBoardIdentity() {
    BoardIdentity id;
    const std::string dir = S().paths.sys + "/class/dmi/id/";
    bool vendorOk = false, nameOk = false;
    id.vendor = Trim(ReadSmallFile(dir + "board_vendor", &vendorOk));
    id.name = Trim(ReadSmallFile(dir + "board_name", &nameOk));
    id.readable = vendorOk && nameOk;
    if (!id.readable)
        id.error = std::string("cannot read ") + dir + (vendorOk ? "board_name" : "board_vendor") +
                   " (the kernel publishes the board's DMI identity there)";
    return id;
}

bool IsThisBoard(const BoardIdentity& id) {
    if (!id.readable) return false;
    std::string vendor = Normalised(id.vendor);
    std::string firstWord = vendor.substr(0, vendor.find(' '));
    return firstWord == BOARD_VENDOR && Normalised(id.name) == BOARD_NAME;
}

std::string RefusalText(const BoardIdentity& id) {
    if (IsThisBoard(id)) return "";
    std::string why = id.readable ? "this machine's board is \"" + id.vendor + "\" \"" + id.name + "\"" : id.error;
    return "tweaklink hardware driver: " + why + "; the driver serves only the " + BOARD_VENDOR + " " + BOARD_NAME +
           " board and refuses every access elsewhere: no port, memory or MSR was touched";
}

bool HardwareAllowed() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.allowed < 0) {
        BoardIdentity id = ReadBoardIdentity();
        s.allowed = IsThisBoard(id) ? 1 : 0;
        if (!s.allowed) std::fprintf(stderr, "%s\n", RefusalText(id).c_str());
    }
    return s.allowed == 1;
}

std::uint64_t HardwareAccesses() { return S().accesses.load(); }

void NoteAccess(const char* kind, std::uint64_t a, std::uint64_t b, const char* c) {
    AccessLog& log = Log();
    if (log.file.empty()) return;
    char key[96];
    std::snprintf(key, sizeof key, "%s 0x%llX 0x%llX%s%s", kind, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), *c ? " " : "", c);
    std::lock_guard<std::mutex> guard(log.lock);
    ++log.counts[key];
}

// --- I/O ports ------------------------------------------------------------------------------------

namespace {

// The driver's state with its way to the ports chosen (on the first access).
State& PortState() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    ChoosePortRoute();
    return s;
}

// Whether a read or write of `size` bytes may go ahead; one that may is
// counted and noted.
bool StartPortAccess(const char* kind, std::uint16_t port, std::uint8_t size) {
    if ((size != 1 && size != 2 && size != 4) || !HardwareAllowed()) return false;
    PortState();
    Count();
    NoteAccess(kind, port, size);
    return true;
}

}  // namespace

bool PortRead(std::uint16_t port, std::uint8_t size, std::uint32_t& value) {
    if (!StartPortAccess("in", port, size)) return false;
    State& s = S();
    if (s.useIopl && RaiseIopl()) {
        value = size == 1 ? inb(port) : size == 2 ? inw(port) : inl(port);
        return true;
    }
    if (s.portFd < 0) return false;
    // /dev/port moves one byte per port: a wider read is its bytes in turn.
    std::uint8_t bytes[4] = {};
    if (s.os.pread(s.portFd, bytes, size, port) != size) return false;
    value = 0;
    for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return true;
}

bool PortWrite(std::uint16_t port, std::uint32_t value, std::uint8_t size) {
    if (!StartPortAccess("out", port, size)) return false;
    State& s = S();
    if (s.useIopl && RaiseIopl()) {
        if (size == 1)
            outb(static_cast<std::uint8_t>(value), port);
        else if (size == 2)
            outw(static_cast<std::uint16_t>(value), port);
        else
            outl(value, port);
        return true;
    }
    // A wider write through /dev/port would arrive as separate byte writes,
    // which a register such as the PCI address port does not take.
    if (s.portFd < 0 || size != 1) return false;
    std::uint8_t byte = static_cast<std::uint8_t>(value);
    return s.os.pwrite(s.portFd, &byte, 1, port) == 1;
}

bool PortWriteWithRegisters(std::uint16_t port, std::uint8_t value, std::uint32_t words[7]) {
    if (!HardwareAllowed()) return false;
    State& s = PortState();
    // The registers must be loaded by the writing instruction's own thread:
    // only iopl gives that.
    if (!s.useIopl || !RaiseIopl()) return false;
    Count();
    NoteAccess("smi", port, value);
    std::uint32_t block[7];
    std::memcpy(block, words, sizeof block);
    block[0] = (block[0] & ~0xFFu) | value;
    block[3] = (block[3] & ~0xFFFFu) | port;
#if defined(__i386__)
    // EBX and EBP are saved by hand: one holds the GOT, the other the frame.
    void* p = block;
    __asm__ __volatile__(
        "pushl %%ebp\n\t"
        "pushl %%ebx\n\t"
        "pushl %%eax\n\t"
        "movl 4(%%eax), %%ebx\n\t"
        "movl 8(%%eax), %%ecx\n\t"
        "movl 12(%%eax), %%edx\n\t"
        "movl 16(%%eax), %%esi\n\t"
        "movl 20(%%eax), %%edi\n\t"
        "movl 24(%%eax), %%ebp\n\t"
        "movl 0(%%eax), %%eax\n\t"
        "outb %%al, %%dx\n\t"
        "xchgl %%eax, (%%esp)\n\t"
        "movl %%ebx, 4(%%eax)\n\t"
        "movl %%ecx, 8(%%eax)\n\t"
        "movl %%edx, 12(%%eax)\n\t"
        "movl %%esi, 16(%%eax)\n\t"
        "movl %%edi, 20(%%eax)\n\t"
        "movl %%ebp, 24(%%eax)\n\t"
        "popl %%ebx\n\t"
        "movl %%ebx, 0(%%eax)\n\t"
        "popl %%ebx\n\t"
        "popl %%ebp\n\t"
        : "+a"(p)
        :
        : "ecx", "edx", "esi", "edi", "memory", "cc");
#elif defined(__x86_64__)
    void* p = block;
    __asm__ __volatile__(
        "leaq -128(%%rsp), %%rsp\n\t"  // past the red zone
        "pushq %%rbp\n\t"
        "pushq %%rbx\n\t"
        "pushq %%rax\n\t"
        "movl 4(%%rax), %%ebx\n\t"
        "movl 8(%%rax), %%ecx\n\t"
        "movl 12(%%rax), %%edx\n\t"
        "movl 16(%%rax), %%esi\n\t"
        "movl 20(%%rax), %%edi\n\t"
        "movl 24(%%rax), %%ebp\n\t"
        "movl 0(%%rax), %%eax\n\t"
        "outb %%al, %%dx\n\t"
        "xchgq %%rax, (%%rsp)\n\t"
        "movl %%ebx, 4(%%rax)\n\t"
        "movl %%ecx, 8(%%rax)\n\t"
        "movl %%edx, 12(%%rax)\n\t"
        "movl %%esi, 16(%%rax)\n\t"
        "movl %%edi, 20(%%rax)\n\t"
        "movl %%ebp, 24(%%rax)\n\t"
        "popq %%rbx\n\t"
        "movl %%ebx, 0(%%rax)\n\t"
        "popq %%rbx\n\t"
        "popq %%rbp\n\t"
        "leaq 128(%%rsp), %%rsp\n\t"
        : "+a"(p)
        :
        : "rcx", "rdx", "rsi", "rdi", "memory", "cc");
#else
#error "port I/O needs an x86 processor"
#endif
    std::memcpy(words, block, sizeof block);
    return true;
}

// --- physical memory -----------------------------------------------------------------------------

bool IsMemoryRange(std::uint64_t address, std::uint64_t length) {
    State& s = S();
    ReadIomem();
    const std::uint64_t last = address + (length ? length - 1 : 0);
    // The first megabyte is RAM and the firmware's ROM (where the RSDP is)
    // whatever the kernel lists there, except the VGA window.
    constexpr std::uint64_t VGA_START = 0xA0000, VGA_END = 0xBFFFF, FIRST_MB = 0x100000;
    if (last < FIRST_MB) return last < VGA_START || address > VGA_END;
    // The innermost entry that holds the start decides; a range that no
    // entry holds is a device's (or nothing's) and is mapped uncached.
    const State::Range* best = nullptr;
    for (const auto& r : s.iomem)
        if (r.start <= address && last <= r.end && (!best || r.depth > best->depth)) best = &r;
    return best && IsMemoryName(best->name);
}

void* Map(std::uint64_t address, std::uint32_t length, void** handle) {
    if (length == 0 || !HardwareAllowed()) return nullptr;
    State& s = S();
    const std::uint64_t base = address & ~(PAGE - 1);
    const std::uint64_t span = ((address - base) + length + PAGE - 1) & ~(PAGE - 1);
    int fd;
    bool sync;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        // The tables and the firmware's memory want the cached mapping (the
        // kernel refuses an uncached one of RAM it maps cached itself); device
        // registers want O_SYNC, so that every access reaches the device.
        sync = !IsMemoryRange(base, span);
        fd = MemFd(sync);
    }
    if (fd < 0) return nullptr;
    Count();
    NoteAccess("map", address, length, sync ? "sync" : "cached");
    void* mapped = s.os.mmap(nullptr, static_cast<std::size_t>(span), PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base));
    if (mapped == MAP_FAILED) return nullptr;
    void* linear = static_cast<std::uint8_t*>(mapped) + (address - base);
    auto* record = new MappingRecord{mapped, static_cast<std::size_t>(span), linear, false};
    if (handle) *handle = record;
    return linear;
}

bool Unmap(void* handle, void* linear) {
    auto* record = static_cast<MappingRecord*>(handle);
    if (!record || record->pool || (linear && linear != record->linear)) return false;
    S().os.munmap(record->base, record->length);
    delete record;
    return true;
}

Pool PoolFromCommandLine(const std::string& cmdline) {
    // memmap=nn[KMG]$ss[KMG] (the $ sometimes escaped as \$ by a boot loader's
    // configuration); the first such reservation is the pool.
    std::istringstream in(cmdline);
    std::string word;
    auto number = [](const std::string& text, std::size_t& at, std::uint64_t& out) {
        char* end = nullptr;
        out = std::strtoull(text.c_str() + at, &end, 0);
        std::size_t used = static_cast<std::size_t>(end - (text.c_str() + at));
        if (used == 0) return false;
        at += used;
        if (at < text.size()) {
            char unit = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at])));
            int shift = unit == 'K' ? 10 : unit == 'M' ? 20 : unit == 'G' ? 30 : 0;
            if (shift) {
                out <<= shift;
                ++at;
            }
        }
        return true;
    };
    while (in >> word) {
        if (word.rfind("memmap=", 0) != 0) continue;
        std::size_t at = 7;
        Pool p;
        if (!number(word, at, p.size)) continue;
        if (at < word.size() && word[at] == '\\') ++at;
        if (at >= word.size() || word[at] != '$') continue;
        ++at;
        if (!number(word, at, p.base) || at != word.size() || p.size == 0) continue;
        return p;
    }
    return Pool{};
}

std::uint64_t Allocate(std::uint32_t size, void** handle) {
    if (size == 0 || !HardwareAllowed()) return 0;
    State& s = S();
    std::uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        ReadPool();
        if (!s.pool.size) {
            std::fprintf(stderr,
                         "tweaklink hardware driver: no memory to allocate: reserve a pool on the kernel command line "
                         "(memmap=2M$0x10000000)\n");
            return 0;
        }
        // One process at a time owns the pool: the lock stays with it.
        if (s.poolLockFd < 0) {
            int fd = ::open(s.paths.poolLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                std::fprintf(stderr, "tweaklink hardware driver: cannot open the memory pool's lock %s: %s\n",
                             s.paths.poolLock.c_str(), std::strerror(errno));
                return 0;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                ::close(fd);
                std::fprintf(stderr, "tweaklink hardware driver: the memory pool is in use by another process (%s)\n",
                             s.paths.poolLock.c_str());
                return 0;
            }
            s.poolLockFd = fd;
        }
        const std::uint64_t need = (static_cast<std::uint64_t>(size) + PAGE - 1) & ~(PAGE - 1);
        // First fit between the blocks in use.
        bool found = false;
        for (auto& [start, length] : s.blocks) {
            if (start - offset >= need) {
                found = true;
                break;
            }
            offset = start + length;
        }
        if (!found && s.pool.size - offset < need) return 0;
        s.blocks[offset] = need;
    }
    const std::uint64_t address = s.pool.base + offset;
    void* mapping = nullptr;
    void* linear = Map(address, size, &mapping);
    if (!linear) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.blocks.erase(offset);
        return 0;
    }
    std::memset(linear, 0, size);
    Unmap(mapping, linear);
    NoteAccess("alloc", address, size);
    auto* record = new BlockRecord{offset, size};
    if (handle) *handle = record;
    return address;
}

bool Free(void* handle) {
    auto* record = static_cast<BlockRecord*>(handle);
    if (!record) return false;
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.blocks.find(record->offset);
    if (it == s.blocks.end()) return false;
    s.blocks.erase(it);
    delete record;
    return true;
}

// --- MSRs -------------------------------------------------------------------------------------------

bool MsrRead(std::uint32_t index, std::uint64_t& value) {
    if (!HardwareAllowed()) return false;
    State& s = S();
    int fd;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        fd = MsrFd();
    }
    if (fd < 0) return false;
    Count();
    NoteAccess("rdmsr", index, 0);
    return s.os.pread(fd, &value, sizeof value, static_cast<off_t>(index)) == sizeof value;
}

bool MsrWrite(std::uint32_t index, std::uint64_t value) {
    if (!HardwareAllowed()) return false;
    State& s = S();
    int fd;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        fd = MsrFd();
    }
    if (fd < 0) return false;
    Count();
    NoteAccess("wrmsr", index, value);
    return s.os.pwrite(fd, &value, sizeof value, static_cast<off_t>(index)) == sizeof value;
}

// --- firmware tables and trace ------------------------------------------------------------------

std::uint32_t FirmwareTable(std::uint32_t provider, std::uint32_t id, void* buffer, std::uint32_t size) {
    constexpr std::uint32_t ACPI = 0x41435049, RSMB = 0x52534D42;
    std::string data;
    bool ok = false;
    if (provider == ACPI) {
        char signature[5] = {};
        std::memcpy(signature, &id, 4);
        for (char c : std::string(signature, 4))
            if (!std::isalnum(static_cast<unsigned char>(c))) return 0;
        data = ReadSmallFile(S().paths.sys + "/firmware/acpi/tables/" + signature, &ok);
    } else if (provider == RSMB) {
        // The raw SMBIOS data behind the header Windows puts in front of it:
        // calling method, major and minor version, revision, length.
        std::string entry = ReadSmallFile(S().paths.sys + "/firmware/dmi/tables/smbios_entry_point", &ok);
        std::string table = ok ? ReadSmallFile(S().paths.sys + "/firmware/dmi/tables/DMI", &ok) : "";
        if (ok && entry.size() >= 8) {
            std::uint8_t major = 0, minor = 0, revision = 0;
            if (entry.compare(0, 5, "_SM3_") == 0) {
                major = static_cast<std::uint8_t>(entry[7]);
                minor = static_cast<std::uint8_t>(entry[8]);
                revision = static_cast<std::uint8_t>(entry[9]);
            } else {
                major = static_cast<std::uint8_t>(entry[6]);
                minor = static_cast<std::uint8_t>(entry[7]);
            }
            std::uint32_t length = static_cast<std::uint32_t>(table.size());
            data.push_back(0);
            data.push_back(static_cast<char>(major));
            data.push_back(static_cast<char>(minor));
            data.push_back(static_cast<char>(revision));
            data.append(reinterpret_cast<const char*>(&length), 4);
            data += table;
        }
    }
    if (!ok || data.empty()) return 0;
    const auto need = static_cast<std::uint32_t>(data.size());
    if (buffer && size >= need) std::memcpy(buffer, data.data(), need);
    return need;
}

std::uint64_t NextSleepDeadline(std::uint64_t now, std::uint64_t previousDeadline, std::uint32_t ms) {
    // A wake-up under load (or in an emulator) can be a few milliseconds late:
    // a sleep within 10 ms of the previous one's end still follows it.
    constexpr std::uint64_t BACK_TO_BACK = 10000000;
    const bool follows = previousDeadline && now >= previousDeadline && now - previousDeadline < BACK_TO_BACK;
    return (follows ? previousDeadline : now) + static_cast<std::uint64_t>(ms) * 1000000u;
}

void DebugOutput(const char* text) {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    s.debugLines.emplace_back(text ? text : "");
    static const bool toStderr = [] {
        const char* v = std::getenv("TWEAKLINK_DEBUG_OUTPUT");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (toStderr) std::fputs(text ? text : "", stderr);
}

std::vector<std::string> DebugLines() {
    State& s = S();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.debugLines;
}

}  // namespace hostdrv
