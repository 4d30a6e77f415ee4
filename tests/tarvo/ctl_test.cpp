// tarvo-runtime and tarvo-ctl as programs: a runtime process on a private
// socket folder, driven and read by the command-line client; and the children
// of a test, which end with it.
#include "modbus_server.h"
#include "runtime_process.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <cerrno>

namespace {

constexpr const char* kProject = R"({"projects": [
  {"name": "Plant", "variables": [{"name": "Level", "value": 1}, {"name": "Mode", "type": "text", "value": "auto"}]},
  {"name": "Line2", "variables": [{"name": "Speed", "id": 7}]}]})";

// Runs tarvo-ctl with these arguments on the folder; its exit code and standard output.
ChildResult Ctl(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv{
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvo-ctl").string(), "--socket-dir", folder};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunChild(argv, /*withErrors=*/false);
}

}  // namespace

TEST(TarvoPrograms, CtlDrivesARuntimeProcess) {
    TempFolder folder;
    const std::string project = folder.Write("plant.json", kProject);
    const std::string sockets = folder.Path("sockets");
    EXPECT_EQ(Ctl(sockets, {"projects"}).exitCode, 1) << "no runtime yet";

    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start(project, sockets, {"--paused"})) << runtime.Output();
    EXPECT_EQ(Ctl(sockets, {"projects"}).output, "Plant\nLine2\n");
    EXPECT_EQ(Ctl(sockets, {"variables", "Line2"}).output, "7 Speed\n");
    EXPECT_EQ(Ctl(sockets, {"set", "Plant", "Level", "42.5"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"set-text", "Plant", "Mode", "manual"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"status", "Plant", "Level", "0x100000002"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"set", "Plant", "NoSuchVariable", "1"}).exitCode, 1);
    EXPECT_EQ(Ctl(sockets, {"deactivate", "Plant"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"fault", "start", "on"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"fault", "clear"}).exitCode, 0);
    EXPECT_EQ(Ctl(sockets, {"containers", "Plant"}).output, "");
    EXPECT_EQ(Ctl(sockets, {"bulk", "Plant", "", "1=2"}).exitCode, 1) << "no container to fire at";
    EXPECT_EQ(Ctl(sockets, {"status", "Plant", "Level", "-1"}).exitCode, 2);
    EXPECT_EQ(Ctl(sockets, {"fault", "raise", "nothing", "3", "on"}).exitCode, 2);
    EXPECT_EQ(Ctl(sockets, {"frobnicate"}).exitCode, 2);

    // A second runtime on the same folder is refused while the first runs.
    RuntimeProcess second;
    EXPECT_FALSE(second.Start(project, sockets));
    EXPECT_NE(second.Output().find("running already"), std::string::npos) << second.Output();

    EXPECT_TRUE(runtime.Stop()) << runtime.Output();
    EXPECT_NE(runtime.Output().find("stopped (SIGTERM)"), std::string::npos);
    EXPECT_EQ(Ctl(sockets, {"projects"}).exitCode, 1);
}

// A child a test started ends when the test's process dies without cleaning up.
TEST(TestChildren, EndWhenTheirTestDies) {
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t test = ::fork();
    if (test == 0) {  // the test: starts a child, says which, and dies at once
        const pid_t child = StartChild({"/bin/sleep", "60"});
        if (::write(report[1], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) ::_exit(1);
        ::raise(SIGKILL);
    }
    ASSERT_GT(test, 0);
    ::close(report[1]);
    pid_t child = -1;
    const ssize_t n = ::read(report[0], &child, sizeof child);
    ::close(report[0]);
    ::waitpid(test, nullptr, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof child));
    ASSERT_GT(child, 0);
    // The orphan belongs to another parent now; its pid descriptor reports its end.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        EXPECT_EQ(errno, ESRCH) << "neither gone nor observable";
        return;
    }
    pollfd ended{pidfd, POLLIN, 0};
    const int ready = ::poll(&ended, 1, 10000);
    ::close(pidfd);
    EXPECT_EQ(ready, 1) << "the child outlived its test by 10 s";
    if (ready != 1) ::kill(child, SIGKILL);
}

namespace {

// tarvo-ctl sources: a Modbus device (pymodbus) seen connected, then failing
// once it is stopped, with its error and counters.
TEST(TarvoPrograms, CtlListsTheSourcesWithTheirState) {
    ModbusServer plc;
    ASSERT_TRUE(plc.Start()) << plc.Said();
    TempFolder folder;
    const std::string project = folder.Write("plant.json", R"({"sources": [{"name": "PLC", "kind": "modbus",
        "host": "127.0.0.1", "port": )" + std::to_string(plc.Port()) +
                                                               R"(, "poll_ms": 100}],
        "projects": [{"name": "Plant", "variables": [
          {"name": "R{n}", "repeat": 3, "source": "PLC", "bind": {"table": "holding_register", "address": 0}}]}]})");
    const std::string sockets = folder.Path("sockets");
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start(project, sockets)) << runtime.Output();
    ASSERT_TRUE(runtime.WaitForText("source 'PLC': connected")) << runtime.Output();
    const std::string connected = Ctl(sockets, {"sources"}).output;
    EXPECT_EQ(connected.rfind("PLC modbus connected requests=", 0), 0u) << connected;
    EXPECT_NE(connected.find(" errors=0 messages=0 variables=3\n"), std::string::npos) << connected;

    plc.Stop();
    ASSERT_TRUE(runtime.WaitForText("source 'PLC': failing: 127.0.0.1:")) << runtime.Output();
    const std::string failing = Ctl(sockets, {"sources"}).output;
    EXPECT_EQ(failing.rfind("PLC modbus failing since 20", 0), 0u) << failing;
    EXPECT_NE(failing.find(" last error: 127.0.0.1:" + std::to_string(plc.Port()) + ": "), std::string::npos)
        << failing;
    EXPECT_EQ(failing.find("errors=0 "), std::string::npos) << failing;
    EXPECT_TRUE(runtime.Stop()) << runtime.Output();
}

// A project file with a bad binding stops the runtime at start with one line
// naming the variable and the key.
TEST(TarvoPrograms, ABadBindingStopsTheStartWithOneLine) {
    TempFolder folder;
    const std::string project = folder.Write("plant.json", R"({"sources": [{"name": "PLC", "kind": "modbus",
        "host": "127.0.0.1"}], "projects": [{"name": "Plant", "variables": [
          {"name": "Level", "source": "PLC", "bind": {"table": "holding_register", "address": 0, "order": "ABDC",
           "type": "int32"}}]}]})");
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tarvo-runtime").string();
    const ChildResult result = RunChild({program, project, "--socket-dir", folder.Path("sockets")}, true);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("project 'Plant', variable 'Level', \"bind\": \"order\" must be one of ABCD"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(std::count(result.output.begin(), result.output.end(), '\n'), 1) << result.output;
}

}  // namespace
