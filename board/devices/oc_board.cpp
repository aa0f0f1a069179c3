// What the overclocking items find on the board besides the controllers
// themselves: the firmware's variable with the misc regulator kind, the
// processor topology and overclocking switches the firmware detected, the
// strap of the wide VDDIO range, and the power-on setting of the misc rail's
// regulator. The PMICs and regulators themselves sit behind the SMBus hosts
// ("smbus": {"pmics": [...]}).
//
// Profile ("overclock"):
//   "miscIcDevice": n          kind of the misc-rail regulator (1 EC interface
//                              in mV, 2 SMBus regulator, 3 EC rail, 4 EC
//                              interface in 5 mV; 0 none)
//   "autoDetect": {"70": 1}    bytes of "AutoDetectData" (70: overclocking
//                              allowed, 71: feature flags)
//   "ocSettings": {"1971": 1}  bytes of the OC settings variable
//   "ocSettingsWords": {"1053": 4800}  32-bit fields of the OC settings variable
//   "topology": [[255, 0]]     per die the core-enable masks of its two
//                              complexes (default: the processor's cores on die 0)
//   "wideRangeStrap": 0        level of Super I/O GPIO 61 (0: the board takes
//                              the wide VDDIO range)
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "devices/processor.h"
#include "devices/smbus.h"
#include "devices/superio.h"
#include "machine/machine.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

constexpr int OC_BOARD_ORDER = 30;   // after the store, the SMBus hosts, the Super I/O and the processor

const char* const MISC_IC_GUID_TEXT = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";
constexpr u8 MISC_IC_DEFAULT = 2;    // the SMBus regulator
constexpr u32 OC_SETTINGS_SIZE = 4096;   // fields up to 2351 are in use

constexpr u32 AUTO_OVERCLOCK_ALLOWED = 70;
constexpr u32 AUTO_DIE_ENABLED = 18;
constexpr u32 AUTO_COMPLEX_ENABLED = 26;
constexpr u32 AUTO_CORE_MASK = 42;
constexpr unsigned DIES = 8;
constexpr unsigned CORES_PER_COMPLEX = 8;

// The misc rail's regulator: SMBus controller 1, address 0x26, register 1
// holds its step code.
constexpr u8 REGULATOR_ADDRESS = 0x26;
constexpr u8 MISC_STEP_CENTRE = 0x84;

// Super I/O GPIO 61 (group 6, bit 1): logical device 7, direction 0xF4.
constexpr unsigned WIDE_RANGE_PIN = 61;
constexpr u8 WIDE_RANGE_LDN = 7;
constexpr u8 WIDE_RANGE_DIRECTION = 0xF4;
constexpr u8 WIDE_RANGE_BIT = 0x02;

u32 Offset(const std::string& key) { return static_cast<u32>(std::stoul(key, nullptr, 0)); }

class OcBoard : public Device {
public:
    explicit OcBoard(const json& profile) : settings_(profile.value("overclock", json::object())) {}
    const char* Name() const override { return "overclock"; }

    void Attach(Machine& machine) override {
        Variables(machine);
        Regulators(machine);
        Strap(machine);
    }

private:
    void Variables(Machine& machine) {
        VariableStore* store = VariablesOf(machine);
        if (!store) return;
        const Guid oc = Guid::Parse(OC_SETTINGS_GUID_TEXT), setup = Guid::Parse(SETUP_GUID_TEXT);
        const std::u16string ocName = ToUtf16("VARSTORE_OCMR_SETTINGS_NAME"), autoName = ToUtf16("AutoDetectData");
        if (const Variable* v = store->Find(oc, ocName); v && v->data.size() < OC_SETTINGS_SIZE) {
            std::vector<u8> data = v->data;
            data.resize(OC_SETTINGS_SIZE);
            store->Set(oc, ocName, v->attributes, std::move(data));
        }
        store->Define(oc, ocName, OC_SETTINGS_SIZE);
        store->Define(setup, autoName, 256);

        std::vector<u8> kind{static_cast<u8>(settings_.value("miscIcDevice", MISC_IC_DEFAULT))};
        store->Set(Guid::Parse(MISC_IC_GUID_TEXT), ToUtf16("MiscIcDevice"), EFI_VARIABLE_DEFAULT, kind);

        store->WriteField(setup, autoName, AUTO_OVERCLOCK_ALLOWED, 1, 1);
        // The topology the firmware found: dies, their complexes and cores.
        json topology = settings_.value("topology", json());
        if (!topology.is_array()) {
            unsigned cores = 8;
            if (auto* p = machine.Get<Processor>(Processor::NAME)) cores = p->Model().cores;
            topology = json::array();
            json die = json::array();
            for (unsigned c = 0; c < 2; ++c) {
                unsigned n = cores > c * CORES_PER_COMPLEX ? std::min(cores - c * CORES_PER_COMPLEX, CORES_PER_COMPLEX) : 0;
                die.push_back(static_cast<u8>((1u << n) - 1));
            }
            topology.push_back(die);
        }
        for (unsigned d = 0; d < DIES; ++d) {
            const bool present = d < topology.size();
            store->WriteField(setup, autoName, AUTO_DIE_ENABLED + d, 1, present ? 1 : 0);
            for (unsigned c = 0; c < 2; ++c) {
                u8 mask = present && c < topology[d].size() ? topology[d][c].get<u8>() : 0;
                store->WriteField(setup, autoName, AUTO_COMPLEX_ENABLED + 2 * d + c, 1, mask ? 1 : 0);
                store->WriteField(setup, autoName, AUTO_CORE_MASK + 2 * d + c, 1, mask);
            }
        }
        Preset(*store, setup, autoName, "autoDetect", 1);
        Preset(*store, oc, ocName, "ocSettings", 1);
        Preset(*store, oc, ocName, "ocSettingsWords", 4);
    }

    // Fields of a variable named in the profile section `key`: {"offset": value}.
    void Preset(VariableStore& store, const Guid& guid, const std::u16string& name, const char* key, u32 width) {
        if (!settings_.contains(key)) return;
        const json& fields = settings_[key];
        for (auto it = fields.begin(); it != fields.end(); ++it)
            store.WriteField(guid, name, Offset(it.key()), width, it->get<u32>());
    }

    // The misc regulator comes up with no offset (step code 0x84).
    void Regulators(Machine& machine) {
        auto* smbus = machine.Get<SmbusHosts>(SmbusHosts::NAME);
        if (!smbus) return;
        if (auto* misc = dynamic_cast<SmbusRegisterFile*>(smbus->Target(1, REGULATOR_ADDRESS)))
            misc->SetReg(1, MISC_STEP_CENTRE);
    }

    void Strap(Machine& machine) {
        auto* sio = machine.Get<SuperIo>(SuperIo::NAME);
        if (!sio) return;
        sio->SetReg(WIDE_RANGE_LDN, WIDE_RANGE_DIRECTION,
                    static_cast<u8>(sio->Reg(WIDE_RANGE_LDN, WIDE_RANGE_DIRECTION) | WIDE_RANGE_BIT));
        sio->SetPinInput(WIDE_RANGE_PIN, settings_.value("wideRangeStrap", 0) != 0);
    }

    json settings_;
};

std::unique_ptr<Device> MakeOcBoard(const json& profile) { return std::make_unique<OcBoard>(profile); }

}  // namespace

VBOARD_DEVICE_ORDERED("overclock", MakeOcBoard, OC_BOARD_ORDER);

}  // namespace vboard
