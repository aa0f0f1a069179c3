// The System Management Unit as the product sees it: mailboxes of message,
// response and six argument registers on SMN (addresses per processor
// generation), answered by message handlers, and the metrics table the SMU
// keeps in system memory (single-precision values).
//
// Other units add or replace message answers with AddMessageHandler; the
// built-in answers cover the ratio, capability, TDP, PPT and metrics-table
// messages. Fault "smu.noAnswer": the response register never turns non-zero.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <vector>

#include "machine/machine.h"

namespace vboard {

class PciConfig;
class Processor;

constexpr u64 SMU_METRICS_TABLE_DEFAULT = 0xBE000000;  // below 4 GiB: the product reads it with a 32-bit base
constexpr u32 SMU_METRICS_TABLE_SIZE = 0x1000;
constexpr u32 SMU_RESPONSE_OK = 1;
// The firmware leaves the table's address in the setup variable
// "AutoDetectData": the low word at 58, the high word at 62.
constexpr u32 AUTO_DETECT_TABLE_LOW = 58;
constexpr u32 AUTO_DETECT_TABLE_HIGH = 62;

class Smu : public Device {
public:
    static constexpr const char* NAME = "smu";
    using Arguments = std::array<u32, 6>;
    // Reads and rewrites the six arguments; answers the response (0: none).
    using MessageHandler = std::function<u32(Arguments& arguments)>;

    explicit Smu(const json& profile);
    const char* Name() const override { return NAME; }
    VBOARD_DEVICE_STATE;

    void AddMessageHandler(unsigned mailbox, u32 message, MessageHandler handler);

    // Metrics table: the copy in memory is refreshed by the table-transfer
    // message from the values set here.
    u64 MetricsTableAddress() const { return metricsTable_; }
    void SetMetric(u32 offset, float value) { metrics_[offset] = value; }
    float Metric(u32 offset) const;
    // Writes the values into the table in memory at once.
    void PublishMetrics();

    // Settings that the built-in answers report or record.
    u32 TargetRatio() const { return targetRatio_; }
    u32 PptMilliwatts() const { return pptMilliwatts_; }

    struct Request {
        unsigned mailbox;
        u32 message;
        Arguments in;
        Arguments out;
        u32 response;
    };
    const std::vector<Request>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }

private:
    struct Mailbox {
        unsigned number;
        u32 messageRegister;
        u32 responseRegister;
        std::array<u32, 6> argumentRegister;
        u32 response = 0;
        Arguments arguments{};
    };
    void BuildMailboxes();
    void Execute(Mailbox& box, u32 message);
    void AddBuiltInAnswers();

    Machine* machine_ = nullptr;
    PciConfig* pci_ = nullptr;
    Processor* processor_ = nullptr;
    std::vector<Mailbox> mailboxes_;
    std::map<std::pair<unsigned, u32>, MessageHandler> handlers_;
    u64 metricsTable_ = SMU_METRICS_TABLE_DEFAULT;
    std::map<u32, float> metrics_;
    u32 targetRatio_ = 0;
    u32 pptMilliwatts_ = 0;
    std::vector<Request> requests_;
};

}  // namespace vboard
