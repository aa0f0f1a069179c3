/*
 * Answers the processor's mailbox registers and keeps the metrics table they refer to. Software
 * writes arguments, then a message number; that last write runs Execute on the spot, and the
 * response and changed arguments can be read back right away. Added handlers are asked first, then
 * a table chosen by processor type. Metrics live in a map of floats by offset and reach guest
 * memory only through PublishMetrics. Attach has to come before the first message, since it sets
 * the machine pointer and installs the register hooks.
 */
#include "devices/smu.h"

#include <cstring>

#include "devices/pci.h"
#include "devices/processor.h"
#include "machine/hex_text.h"
#include "nvram/variable_store.h"

namespace vboard {

namespace {

// Mailbox register layouts of the processor generations (SMN addresses).
struct MailboxLayout {
    // A mask of processor type bits: 0x12 covers types 0x02 and 0x10. Type 0x04 fits both 0x0D and
    // 0x0C, so it has mailbox 0 from the first row and mailbox 1 from the last.
    u16 cpuTypes;
    unsigned number;
    u32 messageRegister;
    u32 responseRegister;
    std::array<u32, 6> argumentRegister;
};
// BuildMailboxes creates one mailbox per row in this order, and the lookup there uses one index
// for both lists.
const MailboxLayout MAILBOX_LAYOUTS[] = {
    {0x0D, 0, 0x03B10528, 0x03B10578, {0x03B10998, 0x03B1099C, 0x03B109A0, 0x03B109A4, 0x03B109A8, 0x03B109AC}},
    {0x12, 0, 0x03B10530, 0x03B1057C, {0x03B109C4, 0x03B109C8, 0x03B109CC, 0x03B109D0, 0x03B109D4, 0x03B109D8}},
    {0x12, 1, 0x03B10524, 0x03B10570, {0x03B10A40, 0x03B10A44, 0x03B10A48, 0x03B10A4C, 0x03B10A50, 0x03B10A54}},
    {0x0C, 1, 0x03B10A20, 0x03B10A80, {0x03B10A88, 0x03B10A8C, 0x03B10A90, 0x03B10A94, 0x03B10A98, 0x03B10A9C}},
};

// What the built-in firmware of each generation understands.
enum class Answer { RatioMode, Ratio, Tdp, Ppt, OverclockCap, TableVersion, TableTransfer };
// The same request has different numbers by generation: Ratio is 0x59 for the types in 0x0D and
// 0x26 for those in 0x12. Execute takes the first row that fits the type, mailbox and number.
struct MessageMeaning {
    u16 cpuTypes;
    unsigned mailbox;
    u32 message;
    Answer answer;
};
const MessageMeaning MESSAGES[] = {
    {0x0D, 0, 0x57, Answer::RatioMode}, {0x0D, 0, 0x59, Answer::Ratio},
    {0x0D, 0, 0x5F, Answer::Tdp},       {0x0D, 0, 0x15, Answer::Ppt},
    {0x0D, 0, 0x5E, Answer::OverclockCap},
    {0x12, 0, 0x24, Answer::RatioMode}, {0x12, 0, 0x26, Answer::Ratio},
    {0x12, 0, 0x23, Answer::Tdp},       {0x12, 0, 0x3E, Answer::Ppt},
    {0x12, 0, 0x2C, Answer::OverclockCap},
    {0x12, 1, 0x04, Answer::TableVersion}, {0x12, 1, 0x03, Answer::TableTransfer},
    {0x0C, 1, 0x65, Answer::TableVersion}, {0x0C, 1, 0x66, Answer::TableTransfer},
};

// Given for a message that has neither an added handler nor a row in MESSAGES.
constexpr u32 RESPONSE_UNKNOWN = 0xFE;
constexpr size_t REQUEST_LOG_LIMIT = 512;  // requests kept with the state
constexpr u32 TABLE_VERSION = 0x00540004;


}  // namespace

Smu::Smu(const json& profile) {
    const json& p = profile.value("smu", json::object());
    metricsTable_ = p.value("metricsTable", SMU_METRICS_TABLE_DEFAULT);
    // Defaults of the metrics table: PPT limit (W) at 8, PPT value (W) at 12,
    // and the values of the per-generation offsets.
    metrics_[8] = 142.0f;
    metrics_[12] = 48.5f;
    for (u32 offset : {0xBCu, 0xC4u, 0x1A8u}) metrics_[offset] = 45.25f;
    for (u32 offset : {0xD0u, 0xD8u, 0x1B8u}) metrics_[offset] = 1.1f;
    // Profile entries override the defaults or add offsets. Base 0 accepts both notations, so
    // "0xBC" and "188" name the same entry.
    if (p.contains("metrics"))
        for (auto it = p["metrics"].begin(); it != p["metrics"].end(); ++it)
            metrics_[static_cast<u32>(std::stoul(it.key(), nullptr, 0))] = it->get<float>();
}

void Smu::Attach(Machine& machine) {
    machine_ = &machine;
    // Either lookup may give null: without the PCI part no registers are hooked, and without a
    // processor the type counts as 0, which fits no row.
    pci_ = machine.Get<PciConfig>(PciConfig::NAME);
    processor_ = machine.Get<Processor>(Processor::NAME);
    // The memory has to exist before PublishMetrics below writes the table into it.
    machine.AddRam(metricsTable_, SMU_METRICS_TABLE_SIZE);
    BuildMailboxes();
    PublishMetrics();
    // The firmware leaves the table's address in "AutoDetectData" unless the
    // profile put something there.
    if (VariableStore* store = VariablesOf(machine)) {
        Guid guid = Guid::Parse(SETUP_GUID_TEXT);
        std::u16string name = ToUtf16("AutoDetectData");
        u32 low = 0, high = 0;
        store->ReadField(guid, name, AUTO_DETECT_TABLE_LOW, 4, low);
        store->ReadField(guid, name, AUTO_DETECT_TABLE_HIGH, 4, high);
        // The address is stored as two 32-bit halves, and one non-zero half is enough to keep what
        // is there. A table at 0x123456000 would be written as low 0x23456000 and high 0x1.
        if (low == 0 && high == 0) {
            store->WriteField(guid, name, AUTO_DETECT_TABLE_LOW, 4, static_cast<u32>(metricsTable_));
            store->WriteField(guid, name, AUTO_DETECT_TABLE_HIGH, 4, static_cast<u32>(metricsTable_ >> 32));
        }
    }
}

// Meant to run once. A second run would append more mailboxes and carry the index in the lookup
// past the end of MAILBOX_LAYOUTS.
void Smu::BuildMailboxes() {
    for (const MailboxLayout& layout : MAILBOX_LAYOUTS) {
        Mailbox box;
        box.number = layout.number;
        box.messageRegister = layout.messageRegister;
        box.responseRegister = layout.responseRegister;
        box.argumentRegister = layout.argumentRegister;
        mailboxes_.push_back(box);
    }
    if (!pci_) return;
    // Registers answer only for the generation whose layout they belong to;
    // two generations may share a layout.
    auto current = [this](u32 address, int& which) -> Mailbox* {
        // The type is read at each access, so the hooks themselves do not depend on the processor
        // model.
        u16 type = processor_ ? processor_->Model().cpuType : 0;
        for (size_t i = 0; i < mailboxes_.size(); ++i) {
            if (!(MAILBOX_LAYOUTS[i].cpuTypes & type)) continue;
            Mailbox& box = mailboxes_[i];
            // The result is coded in which: -1 for the message register, -2 for the response, 0 to
            // 5 for an argument.
            if (address == box.messageRegister) which = -1;
            else if (address == box.responseRegister) which = -2;
            else {
                which = -3;
                for (int a = 0; a < 6; ++a)
                    if (box.argumentRegister[a] == address) which = a;
                // The address may belong to another mailbox of the same generation, so the search
                // goes on. For type 0x02, 0x03B10A44 misses the row of mailbox 0 and is argument 1
                // of mailbox 1.
                if (which == -3) continue;
            }
            return &box;
        }
        return nullptr;
    };
    // Backs the registers of layouts that do not fit the current processor. All hooks share this
    // one map, and an address not yet written reads as 0.
    auto plain = std::make_shared<std::map<u32, u32>>();
    for (const MailboxLayout& layout : MAILBOX_LAYOUTS) {
        std::vector<u32> addresses = {layout.messageRegister, layout.responseRegister};
        addresses.insert(addresses.end(), layout.argumentRegister.begin(), layout.argumentRegister.end());
        for (u32 address : addresses) {
            pci_->HookSmn(
                address,
                [current, plain](u32 a) -> u32 {
                    int which = 0;
                    Mailbox* box = current(a, which);
                    if (!box) return (*plain)[a];
                    if (which == -1) return 0;  // the message register is a doorbell
                    if (which == -2) return box->response;
                    return box->arguments[which];
                },
                [this, current, plain](u32 a, u32 value) {
                    int which = 0;
                    Mailbox* box = current(a, which);
                    if (!box) {
                        (*plain)[a] = value;
                        return;
                    }
                    if (which == -1) Execute(*box, value);
                    else if (which == -2) box->response = value;
                    else box->arguments[which] = value;
                });
        }
    }
}

// Replaces an earlier handler for the same pair. The key has no processor type, so the handler
// goes ahead of the built-in answer on every generation.
void Smu::AddMessageHandler(unsigned mailbox, u32 message, MessageHandler handler) {
    handlers_[{mailbox, message}] = std::move(handler);
}

void Smu::Execute(Mailbox& box, u32 message) {
    // Copies the arguments now, because an answer overwrites them in place; the result is copied
    // into the log entry at the end.
    Request request{box.number, message, box.arguments, {}, 0};
    u32 response = RESPONSE_UNKNOWN;
    auto custom = handlers_.find({box.number, message});
    if (custom != handlers_.end()) {
        response = custom->second(box.arguments);
    } else {
        u16 type = processor_ ? processor_->Model().cpuType : 0;
        for (const MessageMeaning& m : MESSAGES) {
            if (!(m.cpuTypes & type) || m.mailbox != box.number || m.message != message) continue;
            response = SMU_RESPONSE_OK;
            Arguments& a = box.arguments;
            switch (m.answer) {
            case Answer::RatioMode:
                // The message is acknowledged without any change of state.
                break;
            case Answer::Ratio:
                targetRatio_ = a[0];
                machine_->Touch();
                break;
            case Answer::Tdp:
                // The value goes into the upper 16 bits: a TDP of 105 is returned as 0x00690000.
                a[0] = (processor_ ? processor_->Model().tdp : 0) << 16;
                break;
            case Answer::Ppt:
                pptMilliwatts_ = a[0];
                // The argument is in milliwatts and the table in watts, so 142000 becomes 142.0.
                // Guest memory shows it after the next PublishMetrics.
                metrics_[8] = static_cast<float>(a[0]) / 1000.0f;
                machine_->Touch();
                break;
            case Answer::OverclockCap:
                a[0] = processor_ ? processor_->Model().overclockCap : 0;
                break;
            case Answer::TableVersion:
                a[0] = TABLE_VERSION;
                break;
            case Answer::TableTransfer:
                PublishMetrics();
                break;
            }
            break;
        }
    }
    // The fault replaces only the response; the message has already had its effect on the state
    // and the arguments.
    if (machine_->Fault("smu.noAnswer")) response = 0;
    box.response = response;
    request.out = box.arguments;
    request.response = response;
    requests_.push_back(request);
    if (requests_.size() > REQUEST_LOG_LIMIT) requests_.erase(requests_.begin());
    machine_->Touch();
}

float Smu::Metric(u32 offset) const {
    auto it = metrics_.find(offset);
    return it == metrics_.end() ? 0.0f : it->second;
}

// Copies every entry that fits into guest memory. Before Attach there is no machine to write to,
// so the call does nothing.
void Smu::PublishMetrics() {
    if (!machine_) return;
    for (auto& [offset, value] : metrics_) {
        // An entry that would reach past the end of the table is skipped, though Metric still
        // returns it.
        if (offset + 4 > SMU_METRICS_TABLE_SIZE) continue;
        machine_->WritePhys(metricsTable_ + offset, &value, 4);
    }
}

void Smu::Save(json& state) const {
    state["targetRatio"] = targetRatio_;
    state["pptMilliwatts"] = pptMilliwatts_;
    json m = json::object();
    // Keys are decimal here and Load parses them as decimal, unlike the profile's keys, which may
    // be hexadecimal.
    for (auto& [offset, value] : metrics_) m[std::to_string(offset)] = value;
    state["metrics"] = m;
    json log = json::array();
    for (auto& r : requests_) log.push_back({{"mb", r.mailbox}, {"msg", r.message}, {"in", r.in}, {"out", r.out}, {"rsp", r.response}});
    state["requests"] = log;
}

// Saved metrics are laid over the present ones, so an offset missing from the state keeps its
// value, while a missing ratio or PPT limit becomes 0.
void Smu::Load(const json& state) {
    targetRatio_ = state.value("targetRatio", 0u);
    pptMilliwatts_ = state.value("pptMilliwatts", 0u);
    if (state.contains("metrics"))
        for (auto it = state["metrics"].begin(); it != state["metrics"].end(); ++it)
            metrics_[static_cast<u32>(std::stoul(it.key()))] = it->get<float>();
    requests_ = LoadLog<Request>(state, "requests", REQUEST_LOG_LIMIT, [](const json& r) {
        return Request{r.at("mb").get<unsigned>(), r.at("msg").get<u32>(), r.at("in").get<Arguments>(),
                       r.at("out").get<Arguments>(), r.at("rsp").get<u32>()};
    });
    // Brings the table in memory in line with the restored values.
    PublishMetrics();
}

json Smu::Show() const {
    json m = json::object();
    for (auto& [offset, value] : metrics_) m[HexText(offset, 1)] = value;
    json requests = json::array();
    for (auto& r : requests_)
        requests.push_back({{"mailbox", r.mailbox}, {"message", HexText(r.message, 1)}, {"in", r.in}, {"out", r.out},
                            {"response", r.response}});
    return {{"metricsTable", HexText(metricsTable_, 1)},
            {"metrics", m},
            {"targetRatio", targetRatio_},
            {"pptMilliwatts", pptMilliwatts_},
            {"requests", requests}};
}

namespace {
std::unique_ptr<Device> MakeSmu(const json& profile) { return std::make_unique<Smu>(profile); }
}  // namespace
VBOARD_DEVICE_ORDERED("smu", MakeSmu, 10);

}  // namespace vboard
