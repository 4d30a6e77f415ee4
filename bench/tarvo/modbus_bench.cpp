// The runtime stand-in reading a Modbus plant: 10 devices (Debian's pymodbus
// server, one process each) with 1,000 holding registers each, 10,000
// variables polled every second. Measures the requests per poll, the CPU of
// the process holding the runtime, the time from a register write to the
// change event at a client of the runtime (p50/p99), and beside it one
// pymodbus server's own ceiling (125-register reads back to back).
// Then the whole road: the same plant read by the runtime stand-in inside
// skyvane-gateway, the module sending every change to azure-local; one
// register written at a time, timed until its row has arrived (p50/p99).
// Usage: modbus_bench [--smoke]   (smoke: every stage briefly, figures mean nothing)
#include "E2eRuns.h"
#include "automation/connection.h"
#include "automation/dispatch_call.h"
#include "automation/dispatch_object.h"
#include "modbus_server.h"
#include "tarvo/Control.h"

#include <QCoreApplication>

#include <modbus/modbus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvo::dispid;

// Together with kRegisters this gives 10,000 variables; device d, address a is the variable
// D<d>.R<a+1> with id d*1000 + a + 1, so device 3, address 42 is D3.R43, id 3043.
constexpr int kDevices = 10;
constexpr int kRegisters = 1000;  // per device

// Counting starts at field 3 because the text after the last ')' (the command name may itself hold
// spaces or parentheses) begins with the state field; fields 14 and 15 are clock ticks, turned
// into seconds by the ticks per second; a process that cannot be read gives 0.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Read requests of 125 registers one client gets answered per second, back to back.
double ServerCeiling(double window) {
    // Uses a server of its own, started before the plant's; -1 means the server did not start or
    // the client could not connect.
    ModbusServer server;
    if (!server.Start()) return -1;
    modbus_t* client = modbus_new_tcp_pi("127.0.0.1", std::to_string(server.Port()).c_str());
    if (!client || modbus_connect(client) != 0) return -1;
    std::uint16_t registers[125];
    long requests = 0;
    const auto start = Clock::now();
    while (Seconds(Clock::now() - start) < window) {
        // Only a read that returned all 125 registers counts; the rate divides by the real elapsed
        // time, which runs slightly past the window.
        if (modbus_read_registers(client, 0, 125, registers) == 125) ++requests;
    }
    const double rate = requests / Seconds(Clock::now() - start);
    modbus_close(client);
    modbus_free(client);
    return rate;
}

// Notes when each awaited value arrives in a change event.
class LatencySink final : public CDispatchObject {
public:
    // Any other member, or a bulk change without the expected argument count, is ignored; args[1]
    // is an array of variable ids as doubles and args[2] a parallel array of VARIANT values, and
    // one timestamp is taken for the whole batch before the lock.
    HRESULT Invoke(DISPID member, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*) override {
        if (member != EventVariableBulkChange || !params || params->cArgs != BulkChangeArgCount) return S_OK;
        const DispatchArgs args(*params);
        const auto* ids = static_cast<const double*>(args[1].parray->pvData);
        const auto* values = static_cast<const VARIANT*>(args[2].parray->pvData);
        const auto now = Clock::now();
        std::lock_guard lock(m_lock);
        for (std::uint32_t k = 0; k < args[1].parray->cElements; ++k) {
            ++m_changes;
            const auto id = static_cast<long>(ids[k]);
            // Every register starts at 1 and the timed writes use 2 and up, so this counts first
            // values only, and WaitForFirst can wait for all 10,000 of them.
            if (values[k].vt == VT_R8 && values[k].dblVal == 1.0) ++m_first;
            const auto it = m_awaited.find(id);
            // Only the exact value awaited ends the wait, and the entry is erased so it is timed
            // once; a second Await on the same id before that replaces the first entry.
            if (it != m_awaited.end() && values[k].vt == VT_R8 && values[k].dblVal == it->second.first) {
                m_latencies.push_back(Seconds(now - it->second.second) * 1000);
                m_awaited.erase(it);
            }
        }
        // Woken after each batch so WaitForFirst checks its count again.
        m_changed.notify_all();
        return S_OK;
    }
    // Called before the register is written, so an event that arrives at once still finds its
    // entry.
    void Await(long id, double value, Clock::time_point written) {
        std::lock_guard lock(m_lock);
        m_awaited[id] = {value, written};
    }
    // False when the timeout passed before count first values had arrived.
    bool WaitForFirst(long count, std::chrono::seconds timeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_first >= count; });
    }
    std::vector<double> Latencies() {
        std::lock_guard lock(m_lock);
        return m_latencies;
    }
    // Writes whose value never arrived as a change event.
    long Missing() {
        std::lock_guard lock(m_lock);
        return static_cast<long>(m_awaited.size());
    }

protected:
    // Answers the event interface with this object's IDispatch, so the connection point's Advise
    // accepts it as the sink.
    IUnknown* FindInterface(REFIID iid) override {
        return iid == DIID_IOnlineVariableEvents ? static_cast<IDispatch*>(this) : CDispatchObject::FindInterface(iid);
    }

private:
    std::mutex m_lock;  // guards everything below
    std::condition_variable m_changed;
    // Variable id to the value awaited and the time it was written.
    std::map<long, std::pair<double, Clock::time_point>> m_awaited;
    std::vector<double> m_latencies;
    long m_changes = 0, m_first = 0;
};

// The project of the whole road: project "Bench", Tag1..Tag10000 over the devices.
std::string RoadProject(const std::vector<std::unique_ptr<ModbusServer>>& servers) {
    // Variable i becomes Tag<i+1> on source D<i/1000> at address i%1000; for i = 2500 that is
    // Tag2501 on D2, address 500.
    std::string json = R"({"tick_ms": 100, "sources": [)";
    for (size_t d = 0; d < servers.size(); ++d) {
        json += std::string(d ? "," : "") + R"({"name": "D)" + std::to_string(d) +
                R"(", "kind": "modbus", "host": "127.0.0.1", "poll_ms": 1000, "port": )" +
                std::to_string(servers[d]->Port()) + "}";
    }
    json += R"(], "projects": [{"name": "Bench", "variables": [)";
    for (int i = 0; i < kDevices * kRegisters; ++i) {
        json += std::string(i ? "," : "") + R"({"name": "Tag)" + std::to_string(i + 1) + R"(", "source": "D)" +
                std::to_string(i / kRegisters) + R"(", "bind": {"table": "holding_register", "address": )" +
                std::to_string(i % kRegisters) + "}}";
    }
    return json + "]}]}";
}

// Register writes, one at a time, each timed until its row has arrived at the receiver.
struct Road {
    // Stays false when the receiver did not start or not all first rows arrived; then no writes
    // are made.
    bool started = false;
    std::vector<double> latencies;  // ms
    int lost = 0;
};

// Each write should add one row, so the count awaited grows by one per write; a row not seen
// within the wait counts as lost.
Road MeasureRoad(const std::vector<std::unique_ptr<ModbusServer>>& servers, int writes) {
    Road road;
    std::string error;
    auto receiver = e2e::StartReceiver(false, error);
    if (!receiver) {
        std::fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return road;
    }
    e2e::RunFolder folder;
    std::ofstream(folder.Path("project.json")) << RoadProject(servers);
    e2e::GatewayShape shape;
    shape.configured = kDevices * kRegisters;
    folder.WriteSettings(shape, *receiver);
    folder.WriteLogConfig();
    e2e::GatewayRun gateway(folder, "10");
    // Every register holds 1 (the first part's last writes are set back): 10,000 first rows.
    const std::uint64_t first = static_cast<std::uint64_t>(kDevices) * kRegisters;
    // All 10,000 first rows must arrive before any write is timed.
    road.started = receiver->WaitForRows(first, 120000).rows >= first;
    // A zero wait takes the row count as it stands, so any rows beyond the first 10,000 become
    // part of the baseline.
    std::uint64_t expected = receiver->WaitForRows(first, 0).rows;
    std::mt19937 random(11);
    for (int k = 0; road.started && k < writes; ++k) {
        // Writes go round the devices; the value 1000+k differs from 1 and from every earlier
        // write, so each one changes its register.
        const int device = k % kDevices;
        const int address = static_cast<int>(random() % kRegisters);
        // A random pause, so that the writes fall anywhere in the poll period
        // rather than just after the poll that brought the last row.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
        const auto written = Clock::now();
        servers[static_cast<size_t>(device)]->Set("hr", address, {1000u + static_cast<unsigned>(k)});
        ++expected;
        if (receiver->WaitForRows(expected, 10000).rows >= expected)
            road.latencies.push_back(Seconds(Clock::now() - written) * 1000);
        else ++road.lost;
    }
    // Stopped before returning, so the gateway's polling ends before the results are printed.
    gateway.Stop();
    return road;
}

// Takes the element at index floor(p*n), kept below n: with 50 values p = 0.99 gives index 49 and
// p = 0.5 index 25; an empty set gives -1, printed as "-1 ms".
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the gateway and the receiver are child processes run through Qt
    const bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    // The window in seconds for the timed writes.
    const double window = smoke ? 3 : 30;

    // Measured first, before the plant's ten servers run and share the CPU.
    const double ceiling = ServerCeiling(smoke ? 0.5 : 5);

    std::vector<std::unique_ptr<ModbusServer>> servers;
    std::string json = R"({"tick_ms": 100, "sources": [)";
    std::string variables;
    for (int d = 0; d < kDevices; ++d) {
        servers.push_back(std::make_unique<ModbusServer>());
        // Fills registers 0..999 of each device with 1, the first value LatencySink counts; the
        // server's own output is printed when it fails.
        if (!servers.back()->Start() || !servers.back()->Set("hr", 0, std::vector<unsigned>(kRegisters, 1))) {
            std::fprintf(stderr, "modbus_bench: a pymodbus server did not start: %s\n", servers.back()->Said().c_str());
            return 1;
        }
        const std::string name = "D" + std::to_string(d);
        json += std::string(d ? "," : "") + R"({"name": ")" + name +
                R"(", "kind": "modbus", "host": "127.0.0.1", "poll_ms": 1000, "port": )" +
                std::to_string(servers.back()->Port()) + "}";
        // One entry per device whose repeat of 1000 yields the names D<d>.R1 to D<d>.R1000 that
        // the container adds below.
        variables += std::string(d ? "," : "") + R"({"name": ")" + name + R"(.R{n}", "repeat": )" +
                     std::to_string(kRegisters) + R"(, "source": ")" + name +
                     R"(", "bind": {"table": "holding_register", "address": 0}})";
    }
    json += R"(], "projects": [{"name": "Plant", "variables": [)" + variables + "]}]}";
    tarvo::RuntimeConfig config;
    std::string error;
    if (!tarvo::ParseProjectJson(json, &config, &error)) {
        std::fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return 1;
    }
    tarvo::Runtime runtime(config);
    if (!runtime.Start(&error)) {
        std::fprintf(stderr, "modbus_bench: %s\n", error.c_str());
        return 1;
    }
    auto sink = MakeComObject<LatencySink>();
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    {
        // The path runs Application, Projects, "Plant", Containers, then a new container "All"
        // holding all 10,000 variables.
        const CComVariant projects = CallMethodOrThrow(runtime.Application().Get(), ApplicationProjects);
        const CComVariant project = CallMethodOrThrow(projects.pdispVal, CollectionItem, u"Plant");
        const CComVariant containers = CallMethodOrThrow(project.pdispVal, ProjectContainers);
        CComPtr<IDispatch> container(CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"All").pdispVal);
        for (int d = 0; d < kDevices; ++d) {
            for (int n = 1; n <= kRegisters; ++n) {
                const std::string name = "D" + std::to_string(d) + ".R" + std::to_string(n);
                CallMethodOrThrow(container.Get(), ContainerAdd, std::u16string(name.begin(), name.end()).c_str());
            }
        }
        CComPtr<IConnectionPointContainer> points;
        CComPtr<IDispatch>(container).QueryInterface(IID_IConnectionPointContainer, points);
        points->FindConnectionPoint(DIID_IOnlineVariableEvents, point.Receive());
        // The sink is advised before ContainerStart, so the first values sent on start are not
        // missed.
        point->Advise(sink.Get(), &cookie);
        CallMethodOrThrow(container.Get(), ContainerStart);
    }
    // The bench goes on even when not all first values arrived; the table reports it and the exit
    // code becomes 1.
    const bool started = sink->WaitForFirst(kDevices * kRegisters, std::chrono::seconds(60));

    // The window: one register written every 100 ms, round the devices.
    for (auto& server : servers) server->ResetCount();
    // Request counts were reset and CPU baselines are taken here, so the figures cover only the
    // window.
    const pid_t self = ::getpid();
    double serverCpu0 = 0;
    for (auto& server : servers) serverCpu0 += CpuSeconds(server->Pid());
    const double cpu0 = CpuSeconds(self);
    const auto begin = Clock::now();
    std::mt19937 random(7);
    int writes = 0;
    // The next deadline advances by a fixed 100 ms from begin, so lateness does not accumulate; a
    // 30 s window gives about 300 writes, roughly 30 per device.
    for (auto next = begin; Seconds(Clock::now() - begin) < window; next += std::chrono::milliseconds(100)) {
        std::this_thread::sleep_until(next);  // pacing the writes, not waiting for an event
        const int device = writes % kDevices;
        const int address = static_cast<int>(random() % kRegisters);
        const unsigned value = 2 + static_cast<unsigned>(writes);
        // The id follows the D<d>.R<n> numbering: device 4, address 0 is id 4001; the value
        // 2+writes is never 1.
        sink->Await(device * kRegisters + address + 1, value, Clock::now());
        servers[static_cast<size_t>(device)]->Set("hr", address, {value});
        ++writes;
    }
    const double elapsed = Seconds(Clock::now() - begin);
    const double cpu = CpuSeconds(self) - cpu0;
    long requests = 0;
    double serverCpu = -serverCpu0;
    for (auto& server : servers) {
        requests += server->Requests();
        serverCpu += CpuSeconds(server->Pid());
    }
    // CPU and requests were read before this pause, so it does not count in them; with a 1 s poll,
    // 2 s lets the last writes arrive.
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the last writes' poll
    const auto latencies = sink->Latencies();
    point->Unadvise(cookie);
    runtime.Stop();
    // The runtime is stopped first; with every register back at 1, the road's first rows are
    // 10,000 ones again.
    for (auto& server : servers) server->Set("hr", 0, std::vector<unsigned>(kRegisters, 1));
    // 50 road writes, or 5 in smoke mode.
    const Road road = MeasureRoad(servers, smoke ? 5 : 50);

    std::printf("| figure | setup | measured |\n|---|---|---|\n");
    std::printf("| pymodbus ceiling | one server, one client, 125-register reads back to back | %.0f requests/s |\n",
                ceiling);
    std::printf("| first values | %d devices x %d registers | %s |\n", kDevices, kRegisters,
                started ? "all arrived" : "NOT all within 60 s");
    // With a 1 s poll, requests per second equal requests per poll; at the protocol's 125-register
    // limit, 1,000 registers need at least 8 reads per device, 80 per poll.
    std::printf("| requests per poll | %d variables, poll 1 s, %.1f s window | %.1f (%ld requests) |\n",
                kDevices * kRegisters, elapsed, requests / elapsed, requests);
    // CPU seconds over wall seconds as a percentage: 0.6 s of CPU over a 30 s window prints 2.00
    // %.
    std::printf("| runtime CPU | process with the runtime and its 10 source threads | %.2f %% of one core |\n",
                100 * cpu / elapsed);
    std::printf("| pymodbus CPU | the 10 server processes together | %.2f %% of one core |\n",
                100 * serverCpu / elapsed);
    std::printf(
        "| write to change event | %d writes, one a 100 ms; event at a client of the runtime | p50 %.0f ms, "
        "p99 %.0f ms, %ld not seen |\n",
        writes, Percentile(latencies, 0.5), Percentile(latencies, 0.99), sink->Missing());
    std::printf(
        "| write to row at azure-local | %zu writes, one at a time, a random 0-1 s apart; runtime in "
        "skyvane-gateway, JSON x1 | "
        "p50 %.0f ms, p99 %.0f ms, %d not arrived%s |\n",
        road.latencies.size(), Percentile(road.latencies, 0.5), Percentile(road.latencies, 0.99), road.lost,
        road.started ? "" : ", first values NOT all arrived");
    // Succeeds only when both the runtime and the road saw all first values; the latency figures
    // do not decide it.
    return started && road.started ? 0 : 1;
}
