// Changes per second across the local-socket transport: a tarvo-runtime
// process with N variables in one container that all change every tick; each
// iteration asks it (through its control object) for one tick, whose
// "VariableBulkChange" reaches this process's sink before the call returns.
#include "automation/connection.h"
#include "automation/dispatch_call.h"
#include "automation/dispatch_object.h"
#include "automation/local_socket.h"
#include "tarvo/RemoteControl.h"
#include "tarvo/TarvoIds.h"

#include "runtime_process.h"
#include "temp_folder.h"

#include <benchmark/benchmark.h>

#include "ReadingSink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace tarvo::dispid;

// Owns every piece of one benchmark run, built in the constructor's order: a temporary folder with
// the project file, the runtime process, the registered socket source, the remote control, the
// container, the sink and its subscription. `ready` turns true only when the constructor reaches
// its last line. Otherwise the benchmark skips, and the destructor still undoes whatever was made.
struct Setup {
    TempFolder folder;
    RuntimeProcess process;
    DWORD source = 0;
    std::unique_ptr<tarvo::RemoteControl> control;
    CComPtr<IDispatch> container;
    CComPtr<CReadingSink> sink = MakeComObject<CReadingSink>();
    CComPtr<IConnectionPoint> point;
    DWORD cookie = 0;
    bool ready = false;

    explicit Setup(int variables) {
        // The count is pasted into the JSON text, so 10000 variables gives `"repeat": 10000`. The
        // loop below adds the names V1 to V10000 to the container.
        const std::string project = folder.Write(
            "bench.json",
            R"({"tick_ms": 100, "projects": [{"name": "Bench", "variables": [{"name": "V{n}", "repeat": )" +
                std::to_string(variables) + R"(, "generator": {"kind": "counter", "period_ms": 100}}]}]})");
        LocalSocketOptions options;
        options.folder = folder.Path("sockets");
        // The socket source is registered before the runtime starts, so that `GetActiveObject` can
        // later find the runtime through the socket folder. Its handle is kept so the destructor
        // can remove it.
        source = AddRunningObjectSource(CreateLocalSocketSource(options));
        // If the runtime does not start, this returns with `ready` still false.
        if (!process.Start(project, options.folder, {"--paused"})) return;
        control = std::make_unique<tarvo::RemoteControl>(tarvo::RemoteControl::Find());
        // With delivery on the calling thread, a `Tick`'s events are handled before `Tick`
        // returns. This lets the timed loop count changes without waiting for them.
        control->SetDelivery(tarvo::Delivery::CallerThread);
        CComPtr<IUnknown> unknown;
        // On failure `point` stays null, so the destructor skips `Unadvise`.
        if (FAILED(GetActiveObject(CLSID_TarvoApplication, unknown.Receive()))) return;
        CComPtr<IDispatch> application;
        unknown.QueryInterface(IID_IDispatch, application);
        const CComVariant projects = CallMethodOrThrow(application.Get(), ApplicationProjects);
        const CComVariant bench = CallMethodOrThrow(projects.pdispVal, CollectionItem, u"Bench");
        const CComVariant containers = CallMethodOrThrow(bench.pdispVal, ProjectContainers);
        container = CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"Bench").pdispVal;
        // The reset runs before the adds, so the container holds exactly the variables added
        // below.
        CallMethodOrThrow(container.Get(), ContainerReset);
        for (int i = 1; i <= variables; ++i) {
            const std::string name = "V" + std::to_string(i);
            CallMethodOrThrow(container.Get(), ContainerAdd, std::u16string(name.begin(), name.end()));
        }
        CComPtr<IConnectionPointContainer> points;
        container.QueryInterface(IID_IConnectionPointContainer, points);
        // The sink subscribes through the container's connection point. The cookie is kept so the
        // destructor can unsubscribe with it.
        points->FindConnectionPoint(DIID_IOnlineVariableEvents, point.Receive());
        point->Advise(sink.Get(), &cookie);
        CallMethodOrThrow(container.Get(), ContainerStart);
        // The first tick carries the initial values. The count is then zeroed so that only the
        // timed ticks are counted.
        control->Tick();  // the initial values
        sink->changes = 0;
        ready = true;
    }
    // Teardown runs in reverse order of setup. The sink is unsubscribed while the container still
    // exists, the control is dropped before its process stops, and the socket source goes last.
    ~Setup() {
        if (point) point->Unadvise(cookie);
        point.Release();
        container.Release();
        control.reset();
        process.Stop();
        RemoveRunningObjectSource(source);
    }
};

// `range(0)` is the variable count. Each iteration is one tick that should bring one change per
// variable, so 50 iterations at 1000 variables expect 50,000 changes. `SetItemsProcessed` then
// reports changes per second.
void BM_BulkChangeAcrossSocket(benchmark::State& state) {
    const auto variables = static_cast<int>(state.range(0));
    Setup setup(variables);
    if (!setup.ready) {
        state.SkipWithError("tarvo-runtime did not start");
        return;
    }
    for (auto _ : state) setup.control->Tick();
    const auto expected = static_cast<unsigned long long>(state.iterations()) *
                          static_cast<unsigned long long>(variables);
    // A count above or below the expected one marks the run as an error. The items are still
    // reported.
    if (setup.sink->changes != expected) state.SkipWithError("the sink did not get every change");
    state.SetItemsProcessed(static_cast<int64_t>(setup.sink->changes.load()));
    // The counter equals the variable count because each tick's single bulk event carries every
    // variable.
    state.counters["changes/event"] = variables;
}
// Real time is used because the work is split between this process and the runtime.
BENCHMARK(BM_BulkChangeAcrossSocket)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The largest resident size tarvo-runtime reached (VmHWM), in bytes.
long long PeakResidentBytes(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// What announced frames cost a server: ten clients greet, announce a frame of
// 64 MiB each, send a few bytes of it and stop, until the server drops them
// at its frame time (5 s). The server's peak resident size grows with what
// arrived, not with what was announced.
void BM_AnnouncedFramesCostWhatArrives(benchmark::State& state) {
    // Every iteration starts a fresh runtime, so its peak resident size starts from that runtime's
    // own baseline.
    for (auto _ : state) {
        TempFolder folder;
        const std::string project = folder.Write(
            "idle.json",
            R"({"tick_ms": 100, "projects": [{"name": "Idle", "variables": [{"name": "V", "generator": {"kind": "counter", "period_ms": 100}}]}]})");
        RuntimeProcess process;
        if (!process.Start(project, folder.Path("sockets"))) {
            state.SkipWithError("tarvo-runtime did not start");
            return;
        }
        const long long before = PeakResidentBytes(process.Pid());
        const auto& id = CLSID_TarvoApplication;
        char name[64];
        // The socket's file name is the application's class id written as an upper-case hex GUID
        // with ".sock" appended. This is the file the clients connect to inside the socket folder.
        std::snprintf(name, sizeof name, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.sock", id.Data1, id.Data2,
                      id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
                      id.Data4[6], id.Data4[7]);
        const std::string path = folder.Path("sockets") + "/" + name;
        std::vector<int> clients;
        // A client whose connect fails is closed and skipped, so fewer than ten may be counted.
        // The "clients" counter reports how many did connect.
        for (int i = 0; i < 10; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
            }
            // The greeting (kind 1, magic, version 1), then 64 MiB announced and 15 bytes of it.
            const std::uint8_t bytes[] = {7, 0, 0, 0, 1, 0x53, 0x4B, 0x41, 0x55, 1, 0, 0, 0, 0, 4,
                                          0, 0, 0, 0, 0, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0};
            (void)!::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL);
            clients.push_back(fd);
        }
        // Each is dropped at the frame time: by then its frame's buffer was made.
        for (const int fd : clients) {
            char buffer[256];
            // `recv` blocks until the server closes the connection (it returns 0) or fails. The
            // clients are drained one after another, so this loop lasts about as long as the
            // server's frame time.
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
            ::close(fd);
        }
        // The peak is read before `Stop`, while the process's /proc entry still exists.
        const long long after = PeakResidentBytes(process.Pid());
        process.Stop();
        state.counters["clients"] = static_cast<double>(clients.size());
        state.counters["peak_growth_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    }
}
// One iteration is enough, since each iteration waits out the server's frame time.
BENCHMARK(BM_AnnouncedFramesCostWhatArrives)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Google Benchmark supplies `main`, which runs both benchmarks registered above.
BENCHMARK_MAIN();
