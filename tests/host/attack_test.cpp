// Attacks of another local user (uid 65534, made so by a forked child or by
// util-linux's setpriv) on the gateway's files, folders and process, and a
// runtime that is alive but frozen. Each attack must read no key and write
// no file. The attacks need root to act as another user; without it they
// are skipped.
#include "FaultBench.h"

#include "vxhelper/profile.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

extern char** environ;

namespace {

constexpr uid_t kOther = 65534;

#define SKIP_UNLESS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (uid 65534)"

// In a forked child: becomes uid and gid 65534 without supplementary groups.
bool BecomeOtherUser() { return ::setgroups(0, nullptr) == 0 && ::setgid(kOther) == 0 && ::setuid(kOther) == 0; }

// Runs the attack in a forked child as uid 65534; its exit code, or -1.
// The attack may only make system calls (the parent may have threads).
template <typename Attack>
int AsOtherUser(Attack attack) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(BecomeOtherUser() ? attack() : 100);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

bool Holds(const char* data, size_t size, const std::string& secret) {
    return ::memmem(data, size, secret.data(), secret.size()) != nullptr;
}

// The watcher of a folder: opens every file that appears there the moment it
// appears, keeps it open and reads them all at the end, as an attacker who
// opens in a window and reads after the rename would.
struct WatchResult {
    int opened = 0;
    int withKey = 0;
};

[[noreturn]] void WatchFolder(const char* folder, const char* key, int ready, int stop, int report) {
    if (!BecomeOtherUser()) ::_exit(100);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, folder, IN_CREATE | IN_MOVED_TO | IN_MODIFY) < 0) ::_exit(101);
    static int held[900];
    int count = 0;
    if (::write(ready, "r", 1) != 1) ::_exit(102);
    alignas(inotify_event) static char events[64 * 1024];
    static char path[4096];
    for (;;) {
        pollfd wait[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
        if (::poll(wait, 2, -1) < 0) continue;
        if (wait[1].revents) break;
        const ssize_t n = ::read(watch, events, sizeof events);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0 || count == 900) continue;
            std::snprintf(path, sizeof path, "%s/%s", folder, event->name);
            const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) held[count++] = fd;
        }
    }
    WatchResult result;
    static char content[256 * 1024];
    for (int i = 0; i < count; ++i) {
        const ssize_t n = ::pread(held[i], content, sizeof content, 0);
        ++result.opened;
        if (n > 0 && ::memmem(content, static_cast<size_t>(n), key, std::strlen(key))) ++result.withKey;
    }
    ::_exit(::write(report, &result, sizeof result) == sizeof result ? 0 : 103);
}

// Another user watches the settings folder (readable by all, as /etc's
// folders are) while the settings are rewritten 300 times: no temporary file
// of a rewrite may be opened by them, and the file stays root's, 0600.
TEST(GatewayAttack, AWatcherOfTheSettingsFolderReadsNoKeyDuringRewrites) {
    SKIP_UNLESS_ROOT();
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string key = RandomText(44);
    const std::string file = folder.Write("skyvane.ini", "[CONNECTIONS]\nCOUNT=1\nCONN_0=\n");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const CString path = CString::FromUtf8(file);

    int ready[2], stop[2], report[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const std::string folderPath = folder.Path();
    const pid_t watcher = ::fork();
    if (watcher == 0) {
        for (const int fd : {ready[0], stop[1], report[0]}) ::close(fd);  // the parent's ends: the stop is its close
        WatchFolder(folderPath.c_str(), key.c_str(), ready[1], stop[0], report[1]);
    }
    ASSERT_GT(watcher, 0);
    for (const int fd : {ready[1], stop[0], report[1]}) ::close(fd);
    pollfd started{ready[0], POLLIN, 0};
    const bool watching = ::poll(&started, 1, 20000) == 1;
    for (int i = 0; watching && i < 300; ++i)
        ASSERT_TRUE(VX_WritePrivateProfileString(
            u"CONNECTIONS", u"CONN_0",
            CString::FromUtf8("Endpoint=sb://ns/;SharedAccessKeyName=send;SharedAccessKey=" + key + std::to_string(i)),
            path));
    ::close(stop[1]);
    WatchResult result;
    const bool reported = ::read(report[0], &result, sizeof result) == sizeof result;
    int status = 0;
    ::waitpid(watcher, &status, 0);
    for (const int fd : {ready[0], report[0]}) ::close(fd);
    ASSERT_TRUE(watching && reported) << "the watcher did not run, status " << status;

    EXPECT_EQ(result.withKey, 0) << result.opened << " files opened by uid 65534";
    EXPECT_EQ(result.opened, 0);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_TRUE(Holds(TempFolder::Read(file).data(), info.st_size, key + "299"));
}

// Another user who may write the folder of the metrics and log files plants
// links to a root-only file under the metrics file's name, its former fixed
// temporary name and the log file's name. The gateway, with the real module
// and values flowing, writes its metrics beside them and refuses the log
// folder; the root-only file is untouched.
TEST(GatewayAttack, LinksPlantedForTheMetricsAndLogFilesWriteNoFileOfTheirChoice) {
    SKIP_UNLESS_ROOT();
    FaultBench bench;
    TempFolder& folder = bench.Folder();
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0755), 0);
    const std::string victim = folder.Write("root-only.txt", "untouched\n");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const std::string shared = folder.Path("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    const std::string metrics = shared + "/gateway.prom", log = shared + "/gateway.log";
    const std::vector<std::string> links = {metrics, metrics + ".tmp", log};
    ASSERT_EQ(AsOtherUser([&] {
                  for (const std::string& link : links)
                      if (::symlink(victim.c_str(), link.c_str()) != 0) return 1;
                  return 0;
              }),
              0);

    bench.Environment().insert("BRENNIC_CONFIG",
                               QString::fromStdString(folder.Write("brennic.ini", "[file]\npath = " + log +
                                                                                      "\n[stderr]\nenabled = no\n")));
    FaultBench::Settings settings;
    settings.arguments = {"--metrics-file", metrics};
    ASSERT_TRUE(bench.StartReceiver());
    ASSERT_TRUE(bench.StartRuntime());
    ASSERT_TRUE(bench.StartGateway(settings));
    ASSERT_TRUE(bench.Warm());
    ASSERT_NE(bench.Gateway().WaitForText("status: "), "");
    EXPECT_GE(bench.StopGateway(), 0);

    EXPECT_EQ(TempFolder::Read(victim), "untouched\n");
    struct stat info {};
    ASSERT_EQ(::lstat(metrics.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the metrics file replaced the link";
    EXPECT_NE(TempFolder::Read(metrics).find("skyvane_gateway_cycles_total"), std::string::npos);
    ASSERT_EQ(::lstat(log.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_NE(bench.Gateway().Errors().find("refuses log file '" + log + "'"), std::string::npos)
        << bench.Gateway().Errors();
}

// Another user makes the socket folder first, as they can under /tmp: the
// runtime and the gateway refuse it and say whose it is, and nothing is put
// into it.
TEST(GatewayAttack, ASquattedSocketFolderIsRefusedOnBothSidesWithItsOwner) {
    SKIP_UNLESS_ROOT();
    const std::string project = std::string(std::getenv("SKYVANE_SOURCE_DIR")) + "/tarvo/examples/plant.json";
    for (const mode_t mode : {0700u, 0777u}) {
        SCOPED_TRACE(mode);
        TempFolder folder;
        ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
        const std::string sockets = folder.Path("sockets");
        ASSERT_EQ(AsOtherUser(
                      [&] { return ::mkdir(sockets.c_str(), 0) == 0 && ::chmod(sockets.c_str(), mode) == 0 ? 0 : 1; }),
                  0);
        char modeText[8];
        std::snprintf(modeText, sizeof modeText, "%04o", mode);
        const std::string named = "it belongs to uid 65534, not to this user (uid 0); mode " + std::string(modeText);

        const ChildResult runtime =
            RunChild({GatewayProcess::BinDir() + "/tarvo-runtime", project, "--socket-dir", sockets}, true, 5000);
        EXPECT_NE(runtime.output.find(named), std::string::npos) << runtime.output;

        // The gateway's own files lie in a folder of its own, which others cannot write.
        TempFolder own;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(sockets));
        environment.insert("BRENNIC_CONFIG",
                           QString::fromStdString(own.Write("brennic.ini", "[file]\npath = " + own.Path("gateway.log") +
                                                                               "\n[stderr]\nenabled = no\n")));
        GatewayProcess gateway(
            {"run", "--ini",
             own.Write("settings.ini", "[Azure]\nINTEGRITYPERIOD=5\n[VARIABLES]\nCOUNT=1\nNAME_0=Plant#Tank1.Level\n")},
            environment);
        EXPECT_NE(gateway.WaitForText("start attempt 1 failed: no SCADA runtime is reachable"), "") << gateway.Errors();
        EXPECT_NE(gateway.Errors().find(named), std::string::npos) << gateway.Errors();
        gateway.Signal(SIGTERM);
        EXPECT_EQ(gateway.WaitForExit(), 0);

        std::error_code error;
        EXPECT_TRUE(std::filesystem::is_empty(sockets, error)) << "something was put into the squatted folder";
    }
}

// The gateway runs as the same user as the attacker, in a folder they may
// write, allowed core dumps: its environment (here with a marker standing
// for a secret) cannot be read through /proc, and a crash the attacker
// causes writes no core dump.
TEST(GatewayAttack, TheGatewaysEnvironmentAndCoreDumpStayClosedToItsOwnUser) {
    SKIP_UNLESS_ROOT();
    TempFolder folder;
    ASSERT_EQ(::chmod(folder.Path().c_str(), 0777), 0);
    const std::string marker = "marker-" + RandomText(24);
    const std::string ini =
        folder.Write("settings.ini", "[Azure]\nINTEGRITYPERIOD=5\n[Fake]\nCALLS=" + folder.Path("calls.log") + "\n");
    ASSERT_EQ(::chmod(ini.c_str(), 0644), 0);
    std::vector<std::string> environment = {"SKYVANE_ATTACK_MARKER=" + marker};
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t pid = StartChild({"/usr/bin/prlimit", "--core=unlimited", "/usr/bin/setpriv", "--reuid=65534",
                                  "--regid=65534", "--clear-groups", GatewayProcess::BinDir() + "/skyvane-gateway",
                                  "run", "--ini", ini, "--module", GatewayProcess::FakeModule()},
                                 {-1, out[1], -1}, &environment, folder.Path());
    ::close(out[1]);
    ASSERT_GT(pid, 0);
    const std::string output = ReadUntil(out[0], "the module runs");
    const std::string environPath = "/proc/" + std::to_string(pid) + "/environ";
    // Bits: 1 the marker was read, 2 the crash could not be caused.
    const int attack = AsOtherUser([&] {
        static char content[64 * 1024];
        const int fd = ::open(environPath.c_str(), O_RDONLY | O_CLOEXEC);
        const ssize_t n = fd >= 0 ? ::read(fd, content, sizeof content) : -1;
        const bool read = n > 0 && ::memmem(content, static_cast<size_t>(n), marker.data(), marker.size());
        return (read ? 1 : 0) | (::kill(pid, SIGSEGV) == 0 ? 0 : 2);
    });
    if (attack < 0 || (attack & 2)) ::kill(pid, SIGKILL);  // the attacker did not end it
    int status = 0;
    const bool ended = ::waitpid(pid, &status, 0) == pid;
    ::close(out[0]);
    ASSERT_NE(output.find("the module runs"), std::string::npos) << output;
    EXPECT_EQ(attack, 0) << "1: the environment was read, 2: no crash, -1: no attacker";
    ASSERT_TRUE(ended && WIFSIGNALED(status)) << status;
    EXPECT_FALSE(WCOREDUMP(status)) << "a core dump was written";
    for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("core", 0), std::string::npos) << entry.path();
        const std::string content = TempFolder::Read(entry.path().string());
        EXPECT_FALSE(Holds(content.data(), content.size(), marker)) << entry.path();
    }
}

// A runtime that is alive but answers nothing (stopped with SIGSTOP), with and
// without a reload waiting on it: SIGTERM still ends the gateway within 2 s,
// its log written out.
TEST(GatewayAttack, AFrozenRuntimeDoesNotKeepTheGatewayFromStoppingWithinTwoSeconds) {
    for (const bool reload : {false, true}) {
        SCOPED_TRACE(reload ? "a reload waits on the runtime" : "no call waits");
        FaultBench bench;
        ASSERT_TRUE(bench.StartSending());
        bench.Runtime().Signal(SIGSTOP);
        if (reload) bench.Gateway().Signal(SIGHUP);
        const long long stopMs = bench.StopGateway();
        bench.Runtime().Signal(SIGCONT);
        std::printf("[ stopped  ] %lld ms after SIGTERM\n", stopMs);
        EXPECT_GE(stopMs, 0);
        EXPECT_LT(stopMs, 2000) << "SIGTERM ends the gateway within 2 s";
        const auto log = bench.LogLines();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log.back().find("Log stopped"), std::string::npos) << "the log is written out: " << log.back();
    }
}

}  // namespace
