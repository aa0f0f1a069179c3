/*
 * Keeps one block of setting bytes per rail and function and puts a single staging window in front
 * of them on the embedded controller's registers. LoadWindow copies the selected block into the
 * window, host writes change only the window, and Trigger copies it back into the block it was
 * loaded from. Trigger also raises a pending bit, which Tick drops later. The setters and Load
 * change the blocks directly and then reload the window so that it shows the new bytes.
 */
#include "devices/ec_vrm.h"

#include <cstdio>
#include <memory>
#include <string>

namespace vboard {

namespace {

constexpr u8 FN_LOAD_LINE = 0, FN_FREQUENCY = 2, FN_DUTY = 3, FN_PHASE = 4;
// Trigger bit of each function (functions 1 and others have none).
constexpr u8 kTriggerBit[EcVrm::FUNCTIONS] = {0x01, 0x00, 0x04, 0x08, 0x10};

// The value in first is a register number, so 0x2B lands at index 1 of the block. Bytes that no
// row covers stay zero.
struct DefaultBytes {
    unsigned rail, function;
    u8 first;
    std::vector<u8> bytes;
};

// What the controller runs after power-on: load line AUTO with its
// calibration block, 2198 / 2248 switching-frequency words, spread spectrum
// on, K.Scan duty control, standard phase control on both rails.
const std::vector<DefaultBytes>& Defaults() {
    // The load line row has 39 bytes and fills 0x2A to 0x50 exactly. The constructor copies
    // without a bounds check, so no row may run past 0x50.
    static const std::vector<DefaultBytes> defaults = {
        {0, FN_LOAD_LINE, 0x2A, {130, 30, 130, 99, 120, 20, 100, 99, 40, 1,  135, 30, 150, 34, 130, 30, 125, 131, 50,
                                 1,   135, 65, 130, 131, 110, 50, 95, 131, 50, 1, 0,   0,  0,   1,  94,  1,  7,  0, 0}},
        {0, FN_FREQUENCY, 0x2A, {0x00, 0x08, 0x96, 0x01, 0x0A, 0x00, 0x00, 0x82, 0x87}},
        {0, FN_DUTY, 0x2A, {0, 0, 0, 0, 0, 0, 0, 1}},
        {0, FN_PHASE, 0x2B, {0x00, 0xC0, 0x00, 0x07}},
        {1, FN_FREQUENCY, 0x2A, {0x00, 0x08, 0xC8, 0x00, 0x00, 0x00, 0x00, 0x82, 0x87}},
        {1, FN_PHASE, 0x2B, {0x00, 0x00, 0x00, 0x03, 0x00}},
    };
    return defaults;
}

json DataJson(const EcVrm::Data& data) {
    json out = json::array();
    for (u8 b : data) out.push_back(b);
    return out;
}

// "82 1E 82 ..." from register 0x2A on, for people.
std::string DataText(const EcVrm::Data& data) {
    std::string out;
    char byte[4];
    for (u8 b : data) {
        std::snprintf(byte, sizeof byte, out.empty() ? "%02X" : " %02X", b);
        out += byte;
    }
    return out;
}

}  // namespace

EcVrm::EcVrm(const json& profile) {
    for (const DefaultBytes& d : Defaults())
        for (size_t i = 0; i < d.bytes.size(); ++i) settings_[d.rail][d.function][d.first - DATA_FIRST + i] = d.bytes[i];
    const json vrm = profile.value(NAME, json::object());
    // Read as an int and cut to eight bits, so the profile has to keep it within 0 to 255; 300
    // would become 44.
    inputCurrent_ = vrm.value("inputCurrent", 30);
}

// The window and the pending bits are not stored, so staged bytes that were not triggered are lost
// over a save and load.
void EcVrm::Save(json& state) const {
    json rails = json::array();
    for (auto& functions : settings_) {
        json list = json::array();
        for (auto& data : functions) list.push_back(DataJson(data));
        rails.push_back(list);
    }
    state["settings"] = rails;
    state["inputCurrent"] = inputCurrent_;
}

void EcVrm::Load(const json& state) {
    inputCurrent_ = state.value("inputCurrent", inputCurrent_);
    if (!state.contains("settings")) return;
    const json& rails = state["settings"];
    // Both sizes bound the loops: a shorter saved list leaves the remaining bytes as they are, and
    // extra entries are ignored.
    for (unsigned r = 0; r < RAILS && r < rails.size(); ++r)
        for (unsigned f = 0; f < FUNCTIONS && f < rails[r].size(); ++f)
            for (unsigned i = 0; i < DATA_SIZE && i < rails[r][f].size(); ++i)
                settings_[r][f][i] = rails[r][f][i].get<u8>();
    LoadWindow();
}

void EcVrm::Tick(u64 nowUs) {
    // One timestamp serves all functions, so a later command extends an earlier one's wait:
    // triggers at 1000 and 1100 us both clear at the first tick from 1300 us on.
    if (pending_ && nowUs - pendingSinceUs_ >= COMMAND_TIME_US) pending_ = 0;
}

json EcVrm::Show() const {
    json out;
    out["rail"] = windowRail_;
    out["function"] = windowFunction_;
    out["pending"] = pending_ | heldPending_;
    out["inputCurrent"] = inputCurrent_;
    const char* railNames[RAILS] = {"cpu", "soc"};
    for (unsigned r = 0; r < RAILS; ++r)
        for (unsigned f = 0; f < FUNCTIONS; ++f) {
            char key[32];
            std::snprintf(key, sizeof key, "%s.function%u", railNames[r], f);
            out[key] = DataText(settings_[r][f]);
        }
    return out;
}

void EcVrm::SetSetting(unsigned rail, unsigned function, const Data& data) {
    settings_.at(rail).at(function) = data;
    // Reloading discards whatever the host had staged but not triggered.
    LoadWindow();
    if (machine_) machine_->Touch();
}

void EcVrm::SetSettingRegister(unsigned rail, unsigned function, u8 reg, u8 value) {
    // Register 0x2C becomes index 2. A number below 0x2A wraps to a huge index, so at() throws for
    // it just as it does above 0x50.
    settings_.at(rail).at(function).at(reg - DATA_FIRST) = value;
    LoadWindow();
    if (machine_) machine_->Touch();
}

u8 EcVrm::SelectedRail() const { return ec_ ? ec_->Read(BANK, RAIL) : 0; }

void EcVrm::LoadWindow() {
    windowRail_ = SelectedRail();
    windowFunction_ = ec_ ? ec_->Read(BANK, FUNCTION) : 0;
    if (windowRail_ < RAILS && windowFunction_ < FUNCTIONS) window_ = settings_[windowRail_][windowFunction_];
    else window_.fill(0);
}

// The controller takes the window as the selected function's new setting
// when the function's bit is among those written.
void EcVrm::Trigger(u8 value) {
    triggers_.push_back(value);
    if (machine_->Fault("ecVrm.ignoreCommands")) return;
    // The target is the block the window was loaded from, not whatever register 2 selects by now,
    // so staged bytes stay with their own rail.
    u8 rail = windowRail_, function = windowFunction_;
    // With function 2 in the window, 0x05 stores it because bit 0x04 is set, and the 0x01 has no
    // effect. Function 1 has no bit and is not stored at all.
    if (rail >= RAILS || function >= FUNCTIONS || !kTriggerBit[function] || !(value & kTriggerBit[function])) return;
    settings_[rail][function] = window_;
    pending_ |= kTriggerBit[function];
    pendingSinceUs_ = machine_->NowUs();
    machine_->Touch();
}

void EcVrm::Attach(Machine& machine) {
    machine_ = &machine;
    ec_ = Ec1(machine);
    if (!ec_) return;
    // Selecting a function shows what the controller holds for it.
    ec_->OnWrite(BANK, FUNCTION, FUNCTION, [this](u8, u8, u8) { LoadWindow(); });
    // No hook watches the rail register, so a rail change is noticed here, at the next window
    // access, and the window is reloaded before the byte is used.
    ec_->OnRead(BANK, DATA_FIRST, DATA_LAST, [this](u8, u8 reg, u8) {
        if (SelectedRail() != windowRail_) LoadWindow();
        return window_[reg - DATA_FIRST];
    });
    ec_->OnWrite(BANK, DATA_FIRST, DATA_LAST, [this](u8, u8 reg, u8 value) {
        if (SelectedRail() != windowRail_) LoadWindow();
        window_[reg - DATA_FIRST] = value;
    });
    ec_->OnWrite(BANK, TRIGGER, TRIGGER, [this](u8, u8, u8 value) { Trigger(value); });
    ec_->OnRead(BANK, PENDING, PENDING, [this](u8, u8, u8) { return static_cast<u8>(pending_ | heldPending_); });
    ec_->OnRead(BANK, INPUT_CURRENT, INPUT_CURRENT,
                [this](u8, u8, u8) { return SelectedRail() == 0 ? inputCurrent_ : u8{0}; });
    LoadWindow();
}

namespace {
std::unique_ptr<Device> MakeEcVrm(const json& profile) { return std::make_unique<EcVrm>(profile); }
}  // namespace

VBOARD_DEVICE_ORDERED(EcVrm::NAME, MakeEcVrm, EC_DEVICE_ORDER + 10);

}  // namespace vboard
