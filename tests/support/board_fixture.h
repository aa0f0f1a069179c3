// A fresh virtual board for each test, built from a profile the test may
// adjust first. The product under test reaches it through the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/machine.h"

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { Boot(vboard::LoadProfile("default")); }

    // Rebuilds the board from a profile (for tests that change the board).
    vboard::Machine& Boot(const nlohmann::json& profile) {
        machine_ = &vboard::Install(profile);
        return *machine_;
    }
    // Rebuilds the board from the default profile with an overlay merged in.
    vboard::Machine& BootWith(const nlohmann::json& overlay) {
        return Boot(vboard::MergeProfile(vboard::LoadProfile("default"), overlay));
    }
    vboard::Machine& board() { return *machine_; }

    // Port writes the product made since the call log was started.
    std::vector<vboard::CallRecord> Calls(const std::string& kind) const {
        std::vector<vboard::CallRecord> out;
        for (auto& c : machine_->CallLog())
            if (c.kind == kind) out.push_back(c);
        return out;
    }

private:
    vboard::Machine* machine_ = nullptr;
};
