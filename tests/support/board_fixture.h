// A fresh virtual board for each test, built from a profile the test may
// adjust first. The product under test reaches it through the stand-ins.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dialhub/dialhub.h"
#include "machine/machine.h"

// The resets of the libraries a test binary links: the plug-in, the update
// library, both or neither. A library that is not linked leaves its reset null.
namespace tweaklink {
[[gnu::weak]] void ResetPluginState();
}
namespace flashpilot {
[[gnu::weak]] void ResetLibraryState();
}

class BoardTest : public ::testing::Test {
protected:
    // Every case starts as a fresh process on the default board, whatever the
    // cases before it did.
    void SetUp() override { Boot(vboard::LoadProfile("default")); }

    // A fresh process on a board built from a profile (for tests that change
    // the board, or go through several): both libraries as a fresh load finds
    // them, nothing registered with dialhub, then the new board. What the
    // libraries found on an earlier board never reaches the new one.
    vboard::Machine& Boot(const nlohmann::json& profile) {
        if (tweaklink::ResetPluginState) tweaklink::ResetPluginState();
        if (flashpilot::ResetLibraryState) flashpilot::ResetLibraryState();
        DialhubReset();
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
