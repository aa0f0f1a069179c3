// The firmware's fan, monitor and lighting variables as a freshly set-up
// board holds them. They are filled in when a board is built; a saved state
// replaces them afterwards, and a variable the profile presets is left alone.
#include <utility>
#include <vector>

#include "devices/pt21.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

// GUID of "CpuTempMaxLimit" and "Pt21TempPcdItem".
const char* PLATFORM_GUID_TEXT = "4034591C-48EA-4CDC-864F-E7CB61CFD0F2";

constexpr unsigned FAN_BLOCK = 48;          // per fan in "VornAeriSetupData"
constexpr unsigned AERI_SETUP_SIZE = 208;   // four fan blocks and the spare profile byte at 200

struct FanSetup {
    u8 control;       // 0: follow the detected mode
    u8 lowLimit;      // lowest speed code: 0 none, c: (c + 1) * 100 rpm
    u8 profile;       // 0..4
};
constexpr FanSetup FAN_SETUP[] = {
    {0, 1, 2},   // CPU fan
    {0, 1, 2},   // chassis fan
    {0, 0, 2},   // extra-flow fan (may stop)
    {0, 0, 2},   // AIO pump
};
// Mode the firmware detected per header number (1: the first fixed mode).
constexpr std::pair<unsigned, u8> DETECTED_MODES[] = {{0, 1}, {1, 1}, {5, 1}, {6, 1}};

constexpr u8 CPU_TEMP_MAX_LIMIT = 85;       // °C
constexpr unsigned HWM_STATUS_CHASSIS = 16;
constexpr u8 HWM_DEVICE_PRESENT = 1;        // 2 would mean "not fitted"
constexpr u8 LUMO_WDL = 0;                  // "SetupLedData" byte 3
constexpr u8 LED_S0_STATE = 2;              // byte 4: lit in S0, companion off

void Put32(std::vector<u8>& data, unsigned offset, u32 value) {
    for (unsigned i = 0; i < 4; ++i) data[offset + i] = static_cast<u8>(value >> (8 * i));
}

class CoolingVariables : public Device {
public:
    const char* Name() const override { return "cooling_variables"; }
    void Attach(Machine& machine) override {
        VariableStore* store = VariablesOf(machine);
        if (!store) return;
        Guid setup = Guid::Parse(SETUP_GUID_TEXT);
        Guid platform = Guid::Parse(PLATFORM_GUID_TEXT);
        const json presets = machine.Profile().value("variables", json::array());
        auto create = [store, &presets](const Guid& guid, const char* name, std::vector<u8> data) {
            for (const json& v : presets)
                if (v.value("name", "") == name && Guid::Parse(v.value("guid", "")) == guid) return;
            // A variable another part defined larger keeps its size and its other bytes.
            u32 attributes = EFI_VARIABLE_DEFAULT;
            if (const Variable* existing = store->Find(guid, ToUtf16(name))) {
                attributes = existing->attributes;
                if (existing->data.size() > data.size())
                    data.insert(data.end(), existing->data.begin() + static_cast<long>(data.size()), existing->data.end());
            }
            store->Set(guid, ToUtf16(name), attributes, std::move(data));
        };

        std::vector<u8> aeri(AERI_SETUP_SIZE, 0);
        for (unsigned i = 0; i < std::size(FAN_SETUP); ++i) {
            aeri[i * FAN_BLOCK + 0] = FAN_SETUP[i].control;
            aeri[i * FAN_BLOCK + 7] = FAN_SETUP[i].lowLimit;
            aeri[i * FAN_BLOCK + 8] = FAN_SETUP[i].profile;
        }
        create(setup, "VornAeriSetupData", aeri);

        std::vector<u8> features(8, 0);
        for (auto& [header, mode] : DETECTED_MODES) features[header] = mode;
        create(setup, "VornFanSetupFeatures", features);

        std::vector<u8> status(32, 0);
        status[HWM_STATUS_CHASSIS] = HWM_DEVICE_PRESENT;
        create(setup, "VornHwmDeviceStatus", status);

        std::vector<u8> led(16, 0);
        led[3] = LUMO_WDL;
        led[4] = LED_S0_STATE;
        create(setup, "SetupLedData", led);

        create(platform, "CpuTempMaxLimit", std::vector<u8>{CPU_TEMP_MAX_LIMIT});

        // Where the chipset sits: present, its upstream bridge, the downstream
        // port of the long route.
        Pt21::Path path;
        if (auto* pt21 = machine.Get<Pt21>(Pt21::NAME)) path = pt21->Topology();
        std::vector<u8> pcd(12, 0);
        Put32(pcd, 0, 1);
        Put32(pcd, 4, path.bridgeBus << 20 | path.bridgeDevice << 15 | path.bridgeFunction << 12);
        pcd[8] = static_cast<u8>(path.downstreamDevice);
        create(platform, "Pt21TempPcdItem", pcd);
    }
};

std::unique_ptr<Device> MakeCoolingVariables(const json&) { return std::make_unique<CoolingVariables>(); }

}  // namespace

VBOARD_DEVICE_ORDERED("cooling_variables", MakeCoolingVariables, 50);

}  // namespace vboard
