/*
 * Keeps a sampled picture of the host's items and turns it into JSON answers and metrics text. The
 * constructor lists the items once; a sampler thread then reads them round by round, publishing
 * each round into latest_ and history_ under sampleLock_. Most renderers take a Sample copied out
 * by Latest(), so slow item reads do not hold them up, while the history is rendered straight from
 * the shared list. A set goes to the item directly, reads it back and patches that one reading
 * into latest_. Where both are needed, the board is taken first and sampleLock_ inside it, and
 * that order must stay to avoid a deadlock.
 */
#include "tweakctl/serve_model.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "common/cli.h"
#include "project_version.h"
#include "tweakctl/serve_board.h"

namespace serve {

namespace {

using nlohmann::json;

using host::Answered;

// Wall-clock milliseconds since the epoch, for the times shown to clients and the age derived from
// them. Durations are measured with steady_clock instead, which a clock change cannot disturb.
std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For an item with options the value is an index into them. An index outside the list, or one
// whose option has no text, gives "" rather than an error. Other items are written as a quantity
// by the host layer.
std::string ValueText(const host::HostedItem& item, const host::Descriptor& d, i32 value) {
    if (d.options) {
        auto options = item.Options();
        if (value >= 0 && static_cast<std::size_t>(value) < options.size() && options[value]) return *options[value];
        return "";
    }
    return host::Quantity(d, value);
}

// An absent value becomes JSON null, so a missing limit or failed reading stays distinct from a
// real 0.
json Number(std::optional<double> v) { return v ? json(*v) : json(); }

// The exporters' names, from the kinds of value: the kind of quantity, then
// its base unit, in the order the families are exported.
struct MetricKind {
    u32 kind;
    const char* family;   // tweakctl_hwmon_<family>_<unit>
    const char* unit;
    double toBase;        // base units per unit of Units()
};
// The kind is shifted into bits 16 to 23, where an item id carries it: 0x03 becomes 0x00030000 for
// the lookup. The tables built from this are constexpr, so a kind for which the lookup gave a null
// pointer would stop the build instead of failing at run time.
constexpr MetricKind Metric(u32 kind) {
    const ItemKind* k = FindItemKind(kind << 16);
    return {kind, k->metricFamily, k->metricUnit, k->metricPerUnit};
}
// Metrics() walks this table from first to last, so its order is the order of the exported sensor
// families.
constexpr MetricKind METRIC_KINDS[] = {Metric(0x03), Metric(0x04), Metric(0x02), Metric(0x01)};

// Settings exported in the base unit of their kind (a clock in hertz, a
// voltage in volts), as a sensor of that kind is, under the kind's name.
constexpr MetricKind Setting(u32 kind) {
    const ItemKind* k = FindItemKind(kind << 16);
    return {kind, k->name, k->metricUnit, k->metricPerUnit};
}
// Only these two kinds of setting are exported as values; adding a kind here is enough for
// Metrics() to pick it up, provided its ItemKind entry has a unit and a factor.
constexpr MetricKind SETTING_KINDS[] = {Setting(0x01), Setting(0x02)};

// The processor's package power items, which the plug-in files among the
// option-like ones: their value is watts at the descriptor's scale.
struct PowerMetric {
    // Matched against the whole id, not just its kind, so a machine without the item exports no
    // such family.
    u32 id;
    const char* metric;
    const char* help;
};
constexpr PowerMetric POWER_METRICS[] = {
    {0x0B060061, "tweakctl_cpu_power_limit_watts", "Package power limit (PPT) the processor runs under."},
    {0x0B060062, "tweakctl_cpu_power_watts", "Package power the processor's SMU reports."},
};

// Returns a pointer into METRIC_KINDS itself, because Metrics() compares it by address with the
// entry it is working on. Null means the kind has no sensor family.
const MetricKind* MetricKindOf(u32 id) {
    for (const MetricKind& k : METRIC_KINDS)
        if (k.kind == KindOf(id)) return &k;
    return nullptr;
}

// Escapes the three characters that the metrics text format treats specially inside a quoted
// label: a backslash and a quote get a backslash in front, and a line break becomes the two
// characters \n. Unescaped, a name containing one would break the line it stands on.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

#if defined(_WIN32)
constexpr const char* BUILD_OS = "windows";
#else
constexpr const char* BUILD_OS = "linux";
#endif
#if defined(__x86_64__)
constexpr const char* BUILD_ARCH = "x64";
#else
constexpr const char* BUILD_ARCH = "x86";
#endif

// Ten significant digits keep a clock in hertz exact and free of an exponent: 2505 MHz comes out
// as 2505000000. The default precision of %g, six digits, would give 2.505e+09.
std::string Format(double v) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

}  // namespace

Board::Board(std::vector<u8> token, std::chrono::milliseconds interval, std::size_t historyLength)
    : token_(std::move(token)), interval_(interval), historyLength_(historyLength) {
    // items_ and descriptors_ are filled in step, so one index serves both, and the readings of a
    // sample as well. No method below changes either list, which is why they are read without
    // sampleLock_.
    WithBoard([&] {
        items_ = host::Items();
        for (auto& item : items_) descriptors_.push_back(item.Describe());
        machine_ = session::Describe();
    });
    // One unread entry per item, so the renderers can index the readings even before the first
    // round has succeeded.
    latest_.readings.resize(items_.size());
}

Board::~Board() { Stop(); }

// Accepts an id as text in the notations of strtoul with base 0: "0x0B060061" and "184942689" name
// the same item, and a leading 0 alone means octal. Anything malformed or unknown gives nullopt.
std::optional<std::size_t> Board::IndexOfId(const std::string& id) const {
    // Ten characters hold "0x" with eight hex digits, and also the largest 32-bit number in
    // decimal.
    if (id.empty() || id.size() > 10) return std::nullopt;
    char* end = nullptr;
    unsigned long value = std::strtoul(id.c_str(), &end, 0);
    // Text left after the number, or no number at all, leaves end short of the terminator. The
    // minus sign needs its own test because strtoul accepts it and returns the negated value as a
    // large unsigned one.
    if (!end || *end != '\0' || id[0] == '-') return std::nullopt;
    for (std::size_t i = 0; i < descriptors_.size(); ++i)
        if (descriptors_[i].id == value) return i;
    return std::nullopt;
}

// Builds the buffer a token item is called with: the token's length as a word, the token's bytes,
// the payload words, an end word of 0xFFFFFFFF, then 256 zero bytes. A 16-byte token with one
// payload word gives 4 + 16 + 4 + 4 + 256 = 284 bytes. Set() relies on this layout to find the
// answer behind the token.
std::vector<u8> Board::TokenBlock(const std::vector<u32>& payload) const {
    std::vector<u8> block;
    auto put = [&block](u32 w) {
        // Words are laid down low byte first whatever the machine's own order, matching how Set()
        // puts them together again.
        for (int i = 0; i < 4; ++i) block.push_back(static_cast<u8>(w >> (8 * i)));
    };
    put(static_cast<u32>(token_.size()));
    block.insert(block.end(), token_.begin(), token_.end());
    for (u32 w : payload) put(w);
    put(0xFFFFFFFFu);
    block.resize(block.size() + 256, 0);   // room for the item's answer words
    return block;
}

// Called with the board held.
Reading Board::ReadItem(std::size_t index) {
    // One of three routes is taken by the item's flags, the token block being tested first. A
    // returned Reading has read == false only for a token item when no token was given; a failed
    // read still has read == true and carries its status.
    const host::Descriptor& d = descriptors_[index];
    Reading r;
    if (d.flags & ITEM_TOKEN_BLOCK) {
        if (token_.empty()) return r;
        std::vector<u8> block = TokenBlock({});
        host::Request q = items_[index].Get(&block);
        std::fill(block.begin(), block.end(), 0);
        r = {true, q.status, q.value, std::nullopt};
        return r;
    }
    if (d.flags & ITEM_SENSOR) {
        // The row is kept even when the sensor did not answer, since the renderers recognise a
        // sensor by its presence and take the status text from it. The raw value is filled only
        // from a good answer.
        r.row = sensors::Read(items_[index]);
        r.read = true;
        r.status = r.row->statusWord;
        if (Answered(r.status)) r.value = r.row->word;
        return r;
    }
    host::Request q = items_[index].Get();
    return {true, q.status, q.value, std::nullopt};
}

void Board::SampleOnce() {
    // The round is published before the board is let go, so a set made right
    // after it is never overwritten by its older reading.
    WithBoard([&] {
        auto start = std::chrono::steady_clock::now();
        // The round is collected in a local list without sampleLock_, so Latest() is not blocked
        // during the reads. If a read throws, nothing has been published and the previous round
        // stays in place.
        std::vector<Reading> readings(items_.size());
        double sensorSeconds = 0;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            auto itemStart = std::chrono::steady_clock::now();
            readings[i] = ReadItem(i);
            if (descriptors_[i].flags & ITEM_SENSOR)
                sensorSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - itemStart).count();
        }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // One slot per sensor in item order, empty where the reading failed. Slots are never
        // skipped, because HistoryJson() matches values to sensors by position alone.
        std::vector<std::optional<double>> sensors;
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (descriptors_[i].flags & ITEM_SENSOR)
                sensors.push_back(readings[i].row && readings[i].row->ok ? std::optional(readings[i].row->value)
                                                                        : std::nullopt);
        std::lock_guard<std::mutex> guard(sampleLock_);
        latest_.seen.resize(items_.size());
        for (std::size_t i = 0; i < items_.size(); ++i) {
            // A failed reading leaves the extremes as they were.
            if (!readings[i].row || !readings[i].row->ok) continue;
            double v = readings[i].row->value;
            auto& seen = latest_.seen[i];
            // The first good value starts both ends of the pair, later ones widen it: 40, then 35,
            // then 42 gives (40, 40), (35, 40), (35, 42).
            seen = seen ? std::pair(std::min(seen->first, v), std::max(seen->second, v)) : std::pair(v, v);
        }
        latest_.readings = std::move(readings);
        latest_.sequence++;
        latest_.timeMs = NowMs();
        latest_.durationSeconds = seconds;
        latest_.sensorSeconds = sensorSeconds;
        // Uses the time just stored in latest_, so the history entry and the sample carry the same
        // stamp. The oldest entries are then dropped until at most historyLength_ remain.
        history_.emplace_back(latest_.timeMs, std::move(sensors));
        while (history_.size() > historyLength_) history_.pop_front();
    });
}

// A sample that fails (the board held too long by another tool, a save that
// cannot be written) is said and the next one tried: the service, which
// already listens, keeps answering.
void Board::SampleOrSay() {
    try {
        SampleOnce();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tweakctl serve: sample failed: %s\n", e.what());
    }
}

// Waits first and samples afterwards, since Start() has already taken a round. The wait begins
// when a round ends, so rounds are spaced by the interval plus the time a round takes.
void Board::Loop() {
    std::unique_lock<std::mutex> lock(stopLock_);
    while (!stopping_) {
        if (stopSignal_.wait_for(lock, interval_, [this] { return stopping_; })) break;
        // The lock is released during the round so that Stop() can set the flag meanwhile; the
        // loop condition sees it once the lock is held again.
        lock.unlock();
        SampleOrSay();
        lock.lock();
    }
}

// The first round runs on the caller's thread, so readings are normally there when this returns;
// if it fails, the items stay unread until a later round. Must not be called while the sampler is
// running: assigning to a joinable std::thread ends the process.
void Board::Start() {
    SampleOrSay();
    sampler_ = std::thread([this] { Loop(); });
}

// Returns only after a round in progress has finished. A second call finds no thread to join and
// does nothing, so calling it before the destructor is fine. stopping_ is not reset, so a sampler
// started afterwards would end at once.
void Board::Stop() {
    {
        // The flag is set under the mutex the sampler waits with; otherwise the change could fall
        // between its check and its sleep, and the wake-up would be missed for a whole interval.
        std::lock_guard<std::mutex> guard(stopLock_);
        stopping_ = true;
    }
    stopSignal_.notify_all();
    if (sampler_.joinable()) sampler_.join();
}

// Returns a full copy, so a caller can render several things from one consistent sample while
// newer rounds or sets replace the shared one.
Sample Board::Latest() const {
    std::lock_guard<std::mutex> guard(sampleLock_);
    return latest_;
}

// Starts from the host layer's description of the item and adds its classification, range and
// reading. The index must be below the number of readings in the sample, or at() throws.
json Board::ItemJson(const Sample& s, std::size_t index) const {
    const host::HostedItem& item = items_[index];
    const host::Descriptor& d = descriptors_[index];
    json j = host::ItemJson(item, false);
    char group[8];
    std::snprintf(group, sizeof group, "%02X", host::GroupOf(d.id));
    j["group"] = group;
    j["groupName"] = host::GroupName(host::GroupOf(d.id));
    j["kind"] = host::KindName(d.id);
    j["unit"] = host::UnitName(d.id);
    j["flagNames"] = host::FlagNames(d.flags);
    j["sensor"] = (d.flags & ITEM_SENSOR) != 0;
    j["hidden"] = (d.flags & ITEM_HIDDEN) != 0;
    j["setting"] = (d.flags & ITEM_SETTING) != 0;
    // What a person may change: neither a reading nor hidden or internal.
    j["settable"] = !(d.flags & (ITEM_SENSOR | ITEM_HIDDEN | ITEM_INTERNAL));
    j["tokenBlock"] = (d.flags & ITEM_TOKEN_BLOCK) != 0;
    json range = nullptr;
    const Reading& r = s.readings.at(index);
    if (r.row) {
        // For a sensor the range is its pair of limits, either of which may be null. It depends on
        // the reading, so a sensor not yet read has no limits to show.
        range = {{"low", Number(r.row->low)}, {"high", Number(r.row->high)}};
    } else if (!d.options && d.count && Units(d, 0)) {
        // For a numeric setting the range comes from the descriptor: values are indexes from 0 to
        // count - 1, so a count of 101 ends at index 100. The step is the distance between the
        // first two values, in the item's unit.
        range = {{"min", *Units(d, 0)},
                 {"max", *Units(d, static_cast<i32>(d.count) - 1)},
                 {"step", *Units(d, 1) - *Units(d, 0)},
                 {"minText", host::Quantity(d, 0)},
                 {"maxText", host::Quantity(d, static_cast<i32>(d.count) - 1)}};
    }
    j["range"] = range;
    // Unread items keep the value fields as nulls, but have no "ok" field.
    if (!r.read) {
        j["status"] = nullptr;
        j["statusName"] = (d.flags & ITEM_TOKEN_BLOCK) ? "not read: no access token given" : "not read yet";
        j["value"] = nullptr;
        j["quantity"] = nullptr;
        j["text"] = nullptr;
    } else {
        j["status"] = static_cast<u32>(r.status);
        j["statusName"] = host::StatusName(r.status);
        j["ok"] = Answered(r.status);
        // An item that did not answer gave no value: the request's own is not shown.
        j["value"] = Answered(r.status) ? json(static_cast<u32>(r.value)) : json();
        j["quantity"] = Answered(r.status) ? Number(Units(d, r.value)) : json();
        j["text"] = Answered(r.status) ? ValueText(item, d, r.value) : "";
    }
    // For sensors the row overrides the generic fields written above: its status wording, its
    // converted value and its own text. Moving this block up would let the generic fields win.
    if (r.row) {
        j["statusName"] = r.row->status;
        j["quantity"] = r.row->ok ? json(r.row->value) : json();
        j["text"] = sensors::ValueText(*r.row);
        j["alarm"] = r.row->alarm;
    }
    return j;
}

json Board::ItemsJson(const Sample& s) const {
    json items = json::array();
    for (std::size_t i = 0; i < items_.size(); ++i) items.push_back(ItemJson(s, i));
    return {{"sequence", s.sequence}, {"time", s.timeMs}, {"items", items}};
}

// Lists only items that have a row, so the list is empty until a first round has been published.
json Board::SensorsJson(const Sample& s) const {
    json rows = json::array();
    for (std::size_t i = 0; i < s.readings.size(); ++i) {
        const Reading& r = s.readings[i];
        if (!r.row) continue;
        json row = sensors::RowJson(*r.row);
        row["text"] = sensors::ValueText(*r.row);
        // seen has no entries before the first round, hence the size check. It is also empty for a
        // sensor that has not answered once, which gives nulls for the extremes.
        const auto* seen = i < s.seen.size() && s.seen[i] ? &*s.seen[i] : nullptr;
        row["minSinceStart"] = seen ? json(seen->first) : json();
        row["maxSinceStart"] = seen ? json(seen->second) : json();
        row["minText"] = seen ? json(sensors::ValueText(*r.row, seen->first)) : json();
        row["maxText"] = seen ? json(sensors::ValueText(*r.row, seen->second)) : json();
        rows.push_back(row);
    }
    return {{"sequence", s.sequence}, {"time", s.timeMs}, {"intervalMs", interval_.count()}, {"sensors", rows}};
}

// The sensor list is built once and each sample carries only its values, the n-th value belonging
// to the n-th sensor. Both sides select by ITEM_SENSOR in item order, and a change to one must be
// made to the other.
json Board::HistoryJson() const {
    json sensors = json::array();
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (descriptors_[i].flags & ITEM_SENSOR)
            sensors.push_back({{"id", cli::HexWord(descriptors_[i].id)}, {"name", items_[i].Name()},
                               {"unit", host::UnitName(descriptors_[i].id)}});
    json samples = json::array();
    // Held to the end so that the sequence number returned belongs to the history sent with it.
    // The sensor list above needs no lock.
    std::lock_guard<std::mutex> guard(sampleLock_);
    for (auto& [t, values] : history_) {
        json v = json::array();
        for (auto& x : values) v.push_back(Number(x));
        samples.push_back({{"t", t}, {"v", v}});
    }
    return {{"sequence", latest_.sequence}, {"intervalMs", interval_.count()}, {"sensors", sensors}, {"samples", samples}};
}

// Renders one sample in the Prometheus text format, or as OpenMetrics when asked. The readings are
// indexed unchecked, so the sample must have one per item, as those from Latest() do. Each
// family's header lines are written before its values, and its values are kept together.
std::string Board::Metrics(const Sample& s, bool openMetrics, double scrapeSeconds) const {
    std::string out;
    auto family = [&](const std::string& name, const char* type, const char* unit, const char* help) {
        out += "# HELP " + name + " " + help + "\n";
        out += "# TYPE " + name + " " + type + "\n";
        // The UNIT line belongs to OpenMetrics alone; families without a unit pass "" and get
        // none.
        if (openMetrics && unit && *unit) out += "# UNIT " + name + " " + unit + "\n";
    };
    auto labels = [&](std::size_t i) {
        return "{id=\"" + cli::HexWord(descriptors_[i].id) + "\",name=\"" + LabelValue(items_[i].Name()) + "\"}";
    };
    for (const MetricKind& k : METRIC_KINDS) {
        std::vector<std::size_t> rows;
        // Comparing addresses works because MetricKindOf() returns an entry of this same table.
        for (std::size_t i = 0; i < items_.size(); ++i)
            if (s.readings[i].row && MetricKindOf(descriptors_[i].id) == &k) rows.push_back(i);
        if (rows.empty()) continue;
        std::string base = std::string("tweakctl_hwmon_") + k.family;
        // The unit comes last in each name, after _min or _max, as OpenMetrics demands of a family
        // that declares a unit.
        std::string value = base + "_" + k.unit, low = base + "_min_" + k.unit, high = base + "_max_" + k.unit;
        family(value, "gauge", k.unit, "Sensor reading of the hardware monitor.");
        for (std::size_t i : rows)
            if (s.readings[i].row->ok) out += value + labels(i) + " " + Format(s.readings[i].row->value * k.toBase) + "\n";
        family(low, "gauge", k.unit, "Lower limit of the sensor.");
        for (std::size_t i : rows)
            if (auto v = s.readings[i].row->low) out += low + labels(i) + " " + Format(*v * k.toBase) + "\n";
        family(high, "gauge", k.unit, "Upper limit of the sensor.");
        for (std::size_t i : rows)
            if (auto v = s.readings[i].row->high) out += high + labels(i) + " " + Format(*v * k.toBase) + "\n";
    }
    family("tweakctl_hwmon_alarm", "gauge", "", "1 when the sensor reads beyond one of its limits.");
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (s.readings[i].row && s.readings[i].row->ok)
            out += "tweakctl_hwmon_alarm" + labels(i) + " " + (s.readings[i].row->alarm ? "1" : "0") + "\n";
    family("tweakctl_item_read_ok", "gauge", "", "1 when the item's last read answered STS_OK.");
    // Covers every item that was read, settings included, so one that stops answering shows as 0
    // here while its value line disappears.
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (s.readings[i].read) out += "tweakctl_item_read_ok" + labels(i) + " " + (Answered(s.readings[i].status) ? "1" : "0") + "\n";

    for (const MetricKind& k : SETTING_KINDS) {
        std::string name = std::string("tweakctl_setting_") + k.family + "_" + k.unit;
        // Values are gathered first so that a kind with none leaves no bare header behind.
        std::string lines;
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Reading& r = s.readings[i];
            // Sensors are left out because they are exported under their own families above, even
            // when they share the kind.
            if (r.row || !r.read || !Answered(r.status) || KindOf(descriptors_[i].id) != k.kind) continue;
            if (auto v = Units(descriptors_[i], r.value)) lines += name + labels(i) + " " + Format(*v * k.toBase) + "\n";
        }
        if (lines.empty()) continue;
        family(name, "gauge", k.unit, "Value of the setting, in the base unit of its kind.");
        out += lines;
    }
    for (const PowerMetric& m : POWER_METRICS) {
        for (std::size_t i = 0; i < items_.size(); ++i) {
            const Reading& r = s.readings[i];
            if (descriptors_[i].id != m.id || !r.read || !Answered(r.status)) continue;
            family(m.metric, "gauge", "watts", m.help);
            out += m.metric + labels(i) + " " +
                   Format(r.value * std::pow(10.0, host::ScaleOf(descriptors_[i].minimum))) + "\n";
        }
    }
    // What is running, as node_exporter's _info metrics: the value is 1, the
    // facts are the labels.
    family("tweaklink_build_info", "gauge", "", "The tools' version and system; always 1.");
    out += "tweaklink_build_info{version=\"" + LabelValue(PROJECT_VERSION_TEXT) + "\",os=\"" + BUILD_OS +
           "\",arch=\"" + BUILD_ARCH + "\"} 1\n";
    family("tweaklink_firmware_info", "gauge", "", "The board, its firmware and the driver the service reaches it through; always 1.");
    out += "tweaklink_firmware_info{board=\"" + LabelValue(machine_.boardTag) + "\",model=\"" + LabelValue(machine_.model) +
           "\",version=\"" + LabelValue(machine_.firmware) + "\",driver=\"" + LabelValue(machine_.driver) +
           "\",processor=\"" + LabelValue(machine_.processor) + "\",virtual=\"" + (machine_.isVirtual ? "true" : "false") +
           "\"} 1\n";

    // Sequence 0 means no round has succeeded yet: the age is then given as 0 and tweakctl_up as
    // 0.
    double ageSeconds = s.sequence ? (NowMs() - s.timeMs) / 1000.0 : 0;
    // Three intervals plus one second of slack: at an interval of 2000 ms the readings count as
    // fresh while younger than 7 seconds.
    bool fresh = s.sequence && ageSeconds < 3.0 * interval_.count() / 1000.0 + 1.0;
    family("tweakctl_up", "gauge", "", "1 when the sampler delivered a round within the last three intervals.");
    out += std::string("tweakctl_up ") + (fresh ? "1" : "0") + "\n";
    family("tweakctl_sample_age_seconds", "gauge", "seconds", "Age of the readings served.");
    out += "tweakctl_sample_age_seconds " + Format(ageSeconds) + "\n";
    family("tweakctl_sample_duration_seconds", "gauge", "seconds", "Time the last round of plug-in reads took.");
    out += "tweakctl_sample_duration_seconds " + Format(s.durationSeconds) + "\n";
    family("tweakctl_sample_sensors_duration_seconds", "gauge", "seconds", "Time the sensor reads of the last round took.");
    out += "tweakctl_sample_sensors_duration_seconds " + Format(s.sensorSeconds) + "\n";
    if (openMetrics) {
        // The two formats name a counter differently: OpenMetrics declares the family without
        // _total and adds it to the sample, while the older text format uses the full name in both
        // places.
        family("tweakctl_samples", "counter", "", "Rounds of readings taken since the start.");
        out += "tweakctl_samples_total " + std::to_string(s.sequence) + "\n";
    } else {
        family("tweakctl_samples_total", "counter", "", "Rounds of readings taken since the start.");
        out += "tweakctl_samples_total " + std::to_string(s.sequence) + "\n";
    }
    family("tweakctl_scrape_duration_seconds", "gauge", "seconds", "Time taken to build this answer.");
    out += "tweakctl_scrape_duration_seconds " + Format(scrapeSeconds) + "\n";
    // OpenMetrics requires this end mark, so nothing may be appended after it.
    if (openMetrics) out += "# EOF\n";
    return out;
}

// Checks the request before touching the board, then sets the item, reads it back and reports
// both. Refusals by these checks come back as 400 or 403 with an "error" text; a status from the
// item itself is reported in full.
Board::SetOutcome Board::Set(std::size_t index, const json& body, u32 action) {
    const host::HostedItem& item = items_[index];
    const host::Descriptor& d = descriptors_[index];
    if (d.flags & ITEM_SENSOR) return {400, {{"error", item.Name() + " is a reading and takes no value"}}};
    bool tokenItem = d.flags & ITEM_TOKEN_BLOCK;
    if (tokenItem && token_.empty())
        return {403, {{"error", item.Name() + " needs the access token: start the service with --token-file"}}};

    // at() throws when "value" is missing, so the caller must have checked for it or be ready to
    // catch.
    const json& v = body.at("value");
    std::string text;
    // Every accepted form is turned into text so that ParseValue() is the single place that
    // interprets it. A JSON number with a fraction is refused; a quantity has to come as a string.
    if (v.is_number_integer())
        text = std::to_string(v.get<long long>());
    else if (v.is_string())
        text = v.get<std::string>();
    else
        return {400, {{"error", "\"value\" must be an index, an option text or a quantity with its unit"}}};
    i32 value = 0;
    try {
        value = host::ParseValue(item, text);
    } catch (const std::exception& e) {
        // The refusal carries the range or the options along, so the client can correct its value
        // without another request.
        json refusal = {{"error", e.what()}};
        json range = ItemJson(Latest(), index)["range"];
        if (!range.is_null()) refusal["range"] = range;
        if (d.options) refusal["options"] = host::ItemJson(item, false)["options"];
        return {400, refusal};
    }
    std::vector<u32> payload;
    if (tokenItem && body.contains("payload")) {
        for (auto& w : body["payload"]) {
            // Negative numbers and fractions fail the first test, and 4294967296 is the first
            // value to fail the second.
            if (!w.is_number_unsigned() || w.get<unsigned long long>() > 0xFFFFFFFFull)
                return {400, {{"error", "\"payload\" must be a list of 32-bit words"}}};
            payload.push_back(w.get<u32>());
        }
        if (payload.size() > 255) return {400, {{"error", "\"payload\" holds at most 255 words"}}};
    }

    host::Request answer;
    Reading readBack;
    std::vector<u32> answerWords;
    // Set, read-back and publication happen in one hold of the board, so a sampling round cannot
    // come between them and the reported read-back is the one stored.
    WithBoard([&] {
        if (tokenItem) {
            std::vector<u8> block = TokenBlock(payload);
            answer = item.Set(value, action, &block);
            std::fill(block.begin(), block.end(), 0);
        } else {
            answer = item.Set(value, action);
        }
        readBack = ReadItem(index);
        if (tokenItem && Answered(readBack.status)) {
            // The words the item left after the token; the token never leaves.
            std::vector<u8> block = TokenBlock({});
            // A further read is needed because ReadItem() keeps its own block to itself and
            // returns only status and value.
            item.Get(&block);
            // Starts behind the length word and the token, at byte 20 for a 16-byte token, and
            // copies words up to and including the end word. If the item wrote nothing there, the
            // list holds just the end word TokenBlock() placed.
            for (std::size_t at = 4 + token_.size(); at + 4 <= block.size(); at += 4) {
                // The top byte is widened to u32 before the shift, since as an int a byte of 0x80
                // or more would reach the sign bit. The bytes 61 00 06 0B give 0x0B060061.
                u32 w = block[at] | block[at + 1] << 8 | block[at + 2] << 16 | u32(block[at + 3]) << 24;
                answerWords.push_back(w);
                if (w == 0xFFFFFFFFu) break;
            }
            std::fill(block.begin(), block.end(), 0);
        }
        std::lock_guard<std::mutex> guard(sampleLock_);
        // Only this item's reading changes; sequence, time and history stay those of the last
        // round. The separate changes count records that the sample differs from it.
        latest_.readings[index] = readBack;
        latest_.changes++;
    });
    json j = {{"id", cli::HexWord(d.id)},
              {"name", item.Name()},
              {"sent", value},
              {"status", static_cast<u32>(answer.status)},
              {"statusName", host::StatusName(answer.status)},
              {"ok", Answered(answer.status)}};
    j["readBack"] = {{"status", static_cast<u32>(readBack.status)},
                     {"statusName", host::StatusName(readBack.status)},
                     {"value", Answered(readBack.status) ? json(static_cast<u32>(readBack.value)) : json()},
                     {"quantity", Answered(readBack.status) ? Number(Units(d, readBack.value)) : json()},
                     {"text", Answered(readBack.status) ? ValueText(item, d, readBack.value) : ""}};
    if (tokenItem) j["block"] = answerWords;
    // 422 means the request was well formed but the item did not accept it; the body still has the
    // status and the read-back. The outcome follows the set alone, so a failed read-back does not
    // alter it.
    return {Answered(answer.status) ? 200 : 422, j};
}

}  // namespace serve
