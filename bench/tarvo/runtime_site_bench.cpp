// The runtime as a site's SCADA runtime: tarvo-runtime in its own process,
// measured from outside. Memory per variable is the RSS of a project of N
// still variables less that of the same runtime with none, divided by N,
// unsubscribed and with every variable subscribed (--watch). Idle CPU is the
// runtime's own CPU over a window with 10,000 still variables subscribed on
// the default 100 ms tick.
//   runtime_site_bench [--seconds S] [--smoke]
#include "child_process.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

namespace {

std::string g_bin;  // the folder of this program and tarvo-runtime

struct Runtime {
    pid_t pid = -1;
    int out = -1;  // standard output and error of the child

    Runtime() = default;
    Runtime(Runtime&& other) noexcept : pid(std::exchange(other.pid, -1)), out(std::exchange(other.out, -1)) {}
    Runtime& operator=(Runtime&&) = delete;
    ~Runtime() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (out >= 0) ::close(out);
    }
};

std::string WriteProject(const std::string& folder, int variables) {
    const std::string path = folder + "/site-" + std::to_string(variables) + ".json";
    std::ofstream file(path);
    file << R"({ "tick_ms": 100, "projects": [ { "name": "Site", "variables": [ )";
    file << R"({ "name": "Anchor" })";
    if (variables > 1) file << R"(, { "name": "V{n}", "repeat": )" << variables - 1 << " }";
    file << " ] } ] }\n";
    return path;
}

// Reads the child's output until a line holds marker, at most timeoutMs.
bool WaitForLine(int fd, const std::string& marker, int timeoutMs) {
    std::string seen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (seen.find(marker) == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, static_cast<int>(left)) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        seen.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Started and settled: registered, and with --watch subscribed (its first
// count line comes after every variable was added).
std::optional<Runtime> StartRuntime(const std::string& project, const std::string& folder, bool watch) {
    // A socket folder of its own: two runtimes at once cannot share one.
    static int started = 0;
    const std::string sockets = folder + "/sockets" + std::to_string(++started);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<std::string> arguments{g_bin + "/tarvo-runtime", project, "--socket-dir", sockets};
    if (watch) arguments.push_back("--watch");
    Runtime runtime;
    runtime.pid = StartChild(arguments, {-1, pipe[1], pipe[1]});
    ::close(pipe[1]);
    runtime.out = pipe[0];
    if (runtime.pid < 0 || !WaitForLine(runtime.out, watch ? " changes" : "ready,", 120000)) return std::nullopt;
    return runtime;
}

std::string Status(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

double RssBytes(pid_t pid) { return std::stod(Status(pid, "VmRSS")) * 1024; }

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") smoke = true;
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else {
            std::fprintf(stderr, "usage: runtime_site_bench [--seconds S] [--smoke]\n");
            return 2;
        }
    }
    if (smoke) seconds = 1;
    const std::string self = ::realpath("/proc/self/exe", nullptr);
    g_bin = self.substr(0, self.rfind('/'));
    char folderTemplate[] = "/tmp/runtime-site-bench-XXXXXX";
    const std::string folder = ::mkdtemp(folderTemplate);

    std::printf("| measure | variables | subscribed | figure | reference |\n|---|---|---|---|---|\n");
    for (const bool watch : {false, true}) {
        const auto empty = StartRuntime(WriteProject(folder, 1), folder, watch);
        if (!empty) return 1;
        const double reference = RssBytes(empty->pid);
        for (const int count : smoke ? std::vector<int>{10000} : std::vector<int>{10000, 100000}) {
            const auto runtime = StartRuntime(WriteProject(folder, count), folder, watch);
            if (!runtime) {
                std::fprintf(stderr, "runtime_site_bench: the runtime with %d variables did not start\n", count);
                return 1;
            }
            const double rss = RssBytes(runtime->pid);
            std::printf("| memory per variable | %d | %s | %.0f bytes | RSS %.1f MB vs %.1f MB |\n", count,
                        watch ? "yes" : "no", (rss - reference) / (count - 1), rss / 1e6, reference / 1e6);
        }
    }
    {
        const auto runtime = StartRuntime(WriteProject(folder, 10000), folder, true);
        if (!runtime) return 1;
        const double before = CpuSeconds(runtime->pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("| idle CPU, 100 ms tick | 10000 | yes | %.2f %% of one core | over %.0f s |\n",
                    100 * (CpuSeconds(runtime->pid) - before) / elapsed, elapsed);
    }
    std::fflush(stdout);
    std::filesystem::remove_all(folder);
    return 0;
}
