/*
 * Turns the arguments after the program name into GatewayOptions, and holds the manual that --help
 * prints. ParseGatewayOptions reads the command word first. Help, version and spool inspect are
 * settled there, while run, configure and check go on to a loop over their options. Each option is
 * looked up in kOptions, checked against the command and against repeats, and given its value
 * either inline after '=' or from the next argument. Apply then stores text as given or parses
 * numbers and addresses, and checks that join several options run once the loop is done.
 */
#include "GatewayOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cmath>

namespace {

constexpr double kLongestSeconds = 2000000;  // about 23 days: every timer interval stays within 32-bit milliseconds

// One row per known option, marking which of the three option-taking commands accept it. Help,
// version and spool inspect are parsed before any lookup.
struct OptionInfo {
    const char* name;
    bool forRun;        // run accepts it
    bool forConfigure;  // configure accepts it
    bool forCheck;      // check accepts it
};

constexpr OptionInfo kOptions[] = {
    {"--ini", true, true, true},
    {"--simulate", true, true, true},
    {"--simulate-delay", true, false, false},
    {"--module", true, true, false},
    {"--duration", true, false, false},
    {"--status-interval", true, false, false},
    {"--metrics-file", true, false, false},
    {"--metrics-listen", true, false, false},
};

// Help, Version and SpoolInspect reach the default and accept nothing, though ParseGatewayOptions
// returns for them before looking up any option.
bool Accepts(const OptionInfo& info, GatewayCommand command) {
    switch (command) {
    case GatewayCommand::Run: return info.forRun;
    case GatewayCommand::Configure: return info.forConfigure;
    case GatewayCommand::Check: return info.forCheck;
    default: return false;
    }
}

// Linear search by exact name, so '--ini=FILE' must already be cut at '=' when it comes here. Null
// for any name not in kOptions.
const OptionInfo* FindOption(const std::string& name) {
    for (const OptionInfo& info : kOptions)
        if (name == info.name) return &info;
    return nullptr;
}

// Seconds as a decimal number within 0..one year; zero only where allowed.
bool ParseSeconds(const std::string& name, const std::string& text, bool zeroAllowed, double& seconds,
                  std::string& error) {
    double value = 0;
    // from_chars must consume the whole text and isfinite must hold, so '10s', '' and 'inf' are
    // all refused, while '1.5' is read as 1.5 seconds. The value must then lie from 0 to
    // kLongestSeconds, with 0 refused unless zeroAllowed.
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool number = code == std::errc() && end == text.data() + text.size() && std::isfinite(value);
    if (!number || value < 0 || value > kLongestSeconds || (!zeroAllowed && value == 0)) {
        error = name + " needs " + (zeroAllowed ? "a number of seconds from 0" : "a number of seconds above 0") +
                " up to 2000000, not '" + text + "'";
        return false;
    }
    seconds = value;
    return true;
}

// ADDRESS:PORT for the metrics endpoint, written the way the HTTP server takes
// it: an IPv4 address, or an IPv6 one in brackets; a port alone means loopback.
bool ParseListen(const std::string& text, std::string& bind, std::string& error) {
    // The last colon splits host from port. So '[::]:9469' gives host '[::]' and port 9469, while
    // a bare '9469' has no colon and binds 127.0.0.1.
    const size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string portText = colon == std::string::npos ? text : text.substr(colon + 1);
    int port = -1;
    const auto [end, code] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    const bool portOk = code == std::errc() && end == portText.data() + portText.size() && port >= 0 && port <= 65535;
    unsigned char address[16];
    // Brackets mark IPv6 and are stripped only for inet_pton. An unbracketed host must parse as
    // IPv4, so '::1:9469' is refused. The parsed bytes in address serve only as the test.
    const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
    const bool hostOk = v6 ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), address) == 1
                           : inet_pton(AF_INET, host.c_str(), address) == 1;
    if (!portOk || !hostOk) {
        error = "--metrics-listen needs PORT, IPV4:PORT or [IPV6]:PORT (a port from 0 to 65535), not '" + text + "'";
        return false;
    }
    // The stored form keeps the brackets and writes the port back as a number, so '[::]:09469'
    // becomes '[::]:9469'.
    bind = host + ":" + std::to_string(port);
    return true;
}

bool Apply(const std::string& name, const std::string& value, GatewayOptions& options, std::string& error) {
    // An empty --simulate-delay value goes on to ParseSeconds, which refuses it with its own
    // message. Every other option stops here, which also catches '--ini='.
    if (value.empty() && name != "--simulate-delay") {
        error = name + " needs a value";
        return false;
    }
    // Paths are stored exactly as given. Whether the files exist is not looked at here.
    if (name == "--ini") options.iniFile = value;
    else if (name == "--simulate") options.projectFile = value;
    else if (name == "--module") options.modulePath = value;
    else if (name == "--metrics-file") options.metricsFile = value;
    else if (name == "--metrics-listen") return ParseListen(value, options.metricsListen, error);
    else if (name == "--simulate-delay") return ParseSeconds(name, value, true, options.simulateDelay, error);
    else if (name == "--duration") return ParseSeconds(name, value, false, options.duration, error);
    else if (name == "--status-interval") return ParseSeconds(name, value, false, options.statusInterval, error);
    // Every name in kOptions has a branch above, so only a stored text value reaches this line.
    return true;
}

}  // namespace

bool ParseGatewayOptions(const std::vector<std::string>& arguments, GatewayOptions& options, std::string& error) {
    // Resetting first means no field from an earlier call survives into this parse.
    options = GatewayOptions{};
    if (arguments.empty()) {
        error = "a command is needed: run, check, configure or spool inspect (see --help)";
        return false;
    }
    const std::string& command = arguments[0];
    // --help, -h and --version are accepted only as the sole argument. 'run --help' is instead
    // reported as an unknown option of run.
    if (command == "--help" || command == "-h" || command == "--version") {
        options.command = command == "--version" ? GatewayCommand::Version : GatewayCommand::Help;
        if (arguments.size() == 1) return true;
        error = command + " takes nothing else";
        return false;
    }
    if (command == "spool") {
        // Exactly 'spool inspect DIR' with a non-empty DIR. No --ini or other option applies to
        // it.
        if (arguments.size() != 3 || arguments[1] != "inspect" || arguments[2].empty()) {
            error = "spool takes: spool inspect DIR";
            return false;
        }
        options.command = GatewayCommand::SpoolInspect;
        options.spoolFolder = arguments[2];
        return true;
    }
    if (command == "run") options.command = GatewayCommand::Run;
    else if (command == "configure") options.command = GatewayCommand::Configure;
    else if (command == "check") options.command = GatewayCommand::Check;
    else {
        error = "unknown command '" + command + "': use run, check or configure (see --help)";
        return false;
    }

    // Names already given, to refuse repeats. The inline and spaced forms count as the same name,
    // so '--ini a --ini=b' is refused.
    std::vector<std::string> seen;
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        // 'runtime' is a bare word, not an option, and only check takes it. Under run or configure
        // it falls through and is reported as an unknown argument.
        if (name == "runtime" && options.command == GatewayCommand::Check) {
            if (options.checkRuntime) {
                error = "runtime is given twice";
                return false;
            }
            options.checkRuntime = true;
            continue;
        }
        std::string value;
        bool hasValue = false;
        // The '=' form is split only for words starting with '--', so '--duration=20' gives name
        // '--duration' and value '20'. Only the first '=' splits, so a value may itself contain
        // '='.
        if (const size_t equals = name.find('='); name.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name.resize(equals);
            hasValue = true;
        }
        const OptionInfo* info = FindOption(name);
        const bool accepted = info && Accepts(*info, options.command);
        if (!accepted) {
            // A known option given to the wrong command is named as such. An unknown word is
            // called an option when it starts with '-', else an argument.
            error = info ? name + " does not apply to " + command
                         : "unknown " + std::string(name.rfind("-", 0) == 0 ? "option" : "argument") + " '" + name +
                               "' (see --help)";
            return false;
        }
        for (const std::string& earlier : seen)
            if (earlier == name) {
                error = name + " is given twice";
                return false;
            }
        seen.push_back(name);
        if (!hasValue) {
            // The spaced form takes the next argument whatever it looks like, so '--ini
            // --simulate' makes '--simulate' the settings file name.
            if (i + 1 >= arguments.size()) {
                error = name + " needs a value";
                return false;
            }
            value = arguments[++i];
        }
        if (!Apply(name, value, options, error)) return false;
    }
    // Each command that reaches here (run, configure, check) needs --ini.
    if (options.iniFile.empty()) {
        error = command + " needs --ini FILE, the module's settings file";
        return false;
    }
    if (options.checkRuntime && !options.projectFile.empty()) {
        error = "check compares the variables with --simulate's project or with the runtime, not both";
        return false;
    }
    // Only a positive delay needs --simulate, so '--simulate-delay 0' is accepted on its own.
    if (options.simulateDelay > 0 && options.projectFile.empty()) {
        error = "--simulate-delay needs --simulate";
        return false;
    }
    return true;
}

// One raw literal, so the text prints as laid out. It has static storage, so the returned pointer
// stays valid for the program's life.
const char* GatewayManual() {
    return R"(NAME
    skyvane-gateway - export live SCADA values to Azure through the Skyvane module

SYNOPSIS
    skyvane-gateway run --ini FILE [--simulate PROJECT.json [--simulate-delay S]]
                        [--duration S] [--status-interval S] [--metrics-file FILE]
                        [--metrics-listen ADDRESS:PORT] [--module PATH]
    skyvane-gateway check --ini FILE [--simulate PROJECT.json | runtime]
    skyvane-gateway configure --ini FILE [--simulate PROJECT.json] [--module PATH]
    skyvane-gateway spool inspect DIR
    skyvane-gateway --help | --version

DESCRIPTION
    The gateway host loads the protocol module libSkyvane.so, hands it the
    settings file and a window of its own for the module's status messages,
    and runs the event loop on which the module's timer and window live. The
    module attaches to the SCADA runtime, subscribes the variables the
    settings file names and sends their changes to every configured Azure
    Service Bus queue or Event Hub.

    When the module cannot start (no runtime reachable yet, unknown
    variables, a runtime link that does not start), the gateway says why,
    stops the module and tries again after 1 s, 2 s, 4 s ... up to 30 s
    between attempts, until it starts or the gateway is stopped.

COMMANDS
    run        Run until SIGINT or SIGTERM (or --duration).
    check      Read the settings file as the module reads it and print one
               line per problem, without starting an export: connection
               strings that do not parse (the key is named, never the
               secret), a mode or format out of range, a target without a
               queue name or EntityPath, the emulator flag on a host that
               is not loopback, a variable listed twice or without its
               project, keys beyond COUNT (never read), an integrity
               period outside 1 to 3600 s, a proxy
               given in part, a placeholder key, a spool folder this user
               cannot write or make and spool numbers out of range, and a
               file holding keys that other users can read. With --simulate PROJECT.json, or
               with "runtime" (the runtime that is running), also the
               variables the runtime does not know. Exit status 0 when
               clean, 1 when something is wrong, 2 for a usage error.
    configure  Show the module's settings dialog; needs a display. The
               module is started first, since it takes the host's context
               at start, and stopped when the dialog closes.
    spool inspect DIR
               Read every spool database in DIR without changing it:
               rows, changes and bytes held, the sequence range, the oldest
               row's age, a message awaiting its answer, and a check of
               every group and of the database itself. Damaged files kept
               aside are listed. Exit status 0 when all is sound, 1 when
               something is damaged, 2 when DIR cannot be read.

OPTIONS
    --ini FILE
        The module's settings file (sections Azure, VARIABLES, CONNECTIONS).
        It must exist and be readable.
    --simulate PROJECT.json
        Start the SCADA runtime stand-in in this process with that project
        file, instead of attaching to the runtime that is running. Without
        it, the gateway reaches a runtime of the same user in another
        process through its local socket (see SKYVANE_AUTOMATION_DIR).
    --simulate-delay S
        Start the stand-in only S seconds after the gateway, as a runtime
        that comes up after the service does.
    --duration S
        Stop after S seconds, as on SIGTERM.
    --status-interval S
        Seconds between two status lines (default 10).
    --metrics-file FILE
        Write the counters as cumulative totals in the Prometheus text
        format to FILE at every status interval, replacing it atomically
        (for node_exporter's textfile collector).
    --metrics-listen ADDRESS:PORT
        Also serve the metrics over HTTP on /metrics, for a Prometheus
        server to scrape. A port alone listens on 127.0.0.1; any other
        address is used only when given, as 0.0.0.0:9469 or [::]:9469.
    --module PATH
        The module to load (default: libSkyvane.so beside the program, else
        the installed one in ../lib/skyvane/).

OUTPUT
    Every status interval one line on standard output:
        status: R rows sent, F failed cycles, C cycles, longest cycle M ms (last S s)
    With the spool on ([Spool] in the settings file), the line goes on with
        ; spool: N rows, B bytes, oldest A s, state S
    summed over the connections (the oldest and the worst state of them).
    R sums the rows the module reported as sent to all targets, C the
    export cycles that did work, F those in which rows failed. Each start
    attempt, each reload and each failed restart of the export gets a line
    at once. Errors go to standard error; the module writes its own records
    to the central log (see brennic.ini).

SIGNALS
    SIGINT, SIGTERM  Stop the module (its log is written out), unload it and
                     exit with status 0.
    SIGHUP           Read the settings file again and restart the export.
                     The result is reported; after a failed restart the
                     gateway stops the module and retries as at start. A
                     settings file that cannot be read is not applied.

EXIT STATUS
    0  stopped by a signal or after --duration; check: nothing found
    1  the module cannot be loaded or lacks one of its exports; check:
       something is wrong
    2  a usage error, a settings or project file that does not exist or
       cannot be read, or configure without a display

ENVIRONMENT
    BRENNIC_CONFIG          the central log's configuration file
    SKYVANE_AUTOMATION_DIR  the folder of the runtime's sockets (default:
                            $XDG_RUNTIME_DIR/skyvane-automation, else
                            /tmp/skyvane-automation-UID)

EXAMPLES
    skyvane-gateway run --ini /etc/skyvane/skyvane.ini --metrics-file \
        /var/lib/node_exporter/textfile/skyvane.prom
    skyvane-gateway run --ini demo.ini --simulate plant.json --duration 20
)";
}
