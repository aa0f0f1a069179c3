// Firmware state of the board: UEFI variables, CMOS bytes and the access
// token (which is never printed; it can only be written to a private file).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>

#include "boardctl/command.h"
#include "common/token_file.h"
#include "devices/cmos.h"
#include "devices/ec.h"
#include "firmware/exchange_services.h"
#include "machine/file_read.h"
#include "machine/hex_text.h"
#include "nvram/variable_store.h"

namespace {

using nlohmann::json;
using vboard::u8;
using vboard::u32;

// Turns a missing store into an error message, so the callbacks can work with a reference. Cmos,
// Exchange and Controller below do the same for their parts of the board.
vboard::VariableStore& Store(vboard::Machine& m) {
    vboard::VariableStore* store = vboard::VariablesOf(m);
    if (!store) throw std::runtime_error("this board has no variable store");
    return *store;
}

vboard::Cmos& Cmos(vboard::Machine& m) {
    vboard::Cmos* cmos = vboard::CmosOf(m);
    if (!cmos) throw std::runtime_error("this board has no CMOS");
    return *cmos;
}

// The variable of this name, with this GUID when one is given; a name that
// several GUIDs carry needs the GUID.
const vboard::Variable& FindVariable(vboard::VariableStore& store, const std::string& name, const std::string& guid) {
    // The search goes on after a hit, because only a full pass can show that the name is
    // ambiguous. The result refers to an entry inside the store, so a caller that changes the
    // store should copy what it still needs first.
    const vboard::Variable* found = nullptr;
    for (const vboard::Variable& v : store.All()) {
        if (vboard::FromUtf16(v.name) != name) continue;
        if (!guid.empty() && !(v.guid == vboard::Guid::Parse(guid))) continue;
        // Two variables of one name are an error rather than a choice of the first, so that a set
        // or delete cannot hit the wrong one.
        if (found) throw std::runtime_error("several variables are named " + name + "; give --guid");
        found = &v;
    }
    if (!found) throw std::runtime_error("no variable " + name + (guid.empty() ? "" : " with GUID " + guid));
    return *found;
}

// Twenty bytes give two rows, 000000 with sixteen bytes and 000010 with four. Every row ends in a
// newline, and empty data gives an empty string.
std::string HexDump(const std::vector<u8>& data) {
    std::string out;
    // Holds one piece at a time, not a whole row. The longest piece is the offset, at most 16
    // digits, a space and the terminator, which makes 18 characters.
    char line[32];
    for (std::size_t row = 0; row < data.size(); row += 16) {
        std::snprintf(line, sizeof line, "%06zx ", row);
        out += line;
        for (std::size_t i = row; i < row + 16 && i < data.size(); ++i) {
            std::snprintf(line, sizeof line, " %02x", data[i]);
            out += line;
        }
        out += "\n";
    }
    return out;
}

// Whitespace is dropped before the digits are paired, so "12 34" and "1 2 3 4" both give 0x12
// 0x34. A 0x prefix is refused, as x is no hex digit. Text of spaces alone gives no bytes.
std::vector<u8> ParseHex(const std::string& text) {
    std::string digits;
    // The cast matters for bytes above 0x7F: isspace is undefined for a negative value, and plain
    // char may be signed.
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    if (digits.size() % 2) throw std::runtime_error("hex data needs two digits per byte");
    std::vector<u8> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = vboard::HexDigit(digits[i]), lo = vboard::HexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) throw std::runtime_error("not hex: " + digits.substr(i, 2));
        // The first digit is the high half: "af" is 10 << 4 | 15 = 175, or 0xaf.
        out.push_back(static_cast<u8>(hi << 4 | lo));
    }
    return out;
}

u8 ByteArgument(const std::string& text, const char* what) {
    unsigned long long v = boardctl::ParseNumber(text);
    // Checked before the cast, which would turn 0x1FF into 0xFF and address another register or
    // byte without notice. The second parameter only names the argument in the message.
    if (v > 0xFF) throw std::runtime_error(std::string(what) + " must fit one byte: " + text);
    return static_cast<u8>(v);
}

void VariableCommands(CLI::App& app) {
    auto* variable = app.add_subcommand("variable", "list, show and change the firmware's UEFI variables");
    variable->require_subcommand(1);

    static bool json_ = false;
    auto* list = variable->add_subcommand("list", "list the variables");
    list->add_flag("--json", json_, "machine-readable output");
    list->callback([] {
        vboard::VariableStore& store = Store(boardctl::OpenBoard());
        if (json_) {
            std::cout << store.Show()["variables"].dump(2) << "\n";
            return;
        }
        for (const vboard::Variable& v : store.All())
            std::printf("%s  %-32s  attributes 0x%x  %zu bytes\n", v.guid.Text().c_str(),
                        vboard::FromUtf16(v.name).c_str(), v.attributes, v.data.size());
    });

    // Shared by show, set and delete, of which one runs per call of the tool. They are static
    // because the parser fills them after this function has returned.
    static std::string name, guid;
    static std::string offsetText, widthText = "1";
    auto* show = variable->add_subcommand("show", "show a variable's data, or one field of it");
    show->add_option("name", name, "variable name")->required();
    show->add_option("--guid", guid, "vendor GUID (needed when several variables share the name)");
    show->add_option("--offset", offsetText, "show only the field at this offset");
    show->add_option("--width", widthText, "field width in bytes (1, 2 or 4)");
    show->add_flag("--json", json_, "machine-readable output");
    show->callback([] {
        vboard::VariableStore& store = Store(boardctl::OpenBoard());
        const vboard::Variable& v = FindVariable(store, name, guid);
        if (!offsetText.empty()) {
            u32 value = 0;
            u32 offset = static_cast<u32>(boardctl::ParseNumber(offsetText));
            u32 width = static_cast<u32>(boardctl::ParseNumber(widthText));
            // The store decides whether the field exists; a width it does not support or a field
            // outside the data comes back as false and becomes the error below.
            if (!store.ReadField(v.guid, v.name, offset, width, value))
                throw std::runtime_error("no field of width " + widthText + " at offset " + offsetText);
            if (json_)
                std::cout << json{{"offset", offset}, {"width", width}, {"value", value}}.dump() << "\n";
            else
                std::printf("0x%0*x\n", static_cast<int>(2 * width), value);
            return;
        }
        if (json_) {
            std::string hex;
            // Two hex digits and the terminator.
            char cell[3];
            for (u8 b : v.data) {
                std::snprintf(cell, sizeof cell, "%02x", b);
                hex += cell;
            }
            std::cout << json{{"guid", v.guid.Text()}, {"name", vboard::FromUtf16(v.name)},
                              {"attributes", v.attributes}, {"size", v.data.size()}, {"data", hex}}
                             .dump(2)
                      << "\n";
            return;
        }
        std::printf("%s  %s  attributes 0x%x  %zu bytes\n%s", v.guid.Text().c_str(), vboard::FromUtf16(v.name).c_str(),
                    v.attributes, v.data.size(), HexDump(v.data).c_str());
    });

    static std::string valueText, dataText, attributesText, createText;
    auto* set = variable->add_subcommand("set", "change a field of a variable, or all of its data");
    set->add_option("name", name, "variable name")->required();
    set->add_option("--guid", guid, "vendor GUID");
    set->add_option("--offset", offsetText, "offset of the field to change");
    set->add_option("--width", widthText, "field width in bytes (1, 2 or 4)");
    set->add_option("--value", valueText, "new value of the field");
    set->add_option("--data", dataText, "new data of the whole variable, in hex");
    set->add_option("--attributes", attributesText, "new attributes");
    set->add_option("--create", createText, "create the variable with this many zero bytes if it does not exist");
    set->callback([] {
        vboard::VariableStore& store = Store(boardctl::OpenBoard());
        // Creation comes first so that the search below finds the new variable and the same
        // command can also fill it. The GUID is required because a new name has no entry to take
        // one from.
        if (!createText.empty()) {
            if (guid.empty()) throw std::runtime_error("--create needs --guid");
            store.Define(vboard::Guid::Parse(guid), vboard::ToUtf16(name),
                         static_cast<u32>(boardctl::ParseNumber(createText)));
        }
        const vboard::Variable& v = FindVariable(store, name, guid);
        // Copies, because v refers to an entry of the store and the calls below change that store
        // while still using GUID and name.
        const vboard::Guid g = v.guid;
        const std::u16string n = v.name;
        // Without --attributes the present ones are passed on, so replacing the data does not
        // change them.
        u32 attributes = attributesText.empty() ? v.attributes : static_cast<u32>(boardctl::ParseNumber(attributesText));
        // --data wins over --offset and --value when all are given. It replaces the whole content,
        // so the variable takes the length of the new data.
        if (!dataText.empty()) {
            store.Set(g, n, attributes, ParseHex(dataText));
        } else if (!offsetText.empty() && !valueText.empty()) {
            if (!store.WriteField(g, n, static_cast<u32>(boardctl::ParseNumber(offsetText)),
                                  static_cast<u32>(boardctl::ParseNumber(widthText)),
                                  static_cast<u32>(boardctl::ParseNumber(valueText))))
                throw std::runtime_error("no field of width " + widthText + " at offset " + offsetText);
            // The variable is looked up again to get its data with the field just written. Set
            // replaces data and attributes together, so passing the earlier data would undo the
            // change.
            if (!attributesText.empty()) store.Set(g, n, attributes, FindVariable(store, name, guid).data);
        } else if (!attributesText.empty()) {
            store.Set(g, n, attributes, v.data);
        } else if (createText.empty()) {
            throw std::runtime_error("give --offset and --value, --data or --attributes");
        }
    });

    auto* erase = variable->add_subcommand("delete", "delete a variable");
    erase->add_option("name", name, "variable name")->required();
    erase->add_option("--guid", guid, "vendor GUID");
    erase->callback([] {
        vboard::VariableStore& store = Store(boardctl::OpenBoard());
        const vboard::Variable& v = FindVariable(store, name, guid);
        // The temporary copies keep the key alive during the call. Passing v's own members would
        // hand Erase references into the entry that it removes.
        store.Erase(vboard::Guid(v.guid), std::u16string(v.name));
    });
}

void CmosCommands(CLI::App& app) {
    auto* cmos = app.add_subcommand("cmos", "show and change CMOS bytes (both banks, indexes 0x00-0xFF)");
    cmos->require_subcommand(1);

    static bool json_ = false;
    auto* show = cmos->add_subcommand("show", "show all 256 bytes");
    show->add_flag("--json", json_, "machine-readable output");
    show->callback([] {
        vboard::Cmos& c = Cmos(boardctl::OpenBoard());
        if (json_) {
            json bytes = json::array();
            // The array has one number per index, so the position in the list is the CMOS index.
            for (unsigned i = 0; i < 256; ++i) bytes.push_back(c.Byte(static_cast<u8>(i)));
            std::cout << json{{"bytes", bytes}}.dump() << "\n";
            return;
        }
        for (unsigned row = 0; row < 256; row += 16) {
            std::printf("%02x:", row);
            // Row and column add up to the index: row 0x70, column 3 is byte 0x73. The largest sum
            // is 0xF0 + 15 = 0xFF, so the cast loses nothing.
            for (unsigned i = 0; i < 16; ++i) std::printf(" %02x", c.Byte(static_cast<u8>(row + i)));
            std::printf("\n");
        }
    });

    static std::string indexText, valueText;
    auto* get = cmos->add_subcommand("get", "show one byte");
    get->add_option("index", indexText, "CMOS index")->required();
    get->callback([] {
        vboard::Cmos& c = Cmos(boardctl::OpenBoard());
        std::printf("0x%02x\n", c.Byte(ByteArgument(indexText, "the index")));
    });

    auto* set = cmos->add_subcommand("set", "change one byte");
    set->add_option("index", indexText, "CMOS index")->required();
    set->add_option("value", valueText, "new byte")->required();
    set->callback([] {
        vboard::Cmos& c = Cmos(boardctl::OpenBoard());
        // Both arguments are evaluated before SetByte is entered, so a bad index or value throws
        // while the byte is still unchanged.
        c.SetByte(ByteArgument(indexText, "the index"), ByteArgument(valueText, "the value"));
    });
}

vboard::ExchangeServices& Exchange(vboard::Machine& m) {
    vboard::ExchangeServices* exchange = vboard::ExchangeOf(m);
    if (!exchange) throw std::runtime_error("this board has no token service");
    return *exchange;
}

void TokenCommands(CLI::App& app) {
    auto* token = app.add_subcommand("token", "the board's accepted access token (never shown)");
    token->require_subcommand(1);

    static std::string file;
    static bool force = false;
    auto* exportCommand = token->add_subcommand("export", "write the token to a file only its owner can read");
    exportCommand->add_option("file", file, "file to write (for tweakctl --token-file)")->required();
    exportCommand->add_flag("--force", force, "replace an existing file");
    exportCommand->callback([] {
        const std::vector<u8>& secret = Exchange(boardctl::OpenBoard()).AccessToken();
        int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (force ? O_TRUNC : O_EXCL);
        int fd = ::open(file.c_str(), flags, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + file + (force ? "" : " (exists? use --force)"));
        bool ok = ::fchmod(fd, 0600) == 0 &&
                  ::write(fd, secret.data(), secret.size()) == static_cast<ssize_t>(secret.size());
        ok = ::close(fd) == 0 && ok;
        if (!ok) throw std::runtime_error("cannot write " + file);
        std::printf("access token written to %s (%zu bytes, mode 0600)\n", file.c_str(), secret.size());
    });

    auto* import = token->add_subcommand("import", "make the token in a file the accepted one");
    import->add_option("file", file, "file of exactly 260 bytes")->required();
    import->callback([] {
        std::vector<u8> secret = cli::ReadTokenFile(file);
        if (secret.size() != vboard::ACCESS_TOKEN_LENGTH)
            throw std::runtime_error("an access token is 260 bytes; " + file + " has " + std::to_string(secret.size()));
        Exchange(boardctl::OpenBoard()).SetAccessToken(std::move(secret));
        std::printf("access token replaced\n");
    });

    auto* renew = token->add_subcommand("new", "make a fresh random token the accepted one");
    renew->callback([] {
        Exchange(boardctl::OpenBoard()).NewAccessToken();
        std::printf("access token replaced\n");
    });
}

vboard::EmbeddedController& Controller(vboard::Machine& m, const std::string& name) {
    // The names are matched exactly, so "EC1" is refused. An unknown name and a null answer for a
    // known one end in the same error.
    vboard::EmbeddedController* ec = name == "ec1" ? vboard::Ec1(m) : name == "ec2" ? vboard::Ec2(m) : nullptr;
    if (!ec) throw std::runtime_error("no embedded controller " + name + " (ec1 or ec2)");
    return *ec;
}

void EcCommands(CLI::App& app) {
    auto* ec = app.add_subcommand("ec", "read and change the embedded controllers' banked registers");
    ec->require_subcommand(1);
    static std::string controller, bankText, regText, valueText;
    auto* get = ec->add_subcommand("get", "show one register");
    get->add_option("controller", controller, "ec1 or ec2")->required();
    get->add_option("bank", bankText, "bank")->required();
    get->add_option("register", regText, "register")->required();
    get->callback([] {
        vboard::EmbeddedController& c = Controller(boardctl::OpenBoard(), controller);
        // Bank and register together select the byte, and each must fit one byte. C++ does not fix
        // which argument is evaluated first, so if both are bad either may be reported.
        std::printf("0x%02x\n", c.Read(ByteArgument(bankText, "the bank"), ByteArgument(regText, "the register")));
    });
    auto* set = ec->add_subcommand("set", "change one stored register (no register behaviour runs)");
    set->add_option("controller", controller, "ec1 or ec2")->required();
    set->add_option("bank", bankText, "bank")->required();
    set->add_option("register", regText, "register")->required();
    set->add_option("value", valueText, "new byte")->required();
    set->callback([] {
        vboard::EmbeddedController& c = Controller(boardctl::OpenBoard(), controller);
        // All three numbers are checked before Write is entered, so a bad one leaves the register
        // as it was.
        c.Write(ByteArgument(bankText, "the bank"), ByteArgument(regText, "the register"),
                ByteArgument(valueText, "the value"));
    });
}

// Each function adds one top-level command with its own subcommands and option variables. None
// depends on another, so the order here matters only for the help listing.
void Setup(CLI::App& app) {
    EcCommands(app);
    VariableCommands(app);
    CmosCommands(app);
    TokenCommands(app);
}

}  // namespace

// Only registers Setup; no board is opened until one of the callbacks runs.
BOARDCTL_COMMANDS(Setup);
