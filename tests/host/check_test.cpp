// skyvane-gateway check as a process: each bad settings file gives its exact
// line and exit status 1, a clean one passes, no secret is ever printed.
#include "GatewayProcess.h"
#include "runtime_process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Every test searches all that the gateway printed for this key and expects no match.
constexpr char kSecret[] = "c2HrhyO1DSecrM9it7IjmP3twMBuxwF=";
// A complete connection string (endpoint, key name and this key); Settings uses it for its default
// target and several cases append to it.
const std::string kGood = "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=send;SharedAccessKey=" +
                          std::string(kSecret);

// A settings file: one exported variable and one target unless the case replaces a part.
std::string Settings(const std::string& azure, const std::string& variables, const std::string& connections) {
    // Each empty argument picks a default: one variable Plant#Tank1.Level, or one target with
    // kGood, queue values, MODE_0=0 and FORMAT_0=1. The azure text goes in as it stands, so a case
    // can start another section there: "[Spool]\nFOLDER=spool" ends [Azure] early and adds [Spool]
    // before [VARIABLES].
    return "[Azure]\n" + azure + "\n[VARIABLES]\n" +
           (variables.empty() ? "COUNT=1\nNAME_0=Plant#Tank1.Level\n" : variables) + "\n[CONNECTIONS]\n" +
           (connections.empty() ? "COUNT=1\nCONN_0=" + kGood + "\nQUEUE_0=values\nMODE_0=0\nFORMAT_0=1\n"
                                : connections);
}

// Only COUNT and CONN_0 are fixed; rest defaults to the queue line alone, so MODE_0 and FORMAT_0
// are absent unless a case supplies them.
std::string OneTarget(const std::string& conn, const std::string& rest = "QUEUE_0=values\n") {
    return "COUNT=1\nCONN_0=" + conn + "\n" + rest;
}

// The result of one check run: exit code, cleaned standard output lines, and all text for failure
// messages.
struct CheckRun {
    int code;
    std::vector<std::string> lines;  // standard output, the file's path cut off
    std::string all;                 // everything it wrote
};

// WaitForExit reads until both pipes close before it reaps the child, so Lines and Errors are
// complete when the code is taken; the code is -1 if the process is still running after 15 s or a
// signal ended it. A line "/tmp/f/case.ini: [VARIABLES] NAME_0: no variable name" is kept as
// "[VARIABLES] NAME_0: no variable name"; lines without that prefix stay whole.
CheckRun Check(const std::string& ini, const std::vector<std::string>& more = {},
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    std::vector<std::string> args{"check", "--ini", ini};
    args.insert(args.end(), more.begin(), more.end());
    GatewayProcess gateway(args, environment);
    CheckRun run;
    run.code = gateway.WaitForExit();
    for (const std::string& line : gateway.Lines()) {
        run.all += line + "\n";
        run.lines.push_back(line.rfind(ini + ": ", 0) == 0 ? line.substr(ini.size() + 2) : line);
    }
    run.all += gateway.Errors();
    return run;
}

// The project for --simulate: Plant with Tank1.Level and Pump1.State only, so the cases naming
// Tank9.Level or project Mill find nothing.
std::string Project(const TempFolder& folder) {
    return folder.Write("plant.json", R"({"projects": [{"name": "Plant", "variables": [
        {"name": "Tank1.Level", "type": "number", "value": 1}, {"name": "Pump1.State", "type": "text", "value": "x"}]}]})");
}

TEST(GatewayCheck, EachProblemGivesItsLineAndNoSecret) {
    TempFolder folder;
    const std::string project = Project(folder);
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    };
    // An empty expected line means the file must pass: exit 0 and the single line "no problem
    // found". "COUNT beyond the keys" passes with COUNT=7 and one key, while a key beyond COUNT is
    // reported.
    const Case cases[] = {
        {"unparsed connection", Settings("", "", OneTarget("SharedAccessKey=" + std::string(kSecret))),
         "[CONNECTIONS] CONN_0: the connection string has no Endpoint"},
        {"key without its name",
         Settings("", "",
                  OneTarget("Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKey=" + std::string(kSecret))),
         "[CONNECTIONS] CONN_0: the connection string needs SharedAccessKeyName and SharedAccessKey, or "
         "SharedAccessSignature"},
        {"emulator flag far away", Settings("", "", OneTarget(kGood + ";UseDevelopmentEmulator=true")),
         "[CONNECTIONS] CONN_0: UseDevelopmentEmulator=true is accepted only for a loopback host"},
        {"mode", Settings("", "", OneTarget(kGood, "QUEUE_0=values\nMODE_0=2\n")),
         "[CONNECTIONS] MODE_0: '2' is not 0 (Service Bus queue) or 1 (Event Hub)"},
        {"format", Settings("", "", OneTarget(kGood, "QUEUE_0=values\nFORMAT_0=json\n")),
         "[CONNECTIONS] FORMAT_0: 'json' is not 0 (XML), 1 (JSON) or 2 (BOND)"},
        {"no queue", Settings("", "", OneTarget(kGood, "QUEUE_0=\n")),
         "[CONNECTIONS] QUEUE_0: no queue or Event Hub name, and CONN_0 has no EntityPath"},
        {"bad queue", Settings("", "", OneTarget(kGood, "QUEUE_0=../x\n")),
         "[CONNECTIONS] QUEUE_0: '../x' is not a valid queue or Event Hub name"},
        {"placeholder",
         Settings("", "",
                  OneTarget("Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=s;"
                            "SharedAccessKey=PUT-THE-KEY-HERE")),
         "[CONNECTIONS] CONN_0: SharedAccessKey is still the placeholder PUT-THE-KEY-HERE"},
        {"no target", Settings("", "", "COUNT=0\n"), "[CONNECTIONS] COUNT: no target is configured"},
        {"twice", Settings("", "COUNT=2\nNAME_0=Plant#Tank1.Level\nNAME_1=Plant#Tank1.Level\n", ""),
         "[VARIABLES] NAME_1: 'Plant#Tank1.Level' is listed before, as NAME_0"},
        {"no project", Settings("", "COUNT=1\nNAME_0=Tank1.Level\n", ""),
         "[VARIABLES] NAME_0: 'Tank1.Level' names no project (Project#Variable)"},
        {"empty name", Settings("", "COUNT=2\nNAME_0=\nNAME_1=Plant#Tank1.Level\n", ""),
         "[VARIABLES] NAME_0: no variable name"},
        {"beyond COUNT", Settings("", "COUNT=1\nNAME_0=Plant#Tank1.Level\nNAME_1=Plant#Pump1.State\n", ""),
         "[VARIABLES] NAME_1: beyond COUNT=1, so the module does not read it"},
        {"COUNT beyond the keys", Settings("", "COUNT=7\nNAME_0=Plant#Tank1.Level\n", ""), ""},
        {"unknown variable", Settings("", "COUNT=1\nNAME_0=Plant#Tank9.Level\n", ""),
         "[VARIABLES] NAME_0: project 'Plant' has no variable 'Tank9.Level'"},
        {"unknown project", Settings("", "COUNT=1\nNAME_0=Mill#Tank1.Level\n", ""),
         "[VARIABLES] NAME_0: the runtime has no project 'Mill'"},
        {"integrity 0", Settings("INTEGRITYPERIOD=0", "", ""),
         "[Azure] INTEGRITYPERIOD: '0' is not a number of seconds from 1 to 3600"},
        {"integrity 3601", Settings("INTEGRITYPERIOD=3601", "", ""),
         "[Azure] INTEGRITYPERIOD: '3601' is not a number of seconds from 1 to 3600"},
        {"Basic allowed", Settings("PROXY_ALLOW_BASIC=1", "", ""), ""},
        {"Basic spelt out", Settings("PROXY_ALLOW_BASIC=yes", "", ""),
         "[Azure] PROXY_ALLOW_BASIC: 'yes' is not 0 (Basic only to an https:// proxy) or 1 (to a plain one too)"},
        {"proxy in part", Settings("PROXY_DOMAIN=proxy:3128\nPROXY_PWD=0011AABB", "", ""),
         "[Azure] PROXY_*: the proxy is given only in part (set: PROXY_DOMAIN PROXY_PWD; empty: PROXY_USER); the "
         "module uses it only with all three"},
        // The spool: bounds as the module applies them, a folder that is a file.
        {"spool here", Settings("[Spool]\nFOLDER=spool\nBUDGET_MB=64\nSYNC_MS=250", "", ""), ""},
        {"spool off", Settings("[Spool]\nFOLDER=\nBUDGET_MB=0", "", ""), ""},
        {"spool budget", Settings("[Spool]\nFOLDER=spool\nBUDGET_MB=0", "", ""),
         "[Spool] BUDGET_MB: '0' is not a whole number of MiB of at least 1"},
        {"spool sync", Settings("[Spool]\nFOLDER=spool\nSYNC_MS=5", "", ""),
         "[Spool] SYNC_MS: '5' is not a number of milliseconds from 10 to 10000; the module keeps it within"},
        {"spool folder a file", Settings("[Spool]\nFOLDER=plant.json", "", ""),
         "[Spool] FOLDER: '" + folder.Path("plant.json") + "' is not a folder"},
    };
    for (const Case& c : cases) {
        // Every case rewrites the same case.ini; mode 0600 keeps the mode problem (see the next
        // test) from being reported instead of the case's own.
        const std::string ini = folder.Write("case.ini", c.text);
        ::chmod(ini.c_str(), 0600);
        const CheckRun run = Check(ini, {"--simulate", project});
        EXPECT_EQ(run.code, c.line.empty() ? 0 : 1) << c.name << ": " << run.all;
        // Exactly one line is expected, so a case with one problem must not yield further lines.
        EXPECT_EQ(run.lines, std::vector<std::string>{c.line.empty() ? "no problem found" : c.line})
            << c.name << ": " << run.all;
        // Neither the key nor the proxy password of "proxy in part" may reach standard output or
        // errors.
        EXPECT_EQ(run.all.find(kSecret), std::string::npos) << c.name;
        EXPECT_EQ(run.all.find("0011AABB"), std::string::npos) << c.name;
    }
    // "spool here" names a relative FOLDER, which check resolves beside the settings file (as the
    // "spool folder a file" message shows), yet it must only inspect that path, not create it.
    EXPECT_NE(::access(folder.Path("spool").c_str(), F_OK), 0) << "check makes no spool folder";
}

// The same file passes at 0600 and fails at 0644; the second run has no --simulate, and the mode
// problem is then the only line.
TEST(GatewayCheck, ACleanFilePassesAndAFileOthersCanReadDoesNot) {
    TempFolder folder;
    const std::string ini = folder.Write("clean.ini", Settings("INTEGRITYPERIOD=3600", "", ""));
    ::chmod(ini.c_str(), 0600);
    const CheckRun clean = Check(ini, {"--simulate", Project(folder)});
    EXPECT_EQ(clean.code, 0) << clean.all;
    EXPECT_EQ(clean.lines, std::vector<std::string>{"no problem found"});

    ::chmod(ini.c_str(), 0644);
    const CheckRun open = Check(ini);
    EXPECT_EQ(open.code, 1) << open.all;
    EXPECT_EQ(open.lines, std::vector<std::string>{"the file holds keys and its mode 0644 lets every user read it "
                                                   "(chmod 600, or 640 with the service's group)"});
    EXPECT_EQ(open.all.find(kSecret), std::string::npos);
}

// Each argument list must end with status 2; args.back() tells in a failure which list it was.
TEST(GatewayCheck, UsageErrorsEndWithTwo) {
    TempFolder folder;
    const std::string ini = folder.Write("clean.ini", Settings("", "", ""));
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check"},
                                               {"check", "--ini", folder.Path("missing.ini")},
                                               {"check", "--ini", ini, "--duration", "5"},
                                               {"check", "--ini", ini, "runtime", "--simulate", Project(folder)}}) {
        GatewayProcess gateway(args);
        EXPECT_EQ(gateway.WaitForExit(), 2) << args.back();
    }
}

// The variables compared with a runtime of another process, reached as run reaches it.
TEST(GatewayCheck, RuntimeComparesWithTheRunningRuntime) {
    // NAME_0 exists in the project and NAME_1 does not, so only the second is reported once a
    // runtime answers.
    TempFolder folder;
    const std::string ini =
        folder.Write("settings.ini", Settings("", "COUNT=2\nNAME_0=Plant#Pump1.State\nNAME_1=Plant#Gone\n", ""));
    ::chmod(ini.c_str(), 0600);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(folder.Path("sockets")));

    // The sockets folder does not exist yet, so no runtime is reachable: exit 1 with one line
    // saying the variables go unchecked.
    const CheckRun none = Check(ini, {"runtime"}, environment);
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.lines, std::vector<std::string>{"runtime: no SCADA runtime is reachable; the variables are not "
                                                   "checked"});

    RuntimeProcess runtime;
    // The runtime listens in the same sockets folder that SKYVANE_AUTOMATION_DIR points the check
    // to.
    ASSERT_TRUE(runtime.Start(Project(folder), folder.Path("sockets")));
    const CheckRun found = Check(ini, {"runtime"}, environment);
    EXPECT_EQ(found.code, 1) << found.all;
    EXPECT_EQ(found.lines, std::vector<std::string>{"[VARIABLES] NAME_1: project 'Plant' has no variable 'Gone'"});
}

// run says once, at start, that others can read the keys; the gateway runs on.
TEST(GatewayCheck, RunWarnsOnceWhenOthersCanReadTheKeys) {
    // CALLS gives the fake module a file to log its calls to, beside the settings file.
    TempFolder folder;
    const std::string ini =
        folder.Write("settings.ini", Settings("", "", "") + "[Fake]\nCALLS=" + folder.Path("calls.log") + "\n");
    // The group may read when it is one of ours (a service's own group), not another one.
    const gid_t ours = ::getegid(), other = ours == 65534 ? 65533 : 65534;
    // Only root may give the file to a group it is not in, so cases with the other group run only
    // as root.
    const bool canChangeGroup = ::geteuid() == 0;
    const struct {
        mode_t mode;
        gid_t group;
        bool warned;
    } cases[] = {{0600, ours, false}, {0640, ours, false}, {0604, ours, true},
                 {0644, ours, true},  {0640, other, true}, {0600, other, false}};
    for (const auto& c : cases) {
        if (c.group != ours && !canChangeGroup) continue;  // only root gives a file to a group not its own
        ASSERT_EQ(::chown(ini.c_str(), static_cast<uid_t>(-1), c.group), 0);
        ::chmod(ini.c_str(), c.mode);
        // The fake module and --duration 0.3 let run end by itself with status 0 after its start
        // checks.
        GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--duration", "0.3"});
        EXPECT_EQ(gateway.WaitForExit(), 0) << std::oct << c.mode;
        const std::string errors = gateway.Errors();
        const std::string warning = "warning: settings file '" + ini + "': the file holds keys and its mode";
        EXPECT_EQ(errors.find(warning) != std::string::npos, c.warned) << std::oct << c.mode << ": " << errors;
        // A warned run writes exactly one line to errors and an unwarned one none, so the warning
        // appears only once and nothing else is written there.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), c.warned ? 1 : 0) << errors;
        EXPECT_EQ(errors.find(kSecret), std::string::npos);
    }
}

}  // namespace
