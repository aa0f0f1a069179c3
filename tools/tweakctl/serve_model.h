// What the service knows about the board: the registered items with their
// descriptors, and the latest reading of every item, taken by one sampler
// thread. The HTTP answers are built from the latest sample, so a slow device
// delays only the next sample, never an answer.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/board_session.h"
#include "common/plugin_host.h"
#include "common/sensors.h"

namespace serve {

struct Reading {
    bool read = false;   // false: not read (token item without a token)
    i32 status = -1;
    i32 value = 0;
    std::optional<sensors::Row> row;   // sensor items: the reading in units
};

struct Sample {
    std::uint64_t sequence = 0;      // 0: nothing sampled yet
    std::uint64_t changes = 0;       // sets made through the service
    std::int64_t timeMs = 0;         // wall clock, ms since the epoch
    double durationSeconds = 0;      // how long the round took
    double sensorSeconds = 0;        // of which the sensor items
    std::vector<Reading> readings;   // one per item, in registration order
    // Per item, the lowest and highest reading since the service started
    // (sensors that answered at least once), as a hardware monitor shows them.
    std::vector<std::optional<std::pair<double, double>>> seen;
};

class Board {
public:
    // Reads the descriptors (they do not change after the load). `token` is
    // the access token for token-guarded items, empty when none was given.
    Board(std::vector<u8> token, std::chrono::milliseconds interval, std::size_t historyLength);
    ~Board();

    void Start();
    void Stop();
    // Takes one sample now (the sampler's round; also the first one at start).
    void SampleOnce();

    Sample Latest() const;
    const std::vector<host::HostedItem>& Items() const { return items_; }
    const std::vector<host::Descriptor>& Descriptors() const { return descriptors_; }
    std::optional<std::size_t> IndexOfId(const std::string& id) const;
    std::chrono::milliseconds Interval() const { return interval_; }
    // The machine as it was at start: driver, processor, board and firmware.
    const session::Machine& Machine() const { return machine_; }

    nlohmann::json ItemsJson(const Sample& s) const;
    nlohmann::json ItemJson(const Sample& s, std::size_t index) const;
    nlohmann::json SensorsJson(const Sample& s) const;
    nlohmann::json HistoryJson() const;
    std::string Metrics(const Sample& s, bool openMetrics, double scrapeSeconds) const;

    struct SetOutcome {
        int httpStatus;
        nlohmann::json answer;
    };
    // A change asked for over HTTP: the value is an index, an option number or
    // text, or a quantity with its unit; the answer carries the item's status
    // and its read-back.
    SetOutcome Set(std::size_t index, const nlohmann::json& value, u32 action);

private:
    Reading ReadItem(std::size_t index);
    std::vector<u8> TokenBlock(const std::vector<u32>& payload) const;
    void SampleOrSay();
    void Loop();

    std::vector<host::HostedItem> items_;
    std::vector<host::Descriptor> descriptors_;
    std::vector<u8> token_;
    session::Machine machine_;
    std::chrono::milliseconds interval_;
    std::size_t historyLength_;

    mutable std::mutex sampleLock_;
    Sample latest_;
    std::deque<std::pair<std::int64_t, std::vector<std::optional<double>>>> history_;   // sensors only

    std::mutex stopLock_;
    std::condition_variable stopSignal_;
    bool stopping_ = false;
    std::thread sampler_;
};

// The quantity a reading stands for in the unit people use (MHz, V, °C, rpm),
// or nothing for option-like items.
// Inline: the tools' get and set print it too, in builds without the service.
inline std::optional<double> Units(const host::Descriptor& d, i32 value) {
    const ItemKind* kind = FindItemKind(d.id);
    if (!kind) return std::nullopt;
    double scale = std::pow(10.0, host::ScaleOf(d.minimum));
    // Range items exchange an index; sensors report the quantity itself.
    double units = (d.flags & ITEM_SENSOR) ? value * scale
                                           : (host::RangeBase(d.minimum) + double(value) * i32(d.step)) * scale;
    return units / kind->perUnit;
}

}  // namespace serve
