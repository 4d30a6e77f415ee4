// The Modbus source against Debian's pymodbus server on loopback: every type
// and order, bits, scale and offset read back; requests coalesced; a refused
// address marks its own variable only; a server that goes away and comes back.
#include "TarvoClient.h"
#include "modbus_server.h"
#include "platform/text.h"
#include "sources/modbus/Points.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cmath>
#include <functional>
#include <map>

namespace {

using namespace tarvo_test;
using tarvo::sources::modbus::Block;
using tarvo::sources::modbus::PlanBlocks;
using tarvo::sources::modbus::Point;
using tarvo::sources::modbus::SplitBlock;

// The latest value and status of every variable of a container, from its events.
class Watch {
public:
    // Latest holds the last value and status of one variable. Non-double values are stored as NAN.
    // changes counts how many events have reported that variable.
    struct Latest {
        double value = NAN;
        ULONGLONG status = 0;
        int changes = 0;
    };

    // Opens a container named "watch" with the given variables and advises a recording sink on it.
    // Every call the sink receives is routed to Take.
    Watch(const std::u16string& project, const std::vector<std::u16string>& names) {
        m_container = OpenContainer(Project(project).Get(), u"watch", names);
        m_sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
        m_sink->onCall = [this](const RecordingSink::Call& call) { Take(call); };
        m_cookie = Advise(m_container.Get(), DIID_IOnlineVariableEvents, m_sink.Get());
        EXPECT_NE(m_cookie, 0u);
    }
    // Members are destroyed only after this body runs. The connection is therefore unadvised while
    // m_sink still holds the sink.
    ~Watch() { Unadvise(m_container.Get(), DIID_IOnlineVariableEvents, m_cookie); }

    // Waits up to 30 s until the check holds for the variables by id.
    bool WaitFor(const std::function<bool(const std::map<LONG, Latest>&)>& check) {
        std::unique_lock lock(m_lock);
        // The check runs under m_lock each time Take notifies. It therefore always sees a
        // consistent map, and it must not call back into Watch.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return check(m_latest); });
    }
    // Returns a copy taken under the lock, so the caller can read it while events keep arriving.
    std::map<LONG, Latest> Now() const {
        std::lock_guard lock(m_lock);
        return m_latest;
    }

private:
    void Take(const RecordingSink::Call& call) {
        // Only six-argument calls are taken. args[0] holds the count of entries, and args[1] to
        // args[4] hold parallel SAFEARRAYs: ids, values, and the low and high status halves.
        if (call.args.size() != 6) return;
        const auto* ids = static_cast<const double*>(call.args[1].parray->pvData);
        const auto* values = static_cast<const VARIANT*>(call.args[2].parray->pvData);
        const auto* lows = static_cast<const double*>(call.args[3].parray->pvData);
        const auto* highs = static_cast<const double*>(call.args[4].parray->pvData);
        std::lock_guard lock(m_lock);
        for (LONG k = 0; k < call.args[0].lVal; ++k) {
            Latest& latest = m_latest[static_cast<LONG>(ids[k])];
            latest.value = values[k].vt == VT_R8 ? values[k].dblVal : NAN;
            // The 64-bit status travels as two doubles, one for each 32-bit half. For example,
            // halves 5 and 1 give 5 | (1 << 32).
            latest.status = static_cast<ULONGLONG>(lows[k]) | (static_cast<ULONGLONG>(highs[k]) << 32);
            ++latest.changes;
        }
        // Waiters are woken once per event batch, after all of the batch's entries are stored.
        m_changed.notify_all();
    }

    CComPtr<IDispatch> m_container;
    CComPtr<RecordingSink> m_sink;
    DWORD m_cookie = 0;
    mutable std::mutex m_lock;  // guards m_latest
    std::condition_variable m_changed;
    std::map<LONG, Latest> m_latest;
};

std::string Source(int port, const std::string& extra = "") {
    // The extra settings are appended right after the port, so they must start with a comma. For
    // example, port 5020 with `, "poll_ms": 50` ends as `"port": 5020, "poll_ms": 50}`.
    return R"({"name": "PLC", "kind": "modbus", "host": "127.0.0.1", "port": )" + std::to_string(port) + extra + "}";
}

// A runtime (tick 20 ms, events on its own thread) with one project "P" of these variables.
std::unique_ptr<tarvo::Runtime> StartRuntime(const std::string& source, const std::string& variables) {
    tarvo::RuntimeConfig config;
    std::string error;
    const std::string json = R"({"tick_ms": 20, "sources": [)" + source +
                             R"(], "projects": [{"name": "P", "variables": [)" + variables + "]}]}";
    // Parse and start failures are EXPECTs, so the runtime is returned and the calling test goes
    // on even after such a failure.
    EXPECT_TRUE(tarvo::ParseProjectJson(json, &config, &error)) << error;
    auto runtime = std::make_unique<tarvo::Runtime>(config);
    EXPECT_TRUE(runtime->Start(&error)) << error;
    return runtime;
}

std::vector<std::u16string> Names(const std::string& prefix, int count) {
    std::vector<std::u16string> names;
    // Names are numbered from 1: Names("V", 3) gives V1, V2 and V3, matching the names that
    // "repeat" produces with {n}.
    for (int n = 1; n <= count; ++n) names.push_back(Utf8ToUtf16(prefix + std::to_string(n)));
    return names;
}

class ModbusSource : public ::testing::Test {
protected:
    // The server is started on port 0, and the tests then take its real port from Port().
    void SetUp() override { ASSERT_TRUE(server.Start(0, "")) << server.Said(); }
    ModbusServer server;
};

TEST_F(ModbusSource, EveryTypeOrderBitAndScaleReadsBack) {
    // Registers written as python's struct packs the value, then rearranged for each order.
    struct Case {
        const char* type;
        const char* order;
        std::vector<unsigned> registers;
        double expected;
    };
    const Case cases[] = {
        {"int32", "ABCD", {0xF8A4, 0x32EB}, -123456789},
        {"int32", "CDAB", {0x32EB, 0xF8A4}, -123456789},
        {"int32", "BADC", {0xA4F8, 0xEB32}, -123456789},
        {"int32", "DCBA", {0xEB32, 0xA4F8}, -123456789},
        {"uint32", "ABCD", {0xB2D0, 0x5E00}, 3000000000.0},
        {"uint32", "CDAB", {0x5E00, 0xB2D0}, 3000000000.0},
        {"uint32", "BADC", {0xD0B2, 0x005E}, 3000000000.0},
        {"uint32", "DCBA", {0x005E, 0xD0B2}, 3000000000.0},
        {"float32", "ABCD", {0x42F6, 0xE979}, 123.45600128173828},
        {"float32", "CDAB", {0xE979, 0x42F6}, 123.45600128173828},
        {"float32", "BADC", {0xF642, 0x79E9}, 123.45600128173828},
        {"float32", "DCBA", {0x79E9, 0xF642}, 123.45600128173828},
        {"int64", "ABCD", {0xFFFF, 0xFEE0, 0x8E04, 0xFB35}, -1234567890123.0},
        {"int64", "CDAB", {0xFB35, 0x8E04, 0xFEE0, 0xFFFF}, -1234567890123.0},
        {"int64", "BADC", {0xFFFF, 0xE0FE, 0x048E, 0x35FB}, -1234567890123.0},
        {"int64", "DCBA", {0x35FB, 0x048E, 0xE0FE, 0xFFFF}, -1234567890123.0},
        {"uint64", "ABCD", {0x0004, 0x62D5, 0x3C8A, 0xBAC0}, 1234567890123456.0},
        {"uint64", "CDAB", {0xBAC0, 0x3C8A, 0x62D5, 0x0004}, 1234567890123456.0},
        {"uint64", "BADC", {0x0400, 0xD562, 0x8A3C, 0xC0BA}, 1234567890123456.0},
        {"uint64", "DCBA", {0xC0BA, 0x8A3C, 0xD562, 0x0400}, 1234567890123456.0},
        {"float64", "ABCD", {0xC093, 0x4A45, 0x6D5C, 0xFAAD}, -1234.5678},
        {"float64", "CDAB", {0xFAAD, 0x6D5C, 0x4A45, 0xC093}, -1234.5678},
        {"float64", "BADC", {0x93C0, 0x454A, 0x5C6D, 0xADFA}, -1234.5678},
        {"float64", "DCBA", {0xADFA, 0x5C6D, 0x454A, 0x93C0}, -1234.5678},
    };
    // Single registers, bits, bools and bit tables, after the wide values.
    struct Single {
        const char* bind;
        double expected;
    };
    const Single singles[] = {
        {R"("table": "holding_register", "address": 500, "type": "int16")", -200},
        {R"("table": "holding_register", "address": 500)", 65336},  // uint16 by default
        {R"("table": "holding_register", "address": 500, "type": "int16", "scale": 0.5, "offset": -40)", -140},
        {R"("table": "input_register", "address": 501, "type": "uint16", "scale": 0.1)", 1234.5},
        {R"("table": "holding_register", "address": 502, "bit": 3)", 1},
        {R"("table": "holding_register", "address": 502, "bit": 2)", 0},
        {R"("table": "holding_register", "address": 502, "bit": 15)", 1},
        {R"("table": "holding_register", "address": 502, "type": "bool")", 1},
        {R"("table": "coil", "address": 7)", 1},
        {R"("table": "coil", "address": 8)", 0},
        {R"("table": "discrete_input", "address": 9)", 1},
    };
    std::string variables;
    int n = 0;
    for (const Case& c : cases) {
        // Each wide value gets its own block of 10 registers at 0, 10, 20 and so on. This stays
        // clear of the single-register cases at 500 to 502.
        const int address = 10 * n;
        ASSERT_TRUE(server.Set("hr", address, c.registers));
        // n++ is zero only for the first entry, so a comma goes before every entry but that one.
        // After the loop n is 24, the number of cases.
        if (n++) variables += ",";
        variables += R"({"name": "V)" + std::to_string(n) +
                     R"(", "source": "PLC", "bind": {"table": "holding_register", "address": )" +
                     std::to_string(address) + R"(, "type": ")" + c.type + R"(", "order": ")" + c.order + R"("}})";
    }
    // The single cases continue the numbering from V25 onwards, so V25 reads holding register 500
    // as int16.
    for (const Single& s : singles)
        variables += R"(,{"name": "V)" + std::to_string(++n) + R"(", "source": "PLC", "bind": {)" + s.bind + "}}";
    ASSERT_TRUE(server.Set("hr", 500, {0xFF38}));
    ASSERT_TRUE(server.Set("ir", 501, {12345}));
    ASSERT_TRUE(server.Set("hr", 502, {0x8008}));
    ASSERT_TRUE(server.Set("co", 7, {1, 0}));
    ASSERT_TRUE(server.Set("di", 9, {1}));

    // Example of the scale case: register 500 read as int16 gives -200, and -200 × 0.5 - 40 gives
    // the expected -140.
    auto runtime = StartRuntime(Source(server.Port(), R"(, "poll_ms": 50)"), variables);
    Watch watch(u"P", Names("V", n));
    std::vector<double> expected;
    for (const Case& c : cases) expected.push_back(c.expected);
    for (const Single& s : singles) expected.push_back(s.expected);
    // The result is kept for later, so that each variable can first be reported on its own,
    // labelled with its type and order or its bind.
    const bool all = watch.WaitFor([&](const auto& latest) {
        for (size_t i = 0; i < expected.size(); ++i) {
            // The check assumes that variable ids are 1-based positions in the order the variables
            // were declared.
            const auto it = latest.find(static_cast<LONG>(i + 1));
            if (it == latest.end() || it->second.value != expected[i]) return false;
        }
        return true;
    });
    const auto latest = watch.Now();
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto it = latest.find(static_cast<LONG>(i + 1));
        const std::string what = i < std::size(cases) ? std::string(cases[i].type) + " " + cases[i].order
                                                      : std::string(singles[i - std::size(cases)].bind);
        ASSERT_NE(it, latest.end()) << what;
        EXPECT_EQ(it->second.value, expected[i]) << what;
        // A status of 0 is the good status that every variable must read back with.
        EXPECT_EQ(it->second.status, 0u) << what;
    }
    ASSERT_TRUE(all);

    // Polls go on; only a changed register makes a change.
    const int changesBefore = latest.at(1).changes;
    const long requests = server.Requests();
    ASSERT_TRUE(server.Set("hr", 500, {5}));
    // Id 25 is V25, the int16 reading of register 500.
    ASSERT_TRUE(watch.WaitFor([&](const auto& now) { return now.at(25).value == 5; }));
    EXPECT_GT(server.Requests(), requests);
    EXPECT_EQ(watch.Now().at(1).changes, changesBefore) << "unchanged readings fired changes";
}

TEST_F(ModbusSource, ReadsAreCoalescedIntoFewRequests) {
    struct Case {
        const char* what;
        int stride;        // address step between two of the 1,000 variables
        const char* type;  // of each variable
        long requests;     // one poll of all of them
    };
    const Case cases[] = {
        {"contiguous registers", 1, "uint16", 8},         // 1,000 / 125
        {"contiguous 32-bit values", 2, "uint32", 17},    // 62 values (124 registers) a request
        {"gaps of 4 read through", 5, "uint16", 40},      // 4,996 registers / 125, rounded up
        {"gaps wider than max_gap", 10, "uint16", 1000},  // one request each
        {"contiguous coils", 1, "bool", 1},               // 1,000 bits in one request
        {"coils with gaps of 2", 3, "bool", 2},           // 2,998 bits / 2,000
    };
    // Each register holds its index plus one, so no register is 0. A value above 0 in the check
    // below then shows that the variable was really read. The 10,000 registers cover the widest
    // stride, 10 × 1,000.
    std::vector<unsigned> values(10000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<unsigned>(i + 1);
    ASSERT_TRUE(server.Set("hr", 0, values));
    ASSERT_TRUE(server.Set("co", 0, std::vector<unsigned>(3000, 1)));
    for (const Case& c : cases) {
        const bool coils = std::string(c.type) == "bool";
        const std::string table = coils ? "coil" : "holding_register";
        // One poll only: the period is an hour.
        const std::string variables = R"({"name": "V{n}", "repeat": 1000, "source": "PLC", "bind": {"table": ")" +
                                      table + R"(", "address": 0, "stride": )" + std::to_string(c.stride) +
                                      R"(, "type": ")" + c.type + R"("}})";
        // The request count is reset before each runtime, so it counts only that runtime's single
        // poll.
        ASSERT_TRUE(server.ResetCount());
        auto runtime = StartRuntime(Source(server.Port(), R"(, "poll_ms": 3600000)"), variables);
        // The Watch is declared after the runtime, so it is destroyed and unadvised first at the
        // end of each pass.
        Watch watch(u"P", Names("V", 1000));
        EXPECT_TRUE(watch.WaitFor([&](const auto& latest) {
            return latest.size() == 1000 &&
                   std::all_of(latest.begin(), latest.end(), [](const auto& v) { return v.second.value > 0; });
        })) << c.what;
        EXPECT_EQ(server.Requests(), c.requests) << c.what;
    }
}

TEST_F(ModbusSource, ARefusedAddressMarksItsVariableOnly) {
    server.Stop();
    // The server is restarted with "5" as its second argument. The checks below expect R6, the
    // variable at address 5, to be the one marked.
    ASSERT_TRUE(server.Start(0, "5")) << server.Said();
    ASSERT_TRUE(server.Set("hr", 0, {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
    auto runtime = StartRuntime(Source(server.Port(), R"(, "poll_ms": 50)"),
                                R"({"name": "R{n}", "repeat": 10, "source": "PLC",
                                    "bind": {"table": "holding_register", "address": 0}})");
    runtime->SetSimulationPaused(true);  // readings and first values go out all the same
    Watch watch(u"P", Names("R", 10));
    // settled(fourth) expects R6 to be marked BadConfiguration, R5 (address 4) to read the given
    // value, and every other Rn to read 9 + n. For example, R3 reads address 2, which holds 12.
    const auto settled = [](double fourth) {
        return [fourth](const std::map<LONG, Watch::Latest>& latest) {
            if (latest.size() != 10) return false;
            for (const auto& [id, v] : latest) {
                if (id == 6 ? v.status != tarvo::StatusBadConfiguration : v.status != 0) return false;
                if (id == 5 && v.value != fourth) return false;
                if (id != 6 && id != 5 && v.value != 9 + id) return false;
            }
            return true;
        };
    };
    ASSERT_TRUE(watch.WaitFor(settled(14)));
    // Its neighbours go on updating.
    ASSERT_TRUE(server.Set("hr", 4, {40}));
    ASSERT_TRUE(watch.WaitFor(settled(40)));
    EXPECT_EQ(watch.Now().at(6).value, 0) << "the refused variable keeps its value";
    const auto sources = runtime->Sources();
    ASSERT_EQ(sources.size(), 1u);
    // The refusal leaves the source connected. It only counts an error and names the address in
    // lastError.
    EXPECT_EQ(sources[0].state, tarvo::SourceState::Connected);
    EXPECT_GT(sources[0].errors, 0u);
    EXPECT_NE(sources[0].lastError.find("address"), std::string::npos) << sources[0].lastError;
}

// A device failure answer (exception 4) marks the variables of that request
// only, with "no communication"; the device stays connected.
TEST_F(ModbusSource, ADeviceFailureAnswerMarksTheVariablesOfItsRequestOnly) {
    server.Stop();
    // The server is restarted with "2" as its third argument. The checks below expect the A
    // variables, whose request covers addresses 0 to 2, to be the ones marked.
    ASSERT_TRUE(server.Start(0, "", "2")) << server.Said();
    ASSERT_TRUE(server.Set("hr", 100, {7, 7, 7}));
    // Two requests: addresses 0 to 2, and 100 to 102 (too far apart to read through).
    auto runtime = StartRuntime(Source(server.Port(), R"(, "poll_ms": 50)"),
                                R"({"name": "A{n}", "repeat": 3, "source": "PLC",
                                    "bind": {"table": "holding_register", "address": 0}},
                                   {"name": "B{n}", "repeat": 3, "source": "PLC",
                                    "bind": {"table": "holding_register", "address": 100}})");
    std::vector<std::u16string> names = Names("A", 3);
    for (const auto& name : Names("B", 3)) names.push_back(name);
    Watch watch(u"P", names);
    ASSERT_TRUE(watch.WaitFor([](const auto& latest) {
        if (latest.size() != 6) return false;
        for (const auto& [id, v] : latest) {
            // Parsed as id <= 3 ? (status not NoCommunication) : (status not 0 || value not 7). A1
            // to A3 must be marked, and B1 to B3 must stay good with value 7.
            if (id <= 3 ? v.status != tarvo::StatusNoCommunication : v.status != 0 || v.value != 7) return false;
        }
        return true;
    }));
    const auto sources = runtime->Sources();
    EXPECT_EQ(sources.at(0).state, tarvo::SourceState::Connected);
    // lastError names the failed request by table, start and count.
    EXPECT_NE(sources.at(0).lastError.find("holding_register 0, 3"), std::string::npos) << sources.at(0).lastError;
}

TEST_F(ModbusSource, AServerThatGoesAwayMarksEveryVariableAndIsReadAgainWhenBack) {
    const int port = server.Port();
    ASSERT_TRUE(server.Set("hr", 0, {1, 2}));
    // The 500 ms time-out bounds how long the poll waits on the stopped server before it marks the
    // variables.
    auto runtime = StartRuntime(Source(port, R"(, "poll_ms": 100, "timeout_ms": 500)"),
                                R"({"name": "R{n}", "repeat": 2, "source": "PLC",
                                    "bind": {"table": "holding_register", "address": 0}})");
    Watch watch(u"P", Names("R", 2));
    ASSERT_TRUE(watch.WaitFor([](const auto& l) { return l.size() == 2 && l.at(1).value == 1 && l.at(2).value == 2; }));

    const auto stopped = std::chrono::steady_clock::now();
    server.Stop();
    ASSERT_TRUE(watch.WaitFor([](const auto& l) {
        return l.at(1).status == tarvo::StatusNoCommunication && l.at(2).status == tarvo::StatusNoCommunication;
    }));
    const auto noticed = std::chrono::steady_clock::now();
    // The time from stopping the server to seeing the marking is recorded as a test property. It
    // is not asserted.
    RecordProperty("no_communication_after_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(noticed - stopped).count()));
    const auto now = watch.Now();
    EXPECT_EQ(now.at(1).value, 1) << "the last value is kept";
    auto failing = runtime->Sources();
    ASSERT_EQ(failing.size(), 1u);
    EXPECT_EQ(failing[0].state, tarvo::SourceState::Failing);
    EXPECT_NE(failing[0].failingSince, 0);

    // The server is restarted on the same port, because the runtime is configured for that port.
    ASSERT_TRUE(server.Start(port)) << server.Said();
    ASSERT_TRUE(server.Set("hr", 0, {7, 2}));
    ASSERT_TRUE(watch.WaitFor([](const auto& l) {
        return l.at(1).value == 7 && l.at(1).status == 0 && l.at(2).value == 2 && l.at(2).status == 0;
    }));
    const auto back = runtime->Sources();
    EXPECT_EQ(back[0].state, tarvo::SourceState::Connected);
    // The error count is not reset when the source reconnects, so the earlier failures still show
    // in it.
    EXPECT_GE(back[0].errors, 1u);
}

// A device that takes connections but never answers: the simulation's changes
// go on meanwhile, and stopping the runtime does not wait for the time-out.
TEST(ModbusSilentDevice, NeitherHoldsUpTheTicksNorTheStop) {
    // The socket listens but never accepts. The kernel still completes connections into the
    // backlog, so the client connects and then waits for an answer that never comes.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Binding to port 0 lets the system choose a port, which getsockname then reads back.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto runtime = StartRuntime(Source(ntohs(address.sin_port), R"(, "timeout_ms": 30000)"),
                                R"({"name": "Silent", "source": "PLC", "bind": {"table": "coil", "address": 0}},
                                   {"name": "Count", "generator": {"kind": "counter", "period_ms": 20}})");
    Watch watch(u"P", {u"Silent", u"Count"});
    // At least 20 counter changes at a 20 ms period means ticks went on for about 400 ms while the
    // Modbus request was outstanding.
    EXPECT_TRUE(watch.WaitFor([](const auto& latest) { return latest.count(2) && latest.at(2).changes >= 20; }));
    EXPECT_EQ(runtime->Sources().at(0).requests, 1u) << "its one request waits for an answer";
    const auto stopping = std::chrono::steady_clock::now();
    runtime->Stop();
    // The 30 s time-out is twice this limit, so a Stop that waited for it fails the check.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(15)) << "Stop waited for the time-out";
    EXPECT_EQ(watch.Now().at(1).status, 0u) << "a stop is no failure of the device";
    ::close(listener);
}

TEST(ModbusPlan, BlocksKeepToTheLimitsAndSplitByPoints) {
    std::vector<Point> points;
    for (int address : {0, 1, 2, 10, 11, 200, 260, 320}) {
        Point p;
        p.address = static_cast<std::uint16_t>(address);
        points.push_back(p);
    }
    // The Float32 point at address 11 spans two registers, 11 and 12, which is why blocks that
    // reach it end at 13.
    points[4].type = tarvo::sources::modbus::DataType::Float32;  // 11 and 12
    // The indices are given in reverse, and the blocks still come back in ascending address order.
    std::vector<size_t> all{7, 6, 5, 4, 3, 2, 1, 0};             // any order
    struct Case {
        int maxCount, maxGap;
        std::vector<std::pair<int, int>> blocks;  // start, count
    };
    // With maxGap 8, addresses 0 to 2 and 10 to 12 join across the 7 unread registers 3 to 9 into
    // {0, 13}. The gaps of 59 between 200, 260 and 320 stay separate. With maxCount 2, address 10
    // plus the float at 11 and 12 would need 3 registers, so {10, 1} and {11, 2} split.
    const Case cases[] = {
        {125, 8, {{0, 13}, {200, 1}, {260, 1}, {320, 1}}},
        {125, 60, {{0, 13}, {200, 121}}},  // 320 would make 121 + 60 > 125 from 200
        {125, 0, {{0, 3}, {10, 3}, {200, 1}, {260, 1}, {320, 1}}},
        {2, 8, {{0, 2}, {2, 1}, {10, 1}, {11, 2}, {200, 1}, {260, 1}, {320, 1}}},
    };
    for (const Case& c : cases) {
        std::vector<std::pair<int, int>> got;
        for (const Block& b : PlanBlocks(points, all, c.maxCount, c.maxGap)) got.emplace_back(b.start, b.count);
        EXPECT_EQ(got, c.blocks) << c.maxCount << " " << c.maxGap;
    }
    const auto block = PlanBlocks(points, {0, 1, 2, 3, 4}, 125, 8).front();
    // The block {0, 13} is split between points: {0, 2} covers addresses 0 and 1, and {2, 11}
    // covers 2, 10, and the float at 11 and 12.
    const auto halves = SplitBlock(block, points);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(std::make_pair(int{halves[0].start}, halves[0].count), std::make_pair(0, 2));
    EXPECT_EQ(std::make_pair(int{halves[1].start}, halves[1].count), std::make_pair(2, 11));
    EXPECT_EQ(SplitBlock(halves[0], points).size(), 2u);
    // A block holding a single point is not split further.
    EXPECT_EQ(SplitBlock(SplitBlock(halves[0], points)[0], points).size(), 1u) << "one point stays whole";
}

}  // namespace
