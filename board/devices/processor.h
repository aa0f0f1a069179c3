// The processor package: one model per generation (and one the tool does not
// support), chosen by the profile ("processor": {"model": NAME}). The model
// answers CPUID 0x80000001, 0x80000008 and 0x8000001E, the P-state 0 MSR and
// gives the number of logical processors.
#pragma once

#include <string>
#include <vector>

#include "machine/machine.h"

namespace vboard {

struct ProcessorModel {
    const char* name;
    const char* description;
    u16 cpuType;          // classification the product should arrive at
    u32 signature;        // CPUID 0x80000001 EAX
    unsigned cores;
    unsigned threadsPerCore;
    u64 pstate0;          // MSR 0xC0010064
    u32 tdp;              // rated TDP in watts (the SMU's TDP answer)
    u32 overclockCap;     // the SMU's capability answer
};
const std::vector<ProcessorModel>& ProcessorModels();
const ProcessorModel* FindProcessorModel(const std::string& name);

class Processor : public Device {
public:
    static constexpr const char* NAME = "processor";
    explicit Processor(const json& profile);
    const char* Name() const override { return NAME; }
    void Attach(Machine& machine) override;
    json Show() const override;

    const ProcessorModel& Model() const { return model_; }
    // Changes the model on the running board (and in its profile).
    void SetModel(const ProcessorModel& model);
    // Overrides of single facts of the model.
    void SetSignature(u32 eax) { model_.signature = eax; }
    void SetPstate0(u64 value) { model_.pstate0 = value; }
    void SetTopology(unsigned cores, unsigned threadsPerCore);
    // Extra MSRs answered besides P-state 0 (other units may add theirs).
    void SetMsr(u32 index, u64 value) { msrs_[index] = value; }

private:
    void Apply();
    Machine* machine_ = nullptr;
    ProcessorModel model_;
    bool host_ = false;   // CPUID from the machine's own processor
    std::map<u32, u64> msrs_;
};

}  // namespace vboard
