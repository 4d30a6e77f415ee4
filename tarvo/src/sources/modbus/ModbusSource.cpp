// Polls a Modbus TCP device: points grouped by poll period into coalesced
// read requests, refused requests split so that one bad address affects only
// its own variable, reconnects with back-off.
#include "sources/modbus/ModbusSource.h"

#include "platform/text.h"
#include "sources/modbus/Points.h"

#include <modbus/modbus.h>
#include <sys/socket.h>

#include <cerrno>
#include <map>

namespace tarvo::sources::modbus {

namespace {

// Source-wide keys with their defaults, used when the project file leaves a key out.
struct Settings {
    std::string host;
    long long port = 502;
    long long unitId = 1;
    long long pollMs = 1000;
    long long timeoutMs = 1000;
    long long gapMs = 0;  // pause between two requests
    long long maxRegisters = kMaxRegisters;
    long long maxBits = kMaxBits;
    long long maxGap = 8;  // unused addresses read through between two points
};

// Points that share a poll period, and when they are due next.
struct PollGroup {
    // Groups are made per period; points of different tables but the same period share one group.
    unsigned periodMs = 0;
    std::vector<Block> blocks;
    Clock::time_point due;
};

// Indexed by Table, for the text of Noted messages.
const char* const kTableNames[] = {"coil", "discrete_input", "input_register", "holding_register"};

// Illegal function, address or value: the device rejects this request itself, so splitting or
// marking the variables as badly configured is the answer rather than reconnecting.
bool IsRefusal(int error) { return error == EMBXILFUN || error == EMBXILADD || error == EMBXILVAL; }
// An exception answer: the device is there but cannot serve this request now.
bool IsException(int error) { return error > MODBUS_ENOBASE && error <= EMBXGTAR; }

// Polls a Modbus TCP device on its own thread, reconnecting with back-off and reading coalesced
// blocks of points grouped by poll period.
class ModbusSource final : public Source {
public:
    ModbusSource(const SourceConfig& config, Settings settings, std::vector<Point> points,
                 std::vector<Binding> bindings, Sink* sink)
        : Source(config, std::move(bindings), sink), m_settings(std::move(settings)), m_points(std::move(points)) {
        // std::map orders by period first, then table, so keys of the same period come next to
        // each other and join the same PollGroup; for example keys (500, coil), (500,
        // holding_register), (1000, coil) give two groups, one of 500 ms and one of 1000 ms.
        std::map<std::pair<unsigned, Table>, std::vector<size_t>> byGroup;
        for (size_t i = 0; i < m_points.size(); ++i) byGroup[{m_points[i].pollMs, m_points[i].table}].push_back(i);
        for (auto& [key, members] : byGroup) {
            // Bit tables and register tables have separate size limits per request.
            const int most = static_cast<int>(IsBitTable(key.second) ? m_settings.maxBits : m_settings.maxRegisters);
            auto blocks = PlanBlocks(m_points, members, most, static_cast<int>(m_settings.maxGap));
            if (m_groups.empty() || m_groups.back().periodMs != key.first)
                m_groups.push_back(PollGroup{key.first, {}, {}});
            auto& target = m_groups.back().blocks;
            target.insert(target.end(), blocks.begin(), blocks.end());
        }
    }
    ~ModbusSource() override {
        // Stop joins the thread before Close, so the context is never freed while Run uses it.
        Stop();
        Close();
    }

private:
    void Run() override {
        Backoff backoff;
        while (!Stopping()) {
            if (!Connect()) {
                if (Stopping()) break;
                // errno still holds Connect's error, since Connect restores it after Close.
                Fail(modbus_strerror(errno));
                if (!WaitFor(backoff.Next())) break;
                continue;
            }
            const auto now = Clock::now();
            // Every group is due at once after a connect, so values are refreshed straight away.
            for (PollGroup& group : m_groups) group.due = now;
            // The back-off restarts at 1 s only if the connection served at least one poll; either
            // way there is a wait before the next connect.
            if (PollWhileConnected()) backoff.Reset();
            if (Stopping()) break;
            if (!WaitFor(backoff.Next())) break;
        }
        Close();
    }

    void Interrupt() override {
        // Cuts a request that waits for its answer short.
        std::lock_guard lock(m_socketLock);
        // shutdown makes the blocked read return with an error; the socket itself is closed only
        // by Close on the source's thread.
        if (m_socket >= 0) ::shutdown(m_socket, SHUT_RDWR);
    }

    bool Connect() {
        Close();
        m_context = modbus_new_tcp_pi(m_settings.host.c_str(), std::to_string(m_settings.port).c_str());
        if (!m_context) return false;
        modbus_set_slave(m_context, static_cast<int>(m_settings.unitId));
        // The timeout is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
        const auto timeout = static_cast<std::uint32_t>(m_settings.timeoutMs);
        modbus_set_response_timeout(m_context, timeout / 1000, (timeout % 1000) * 1000);
        if (modbus_connect(m_context) != 0) {
            // Close calls into the library and may change errno, so the connect error is saved and
            // put back for the caller.
            const int error = errno;
            Close();
            errno = error;
            Stats().CountErrors();
            return false;
        }
        std::lock_guard lock(m_socketLock);
        m_socket = modbus_get_socket(m_context);
        return true;
    }

    void Close() {
        if (!m_context) return;
        {
            std::lock_guard lock(m_socketLock);
            // Cleared before the socket is closed, so Interrupt cannot shut down a descriptor
            // number that may be reused.
            m_socket = -1;
        }
        modbus_close(m_context);
        modbus_free(m_context);
        m_context = nullptr;
    }

    // Every variable is kept and marked "no communication".
    void Fail(const std::string& message) {
        Stats().Failed(m_settings.host + ":" + std::to_string(m_settings.port) + ": " + message);
        Output().Apply(StatusForAll(StatusNoCommunication));
    }

    // Polls the groups as they fall due; true when at least one poll cycle
    // succeeded before the connection was lost (or Stop).
    bool PollWhileConnected() {
        bool anyGood = false;
        while (!Stopping()) {
            Clock::time_point next = Clock::time_point::max();
            for (const PollGroup& group : m_groups) next = std::min(next, group.due);
            // With no groups it still waits, an hour at a time, so Stop ends the loop.
            if (m_groups.empty()) next = Clock::now() + std::chrono::hours(1);
            if (!WaitUntil(next)) return anyGood;
            for (PollGroup& group : m_groups) {
                const auto now = Clock::now();
                if (group.due > now) continue;
                std::vector<Reading> readings;
                if (!PollOnce(group, &readings)) {
                    // Readings gathered before the loss are applied first, so they are not lost.
                    Output().Apply(readings);  // what was read before the loss
                    // A request cut short by Stop is no failure of the device.
                    if (Stopping()) return anyGood;
                    Fail(m_lastError);
                    Close();
                    return anyGood;
                }
                Output().Apply(readings);
                // The state turns Connected only on the first successful round of a connection.
                if (!anyGood) Stats().Connected();
                anyGood = true;
                group.due += std::chrono::milliseconds(group.periodMs);
                // When the poll fell behind by more than a period, the next one is counted from
                // now instead of firing at once: period 1000 ms, due 10.0 s, polled at 12.5 s
                // gives 11.0 s, which is replaced by 13.5 s.
                if (group.due < now) group.due = now + std::chrono::milliseconds(group.periodMs);
            }
        }
        return anyGood;
    }

    // One round of a group's requests; false when the connection is lost.
    bool PollOnce(PollGroup& group, std::vector<Reading>* readings) {
        for (size_t i = 0; i < group.blocks.size() && !Stopping();) {
            const int result = Read(group.blocks[i], readings);
            if (result < 0) return false;
            // A refused block of one point is left as is and skipped; Read has already marked its
            // variable.
            if (result == 0 && group.blocks[i].points.size() > 1) {
                // Refused: read its halves instead, from now on.
                auto parts = SplitBlock(group.blocks[i], m_points);
                group.blocks.erase(group.blocks.begin() + static_cast<std::ptrdiff_t>(i));
                // The parts replace the block at the same position and i is not advanced, so the
                // first part is read next and may be split again; the group keeps the split blocks
                // for later rounds.
                group.blocks.insert(group.blocks.begin() + static_cast<std::ptrdiff_t>(i), parts.begin(), parts.end());
                continue;
            }
            ++i;
        }
        return true;
    }

    // One request. 1: read; 0: refused (illegal function, address or value);
    // 2: another exception answer; -1: the connection is lost.
    int Read(const Block& block, std::vector<Reading>* readings) {
        // The gap comes before every request except the first the source sends; a Stop during the
        // gap counts as a lost connection and ends the round.
        if (m_settings.gapMs > 0 && m_requestSent && !WaitFor(std::chrono::milliseconds(m_settings.gapMs))) return -1;
        m_requestSent = true;
        Stats().CountRequests();
        int n = -1;
        // Both buffers are sized to the block so the library can write count items.
        m_registers.resize(static_cast<size_t>(block.count));
        m_bits.resize(static_cast<size_t>(block.count));
        switch (block.table) {
        case Table::Coil: n = modbus_read_bits(m_context, block.start, block.count, m_bits.data()); break;
        case Table::DiscreteInput:
            n = modbus_read_input_bits(m_context, block.start, block.count, m_bits.data());
            break;
        case Table::InputRegister:
            n = modbus_read_input_registers(m_context, block.start, block.count, m_registers.data());
            break;
        case Table::HoldingRegister:
            n = modbus_read_registers(m_context, block.start, block.count, m_registers.data());
            break;
        }
        // A short answer is treated below as a data error.
        if (n == block.count) {
            for (size_t index : block.points) {
                const Point& p = m_points[index];
                // Points read their items at their offset in the block: a point at address 105 in
                // a block starting at 100 reads item 5.
                const size_t at = static_cast<size_t>(p.address - block.start);
                const double value = IsBitTable(p.table) ? (m_bits[at] ? 1.0 : 0.0)
                                                         : DecodeRegisters(p, &m_registers[at]);
                // Points and bindings share an index, so the point's binding gives the variable to
                // set.
                const Binding& b = Bindings()[index];
                readings->push_back(Reading{b.project, b.variable, CComVariant(value), 0, 0});
            }
            return 1;
        }
        // A non-negative count that differs from the block's is reported as a data error.
        const int error = n < 0 ? errno : EMBMDATA;
        Stats().CountErrors();
        m_lastError = modbus_strerror(error);
        // Anything but an exception answer means the connection is lost.
        if (!IsException(error)) return -1;
        const bool refused = IsRefusal(error);
        Stats().Noted(m_lastError + " (" + kTableNames[static_cast<int>(block.table)] + " " +
                      std::to_string(block.start) + ", " + std::to_string(block.count) + ")");
        // A refused block of several points gets no readings here; the caller splits it.
        if (refused && block.points.size() > 1) return 0;
        for (size_t index : block.points) {
            const Binding& b = Bindings()[index];
            readings->push_back(Reading{b.project, b.variable, std::nullopt,
                                        refused ? StatusBadConfiguration : StatusNoCommunication, 0});
        }
        return refused ? 0 : 2;
    }

    const Settings m_settings;
    // Same order and size as the bindings.
    const std::vector<Point> m_points;  // by binding
    // Used by the source's thread only:
    std::vector<PollGroup> m_groups;
    modbus_t* m_context = nullptr;
    std::vector<std::uint16_t> m_registers;
    std::vector<std::uint8_t> m_bits;
    std::string m_lastError;
    // Set once the first request goes out, so no gap comes before it.
    bool m_requestSent = false;

    std::mutex m_socketLock;  // guards m_socket, for Interrupt on the controlling thread
    int m_socket = -1;
};

// ---- Keys ------------------------------------------------------------------

const std::vector<std::string> kTables = {"coil", "discrete_input", "input_register", "holding_register"};
const std::vector<std::string> kTypes = {"bool",    "int16", "uint16", "int32",  "uint32",
                                         "float32", "int64", "uint64", "float64"};
const std::vector<std::string> kOrders = {"ABCD", "CDAB", "BADC", "DCBA"};

bool ReadPoint(const Binding& binding, const Settings& settings, Point* point, std::string* error) {
    KeyReader r(binding.keys, binding.where + ", \"bind\"", error);
    size_t table = 0, type = 0, order = 0;
    // -1 marks "not given" for stride and bit.
    long long address = 0, stride = -1, bit = -1;
    r.Allowed({"table", "address", "type", "order", "bit", "scale", "offset", "poll_ms", "stride"})
        .Required("table")
        .Required("address")
        .Choice("table", kTables, &table)
        .Whole("address", 0, 65535, &address);
    point->table = static_cast<Table>(table);
    // Each table has its default type, used when "type" is left out, since Choice keeps the preset
    // position.
    point->type = IsBitTable(point->table) ? DataType::Bool : DataType::UInt16;
    type = static_cast<size_t>(point->type);
    r.Choice("type", kTypes, &type)
        .Choice("order", kOrders, &order)
        .Whole("bit", 0, 15, &bit)
        .Number("scale", &point->scale)
        .Number("offset", &point->offset)
        .Whole("poll_ms", 10, 3600000, &point->pollMs)
        .Whole("stride", 0, 65535, &stride);
    if (!r.Ok()) return false;
    point->type = static_cast<DataType>(type);
    point->order = static_cast<Order>(order);
    point->bit = static_cast<int>(bit);
    // A point without its own "poll_ms" takes the source's period.
    if (!binding.keys.contains("poll_ms")) point->pollMs = static_cast<unsigned>(settings.pollMs);
    // Fail returns the reader, whose Ok is false, so each check returns false with its message.
    if (binding.isText) return r.Fail("a Modbus variable must be a number variable").Ok();
    if (IsBitTable(point->table) && point->type != DataType::Bool)
        return r.Fail("\"type\" must be bool for coils and discrete inputs").Ok();
    if (point->bit >= 0 && IsBitTable(point->table))
        return r.Fail("\"bit\" is for registers, not coils or discrete inputs").Ok();
    // A bit with no "type" is allowed and makes the point bool; an explicit non-bool type is
    // refused.
    if (point->bit >= 0 && point->type != DataType::Bool && binding.keys.contains("type"))
        return r.Fail("\"bit\" needs \"type\" bool").Ok();
    if (point->bit >= 0) point->type = DataType::Bool;
    // Repeated entries advance by "stride" when it is given, otherwise by the point's width.
    const long long step = stride >= 0 ? stride : Width(*point);
    // With address 100, stride 10 and repeat index 3, the point is at 130.
    const long long first = address + step * binding.repeatIndex;
    // The point's last register must fit at 65535 or below.
    if (first + Width(*point) > 65536)
        return r
            .Fail("\"address\" " + std::to_string(first) + " with its " + std::to_string(Width(*point)) +
                  " registers goes past 65535")
            .Ok();
    point->address = static_cast<std::uint16_t>(first);
    return true;
}

std::unique_ptr<Source> Create(const RuntimeConfig&, const SourceConfig& config, const QJsonObject& keys,
                               std::vector<Binding> bindings, Sink* sink, std::string* error) {
    Settings settings;
    KeyReader r(keys, "source '" + Utf16ToUtf8(config.name) + "'", error);
    r.Allowed(
         {"host", "port", "unit_id", "poll_ms", "timeout_ms", "request_gap_ms", "max_registers", "max_bits", "max_gap"})
        .Required("host")
        .Text("host", &settings.host)
        .Whole("port", 1, 65535, &settings.port)
        .Whole("unit_id", 0, 255, &settings.unitId)
        .Whole("poll_ms", 10, 3600000, &settings.pollMs)
        .Whole("timeout_ms", 10, 60000, &settings.timeoutMs)
        .Whole("request_gap_ms", 0, 10000, &settings.gapMs)
        .Whole("max_registers", 1, kMaxRegisters, &settings.maxRegisters)
        .Whole("max_bits", 1, kMaxBits, &settings.maxBits)
        .Whole("max_gap", 0, 100, &settings.maxGap);
    // Checked only when the reader is still fine, so the first message is kept.
    if (r.Ok() && settings.host.empty()) r.Fail("\"host\" must not be empty");
    if (!r.Ok()) return nullptr;
    // One point per binding, at the same index, as ModbusSource expects.
    std::vector<Point> points(bindings.size());
    for (size_t i = 0; i < bindings.size(); ++i) {
        if (!ReadPoint(bindings[i], settings, &points[i], error)) return nullptr;
    }
    return std::make_unique<ModbusSource>(config, std::move(settings), std::move(points), std::move(bindings), sink);
}

}  // namespace

// Registers the kind "modbus" in Kinds().
SourceKind Kind() { return SourceKind{"modbus", &Create}; }

}  // namespace tarvo::sources::modbus
