// skyvane-gateway as a process, driving a stand-in of the module that records
// its calls and posts cycles as the module does.
#include "GatewayProcess.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

namespace {

std::string FakeIni(const TempFolder& folder, const std::string& fake) {
    return folder.Write("settings.ini",
                        "[Azure]\nINTEGRITYPERIOD=5\n[Fake]\nCALLS=" + folder.Path("calls.log") + "\n" + fake);
}

std::vector<std::string> Calls(const TempFolder& folder) {
    std::vector<std::string> calls;
    // Keeps the first word of each recorded line, the export's name, so "init window=1 ini=...
    // result=1" becomes "init".
    for (const std::string& line : TempFolder::ReadLines(folder.Path("calls.log")))
        calls.push_back(line.substr(0, line.find(' ')));
    return calls;
}

// The metrics file read by the Prometheus client library: sample name to value.
std::map<std::string, double> ParseMetrics(const std::string& file, std::string& output) {
    const char* python = std::getenv("SKYVANE_PYTHON");
    const char* source = std::getenv("SKYVANE_SOURCE_DIR");
    std::map<std::string, double> samples;
    // Without both variables the map stays empty and output says why, which callers print when
    // they assert a non-empty result.
    if (!python || !*python || !source) {
        output = "SKYVANE_PYTHON or SKYVANE_SOURCE_DIR is not set";
        return samples;
    }
    const ChildResult parser =
        RunChild({python, std::string(source) + "/tests/host/check_metrics.py", file}, /*withErrors=*/true);
    output = parser.output;
    // A failed parse returns an empty map but leaves the script's output for the failure message.
    if (parser.exitCode != 0) return {};
    // "name type value" a line; the value may be nan (a summary without observations).
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name, type, value;
        // Lines without three fields are skipped; a later line with the same name overwrites an
        // earlier one, and strtod turns "nan" into NaN.
        if (fields >> name >> type >> value) samples[name] = std::strtod(value.c_str(), nullptr);
    }
    return samples;
}

TEST(GatewayProcess, BadStartsEndWithTheirExitCodeAndOneClearLine) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "");
    // A file named like a library that holds plain text, so loading it has to fail.
    const std::string notAModule = folder.Write("libNotAModule.so", "not a library");
    // Arguments, the exit code expected, and a text the single error line must contain. In these
    // cases option and settings problems end with 2, while a module that cannot be loaded or lacks
    // an export ends with 1.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string named;
    };
    const Case cases[] = {
        {{"run", "--ini", folder.Path("missing.ini")}, 2, "missing.ini' does not exist"},
        {{"run", "--ini", folder.Path()}, 2, "is not a regular file"},
        {{"run"}, 2, "--ini"},
        {{"run", "--ini", ini, "--duration", "soon"}, 2, "soon"},
        {{"run", "--ini", ini, "--colour"}, 2, "--colour"},
        {{"run", "--ini", ini, "--simulate", folder.Path("nope.json")}, 2, "nope.json"},
        {{"run", "--ini", ini, "--module", folder.Path("libMissing.so")}, 1, "libMissing.so"},
        {{"run", "--ini", ini, "--module", notAModule}, 1, "libNotAModule.so"},
        {{"run", "--ini", ini, "--module", GatewayProcess::FakeModule("incomplete")}, 1, "lacks the export 'dll_exit'"},
        {{"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--metrics-file",
          folder.Path("no/such/folder/m.prom")},
         2,
         "m.prom"},
    };
    for (const Case& c : cases) {
        GatewayProcess gateway(c.args);
        std::string line;
        // The joined arguments identify the failing case in the messages below.
        for (const std::string& arg : c.args) line += arg + " ";
        EXPECT_EQ(gateway.WaitForExit(), c.code) << line;
        const std::string errors = gateway.Errors();
        EXPECT_NE(errors.find(c.named), std::string::npos) << line << "-> " << errors;
        // Exactly one newline: the whole complaint is a single line.
        EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << line << "-> " << errors;
    }
    // calls.log would exist if any case had reached the module's init.
    EXPECT_FALSE(std::filesystem::exists(folder.Path("calls.log"))) << "no start reached the module";
}

TEST(GatewayProcess, CountsTheModulesCyclesIntoStatusLinesAndMetricsAndStopsOnSigterm) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "ROWS=5\nCYCLE_MS=10\nFAIL_EVERY=4\n");
    const std::string metrics = folder.Path("gateway.prom");
    GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--status-interval", "0.2",
                            "--metrics-file", metrics});
    ASSERT_NE(gateway.WaitForText("start attempt 1: the module runs"), "");
    ASSERT_NE(gateway.WaitForLine([](const std::string& line) {
        // A status line that does not say " 0 cycles" proves at least one cycle was counted.
        return line.find("status: ") != std::string::npos && line.find(" 0 cycles") == std::string::npos;
    }),
              "");
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitForExit(), 0);
    EXPECT_NE(gateway.WaitForText("stopping: SIGTERM"), "");

    // Every cycle the module posted is in the lines, the closing 1026 of init is not.
    const Sums sums = SumStatusLines(gateway.Lines());
    EXPECT_GT(sums.cycles, 0u);
    // Every cycle carries 5 rows, failed ones included; with 13 cycles that is 65 rows and 13 / 4
    // = 3 failed cycles.
    EXPECT_EQ(sums.rows, 5 * sums.cycles);
    EXPECT_EQ(sums.failed, sums.cycles / 4);

    std::string output;
    const auto samples = ParseMetrics(metrics, output);
    ASSERT_FALSE(samples.empty()) << output;
    // The metrics file matches the summed status lines, so both count the same cycles.
    EXPECT_EQ(samples.at("skyvane_gateway_rows_sent_total"), static_cast<double>(sums.rows));
    EXPECT_EQ(samples.at("skyvane_gateway_cycles_total"), static_cast<double>(sums.cycles));
    EXPECT_EQ(samples.at("skyvane_gateway_failed_cycles_total"), static_cast<double>(sums.failed));
    EXPECT_EQ(samples.at("skyvane_gateway_start_attempts_total"), 1.0);
    // 0 because the gateway stopped the module before it ended.
    EXPECT_EQ(samples.at("skyvane_gateway_module_running"), 0.0);

    // Every export ran on the thread that loaded the module, with the gateway's window and an absolute path.
    const auto lines = TempFolder::ReadLines(folder.Path("calls.log"));
    // Checked as a whole before lines[0] is indexed below.
    ASSERT_EQ(Calls(folder), (std::vector<std::string>{"init", "dll_exit"}));
    // The module got window 1, the ini path exactly as written, and returned 1.
    EXPECT_NE(lines[0].find("window=1 ini=" + ini + " result=1"), std::string::npos) << lines[0];
    for (const std::string& line : lines) EXPECT_NE(line.find("loader_thread=1"), std::string::npos) << line;
}

// A connection to the metrics endpoint that sends the given bytes and then
// neither finishes its request nor reads: a stalled or abusive scraper.
int StallingClient(int port, const std::string& bytes) {
    // SOCK_CLOEXEC keeps this connection out of the child processes the test starts later, such as
    // curl.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    // send may take only part of the buffer, so the loop goes on from where it stopped.
    for (size_t sent = 0; sent < bytes.size();) {
        // MSG_NOSIGNAL turns a server-side close into an error return instead of a SIGPIPE that
        // would end the test.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may close an oversized request early
        sent += static_cast<size_t>(n);
    }
    // The caller keeps the connection open and closes it at the end of the test.
    return fd;
}

TEST(GatewayProcess, MetricsAreServedOverHttpWhileStalledScrapersDoNotHoldTheLoop) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "ROWS=3\nCYCLE_MS=10\n");
    // Port 0 lets the system pick a free port, which the gateway then prints.
    GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--status-interval", "0.2",
                            "--metrics-listen", "127.0.0.1:0"});
    const std::string served = gateway.WaitForText("metrics: http://127.0.0.1:");
    ASSERT_NE(served, "") << gateway.Errors();
    // atoi reads from just after the last ':' and stops at the first non-digit, so a trailing path
    // does not matter.
    const int port = std::atoi(served.substr(served.rfind(':') + 1).c_str());
    ASSERT_GT(port, 0) << served;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";

    // One request that never ends, one whose header never ends, one far too large.
    const int half = StallingClient(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    const int dribble = StallingClient(port, "GET /metrics HTTP/1.1\r\nX-Long: " + std::string(8000, 'a'));
    const int huge = StallingClient(port, "GET /metrics HTTP/1.1\r\nX-Huge: " + std::string(200000, 'a') + "\r\n\r\n");
    EXPECT_GE(half, 0);
    EXPECT_GE(dribble, 0);
    EXPECT_GE(huge, 0);

    // The loop goes on: status lines with cycles keep coming.
    for (int lines = 0; lines < 3; ++lines)
        ASSERT_NE(gateway.WaitForLine([](const std::string& line) {
            return line.find("status: ") != std::string::npos && line.find(" 0 cycles") == std::string::npos;
        }),
                  "")
            << "status line " << lines;

    // curl scrapes meanwhile, and the Prometheus client library parses the answer.
    const std::string scraped = folder.Path("scraped.prom");
    // The 20 s limit keeps the test from hanging if the server never answers.
    const ChildResult curl = RunChild({"/usr/bin/curl", "-sS", "--max-time", "20", "-o", scraped, url}, true);
    ASSERT_EQ(curl.exitCode, 0) << curl.output;
    std::string output;
    const auto samples = ParseMetrics(scraped, output);
    ASSERT_FALSE(samples.empty()) << output;
    EXPECT_GT(samples.at("skyvane_gateway_cycles_total"), 0);
    // ROWS=3 in the settings, so each counted cycle carries 3 rows.
    EXPECT_EQ(samples.at("skyvane_gateway_rows_sent_total"), 3 * samples.at("skyvane_gateway_cycles_total"));
    // 1 here, taken while the module runs; it read 0 in the file written after the stop.
    EXPECT_EQ(samples.at("skyvane_gateway_module_running"), 1.0);

    // -w prints only the status code and -o discards the body, so output is just the code.
    const ChildResult missing = RunChild({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                          "http://127.0.0.1:" + std::to_string(port) + "/other"},
                                         false);
    EXPECT_EQ(missing.output, "404");

    // A second gateway cannot take the same port: it says so and ends with 2.
    GatewayProcess second({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--metrics-listen",
                           "127.0.0.1:" + std::to_string(port)});
    EXPECT_EQ(second.WaitForExit(), 2);
    EXPECT_NE(second.Errors().find("cannot serve the metrics on 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << second.Errors();

    gateway.Signal(SIGTERM);
    // The three stalled connections are still open during this stop.
    EXPECT_EQ(gateway.WaitForExit(), 0) << "a stalled scraper does not hold up the stop";
    for (const int fd : {half, dribble, huge})
        if (fd >= 0) ::close(fd);
}

TEST(GatewayProcess, RetriesInitWithGrowingPausesWhileNoRuntimeIsThere) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "INIT=0,0,1\n");
    // A relative path, from the folder the gateway runs in: the module gets it absolute.
    GatewayProcess gateway({"run", "--ini", "settings.ini", "--module", GatewayProcess::FakeModule()},
                           QProcessEnvironment::systemEnvironment(), folder.Path());
    // The pauses grow: 1 s after the first failure, 2 s after the second.
    EXPECT_NE(gateway.WaitForText("start attempt 1 failed: no SCADA runtime is reachable; next attempt in 1 s"), "");
    EXPECT_NE(gateway.WaitForText("start attempt 2 failed: no SCADA runtime is reachable; next attempt in 2 s"), "");
    EXPECT_NE(gateway.WaitForText("start attempt 3: the module runs"), "");
    gateway.Signal(SIGINT);
    EXPECT_EQ(gateway.WaitForExit(), 0);
    size_t said = 0;
    for (const std::string& line : gateway.Lines())
        said += line.find("no SCADA runtime is reachable yet") != std::string::npos;
    EXPECT_EQ(said, 1u) << "said once";
    // A failed init is followed by dll_exit before the next one.
    EXPECT_EQ(Calls(folder), (std::vector<std::string>{"init", "dll_exit", "init", "dll_exit", "init", "dll_exit"}));
    const auto lines = TempFolder::ReadLines(folder.Path("calls.log"));
    ASSERT_EQ(lines.size(), 6u);
    // lines[4] is the third init, the one that worked, and it received the absolute path.
    EXPECT_NE(lines[4].find("ini=" + ini + " result=1"), std::string::npos) << lines[4];
}

TEST(GatewayProcess, OtherStartFailuresAreToldApartFromAMissingRuntime) {
    TempFolder folder;
    // The first init fails and the second succeeds.
    const std::string ini = FakeIni(folder, "INIT=0,1\n");
    const std::string project = std::string(std::getenv("SKYVANE_SOURCE_DIR")) + "/tarvo/examples/plant.json";
    // With --simulate a runtime is given, so a failed init is reported as a failed start rather
    // than a missing runtime.
    GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--simulate", project});
    EXPECT_NE(gateway.WaitForText("start attempt 1 failed: the module could not start"), "");
    EXPECT_NE(gateway.WaitForText("start attempt 2: the module runs"), "");
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitForExit(), 0);
    // No line of the run, the failure included, mentions a missing runtime.
    for (const std::string& line : gateway.Lines()) EXPECT_EQ(line.find("no SCADA runtime"), std::string::npos) << line;
}

TEST(GatewayProcess, SighupRestartsReportsAFailedRestartAndKeepsSettingsItCannotRead) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "RESTART=1\n");
    GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule()});
    ASSERT_NE(gateway.WaitForText("start attempt 1: the module runs"), "");

    gateway.Signal(SIGHUP);
    EXPECT_NE(gateway.WaitForText("reload: the module runs with the new settings"), "");

    // RESTART=0 in the same file makes the next reload fail, and the gateway falls back to a full
    // restart.
    FakeIni(folder, "RESTART=0\n");
    gateway.Signal(SIGHUP);
    EXPECT_NE(gateway.WaitForText("could not restart the export (message 1126)"), "");
    EXPECT_NE(gateway.WaitForText(
                  "reload failed: the export did not restart with the new settings; next attempt in 1 s"),
              "");
    EXPECT_NE(gateway.WaitForText("start attempt 2: the module runs"), "");

    // With the file gone the reload is refused before the module is called.
    std::filesystem::rename(ini, folder.Path("moved.ini"));
    gateway.Signal(SIGHUP);
    EXPECT_NE(gateway.WaitForText("reload refused: settings file '" + ini +
                                  "' does not exist; the running settings stay"),
              "");
    // Put back so the file exists again for the stop.
    std::filesystem::rename(folder.Path("moved.ini"), ini);

    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitForExit(), 0);
    // Two exec_action calls for the two reloads that reached the module, the dll_exit and init of
    // the restart after the failed one, and the final dll_exit; the refused reload adds nothing.
    EXPECT_EQ(Calls(folder),
              (std::vector<std::string>{"init", "exec_action", "exec_action", "dll_exit", "init", "dll_exit"}));
}

TEST(GatewayProcess, ConfigureStartsTheModuleRunsKonfigAndStopsIt) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "");
    QProcessEnvironment offscreen = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the Qt dialog run without a display.
    offscreen.insert("QT_QPA_PLATFORM", "offscreen");
    GatewayProcess gateway({"configure", "--ini", ini, "--module", GatewayProcess::FakeModule()}, offscreen);
    EXPECT_EQ(gateway.WaitForExit(), 0) << gateway.Errors();
    EXPECT_EQ(Calls(folder), (std::vector<std::string>{"init", "konfig", "dll_exit"}));

    QProcessEnvironment headless = QProcessEnvironment::systemEnvironment();
    // With no display variable left, configure ends with 2 instead of trying to open a window.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) headless.remove(name);
    GatewayProcess noDisplay({"configure", "--ini", ini, "--module", GatewayProcess::FakeModule()}, headless);
    EXPECT_EQ(noDisplay.WaitForExit(), 2);
    EXPECT_NE(noDisplay.Errors().find("needs a display"), std::string::npos);
}

// Another user who may write the metrics file's folder (the attack's set-up:
// a shared folder) plants a link to a file only root may write under the
// temporary name the gateway used to open following links. The gateway
// writes a fresh temporary file instead. Run as root, the link is planted by
// uid 65534; otherwise by this user.
TEST(GatewayProcess, AnotherUserCannotMakeTheGatewayWriteAFileOfTheirChoice) {
    TempFolder folder;
    const std::string ini = FakeIni(folder, "ROWS=1\nCYCLE_MS=10\n");
    const std::string victim = folder.Write("root-only.txt", "untouched\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string shared = folder.Path("shared");
    // The shared folder must be writable by uid 65534, and the test folder above it open enough to
    // be reached.
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string metrics = shared + "/gateway.prom";

    // The child becomes uid 65534 if the test runs as root, setting the group first since a
    // process that has given up root can no longer change it, and then places the link at the
    // gateway's temporary name, metrics plus ".tmp".
    const pid_t planter = ::fork();
    if (planter == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        ::_exit(::symlink(victim.c_str(), (metrics + ".tmp").c_str()) == 0 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(planter, &status, 0), planter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "3: no setuid, 4: no link";

    // The metrics file goes into the shared folder, where the link already sits.
    GatewayProcess gateway({"run", "--ini", ini, "--module", GatewayProcess::FakeModule(), "--status-interval", "0.2",
                            "--metrics-file", metrics});
    ASSERT_NE(gateway.WaitForText("start attempt 1: the module runs"), "") << gateway.Errors();
    ASSERT_NE(gateway.WaitForLine([](const std::string& line) { return line.find("status: ") != std::string::npos; }),
              "");
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitForExit(), 0);

    // The file behind the link still holds its single line.
    EXPECT_EQ(TempFolder::ReadLines(victim), std::vector<std::string>{"untouched"});
    std::string output;
    EXPECT_FALSE(ParseMetrics(metrics, output).empty()) << output;
    struct stat info {};
    // lstat does not follow links, so S_ISREG shows that a real file, not a link, sits at the
    // metrics path.
    ASSERT_EQ(::lstat(metrics.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0644u) << "the collector, another user, reads it";
}

// The gateway holds keys, the deciphered proxy password and tokens: it makes
// itself not dumpable, so no core dump is written and no other process of
// its user reads its memory. The kernel then gives its /proc entries to
// root (its folder excepted); run as uid 65534 (through util-linux's
// setpriv), they show it.
TEST(GatewayProcess, TheGatewayIsNotDumpable) {
    // Running the gateway as uid 65534 needs root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the gateway as another user";
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
    const std::string ini = FakeIni(folder, "");
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    int out[2];
    // The gateway's standard output goes through this pipe; the parent closes the write end after
    // the start, so reading ends if the gateway ends.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // setpriv switches real and effective user and group to 65534 and drops supplementary groups
    // before starting the gateway.
    const pid_t pid = StartChild({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  GatewayProcess::BinDir() + "/skyvane-gateway", "run", "--ini", ini, "--module",
                                  GatewayProcess::FakeModule()},
                                 {-1, out[1], -1});
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    // Reads the output until the module runs, so the process is past its start when /proc is
    // looked at.
    const std::string output = ReadUntil(out[0], "the module runs");
    struct stat info {};
    // Looked at before the kill, while the gateway still runs.
    const bool seen = ::stat(("/proc/" + std::to_string(pid) + "/environ").c_str(), &info) == 0;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    ASSERT_NE(output.find("the module runs"), std::string::npos) << output;
    ASSERT_TRUE(seen);
    // An owner of 0 on the gateway's environ entry, though the gateway runs as uid 65534, shows it
    // made itself not dumpable.
    EXPECT_EQ(info.st_uid, 0u) << "the gateway of uid 65534 is dumpable";
}

}  // namespace
