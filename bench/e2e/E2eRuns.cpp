/*
 * Helpers for end-to-end gateway runs. `RunFolder` makes a temporary folder and writes the
 * project, gateway settings and log configuration into it. `GatewayRun` starts a runtime process
 * when one is wanted, then the gateway with arguments and environment pointing into that folder. A
 * reader thread collects the gateway's output lines under a mutex, and `WaitForLine` consumes
 * them. Free functions read the gateway's metrics file and log, and the per-process and per-thread
 * CPU, resident size and written bytes from /proc.
 */
#include "E2eRuns.h"

#include "automation/local_socket.h"
#include "automation/rot.h"
#include "tarvo/RemoteControl.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace e2e {

namespace {

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream is checked after writing, so a failed open also throws here.
    if (!out) throw std::runtime_error("cannot write " + path);
}

// The value of one sample line "name value" of a Prometheus text file.
std::uint64_t Sample(const std::string& text, const std::string& name) {
    // A newline is put before both the name and the text, so a sample on the first line matches
    // too, and "b_total 5" cannot match the name "b". For text "a 1\nb 22" and name "b", the
    // search finds "\nb " at offset 3 of "\na 1\nb 22". In `text` that is offset 3+3-1 = 5, where
    // "22" begins. If the name is absent, the result is 0.
    const std::string start = "\n" + name + " ";
    const size_t at = ("\n" + text).find(start);
    if (at == std::string::npos) return 0;
    return std::strtoull(text.c_str() + at + start.size() - 1, nullptr, 10);
}

// The sum of every sample of a labelled metric ("name{...} value").
std::uint64_t SumSamples(const std::string& text, const std::string& name) {
    std::uint64_t sum = 0;
    const std::string start = "\n" + name + "{";
    const std::string all = "\n" + text;
    // For each "name{" the value starts after the next "} ". So `x{a="1"} 4` and `x{a="2"} 6` sum
    // to 10.
    for (size_t at = all.find(start); at != std::string::npos; at = all.find(start, at + 1)) {
        const size_t blank = all.find("} ", at);
        if (blank != std::string::npos) sum += std::strtoull(all.c_str() + blank + 2, nullptr, 10);
    }
    return sum;
}

}  // namespace

const char* FormatName(BodyFormat format) {
    switch (format) {
    case BodyFormat::Xml: return "XML";
    case BodyFormat::Json: return "JSON";
    case BodyFormat::Bond: return "BOND";
    }
    // This is reached only for a value outside the three enumerators.
    return "?";
}

RunFolder::RunFolder() {
    QTemporaryDir dir(QDir::temp().filePath("skyvane-e2e-XXXXXX"));
    // Auto-removal is off so the folder outlives this `QTemporaryDir`. `~RunFolder` deletes it
    // instead.
    dir.setAutoRemove(false);
    if (!dir.isValid()) throw std::runtime_error("cannot create a temporary folder");
    m_path = dir.path().toStdString();
}

// Everything written into the run's folder is deleted with it.
RunFolder::~RunFolder() { QDir(QString::fromStdString(m_path)).removeRecursively(); }

void RunFolder::WriteProject(const ProjectShape& shape) const {
    std::ostringstream json;
    json << R"({"tick_ms": )" << shape.tickMs << R"(, "projects": [{"name": "Bench", "variables": [)";
    // With no variables the list stays empty. Without a rate no generator is written, and start
    // and stop appear only when positive. For example, 3 variables at rate 10 give `{"name":
    // "Tag{n}", "repeat": 3, "rate": 10, "generator": {"kind": "counter"}}`.
    if (shape.variables > 0) {
        json << R"({"name": "Tag{n}", "repeat": )" << shape.variables;
        if (shape.rate > 0) {
            json << R"(, "rate": )" << shape.rate << R"(, "generator": {"kind": "counter")";
            if (shape.startMs > 0) json << R"(, "start_ms": )" << shape.startMs;
            if (shape.stopMs > 0) json << R"(, "stop_ms": )" << shape.stopMs;
            json << "}";
        }
        json << "}";
    }
    json << "]}]}";
    WriteFile(Path("project.json"), json.str());
}

void RunFolder::WriteSettings(const GatewayShape& shape, const azurelocal::AzureLocalProcess& receiver) const {
    std::ostringstream ini;
    ini << "[Azure]\nINTEGRITYPERIOD=" << shape.integritySeconds << "\n[VARIABLES]\nCOUNT=" << shape.configured << "\n";
    // Indices count from 0 and tags from 1, so with 2 configured: NAME_0=Bench#Tag1 and
    // NAME_1=Bench#Tag2.
    for (int i = 0; i < shape.configured; ++i) ini << "NAME_" << i << "=Bench#Tag" << i + 1 << "\n";
    // The spool's folder counts from the settings file's: it stays in the run's folder.
    if (shape.spool) ini << "[Spool]\nFOLDER=spool\nSYNC_MS=250\n";
    ini << "[CONNECTIONS]\nCOUNT=" << shape.connections << "\n";
    for (int i = 0; i < shape.connections; ++i) {
        // Every connection points to the same receiver, each with its own queue (values0, values1,
        // …). The format is written as the enum's integer value.
        ini << "CONN_" << i << "=" << receiver.ConnectionString() << "\nQUEUE_" << i << "=values" << i << "\nMODE_" << i
            << "=0\nFORMAT_" << i << "=" << static_cast<int>(shape.format) << "\n";
    }
    WriteFile(Path("skyvane.ini"), ini.str());
}

void RunFolder::WriteLogConfig() const {
    // The log goes to a file in the run's folder, not to stderr. `CountDropReports` reads that
    // file.
    WriteFile(Path("brennic.ini"),
              "[file]\npath = " + Path("gateway.log") +
                  "\nkeep = 0\nmax_size = 1G\n[stderr]\nenabled = no\n[queue]\ncapacity = 10000000\n");
}

Metrics ReadMetrics(const std::string& path) {
    Metrics metrics;
    std::ifstream in(path, std::ios::binary);
    struct stat info {};
    // If the file cannot be opened or stat fails, the default `Metrics` is returned with `read`
    // still false.
    if (!in || ::stat(path.c_str(), &info) != 0) return metrics;
    std::ostringstream text;
    text << in.rdbuf();
    metrics.changesFired = Sample(text.str(), "skyvane_gateway_simulated_changes_total");
    metrics.rowsSent = Sample(text.str(), "skyvane_gateway_rows_sent_total");
    metrics.spoolRows = SumSamples(text.str(), "skyvane_spool_rows");
    metrics.spoolCommitted = SumSamples(text.str(), "skyvane_spool_committed_changes_total");
    metrics.spoolSent = SumSamples(text.str(), "skyvane_spool_sent_changes_total");
    metrics.spoolSyncs = SumSamples(text.str(), "skyvane_spool_syncs_total");
    metrics.spoolDropped = SumSamples(text.str(), "skyvane_spool_dropped_changes_total");
    // `writtenAt` is the file's modification time in seconds, including nanoseconds.
    metrics.writtenAt = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
    metrics.read = true;
    return metrics;
}

DropReport CountDropReports(const std::string& logPath) {
    DropReport report;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        // A record a change, or one record summing a second's further losses.
        const auto more = line.find("Value change queue full: ... and ");
        // 33 is the length of "Value change queue full: ... and ". The count that follows is
        // added, so "... and 41" adds 41 changes.
        if (more != std::string::npos) report.changes += std::strtoull(line.c_str() + more + 33, nullptr, 10);
        else if (line.find("Value change queue full") != std::string::npos) ++report.changes;
        if (line.find("log records were dropped") != std::string::npos) report.logDropped = true;
    }
    return report;
}

namespace {

// utime + stime of a /proc stat file: fields 14 and 15, counted after the
// command's closing parenthesis (the command may hold blanks).
double CpuSecondsOfStatFile(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    // The last ')' is searched for, since the command itself may contain ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skipping ") " leaves field 3 (the state) first, hence the index starting at 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    // The fields count clock ticks. With 100 ticks per second, utime 200 plus stime 50 gives 2.5
    // s. An unreadable file yields an empty line and 0.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

double ProcessCpuSeconds(pid_t pid) { return CpuSecondsOfStatFile("/proc/" + std::to_string(pid) + "/stat"); }

std::map<int, double> ThreadCpuSeconds(pid_t pid) {
    std::map<int, double> threads;
    const QDir tasks(QString("/proc/%1/task").arg(pid));
    // Threads are keyed by id. A thread that ends between listing and reading gets 0.
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        threads[tid.toInt()] = CpuSecondsOfStatFile(tasks.filePath(tid + "/stat").toStdString());
    return threads;
}

std::uint64_t ProcessRssBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The figure is in kB, hence ×1024. If no line matches or the file cannot be read, the
        // result is 0.
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

std::uint64_t ProcessWrittenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string line;
    while (std::getline(in, line)) {
        // `write_bytes` is already in bytes. If no line matches or the file cannot be read, the
        // result is 0.
        if (line.rfind("write_bytes:", 0) == 0) return std::stoull(line.substr(12));
    }
    return 0;
}

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void Pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

namespace {

QProcessEnvironment GatewayEnvironment(const RunFolder& folder) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The gateway finds its log configuration and the socket folder through these two variables.
    environment.insert("BRENNIC_CONFIG", QString::fromStdString(folder.Path("brennic.ini")));
    environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(folder.Path("sockets")));
    return environment;
}

std::vector<std::string> GatewayArguments(const RunFolder& folder, const std::string& statusInterval,
                                          RuntimePlace place) {
    std::vector<std::string> arguments{
        "run",          "--ini",          folder.Path("skyvane.ini"), "--status-interval",
        statusInterval, "--metrics-file", folder.Path("gateway.prom")};
    if (place == RuntimePlace::InGateway)
        arguments.insert(arguments.begin() + 3, {"--simulate", folder.Path("project.json")});
    return arguments;
}

// Starts tarvo-runtime before the gateway that looks for it.
std::unique_ptr<RuntimeProcess> StartRuntime(const RunFolder& folder, RuntimePlace place) {
    // Only a run with its own runtime process starts one. Otherwise no runtime is started.
    if (place != RuntimePlace::OwnProcess) return nullptr;
    auto runtime = std::make_unique<RuntimeProcess>();
    if (!runtime->Start(folder.Path("project.json"), folder.Path("sockets")))
        throw std::runtime_error("tarvo-runtime did not start: " + runtime->Output());
    return runtime;
}

}  // namespace

const char* PlaceName(RuntimePlace place) {
    return place == RuntimePlace::OwnProcess ? "tarvo-runtime in its own process" : "stand-in in the gateway";
}

GatewayRun::GatewayRun(const RunFolder& folder, const std::string& statusInterval, RuntimePlace place)
    : m_place(place), m_runtime(StartRuntime(folder, place)), m_sockets(folder.Path("sockets")),
      m_process(GatewayArguments(folder, statusInterval, place), GatewayEnvironment(folder)),
      m_metricsPath(folder.Path("gateway.prom")), m_startedAt(Now()) {
    // If the gateway did not start, this throws before the reader thread exists.
    if (m_process.Pid() <= 0) throw std::runtime_error("skyvane-gateway did not start");
    m_reader = std::thread([this] { ReadOutput(); });
    if (place == RuntimePlace::OwnProcess) {
        LocalSocketOptions options;
        options.folder = m_sockets;
        // The socket source lets `RemoteControl::Find` in `ChangesFired` reach the runtime. The
        // destructor removes it.
        m_source = AddRunningObjectSource(CreateLocalSocketSource(options));
    }
}

// The process objects kill a gateway and a runtime still running.
GatewayRun::~GatewayRun() {
    // The reader thread is joined before the members it uses are destroyed.
    StopReading();
    if (m_source) RemoveRunningObjectSource(m_source);
}

void GatewayRun::ReadOutput() {
    const auto any = [](const std::string&) { return true; };
    while (m_process.OutputOpen()) {
        // Each wait lasts at most 100 ms, so a stop request is noticed soon even while the output
        // stays open. An empty line means the wait timed out.
        const std::string line = m_process.WaitForLine(any, 100);
        std::lock_guard lock(m_linesMutex);
        if (m_stopReading) return;
        if (!line.empty()) {
            m_lines.push_back(line);
            m_lineRead.notify_all();
        }
    }
}

void GatewayRun::StopReading() {
    {
        std::lock_guard lock(m_linesMutex);
        m_stopReading = true;
    }
    if (m_reader.joinable()) m_reader.join();
}

bool GatewayRun::WaitForLine(const std::string& text, int timeoutMs) {
    std::unique_lock lock(m_linesMutex);
    return m_lineRead.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // `m_seen` is a cursor: lines up to a match, and every line scanned without one, are
        // consumed. After lines A, B, C and a match on "B", a later wait for "A" no longer sees A.
        // The result is false on timeout.
        for (; m_seen < m_lines.size(); ++m_seen)
            if (m_lines[m_seen].find(text) != std::string::npos) {
                ++m_seen;
                return true;
            }
        return false;
    });
}

// Without a runtime process of its own, the run reports pid 0.
pid_t GatewayRun::RuntimePid() const { return m_runtime ? m_runtime->Pid() : 0; }

FiredSample GatewayRun::ChangesFired() const {
    // With the runtime in the gateway, the count comes from the metrics file, stamped with the
    // file's modification time. Otherwise the runtime is asked directly and stamped with `Now()`.
    // A negative answer is reported as 0 and not read.
    if (m_place == RuntimePlace::InGateway) {
        const Metrics metrics = ReadMetrics();
        return {metrics.changesFired, metrics.writtenAt, metrics.read};
    }
    const double at = Now();
    const double fired = tarvo::RemoteControl(tarvo::RemoteControl::Find()).ChangesFired();
    return {fired < 0 ? 0 : static_cast<std::uint64_t>(fired), at, fired >= 0};
}

double GatewayRun::FiredClock() const {
    // Each place's clock matches the timestamps that `ChangesFired` gives for that place.
    if (m_place == RuntimePlace::OwnProcess) return Now();
    // The metrics file's modification time is wall-clock time.
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

int GatewayRun::Stop() {
    StopReading();  // from here the wait for the exit reads the rest
    m_process.Signal(SIGTERM);
    // The gateway is given up to 60 s to exit after SIGTERM. On a non-zero code, its error output
    // and lines are printed.
    const int code = m_process.WaitForExit(60000);
    if (code != 0) {
        std::fprintf(stderr, "skyvane-gateway ended with %d:\n%s", code, m_process.Errors().c_str());
        for (const std::string& line : m_process.Lines()) std::fprintf(stderr, "  %s\n", line.c_str());
    }
    return code;
}

std::unique_ptr<azurelocal::AzureLocalProcess> StartReceiver(bool decode, std::string& error) {
    // Decoding keeps 0 rows. Otherwise the receiver only counts. `Start` fills `error` when it
    // fails.
    return azurelocal::AzureLocalProcess::Start(decode ? QStringList{"--keep-rows", "0"} : QStringList{"--count-only"},
                                                error);
}

}  // namespace e2e
