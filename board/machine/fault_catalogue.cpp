// The fault catalogue's lookups and the check of a fault's value.
#include "machine/fault_catalogue.h"

namespace vboard {

namespace {

// What each kind accepts: true/false, an unsigned number up to `max`, a text,
// a list of numbers.
struct KindRow {
    FaultValueKind kind;
    std::string_view form;
    std::string_view example;
    // Whether true is accepted; false is accepted for every kind, whatever this says.
    bool flag;
    bool number;
    // Inclusive bound for a plain number and also for each item of a list; it is not consulted in
    // rows that take neither.
    unsigned long long max;
    bool text;
    bool list;
};

constexpr unsigned long long ANY = ~0ull;

// Looked up by kind, not by position, so the order is free, but each enumerator needs a row or
// RowOf throws.
constexpr KindRow KINDS[] = {
    {FaultValueKind::FLAG, "true", "true", true, false, 0, false, false},
    {FaultValueKind::MICROSECONDS, "N (µs)", "500", false, true, ANY, false, false},
    {FaultValueKind::FLAG_OR_MICROSECONDS, "true or N (µs)", "500", true, true, ANY, false, false},
    {FaultValueKind::FLAG_OR_ATTEMPTS, "true or N (attempts)", "100", true, true, ANY, false, false},
    {FaultValueKind::COUNT, "N", "40", false, true, ANY, false, false},
    {FaultValueKind::FLASH_OFFSET, "OFFSET", "0x1B4F024", false, true, 0xFFFFFFFF, false, false},
    {FaultValueKind::ADDRESS, "ADDRESS", "0xE0000000", false, true, ANY, false, false},
    {FaultValueKind::SIZE, "SIZE", "128", false, true, 0xFFFFFFFF, false, false},
    {FaultValueKind::FLAG_OR_SIZE, "true or SIZE", "17", true, true, 0xFFFFFFFF, false, false},
    {FaultValueKind::FLAG_OR_PIECE, "true or N (piece)", "3", true, true, ANY, false, false},
    {FaultValueKind::FLAG_OR_VARIABLE, "true or a variable name", "MbSwVar", true, false, 0, true, false},
    {FaultValueKind::FLAG_OR_ADDRESSES, "true, an address or a list of them", "[144, 146]", true, true, 0xFF, false,
     true},
    {FaultValueKind::ERROR_BYTE, "N (0-255)", "134", false, true, 0xFF, false, false},
};

const KindRow& RowOf(FaultValueKind kind) {
    for (const KindRow& row : KINDS)
        if (row.kind == kind) return row;
    throw std::logic_error("a fault value kind without its row");
}

bool NumberWithin(const nlohmann::json& value, unsigned long long max) {
    // Unsigned values go first because is_number_integer is true for them too, and one above the
    // long long range would turn negative in the branch below.
    if (value.is_number_unsigned()) return value.get<unsigned long long>() <= max;
    // A json built from a signed int lands here; the sign is tested before the cast, so -1 cannot
    // pass as a huge number. Floats such as 500.0 match neither branch.
    if (value.is_number_integer()) return value.get<long long>() >= 0 && static_cast<unsigned long long>(value.get<long long>()) <= max;
    return false;
}

}  // namespace

// The index found here is what Info() later uses unchecked, so an unknown name has to throw.
FaultName FaultName::Of(std::string_view name) {
    for (std::size_t i = 0; i < std::size(FAULT_CATALOGUE); ++i)
        if (FAULT_CATALOGUE[i].name == name) return FaultName(Index{}, i);
    throw std::logic_error("\"" + std::string(name) + "\" is not a fault of the board's catalogue");
}

// The pointer refers to the constant table, so it stays valid and is not to be freed.
const FaultInfo* FindFault(std::string_view name) {
    for (const FaultInfo& fault : FAULT_CATALOGUE)
        if (fault.name == name) return &fault;
    return nullptr;
}

std::string_view FaultValueForm(FaultValueKind kind) { return RowOf(kind).form; }

std::string_view FaultValueExample(FaultValueKind kind) { return RowOf(kind).example; }

std::string FaultValueProblem(const FaultInfo& fault, const nlohmann::json& value) {
    const KindRow& row = RowOf(fault.kind);
    // False switches a fault off, so even a kind without the flag form takes it.
    if (value.is_boolean() && (row.flag || !value.get<bool>())) return "";
    if (row.number && NumberWithin(value, row.max)) return "";
    if (row.text && value.is_string() && !value.get<std::string>().empty()) return "";
    // An empty list is refused. For smbus.0.nack, [144, 146] passes, while [144, 300] fails
    // because 300 exceeds 0xFF.
    if (row.list && value.is_array() && !value.empty()) {
        bool all = true;
        for (const auto& item : value) all = all && NumberWithin(item, row.max);
        if (all) return "";
    }
    // Reached when no form matched, null included: ec1.slow given true yields "ec1.slow takes N
    // (µs), not true".
    return std::string(fault.name) + " takes " + std::string(row.form) + ", not " + value.dump();
}

}  // namespace vboard
