// The firmware's UEFI variable store: (vendor GUID, name) to attributes and
// data. It is saved with the board state, so a variable written by one tool
// is seen by the next. Every SMI service that touches variables (the field
// exchange, the variable service of the update library) works on this store.
//
// The board's own variables are defined with their sizes when a state is
// created; a profile adds or presets others:
//   "variables": [{"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
//                  "name": "AutoDetectData", "attributes": 7, "size": 256,
//                  "bytes": {"70": 1}}]
// Parts of the board that need a variable of their own call Define() in
// Attach (built after the store: order above VARIABLE_STORE_ORDER).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

constexpr int VARIABLE_STORE_ORDER = -20;

// A GUID in its 16-byte little-endian memory layout.
struct Guid {
    std::array<u8, 16> bytes{};
    // "A3A3B874-7636-4182-BA1E-F52C584494E3"; throws std::invalid_argument.
    static Guid Parse(const std::string& text);
    static Guid FromBytes(const void* sixteen);
    std::string Text() const;
    bool operator==(const Guid&) const = default;
};

inline const char* SETUP_GUID_TEXT = "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9";
inline const char* OC_SETTINGS_GUID_TEXT = "A3A3B874-7636-4182-BA1E-F52C584494E3";

// EFI variable attributes.
constexpr u32 EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr u32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
constexpr u32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
constexpr u32 EFI_VARIABLE_DEFAULT = 0x7;

struct Variable {
    Guid guid;
    std::u16string name;
    u32 attributes = EFI_VARIABLE_DEFAULT;
    std::vector<u8> data;
};

std::u16string ToUtf16(const std::string& text);   // ASCII/Latin-1 names
std::string FromUtf16(const std::u16string& text);

class VariableStore : public Device {
public:
    explicit VariableStore(const json& profile);
    const char* Name() const override { return "variables"; }
    VBOARD_DEVICE_STATE;

    const std::vector<Variable>& All() const { return variables_; }
    const Variable* Find(const Guid& guid, const std::u16string& name) const;
    // Creates or replaces a variable (marks the board state changed).
    void Set(const Guid& guid, const std::u16string& name, u32 attributes, std::vector<u8> data);
    bool Erase(const Guid& guid, const std::u16string& name);
    // Creates the variable zero-filled with this size unless it exists.
    void Define(const Guid& guid, const std::u16string& name, u32 size, u32 attributes = EFI_VARIABLE_DEFAULT);

    // A little-endian field of width 1, 2 or 4 bytes that lies wholly inside
    // the variable's data; false (nothing changed) otherwise.
    bool ReadField(const Guid& guid, const std::u16string& name, u32 offset, u32 width, u32& value) const;
    bool WriteField(const Guid& guid, const std::u16string& name, u32 offset, u32 width, u32 value);

private:
    Variable* FindMutable(const Guid& guid, const std::u16string& name);
    void Changed();

    json profile_;
    Machine* machine_ = nullptr;
    std::vector<Variable> variables_;
    std::vector<Variable> defaults_;   // the store as the profile makes it, before any saved state
};

VariableStore* VariablesOf(Machine& machine);

}  // namespace vboard
