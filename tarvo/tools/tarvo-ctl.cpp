// tarvo-ctl: drives a running tarvo-runtime from the command line through the
// local-socket transport: lists projects, variables and containers, sets
// values and statuses, switches projects, injects faults and fires raw bulk
// change events.
#include "automation/dispatch_call.h"
#include "automation/local_socket.h"
#include "platform/text.h"
#include "tarvo/RemoteControl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

// Printed to stdout with exit status 0 on --help, and to stderr with status 2 on any usage error.
const char kHelp[] =
    "usage: tarvo-ctl [--socket-dir DIR] COMMAND ...\n"
    "  projects                          list the projects\n"
    "  variables PROJECT                 list a project's variables (id and name)\n"
    "  containers PROJECT                list a project's containers\n"
    "  sources                           list the sources (devices, brokers): state, failing since,\n"
    "                                    requests, errors, messages, variables, last error\n"
    "  set PROJECT VARIABLE VALUE        set a value (a number when it reads as one)\n"
    "  set-text PROJECT VARIABLE TEXT    set a text value\n"
    "  status PROJECT VARIABLE STATUS    set the 64-bit status (decimal or 0x hexadecimal)\n"
    "  activate PROJECT | deactivate PROJECT\n"
    "  fault raise OBJECT DISPID on|off  OBJECT: application projects project variables\n"
    "                                    variable containers container\n"
    "  fault refuse VARIABLE on|off      containers refuse to add the variable\n"
    "  fault start|advise|lookup on|off  container starts, advises, project lookups fail\n"
    "  fault clear\n"
    "  bulk PROJECT CONTAINER ID=VALUE... fire a raw \"VariableBulkChange\" ('' = every container)\n"
    "The socket folder defaults as for tarvo-runtime.\n";

using Args = std::vector<std::string>;

// Status 1 marks a failure reported by or about the runtime, apart from status 2 for usage errors.
int Fail(const std::string& text) {
    std::fprintf(stderr, "tarvo-ctl: %s\n", text.c_str());
    return 1;
}

int Usage() {
    std::fputs(kHelp, stderr);
    return 2;
}

std::u16string U16(const std::string& text) { return Utf8ToUtf16(text); }
// Anything other than a non-null BSTR prints as empty text.
std::string U8(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? Utf16ToUtf8(v.bstrVal) : std::string(); }

// The whole text must parse: "12" passes, while "12x" and "" fail. An out-of-range value such as
// "1e999" sets errno and fails. strtod also takes hexadecimal such as "0x10", which reads as 16.
bool ParseNumber(const std::string& text, double* number) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *number = std::strtod(text.c_str(), &end);
    return errno == 0 && *end == 0;
}

bool ParseStatus(const std::string& text, ULONGLONG* status) {
    // The '-' test is needed because strtoull would accept a negative number and wrap it. Base 0
    // takes "31" as decimal, "0x1F" as hexadecimal and a leading 0 as octal, so "017" is 15.
    if (text.empty() || text[0] == '-') return false;
    char* end = nullptr;
    errno = 0;
    *status = std::strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == 0;
}

bool ParseSwitch(const std::string& text, bool* on) {
    // Only lowercase "on" and "off" are accepted; on any other text *on is left as it was.
    if (text == "on") *on = true;
    else if (text == "off") *on = false;
    else return false;
    return true;
}

// Now as an OLE DATE in local time.
DATE Now() {
    // Adding tm_gmtoff shifts UTC seconds to local wall time before the day count from 1970 is
    // added. Example: now 0 at offset +3600 gives 25569 + 3600/86400, about 25569.0417. The result
    // has whole seconds only.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return 25569.0 + static_cast<double>(now + local.tm_gmtoff) / 86400.0;
}

CComPtr<IDispatch> Application() {
    // Looks the application up among running objects; this works only after main has registered
    // the local socket source. Null means no such object or no ITarvoApplication interface, which
    // Browse reports as no runtime.
    CComPtr<IUnknown> unknown;
    CComPtr<IDispatch> application;
    if (SUCCEEDED(GetActiveObject(CLSID_TarvoApplication, unknown.Receive())))
        unknown.QueryInterface(IID_ITarvoApplication, application);
    return application;
}

// Lists the items of a collection (projects or variables): "id name" or "name".
int List(IDispatch* collection, bool withIds) {
    using namespace tarvo::dispid;
    // A count that is not a 32-bit integer makes the loop print nothing, and the function still
    // returns 0. Items that are not objects are skipped.
    const CComVariant count = GetPropertyOrThrow(collection, CollectionCount);
    for (LONG i = 0; count.vt == VT_I4 && i < count.lVal; ++i) {
        const CComVariant item = CallMethodOrThrow(collection, CollectionItem, static_cast<int>(i));
        if (item.vt != VT_DISPATCH || !item.pdispVal) continue;
        // Variables print as "id name", with an id that is not an integer shown as 0; projects
        // print only their name.
        if (withIds) {
            const CComVariant id = GetPropertyOrThrow(item.pdispVal, VariableId);
            const CComVariant name = GetPropertyOrThrow(item.pdispVal, VariableName);
            std::printf("%d %s\n", id.vt == VT_I4 ? id.lVal : 0, U8(name).c_str());
        } else {
            std::printf("%s\n", U8(GetPropertyOrThrow(item.pdispVal, ProjectName)).c_str());
        }
    }
    return 0;
}

int Browse(const Args& args) {
    using namespace tarvo::dispid;
    CComPtr<IDispatch> application = Application();
    if (!application) return Fail("no runtime is running");
    try {
        const CComVariant projects = CallMethodOrThrow(application.Get(), ApplicationProjects);
        if (args[0] == "projects") return List(projects.pdispVal, false);
        const CComVariant project = CallMethodOrThrow(projects.pdispVal, CollectionItem, U16(args[1]));
        if (project.vt != VT_DISPATCH || !project.pdispVal) return Fail("no project " + args[1]);
        const CComVariant variables = CallMethodOrThrow(project.pdispVal, ProjectVariables);
        return List(variables.pdispVal, true);
    } catch (const CAutomationError& error) {
        return Fail(error.what());
    }
}

int Containers(tarvo::RemoteControl& control, const std::string& project) {
    // LastStatus tells a failed call apart from a project that simply has no containers, since
    // both give an empty list.
    const auto list = control.Containers(U16(project));
    if (FAILED(control.LastStatus())) return Fail("the runtime did not answer");
    // Each line reads "name started, N sinks: var var ...".
    for (const auto& info : list) {
        std::printf("%s %s, %zu sinks:", Utf16ToUtf8(info.name).c_str(), info.started ? "started" : "stopped",
                    info.sinks);
        for (const auto& name : info.variables) std::printf(" %s", Utf16ToUtf8(name).c_str());
        std::printf("\n");
    }
    return 0;
}

// An OLE DATE in local time as "YYYY-MM-DD HH:MM:SS".
std::string DateText(DATE date) {
    // Undoes Now: the DATE already holds local wall time, so gmtime_r adds no second offset, and
    // +0.5 rounds to the nearest second. Example: 25569.5 gives "1970-01-01 12:00:00".
    const auto seconds = static_cast<std::time_t>((date - 25569.0) * 86400.0 + 0.5);
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return text;
}

int Sources(tarvo::RemoteControl& control) {
    const auto list = control.Sources();
    if (FAILED(control.LastStatus())) return Fail("the runtime did not answer");
    for (const auto& info : list) {
        std::printf("%s %s %s", Utf16ToUtf8(info.name).c_str(), info.kind.c_str(), tarvo::SourceStateName(info.state));
        // "since" is printed only for a failing source.
        if (info.state == tarvo::SourceState::Failing) std::printf(" since %s", DateText(info.failingSince).c_str());
        std::printf(" requests=%llu errors=%llu messages=%llu variables=%zu",
                    static_cast<unsigned long long>(info.requests), static_cast<unsigned long long>(info.errors),
                    static_cast<unsigned long long>(info.messages), info.variables);
        if (!info.lastError.empty()) std::printf(" last error: %s", info.lastError.c_str());
        std::printf("\n");
    }
    return 0;
}

int Fault(tarvo::RemoteControl& control, const Args& args) {
    // The index into kObjects is cast to ObjectKind, so the order of the names here is the order
    // of the kinds passed to the runtime.
    static const char* const kObjects[] = {"application", "projects",   "project",  "variables",
                                           "variable",    "containers", "container"};
    bool on = false;
    bool ok = false;
    // The argument count picks the form: args[0] is "fault", "clear" takes 2, "refuse" 4, "raise"
    // 5, and start, advise and lookup 3.
    if (args.size() == 2 && args[1] == "clear") {
        ok = control.ClearFaults();
    } else if (args.size() == 5 && args[1] == "raise" && ParseSwitch(args[4], &on)) {
        int kind = -1;
        for (int i = 0; i < 7; ++i) {
            if (args[2] == kObjects[i]) kind = i;
        }
        double member = 0;
        // The DISPID is read as a number, so negative ids are accepted; a fraction is cut off by
        // the cast.
        if (kind < 0 || !ParseNumber(args[3], &member)) return Usage();
        ok = control.SetRaiseError(static_cast<tarvo::ObjectKind>(kind), static_cast<DISPID>(member), on);
    } else if (args.size() == 4 && args[1] == "refuse" && ParseSwitch(args[3], &on)) {
        ok = control.SetRefusedName(U16(args[2]), on);
    } else if (args.size() == 3 && ParseSwitch(args[2], &on)) {
        // A valid switch after an unknown word still ends in the usage text.
        if (args[1] == "start") ok = control.SetStartFails(on);
        else if (args[1] == "advise") ok = control.SetAdviseFails(on);
        else if (args[1] == "lookup") ok = control.SetProjectLookupFails(on);
        else return Usage();
    } else {
        return Usage();
    }
    // ok is false when the runtime gave no answer; each form reaches this line only after it has
    // set ok.
    return ok ? 0 : Fail("the runtime did not answer");
}

CComVariant NumberArray(const std::vector<double>& numbers) {
    // Builds a one-dimensional array of doubles with lower bound 0 and copies the raw values into
    // it. An empty vector gives a zero-length array and no copy, and the CComVariant owns the
    // array.
    CComVariant array;
    array.vt = VT_ARRAY | VT_R8;
    array.parray = SafeArrayCreateVector(VT_R8, 0, static_cast<std::uint32_t>(numbers.size()));
    if (array.parray && !numbers.empty())
        std::memcpy(array.parray->pvData, numbers.data(), numbers.size() * sizeof(double));
    return array;
}

int Bulk(tarvo::RemoteControl& control, const Args& args) {
    // args is "bulk PROJECT CONTAINER ID=VALUE...". Run passes at least four arguments, so the
    // values array has at least one slot.
    std::vector<double> ids, zeros, times;
    CComVariant values;
    values.vt = VT_ARRAY | VT_VARIANT;
    values.parray = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<std::uint32_t>(args.size() - 3));
    for (size_t i = 3; i < args.size(); ++i) {
        const size_t at = args[i].find('=');
        double id = 0;
        // The id is the text before the first '=': "7=1=2" gives id 7 and the text "1=2". A pair
        // without '=', or with an id that is not a number, stops with the usage text.
        if (at == std::string::npos || !ParseNumber(args[i].substr(0, at), &id)) return Usage();
        const std::string text = args[i].substr(at + 1);
        double number = 0;
        // A value that reads as a number goes as a double, and anything else as text; "5=" sends
        // empty text because ParseNumber refuses "".
        const CComVariant value = ParseNumber(text, &number) ? CComVariant(number)
                                                             : CComVariant(std::u16string_view(U16(text)));
        // The slot index is taken before ids grows, so values[i] stays paired with ids[i] and
        // times[i].
        const LONG index = static_cast<LONG>(ids.size());
        SafeArrayPutElement(values.parray, &index, &value);
        ids.push_back(id);
        zeros.push_back(0);
        times.push_back(Now());
    }
    // The event's arguments go in this order: count, ids, values, two arrays of zeros and the
    // times. An empty CONTAINER argument ('') means every container.
    const bool fired = control.FireRawBulkChange(U16(args[1]), U16(args[2]),
                                                 {CComVariant(static_cast<int>(ids.size())), NumberArray(ids), values,
                                                  NumberArray(zeros), NumberArray(zeros), NumberArray(times)});
    return fired ? 0 : Fail("no such project or container, or the runtime did not answer");
}

int Run(const Args& args) {
    const std::string& command = args[0];
    // Listing projects and variables goes through the running application object; every other
    // command goes through RemoteControl.
    if ((command == "projects" && args.size() == 1) || (command == "variables" && args.size() == 2))
        return Browse(args);
    tarvo::RemoteControl control(tarvo::RemoteControl::Find());
    if (command == "containers" && args.size() == 2) return Containers(control, args[1]);
    if (command == "sources" && args.size() == 1) return Sources(control);
    if ((command == "set" || command == "set-text") && args.size() == 4) {
        double number = 0;
        // "set" falls back to text when the value does not read as a number, while "set-text"
        // always sends text, so "set-text P V 12" sends the text "12".
        const bool isNumber = command == "set" && ParseNumber(args[3], &number);
        const CComVariant value = isNumber ? CComVariant(number) : CComVariant(std::u16string_view(U16(args[3])));
        return control.SetValue(U16(args[1]), U16(args[2]), value) ? 0
                                                                   : Fail("no such project or variable, or no runtime");
    }
    if (command == "status" && args.size() == 4) {
        ULONGLONG status = 0;
        if (!ParseStatus(args[3], &status)) return Usage();
        return control.SetStatus(U16(args[1]), U16(args[2]), status)
                   ? 0
                   : Fail("no such project or variable, or no runtime");
    }
    if ((command == "activate" || command == "deactivate") && args.size() == 2)
        return control.SetProjectActive(U16(args[1]), command == "activate") ? 0
                                                                             : Fail("no such project, or no runtime");
    // Fault and Bulk check their own argument shapes and print the usage text when these are
    // wrong.
    if (command == "fault" && args.size() >= 2) return Fault(control, args);
    if (command == "bulk" && args.size() >= 4) return Bulk(control, args);
    return Usage();
}

}  // namespace

int main(int argc, char** argv) {
    LocalSocketOptions options;
    // Each call to the runtime waits at most 10 seconds.
    options.callTimeoutMs = 10000;
    Args args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // --help or -h anywhere on the line wins over every other argument.
        if (arg == "--help" || arg == "-h") {
            std::fputs(kHelp, stdout);
            return 0;
        }
        // --socket-dir is taken only before the command word and only when a folder follows it;
        // anywhere else it is passed on as an ordinary argument.
        if (arg == "--socket-dir" && args.empty() && i + 1 < argc) options.folder = argv[++i];
        else args.push_back(arg);
    }
    if (args.empty()) return Usage();
    options.log = [](const std::string& text) { std::fprintf(stderr, "tarvo-ctl: %s\n", text.c_str()); };
    // The socket source must be registered before Run, because both Application and
    // RemoteControl::Find look the runtime up through it. It is removed once the command has
    // finished.
    const DWORD source = AddRunningObjectSource(CreateLocalSocketSource(options));
    const int result = Run(args);
    RemoveRunningObjectSource(source);
    return result;
}
