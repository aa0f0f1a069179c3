/*
 * Answers CPUID and MSR reads for the board's processor from one model record, or CPUID from the
 * real instruction for "host". The constructor picks the record and lays the profile's overrides
 * on it; Attach installs handlers that consult it on each call. A later SetModel or SetTopology
 * therefore needs no new handlers, only Apply to pass on the logical processor count.
 */
#include "devices/processor.h"

#include <cpuid.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "machine/hex_text.h"

namespace vboard {

namespace {

constexpr u32 MSR_PSTATE0 = 0xC0010064;
constexpr u64 PSTATE_ENABLED = 1ull << 63;

// P-state 0 word of the family-19h parts: FID in bits 7-0, DID in 13-8
// (core MHz = FID * 200 / DID).
constexpr u64 Pstate19h(u32 fid, u32 did) { return PSTATE_ENABLED | u64(did) << 8 | fid; }
// Family 1Ah: frequency in 5 MHz steps in bits 11-0.
constexpr u64 Pstate1Ah(u32 mhz) { return PSTATE_ENABLED | (mhz / 5); }

}  // namespace

// The signature encodes the family and model in the description: 0x00A70F10 has base family 0xF
// plus extended 0xA, giving 19h, and extended model 7 with base 1, giving 71h. That row's P-state
// 0 has FID 0x94 (148) and DID 8: 148 * 200 / 8 = 3700 MHz. The table is static, so pointers from
// FindProcessorModel stay valid.
const std::vector<ProcessorModel>& ProcessorModels() {
    static const std::vector<ProcessorModel> models = {
        // name, description, CPU_TYPE, CPUID 0x80000001 EAX, cores, threads/core, P-state 0, TDP, OC capability
        {"f19m40", "family 19h model 44h, 8 cores", 0x01, 0x00A40F41, 8, 2, Pstate19h(0x8C, 8), 105, 0},
        {"f19m60", "family 19h model 61h, 8 cores", 0x02, 0x00A60F12, 8, 2, Pstate19h(0x8C, 8), 105, 0},
        {"f19m70", "family 19h model 71h, 8 cores", 0x04, 0x00A70F10, 8, 2, Pstate19h(0x94, 8), 105, 0},
        {"f19m78", "family 19h model 78h, 6 cores", 0x08, 0x00A70F80, 6, 2, Pstate19h(0x78, 8), 65, 0},
        {"f1am40", "family 1Ah model 44h, 8 cores", 0x10, 0x00B40F40, 8, 2, Pstate1Ah(4700), 120, 0},
        {"unsupported", "family 17h model 71h (not supported)", 0x00, 0x00870F10, 8, 2, Pstate19h(0x90, 8), 65, 0},
    };
    return models;
}

const ProcessorModel* FindProcessorModel(const std::string& name) {
    for (const ProcessorModel& m : ProcessorModels())
        if (name == m.name) return &m;
    return nullptr;
}

namespace {

void HostCpuid(u32 function, u32 subfunction, u32 out[4]) {
    __cpuid_count(function, subfunction, out[0], out[1], out[2], out[3]);
}

// "host": the processor of the machine the board runs on, answering CPUID with
// the real instruction. The Windows builds run on the real CPUID under Wine, so
// a board that compares them with the Linux builds uses this model.
ProcessorModel HostModel() {
    u32 r[4];
    HostCpuid(0x80000001, 0, r);
    // hardware_concurrency may return 0 when the count is unknown. Host threads are entered as
    // cores with one thread each, which keeps the product right without knowing the real split.
    unsigned logical = std::max(1u, std::thread::hardware_concurrency());
    return {"host", "this machine's own processor (real CPUID)", 0, r[0], logical, 1, Pstate19h(0x8C, 8), 65, 0};
}

}  // namespace

Processor::Processor(const json& profile) {
    const json& p = profile.value("processor", json::object());
    std::string name = p.value("model", std::string("f19m70"));
    const ProcessorModel* model = FindProcessorModel(name);
    // Tested before the lookup result, because "host" is not in the table and would be rejected as
    // unknown.
    if (name == "host") {
        model_ = HostModel();
        host_ = true;
    } else if (!model) {
        throw std::runtime_error("unknown processor model: " + name);
    } else {
        model_ = *model;
    }
    // The model fixes the topology; a profile may change it.
    model_.cores = std::max(1u, p.value("cores", model_.cores));
    // Zero must not get through: the CPUID handler divides by threadsPerCore.
    model_.threadsPerCore = std::max(1u, p.value("threadsPerCore", model_.threadsPerCore));
    if (p.contains("signature")) model_.signature = p["signature"].get<u32>();
    if (p.contains("pstate0")) model_.pstate0 = p["pstate0"].get<u64>();
    if (p.contains("tdp")) model_.tdp = p["tdp"].get<u32>();
    if (p.contains("overclockCap")) model_.overclockCap = p["overclockCap"].get<u32>();
}

void Processor::Attach(Machine& machine) {
    machine_ = &machine;
    machine.SetCpuid([this](u32 function, u32 subfunction, unsigned processor, u32 out[4]) {
        if (host_) {
            HostCpuid(function, subfunction, out);
            return;
        }
        const unsigned logical = model_.cores * model_.threadsPerCore;
        switch (function) {
        case 0x00000000:
            out[0] = 0x10;
            // The array runs EAX, EBX, ECX, EDX, but the vendor text reads EBX, EDX, ECX, hence
            // "cAMD" in out[2] and "enti" in out[3].
            out[1] = 0x68747541;  // "AuthenticAMD"
            out[2] = 0x444D4163;
            out[3] = 0x69746E65;
            break;
        case 0x00000001:
        case 0x80000001:
            out[0] = model_.signature;
            break;
        case 0x80000000:
            out[0] = 0x80000021;
            break;
        case 0x80000008:
            out[2] = (logical - 1) & 0xFF;
            break;
        case 0x8000001E:
            out[0] = processor;
            // Threads per core minus one goes in bits 15-8, the core number in bits 7-0: with two
            // threads per core, processor 5 gives 0x0102.
            out[1] = ((model_.threadsPerCore - 1) & 0xFF) << 8 | ((processor / model_.threadsPerCore) & 0xFF);
            break;
        default:
            break;
        }
    });
    // Returns false for an MSR not held here. P-state 0 comes from the model before msrs_ is
    // searched, so an entry there under that index has no effect.
    machine.SetMsrHandler([this](u32 index, u64& value) {
        if (index == MSR_PSTATE0) {
            value = model_.pstate0;
            return true;
        }
        auto it = msrs_.find(index);
        if (it == msrs_.end()) return false;
        value = it->second;
        return true;
    });
    Apply();
}

// Does nothing until Attach has set the machine.
void Processor::Apply() {
    if (machine_) machine_->SetLogicalProcessors(model_.cores * model_.threadsPerCore);
}

void Processor::SetModel(const ProcessorModel& model) {
    model_ = model;
    Apply();
    if (machine_) {
        json& p = machine_->MutableProfile()["processor"];
        p["model"] = model.name;
        p["logicalProcessors"] = model.cores * model.threadsPerCore;
        // Left in place, these overrides would be laid over the new model when a Processor is next
        // built from this profile.
        for (const char* key : {"signature", "pstate0", "tdp", "overclockCap", "cores", "threadsPerCore"}) p.erase(key);
        machine_->Touch();
    }
}

// Clamps like the constructor but, unlike SetModel, leaves the profile as it was.
void Processor::SetTopology(unsigned cores, unsigned threadsPerCore) {
    model_.cores = std::max(1u, cores);
    model_.threadsPerCore = std::max(1u, threadsPerCore);
    Apply();
}

json Processor::Show() const {
    return {{"model", model_.name},
            {"description", model_.description},
            {"cpuType", model_.cpuType},
            {"signature", HexText(model_.signature, 1)},
            {"cores", model_.cores},
            {"threadsPerCore", model_.threadsPerCore},
            {"pstate0", HexText(model_.pstate0, 1)},
            {"tdp", model_.tdp},
            {"overclockCap", model_.overclockCap}};
}

namespace {
std::unique_ptr<Device> MakeProcessor(const json& profile) { return std::make_unique<Processor>(profile); }
}  // namespace
VBOARD_DEVICE("processor", MakeProcessor);

}  // namespace vboard
