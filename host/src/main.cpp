// skyvane-gateway: the gateway host. Loads libSkyvane.so, gives it a host
// window and the settings file, and runs the event loop until a signal (or
// --duration) stops it. See GatewayManual() for the command line.

#include "Gateway.h"
#include "GatewayOptions.h"
#include "SignalBridge.h"
#include "SpoolInspect.h"
#include "check/SettingsCheck.h"

#include "automation/local_socket.h"
#include "automation/rot.h"
#include "tarvo/Config.h"

#include "skyvane_version.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <sys/prctl.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// libSkyvane.so beside the program (a build folder), else where the install
// rules put it relative to the program.
std::string DefaultModulePath() {
    const QDir folder(QCoreApplication::applicationDirPath());
    const QString beside = folder.filePath("libSkyvane.so");
#ifdef SKYVANE_MODULE_DIR_FROM_PROGRAM
    if (!QFileInfo::exists(beside))
        return QDir::cleanPath(folder.filePath(SKYVANE_MODULE_DIR_FROM_PROGRAM "/libSkyvane.so")).toStdString();
#endif
    return beside.toStdString();
}

// check: one line per finding on standard output; 0 when clean, 1 otherwise.
int RunCheck(const GatewayOptions& options, const tarvo::RuntimeConfig& project) {
    KnownVariables known;
    const KnownVariables* compare = nullptr;
    std::vector<std::string> findings;
    if (!options.projectFile.empty()) {
        known = KnownVariablesOf(project);
        compare = &known;
    } else if (options.checkRuntime) {
        LocalSocketOptions socket;  // the folder: as for run
        socket.log = [](const std::string& text) { GatewayError("runtime connection: " + text); };
        const DWORD source = AddRunningObjectSource(CreateLocalSocketSource(socket));
        std::string error;
        if (KnownVariablesOfRuntime(known, error)) compare = &known;
        else findings.push_back("runtime: " + error + "; the variables are not checked");
        RemoveRunningObjectSource(source);
    }
    const std::vector<std::string> found = CheckSettings(options.iniFile, compare);
    findings.insert(findings.begin(), found.begin(), found.end());
    for (const std::string& finding : findings) std::printf("%s: %s\n", options.iniFile.c_str(), finding.c_str());
    if (findings.empty()) std::printf("%s: no problem found\n", options.iniFile.c_str());
    return findings.empty() ? 0 : 1;
}

// The checks that need no event loop: options, files, display. -1 to go on, else the exit code.
int CheckArguments(int argc, char** argv, GatewayOptions& options, tarvo::RuntimeConfig& project) {
    std::string error;
    if (!ParseGatewayOptions(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
        GatewayError(error);
        return 2;
    }
    if (options.command == GatewayCommand::Help) {
        std::fputs(GatewayManual(), stdout);
        return 0;
    }
    if (options.command == GatewayCommand::Version) {
        std::printf("skyvane-gateway %s (revision %s)\n", SKYVANE_VERSION, SKYVANE_REVISION);
        return 0;
    }
    if (options.command == GatewayCommand::SpoolInspect) {
        std::string report;
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const int status = InspectSpoolFolder(options.spoolFolder, now, report);
        std::fputs(report.c_str(), status == 2 ? stderr : stdout);
        return status;
    }
    if (!CheckSettingsFile(options.iniFile, error)) {
        GatewayError(error);
        return 2;
    }
    if (!options.projectFile.empty() && !tarvo::LoadProjectFile(options.projectFile, &project, &error)) {
        GatewayError("project file: " + error);
        return 2;
    }
    if (options.command == GatewayCommand::Check) return RunCheck(options, project);
    if (options.command == GatewayCommand::Configure && !HasDisplay()) {
        GatewayError("configure shows a dialog and needs a display (DISPLAY or WAYLAND_DISPLAY is not set)");
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The process holds the connection keys, the deciphered proxy password and
    // tokens: no core dump of it, and no other process of the user reads its memory.
    ::prctl(PR_SET_DUMPABLE, 0);
    GatewayOptions options;
    tarvo::RuntimeConfig project;
    if (const int code = CheckArguments(argc, argv, options, project); code >= 0) return code;

    // The application object comes first: the module creates its window when it is loaded.
    std::unique_ptr<QCoreApplication> application;
    if (options.command == GatewayCommand::Configure) application = std::make_unique<QApplication>(argc, argv);
    else application = std::make_unique<QCoreApplication>(argc, argv);

    const CString modulePath = CString::FromUtf8(options.modulePath.empty() ? DefaultModulePath() : options.modulePath);
    CSkyvaneModule module;
    CString error;
    if (!module.Load(modulePath, error)) {
        GatewayError(error.ToUtf8());
        return 1;
    }

    CGateway gateway(options, module, std::move(project));
    if (options.command == GatewayCommand::Configure) return gateway.Configure();

    CSignalBridge signalBridge(
        {SIGINT, SIGTERM, SIGHUP},
        [&gateway](int signal) {
            if (signal == SIGHUP) gateway.Reload();
            else gateway.Stop(signal == SIGINT ? "SIGINT" : "SIGTERM");
        },
        [](int signal) {
            // A runtime that is alive but does not answer may hold the event
            // loop in a call: from now on no call waits longer than a stop allows.
            if (signal != SIGHUP) LimitLocalSocketCalls(kStopCallBoundMs);
        });
    if (!signalBridge.IsValid()) {
        GatewayError("cannot set up signal handling");
        return 1;
    }
    if (!gateway.Start()) return 2;
    return QCoreApplication::exec();
}
