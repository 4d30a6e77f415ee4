// tarvo-runtime: runs the SCADA runtime stand-in from a project file until
// SIGINT or SIGTERM, reachable from other processes of the user through the
// local-socket transport (its application object and its control object).
// With --watch it also subscribes every variable of every project through the
// automation interface, as a client would, and prints how many changes
// arrived every five seconds. Messages go to standard error.
#include "automation/connection.h"
#include "automation/dispatch_call.h"
#include "automation/dispatch_object.h"
#include "automation/local_socket.h"
#include "automation/rot.h"
#include "platform/text.h"
#include "tarvo/Control.h"
#include "tarvo/ControlIds.h"

#include "skyvane_version.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Counts the changes that reach it.
class CCountingSink final : public CDispatchObject {
public:
    // Only the bulk-change event with exactly six arguments is counted; argument position 1 of
    // DispatchArgs must be an array, and its element count is added. For example, an array of 12
    // elements adds 12. Any other member or argument shape is ignored, and S_OK is still returned
    // so the firing side sees no error.
    HRESULT Invoke(DISPID member, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*) override {
        if (member != tarvo::dispid::EventVariableBulkChange || !params || params->cArgs != 6) return S_OK;
        const VARIANT& ids = DispatchArgs(*params)[1];
        if ((ids.vt & VT_ARRAY) && ids.parray) changes += ids.parray->cElements;
        return S_OK;
    }
    // This counter is atomic because events can be delivered on a transport thread while the main
    // loop reads it and resets it with exchange(0).
    std::atomic<unsigned long long> changes{0};

protected:
    // Answering the event interface with this object's IDispatch is what lets the container's
    // connection point accept the sink in Advise.
    IUnknown* FindInterface(REFIID iid) override {
        if (iid == DIID_IOnlineVariableEvents) return static_cast<IDispatch*>(this);
        return CDispatchObject::FindInterface(iid);
    }
};

// These references keep one project's subscription alive. A cookie of 0 means Advise never
// succeeded, and Unwatch then skips the Unadvise.
struct Watch {
    std::u16string project;
    CComPtr<IDispatch> container;
    CComPtr<IConnectionPoint> point;
    CComPtr<CCountingSink> sink;
    DWORD cookie = 0;
};

// Subscribes every variable of one project; throws CAutomationError when a call fails.
Watch WatchProject(IDispatch* projects, LONG position) {
    using namespace tarvo::dispid;
    Watch watch;
    // The project is fetched by its zero-based position, so the caller loops positions 0 to
    // count-1.
    const CComVariant project = CallMethodOrThrow(projects, CollectionItem, static_cast<int>(position));
    if (project.vt != VT_DISPATCH || !project.pdispVal) throw CAutomationError(E_FAIL, u"no such project");
    const CComVariant name = GetPropertyOrThrow(project.pdispVal, ProjectName);
    // A missing or non-text name leaves the label empty rather than failing.
    watch.project = name.vt == VT_BSTR && name.bstrVal ? name.bstrVal : u"";
    const CComVariant variables = CallMethodOrThrow(project.pdispVal, ProjectVariables);
    const CComVariant containers = CallMethodOrThrow(project.pdispVal, ProjectContainers);
    // A named container is created in the project's containers and reset before any variable is
    // added to it.
    const CComVariant created = CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"tarvo-runtime-watch");
    watch.container = created.pdispVal;
    CallMethodOrThrow(watch.container.Get(), ContainerReset);
    const CComVariant count = GetPropertyOrThrow(variables.pdispVal, CollectionCount);
    // Every variable of the project is added to the container by name, one CollectionItem call per
    // position.
    for (LONG i = 0; i < count.lVal; ++i) {
        const CComVariant variable = CallMethodOrThrow(variables.pdispVal, CollectionItem, static_cast<int>(i));
        const CComVariant variableName = GetPropertyOrThrow(variable.pdispVal, VariableName);
        CallMethodOrThrow(watch.container.Get(), ContainerAdd, static_cast<const char16_t*>(variableName.bstrVal));
    }
    // A failure either to obtain the connection-point container or to find the event point ends
    // this project with an error.
    CComPtr<IConnectionPointContainer> points;
    if (FAILED(watch.container.QueryInterface(IID_IConnectionPointContainer, points)) ||
        FAILED(points->FindConnectionPoint(DIID_IOnlineVariableEvents, watch.point.Receive())))
        throw CAutomationError(E_FAIL, u"the container has no change events");
    watch.sink = MakeComObject<CCountingSink>();
    // The sink is advised before ContainerStart, so changes that arrive once the container runs
    // are already counted.
    if (FAILED(watch.point->Advise(watch.sink.Get(), &watch.cookie))) throw CAutomationError(E_FAIL, u"advise failed");
    CallMethodOrThrow(watch.container.Get(), ContainerStart);
    return watch;
}

// The runtime is looked up the way a client would look it up, so this only works after the
// application object is registered. If a project throws, the loop stops, and watches already made
// are kept and returned.
std::vector<Watch> WatchAll() {
    std::vector<Watch> watches;
    CComPtr<IUnknown> unknown;
    CComPtr<IDispatch> application;
    if (FAILED(GetActiveObject(CLSID_TarvoApplication, unknown.Receive())) ||
        FAILED(unknown.QueryInterface(IID_ITarvoApplication, application))) {
        std::fprintf(stderr, "tarvo-runtime: the runtime is not registered\n");
        return watches;
    }
    try {
        const CComVariant projects = CallMethodOrThrow(application.Get(), tarvo::dispid::ApplicationProjects);
        const CComVariant count = GetPropertyOrThrow(projects.pdispVal, tarvo::dispid::CollectionCount);
        for (LONG i = 0; i < count.lVal; ++i) watches.push_back(WatchProject(projects.pdispVal, i));
    } catch (const CAutomationError& error) {
        std::fprintf(stderr, "tarvo-runtime: watching failed: %s\n", error.what());
    }
    return watches;
}

// Each watch is unadvised before its container is stopped. Clearing the vector then drops the
// container, point and sink references.
void Unwatch(std::vector<Watch>& watches) {
    for (Watch& watch : watches) {
        if (watch.point && watch.cookie) watch.point->Unadvise(watch.cookie);
        if (watch.container) CallMethod(watch.container.Get(), tarvo::dispid::ContainerStop, nullptr);
    }
    watches.clear();
}

const char kHelp[] =
    "usage: tarvo-runtime PROJECT_FILE [--watch] [--paused] [--socket-dir DIR]\n"
    "       tarvo-runtime --help | --version\n"
    "Runs the SCADA runtime stand-in until SIGINT or SIGTERM.\n"
    "  --watch           subscribe every variable and print the changes every 5 s\n"
    "  --paused          start with the simulation paused (tarvo-ctl can drive it)\n"
    "  --socket-dir DIR  folder of the sockets (default: $SKYVANE_AUTOMATION_DIR,\n"
    "                    else $XDG_RUNTIME_DIR/skyvane-automation, else\n"
    "                    /tmp/skyvane-automation-UID)\n"
    "\n"
    "Variables may be read from devices instead of simulated: the project file's\n"
    "\"sources\" name them, a variable binds to one with \"source\" and \"bind\".\n"
    "  {\"name\": \"PLC1\", \"kind\": \"modbus\", \"host\": \"192.0.2.10\", \"port\": 502,\n"
    "   \"unit_id\": 1, \"poll_ms\": 1000, \"timeout_ms\": 1000, \"request_gap_ms\": 0,\n"
    "   \"max_registers\": 125, \"max_bits\": 2000, \"max_gap\": 8}\n"
    "  {\"name\": \"Tank1.Level\", \"source\": \"PLC1\", \"bind\": {\"table\": \"holding_register\",\n"
    "   \"address\": 0, \"type\": \"float32\", \"order\": \"ABCD\", \"scale\": 1, \"offset\": 0}}\n"
    "  table: coil, discrete_input, input_register, holding_register; address 0-based\n"
    "  (register 40001 is holding_register 0); type: bool, int16, uint16, int32, uint32,\n"
    "  float32, int64, uint64, float64; order: ABCD, CDAB, BADC, DCBA; \"bit\": 0-15 of\n"
    "  a register; \"poll_ms\" per variable; \"stride\" steps the address of a \"repeat\".\n"
    "  {\"name\": \"Broker\", \"kind\": \"mqtt\", \"url\": \"mqtts://broker.site:8883\",\n"
    "   \"client_id\": \"site\", \"keep_alive_s\": 30, \"qos\": 1, \"clean_session\": false,\n"
    "   \"user\": \"site\", \"password_file\": \"/etc/site/broker.pass\", \"ca_file\": \"ca.pem\",\n"
    "   \"cert_file\": \"c.pem\", \"key_file\": \"k.pem\", \"stale_ms\": 60000, \"subscriptions\":\n"
    "   [{\"filter\": \"plant/+/temperature\", \"project\": \"Plant\", \"name\": \"{1}.Temperature\",\n"
    "     \"type\": \"number\", \"payload\": \"json\", \"field\": \"value\", \"time_field\": \"ts\"}]}\n"
    "  {\"name\": \"Tank1.Level\", \"source\": \"Broker\", \"bind\": {\"topic\": \"plant/tank1/level\",\n"
    "   \"payload\": \"value\"}}   payload: value (the whole payload) or json with \"field\"\n"
    "  (a path such as data.temperature) and \"time_field\" (ISO 8601 or epoch ms).\n"
    "A failing source keeps each variable's value and sets a status bit: 1<<48 no\n"
    "communication, 1<<49 refused address or function, 1<<50 stale. `tarvo-ctl sources`\n"
    "shows each source's state. tarvo/README.md has the whole list and examples.\n";

// Bad command lines print the help to standard error and exit with status 2, unlike --help, which
// prints to standard output and exits with 0.
int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

struct Options {
    std::string file;
    bool watch = false;
    bool paused = false;
    std::string socketDir;
};

// Flags may appear in any order, and the first argument without a leading dash is the file. A
// second positional argument, an unknown flag, or --socket-dir as the last argument fails. For
// example, "a.json --watch b.json" fails at b.json. A run with no file also fails.
bool ParseOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--watch") options->watch = true;
        else if (arg == "--paused") options->paused = true;
        else if (arg == "--socket-dir" && i + 1 < argc) options->socketDir = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && options->file.empty()) options->file = arg;
        else return false;
    }
    return !options->file.empty();
}

// This one writer serves as the program's own log, the source log and the socket transport's log.
void LogLine(const std::string& text) { std::fprintf(stderr, "tarvo-runtime: %s\n", text.c_str()); }

}  // namespace

int main(int argc, char** argv) {
    // --help and --version count only as the sole argument; "--watch --help" reaches ParseOptions
    // and ends in Usage.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarvo-runtime %s (revision %s)\n", SKYVANE_VERSION, SKYVANE_REVISION);
        return 0;
    }
    Options options;
    if (!ParseOptions(argc, argv, &options)) return Usage();

    tarvo::RuntimeConfig config;
    std::string error;
    if (!tarvo::LoadProjectFile(options.file, &config, &error)) {
        LogLine(error);
        return 1;
    }

    // Signals are taken with sigwait: block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // The blocked mask is inherited by threads created later, so SIGINT and SIGTERM stay pending
    // for sigtimedwait instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // The summary and the source count are taken here because config is moved into the runtime
    // just below.
    size_t variables = 0;
    for (const auto& project : config.projects) variables += project.variables.size();
    const std::string summary = std::to_string(config.projects.size()) + " projects, " + std::to_string(variables) +
                                " variables, tick " + std::to_string(config.tickMs) + " ms";
    const size_t sources = config.sources.size();
    // The runtime keeps the only copy: a site's project is held once, not twice.
    tarvo::Runtime runtime(std::move(config));
    runtime.SetSourceLog(LogLine);
    // The paused state is set before Start, so with --paused the simulation begins paused.
    runtime.SetSimulationPaused(options.paused);
    if (!runtime.Start(&error)) {
        LogLine(error);
        return 1;
    }
    LocalSocketOptions socket;
    // An empty folder leaves the choice to the transport's default, as described in the help.
    socket.folder = options.socketDir;
    socket.log = LogLine;
    CComPtr<IDispatch> control = runtime.ControlObject();
    DWORD applicationServer = 0, controlServer = 0;
    // The application is registered before the control object. On failure, the application server
    // is revoked only if its id became nonzero, and the runtime is stopped.
    if (FAILED(RegisterLocalServer(runtime.Application().Get(), CLSID_TarvoApplication, socket, &applicationServer,
                                   &error)) ||
        FAILED(RegisterLocalServer(control.Get(), CLSID_TarvoControl, socket, &controlServer, &error))) {
        LogLine(error);
        if (applicationServer) RevokeLocalServer(applicationServer);
        runtime.Stop();
        return 1;
    }
    LogLine(summary);
    if (sources > 0) LogLine(std::to_string(sources) + " sources");
    LogLine("ready, sockets in " + LocalSocketFolder(socket) + "; stop with Ctrl+C");

    // Watching starts only after registration because WatchAll finds the runtime through
    // GetActiveObject.
    std::vector<Watch> watches = options.watch ? WatchAll() : std::vector<Watch>{};
    const timespec period{5, 0};
    int signal = -1;
    while (signal < 0) {
        // sigtimedwait returns -1 when the five seconds pass and the signal number otherwise. Each
        // wake, including the last one, prints every project's changes since the previous print
        // and resets the counts.
        signal = sigtimedwait(&signals, nullptr, &period);
        for (Watch& watch : watches) {
            std::printf("%s: %llu changes\n", Utf16ToUtf8(watch.project).c_str(), watch.sink->changes.exchange(0));
        }
        std::fflush(stdout);
    }
    // Clients see the connection go first, then the runtime stops.
    RevokeLocalServer(controlServer);
    RevokeLocalServer(applicationServer);
    // The local control reference is dropped once no client can reach the control object any more.
    control.Release();
    // Subscriptions are ended while the runtime still runs, since their containers belong to its
    // projects.
    Unwatch(watches);
    runtime.Stop();
    // Only SIGINT and SIGTERM are waited for, so any other value is reported as SIGTERM.
    LogLine(std::string("stopped (") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ")");
    return 0;
}
