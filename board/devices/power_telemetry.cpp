// The power telemetry the power-limit items read. At boot the firmware leaves
// the address of the SMU metrics table in "AutoDetectData" (offset 58 low
// word, 62 high word); the table's package power limit (offset 8, watts)
// follows the PPT the SMU was last given, and its package power (offset 12,
// watts) is what the processor draws.
//
// Profile: "powerTelemetry": {"pptLimit": W, "packagePower": W}.
#include <memory>

#include "devices/smu.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

constexpr u32 METRICS_PPT_LIMIT = 8;
constexpr u32 METRICS_PACKAGE_POWER = 12;
constexpr u32 AUTO_DETECT_SIZE = 256;

class PowerTelemetry : public Device {
public:
    explicit PowerTelemetry(const json& profile) {
        const json p = profile.value("powerTelemetry", json::object());
        pptLimit_ = p.value("pptLimit", 142.0f);
        packagePower_ = p.value("packagePower", 65.5f);
    }
    const char* Name() const override { return "powerTelemetry"; }

    void Attach(Machine& machine) override {
        smu_ = machine.Get<Smu>(Smu::NAME);
        VariableStore* variables = VariablesOf(machine);
        if (!smu_ || !variables) return;
        smu_->SetMetric(METRICS_PPT_LIMIT, pptLimit_);
        smu_->SetMetric(METRICS_PACKAGE_POWER, packagePower_);
        lastPpt_ = smu_->PptMilliwatts();
        // The firmware's hand-over; written only when it differs, so that a
        // saved board state is not marked changed on every start.
        const Guid guid = Guid::Parse(SETUP_GUID_TEXT);
        const std::u16string name = ToUtf16("AutoDetectData");
        variables->Define(guid, name, AUTO_DETECT_SIZE);
        const u64 table = smu_->MetricsTableAddress();
        const std::pair<u32, u32> fields[] = {{AUTO_DETECT_TABLE_LOW, static_cast<u32>(table)},
                                              {AUTO_DETECT_TABLE_HIGH, static_cast<u32>(table >> 32)}};
        for (auto [offset, value] : fields) {
            u32 current = 0;
            if (!variables->ReadField(guid, name, offset, 4, current) || current != value)
                variables->WriteField(guid, name, offset, 4, value);
        }
    }

    // A new PPT from the SMU's mailbox shows in the table's limit field.
    void Tick(u64) override {
        if (!smu_ || smu_->PptMilliwatts() == lastPpt_) return;
        lastPpt_ = smu_->PptMilliwatts();
        smu_->SetMetric(METRICS_PPT_LIMIT, static_cast<float>(lastPpt_) / 1000.0f);
    }

    json Show() const override { return {{"pptLimit", pptLimit_}, {"packagePower", packagePower_}}; }

private:
    Smu* smu_ = nullptr;
    float pptLimit_;
    float packagePower_;
    u32 lastPpt_ = 0;
};

std::unique_ptr<Device> MakePowerTelemetry(const json& profile) { return std::make_unique<PowerTelemetry>(profile); }

}  // namespace

VBOARD_DEVICE_ORDERED("powerTelemetry", MakePowerTelemetry, 50);

}  // namespace vboard
