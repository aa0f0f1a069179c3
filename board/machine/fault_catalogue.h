// Every fault the board can be told to act out, in one table: its name (the
// key in the board state's "faults"), the kind of value it takes and what the
// board then does. Devices and firmware services read a fault only by a name
// of this table (FaultName checks a written name when it is compiled), and
// boardctl lists and checks what it is given against it, so a fault the board
// acts on is always one the tools accept and document.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vboard {

// The forms of value a fault takes. A fault is in force while its value is
// not null, false or 0.
enum class FaultValueKind : std::uint8_t {
    FLAG,                  // true
    MICROSECONDS,          // N µs
    FLAG_OR_MICROSECONDS,  // true (for ever) or N µs
    FLAG_OR_ATTEMPTS,      // true (for ever, or the device's own count) or N attempts of the plug-in
    COUNT,                 // N
    FLASH_OFFSET,          // an offset in the flash chip
    ADDRESS,               // a physical address
    SIZE,                  // a size in bytes
    FLAG_OR_SIZE,          // true (every one) or a size in bytes
    FLAG_OR_PIECE,         // true (every one) or the number of one piece
    FLAG_OR_VARIABLE,      // true (every variable) or a variable's name
    FLAG_OR_ADDRESSES,     // true (every address), an SMBus address or a list of them
    ERROR_BYTE,            // a firmware error byte, 0 to 255
};

struct FaultInfo {
    std::string_view name;
    FaultValueKind kind;
    std::string_view effect;
};

inline constexpr FaultInfo FAULT_CATALOGUE[] = {
    // Embedded controllers, the Super I/O's neighbours on the LPC bus.
    {"ec1.dead", FaultValueKind::FLAG, "the first controller never takes a byte: IBF stays set, no answer appears"},
    {"ec2.dead", FaultValueKind::FLAG, "the second controller never takes a byte: IBF stays set, no answer appears"},
    {"ec1.busy", FaultValueKind::FLAG_OR_MICROSECONDS,
     "the first controller's status bit 2 stays set: for ever, or for N µs after each byte"},
    {"ec2.busy", FaultValueKind::FLAG_OR_MICROSECONDS,
     "the second controller's status bit 2 stays set: for ever, or for N µs after each byte"},
    {"ec1.slow", FaultValueKind::MICROSECONDS, "the first controller takes N µs to take each byte and to answer"},
    {"ec2.slow", FaultValueKind::MICROSECONDS, "the second controller takes N µs to take each byte and to answer"},
    {"ecVrm.ignoreCommands", FaultValueKind::FLAG,
     "the VRM controller drops every command: sets answer OK, the read-back keeps the old setting"},
    // The ACPI global lock and the firmware agent that shares it.
    {"lock.hold", FaultValueKind::FLAG_OR_ATTEMPTS,
     "the firmware holds the global lock for N of the plug-in's attempts (true: for ever)"},
    {"lock.holdForever", FaultValueKind::FLAG, "the firmware takes the global lock and never gives it back"},
    {"lock.enableNever", FaultValueKind::FLAG, "the global lock's enable bit never reads as set"},
    {"lock.contend", FaultValueKind::FLAG_OR_ATTEMPTS,
     "the firmware uses the lock itself now and then: when it finds it free (5 ms after its last use) it keeps it "
     "for N of the plug-in's attempts (true: 5)"},
    // Processor, SMBus and chipset.
    {"smu.noAnswer", FaultValueKind::FLAG, "the SMU mailboxes never answer"},
    {"smbus.0.nack", FaultValueKind::FLAG_OR_ADDRESSES, "the first SMBus host gets no acknowledge (from every address, or those named)"},
    {"smbus.1.nack", FaultValueKind::FLAG_OR_ADDRESSES, "the second SMBus host gets no acknowledge (from every address, or those named)"},
    {"smbus.0.hang", FaultValueKind::FLAG, "the first SMBus host never reports an end"},
    {"smbus.1.hang", FaultValueKind::FLAG, "the second SMBus host never reports an end"},
    {"smbus.0.semaphoreDenied", FaultValueKind::FLAG, "the first SMBus host's semaphore is never granted"},
    {"smbus.1.semaphoreDenied", FaultValueKind::FLAG, "the second SMBus host's semaphore is never granted"},
    {"pt21.busy", FaultValueKind::FLAG, "the chipset sensor stays busy"},
    {"pt21.emptyWindow", FaultValueKind::FLAG, "the chipset sensor window reads all ones"},
    {"pt21.wrongId", FaultValueKind::FLAG, "the chipset's switch answers another id"},
    // Firmware services.
    {"token.unavailable", FaultValueKind::FLAG, "the access-token service does not answer"},
    {"variables.unavailable", FaultValueKind::FLAG, "the variable services take no request"},
    {"variables.unreadable", FaultValueKind::FLAG_OR_VARIABLE, "every variable get (or that of the one named) fails"},
    {"variables.error", FaultValueKind::ERROR_BYTE,
     "every request of the update's variable service fails with the firmware's error byte N and leaves the store as "
     "it was"},
    {"variables.oversizeAnswer", FaultValueKind::FLAG_OR_VARIABLE,
     "a variable get whose buffer is too small answers success with the variable's whole size and fills only the "
     "buffer (every variable, or the one named)"},
    {"secureFlash.unavailable", FaultValueKind::FLAG,
     "the secure-flash service's policy query answers that the service is not there (answer bytes 0 and 1 are 0)"},
    {"secureFlash.capsulePathOff", FaultValueKind::FLAG,
     "the policy query answers the service present with its capsule path off (answer byte 1 is 0)"},
    {"secureFlash.refusePiece", FaultValueKind::FLAG_OR_PIECE,
     "the secure-flash service refuses every capsule piece (or the piece at N x 0x10000)"},
    {"secureFlash.refuseMethod", FaultValueKind::FLAG, "the secure-flash service refuses the update method"},
    {"flashService.unavailable", FaultValueKind::FLAG, "the flash service takes no command"},
    // The flash chip and the board's power during an update.
    {"flash.badBlock", FaultValueKind::FLASH_OFFSET, "the cell at OFFSET is stuck: its block never verifies"},
    {"flash.flipOnce", FaultValueKind::FLASH_OFFSET, "the next write over OFFSET flips a bit there; the fault then clears"},
    {"flash.dropWrite", FaultValueKind::FLASH_OFFSET, "every write command that starts at OFFSET is taken and dropped"},
    {"flash.powerLossAfter", FaultValueKind::COUNT,
     "power fails after the N-th flash command: flash and CMOS stay as they were; power returns with the next "
     "process"},
    // The driver's own answers.
    {"driver.resultsZero", FaultValueKind::FLAG,
     "the driver's port writes (SetPortVal, SetPortValReg) are carried out but answer 0"},
    // Physical memory of the driver.
    {"memory.mapFails", FaultValueKind::FLAG, "every mapping of physical memory fails"},
    {"memory.mapFailsAt", FaultValueKind::ADDRESS, "every mapping that starts at ADDRESS fails"},
    {"memory.allocFails", FaultValueKind::FLAG, "every allocation of physical memory fails"},
    {"memory.allocFailsSize", FaultValueKind::SIZE, "every allocation of SIZE bytes fails"},
    {"memory.allocAbove4G", FaultValueKind::FLAG_OR_SIZE,
     "physical allocations (all, or those of SIZE bytes) come from above 4 GiB"},
};

namespace faultcatalogue {
void NotAFaultOfTheCatalogue();   // never defined: naming it in a constant evaluation fails the build
consteval std::size_t IndexOf(std::string_view name) {
    for (std::size_t i = 0; i < std::size(FAULT_CATALOGUE); ++i)
        if (FAULT_CATALOGUE[i].name == name) return i;
    NotAFaultOfTheCatalogue();
    return 0;
}
}  // namespace faultcatalogue

// A fault of the catalogue. Written as a literal ("ec1.dead") it is checked
// when the code is compiled; a name made at run time goes through Of, which
// throws std::logic_error for a name the catalogue lacks.
class FaultName {
public:
    consteval FaultName(const char* name) : index_(faultcatalogue::IndexOf(name)) {}
    static FaultName Of(std::string_view name);
    const FaultInfo& Info() const { return FAULT_CATALOGUE[index_]; }
    std::string Name() const { return std::string(Info().name); }

private:
    struct Index {};
    FaultName(Index, std::size_t index) : index_(index) {}
    std::size_t index_;
};

// The catalogue row of `name`, or nullptr.
const FaultInfo* FindFault(std::string_view name);
// How a kind's value is written ("N µs", "true or a variable name").
std::string_view FaultValueForm(FaultValueKind kind);
// A value of the kind, as boardctl takes it on its command line.
std::string_view FaultValueExample(FaultValueKind kind);
// What is wrong with `value` for the fault ("" when the fault takes it).
std::string FaultValueProblem(const FaultInfo& fault, const nlohmann::json& value);

}  // namespace vboard
