// The board state as a long-running host sees it: it loads the saved state
// into a board that is already built whenever another tool saved, so a load
// must replace what the board holds, never add to it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "machine/board_access.h"
#include "support/board_fixture.h"

namespace {

using nlohmann::json;

class StateTest : public BoardTest {
protected:
    json Saved() {
        json state;
        board().SaveState(state);
        return state;
    }
};

// One entry of each device log that travels with the state.
struct LogRow {
    const char* device;
    const char* key;
    const char* entry;
};
const LogRow LOGS[] = {
    {"smu", "requests", R"({"mb": 0, "msg": 3, "in": [0, 0, 0, 0, 0, 0], "out": [0, 0, 0, 0, 0, 0], "rsp": 1})"},
    {"smbus", "transfers", R"({"c": 0, "a": 144, "cmd": 0, "p": 8, "pec": false, "d": [1], "ack": true})"},
    {"fch", "writes", "[4275568640, 1]"},
    {"hwm", "writes", "[0, 16, 1]"},
    {"superio", "writes", "[7, 48, 1]"},
    {"spi_flash", "commands", R"({"command": 34, "offset": 0, "length": 4096, "executed": true})"},
    {"flash_services", "ports", R"({"port": 128, "value": 1, "us": 0})"},
};

// A state whose log holds more entries than any device keeps: loading it
// leaves the device's own limit, and loading the result again (as a host does
// after every save of another tool) leaves the same log, not twice as much.
TEST_F(StateTest, LoadingReplacesEveryLogAndKeepsItsLimit) {
    constexpr size_t MANY = 5000;
    for (const LogRow& row : LOGS) {
        SCOPED_TRACE(std::string(row.device) + "." + row.key);
        json state = Saved();
        json& log = state["devices"][row.device][row.key];
        log = json::array();
        for (size_t i = 0; i < MANY; ++i) log.push_back(json::parse(row.entry));
        board().LoadState(state);
        json once = Saved();
        const size_t kept = once["devices"][row.device][row.key].size();
        EXPECT_GT(kept, 0u);
        EXPECT_LT(kept, MANY);
        board().LoadState(once);
        board().LoadState(once);
        EXPECT_EQ(Saved()["devices"][row.device][row.key].size(), kept);
    }
}

// A variable another tool deleted is gone from a board that reloads the state;
// the variables the board defines itself stay.
TEST_F(StateTest, LoadingReplacesTheVariableStore) {
    json state = Saved();
    json& variables = state["devices"]["variables"]["variables"];
    const size_t defaults = variables.size();
    variables.push_back(
        {{"guid", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"}, {"name", "Extra"}, {"attributes", 7}, {"data", "01"}});
    board().LoadState(state);
    ASSERT_EQ(Saved()["devices"]["variables"]["variables"].size(), defaults + 1);
    variables.erase(variables.end() - 1);
    board().LoadState(state);
    EXPECT_EQ(Saved()["devices"]["variables"]["variables"].size(), defaults);
}

// Files this process writes are held below a few bytes for a while: every
// save fails as on a full disk (EFBIG instead of ENOSPC).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit small = saved_;
        small.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &small);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

json StateOnDisk(const std::filesystem::path& dir) {
    std::ifstream in(dir / "state.json");
    return json::parse(in);
}

// A host (the service) that changes the board and cannot save it: the change
// is rolled back, so the next reading does not show it and no later save
// writes it, whether the save failed in Commit or at the end of the access.
TEST(StateSave, AFailedSaveLeavesNoChangeBehind) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vboard-failed-save-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    vboard::InitStateDir(dir.string(), vboard::LoadProfile("default"));
    vboard::Open(dir.string());
    vboard::Release();
    for (bool commit : {true, false}) {
        SCOPED_TRACE(commit ? "Commit" : "end of the access");
        {
            FileSizeLimit full(64);   // outlives the access, whose end saves
            vboard::BoardAccess access;
            access.Board().MutableFaults()["ec1.dead"] = true;
            access.Board().Touch();
            if (commit) {
                EXPECT_THROW(access.Commit(), vboard::StateError);
            }
        }
        if (!commit) {
            EXPECT_NE(vboard::LastSaveError(), "");
        }
        {
            vboard::BoardAccess access;
            EXPECT_FALSE(access.Board().Fault("ec1.dead"));
            EXPECT_FALSE(access.Board().Dirty());
            access.Board().MutableFaults()["ec2.dead"] = true;   // a later change that is saved
            access.Board().Touch();
            access.Commit();
        }
        json saved = StateOnDisk(dir);
        EXPECT_FALSE(saved["faults"].contains("ec1.dead")) << saved["faults"];
        EXPECT_TRUE(saved["faults"].contains("ec2.dead"));
        {
            vboard::BoardAccess access;
            access.Board().MutableFaults().erase("ec2.dead");
            access.Board().Touch();
            access.Commit();
        }
    }
    vboard::Install(vboard::LoadProfile("default"));
    fs::remove_all(dir);
}

// A host that let the board go (Release) and then changed it without taking
// it again: its end writes that change only over the state it last read. When
// another tool saved meanwhile, the other tool's change stays and the host's
// end says that its own was not written.
TEST(StateSave, AReleasedBoardNeverWritesOverAnotherToolsSave) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("vboard-released-save-" + std::to_string(::getpid()));
    for (bool otherSaves : {false, true}) {
        SCOPED_TRACE(otherSaves ? "another tool saved meanwhile" : "no other save");
        fs::remove_all(dir);
        vboard::InitStateDir(dir.string(), vboard::LoadProfile("default"));
        vboard::Open(dir.string());
        vboard::Release();
        vboard::Current().MutableFaults()["ec1.dead"] = true;
        vboard::Current().Touch();
        if (otherSaves) {
            // The other tool is another process with a board of its own.
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                int rc = 1;
                try {
                    vboard::Install(vboard::LoadProfile("default"));
                    vboard::Open(dir.string());
                    vboard::Current().MutableFaults()["ec2.dead"] = true;
                    vboard::Current().Touch();
                    vboard::Close();
                    rc = 0;
                } catch (...) {
                }
                ::_exit(rc);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_THROW(vboard::Close(), vboard::StateError);
            EXPECT_FALSE(vboard::Current().Fault("ec1.dead"));   // the board shows what is saved
            EXPECT_TRUE(vboard::Current().Fault("ec2.dead"));
        } else {
            vboard::Close();
        }
        json saved = StateOnDisk(dir);
        EXPECT_EQ(saved["faults"].contains("ec2.dead"), otherSaves) << saved["faults"];
        EXPECT_EQ(saved["faults"].contains("ec1.dead"), !otherSaves) << saved["faults"];
        vboard::Close();   // nothing left to write
    }
    vboard::Install(vboard::LoadProfile("default"));
    fs::remove_all(dir);
}

}  // namespace
