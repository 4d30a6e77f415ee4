#pragma once
// The pieces of an end-to-end run: the files a gateway needs (project of the
// runtime stand-in, settings, log configuration), the gateway as a child
// process with what /proc tells about it, and its metrics and log afterwards.

#include "AzureLocalProcess.h"
#include "GatewayProcess.h"
#include "runtime_process.h"

#include "platform/types.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

enum class BodyFormat { Xml = 0, Json = 1, Bond = 2 };
const char* FormatName(BodyFormat format);

// A project of `variables` counters changing at `rate` changes per second in
// total (0: constant values), that begin changing after startMs and stop
// after stopMs of simulated time (0: never).
struct ProjectShape {
    int variables = 10000;
    double rate = 0;
    int tickMs = 10;
    long stopMs = 0;
    long startMs = 0;
};

struct GatewayShape {
    int configured = 10000;  // variables named in the settings (the first of the project)
    int connections = 1;     // targets, all on the same receiver, each its own queue
    BodyFormat format = BodyFormat::Json;
    int integritySeconds = 3600;  // long: only the first cycle is a full send
    bool spool = false;           // the [Spool] section on, its folder in the run's folder
};

// One folder of files for one gateway run.
class RunFolder {
public:
    RunFolder();
    ~RunFolder();
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    void WriteProject(const ProjectShape& shape) const;
    void WriteSettings(const GatewayShape& shape, const azurelocal::AzureLocalProcess& receiver) const;
    // The module's log into a file of this folder, with room for every record.
    void WriteLogConfig() const;

private:
    std::string m_path;
};

// What the gateway's metrics file says, and when it was written.
struct Metrics {
    std::uint64_t changesFired = 0;  // by the runtime stand-in
    std::uint64_t rowsSent = 0;
    double writtenAt = 0;  // seconds, the file's modification time
    bool read = false;
    // With the spool on, summed over the connections:
    std::uint64_t spoolRows = 0, spoolCommitted = 0, spoolSent = 0, spoolSyncs = 0, spoolDropped = 0;
};
Metrics ReadMetrics(const std::string& path);

// Changes the log reports as dropped (module queue and per-project queues),
// and whether the log dropped records of its own (then the count is low).
struct DropReport {
    std::uint64_t changes = 0;
    bool logDropped = false;
};
DropReport CountDropReports(const std::string& logPath);

// CPU seconds (user and system) and resident memory of a process.
double ProcessCpuSeconds(pid_t pid);
// CPU seconds of each thread of a process, by thread id.
std::map<int, double> ThreadCpuSeconds(pid_t pid);
std::uint64_t ProcessRssBytes(pid_t pid);
// Bytes the process has caused to be written to storage (/proc/PID/io write_bytes).
std::uint64_t ProcessWrittenBytes(pid_t pid);
double Now();  // seconds, monotonic

// Where the runtime stand-in runs: in the gateway (--simulate), or as
// tarvo-runtime in a process of its own, reached over its local socket as a
// SCADA runtime would be.
enum class RuntimePlace { InGateway, OwnProcess };
const char* PlaceName(RuntimePlace place);

// The changes the stand-in has fired by a moment (seconds, Now's clock).
struct FiredSample {
    std::uint64_t changes = 0;
    double at = 0;
    bool read = false;
};

// skyvane-gateway with the folder's settings and project, status lines and
// metrics every statusInterval seconds.
class GatewayRun {
public:
    explicit GatewayRun(const RunFolder& folder, const std::string& statusInterval = "0.5",
                        RuntimePlace place = RuntimePlace::InGateway);
    ~GatewayRun();
    pid_t Pid() const { return m_process.Pid(); }
    // tarvo-runtime's process (OwnProcess), else 0.
    pid_t RuntimePid() const;
    double StartedAt() const { return m_startedAt; }
    Metrics ReadMetrics() const { return e2e::ReadMetrics(m_metricsPath); }
    // In the gateway: its metrics (fresh only when written at); in its own
    // process: asked of the stand-in now.
    FiredSample ChangesFired() const;
    // Now on the clock of ChangesFired's samples.
    double FiredClock() const;
    // Waits for an output line holding the text; false at the time-out.
    bool WaitForLine(const std::string& text, int timeoutMs);
    // SIGTERM and the exit code (-1: it did not end in time).
    int Stop();

private:
    // Reads the gateway's output all the time: its status lines fill a pipe
    // nobody reads within minutes, and its main loop would then wait on it.
    void ReadOutput();
    void StopReading();

    RuntimePlace m_place;
    std::unique_ptr<RuntimeProcess> m_runtime;  // started before the gateway, which looks for it
    std::string m_sockets;                      // the runtime's socket folder
    DWORD m_source = 0;                         // this process's way to the runtime's control object
    GatewayProcess m_process;
    std::string m_metricsPath;
    double m_startedAt = 0;
    std::mutex m_linesMutex;  // guards m_lines, m_seen, m_stopReading
    std::condition_variable m_lineRead;
    std::vector<std::string> m_lines;  // output lines read so far
    std::size_t m_seen = 0;            // lines WaitForLine has looked at
    bool m_stopReading = false;
    std::thread m_reader;  // the only reader of m_process's output until Stop
};

// A receiver that only checks and counts (the benchmarks' peer), or decodes
// every row (for the latency, which needs each row's time stamp).
std::unique_ptr<azurelocal::AzureLocalProcess> StartReceiver(bool decode, std::string& error);

// Sleeps; a measurement window, not a wait for a condition.
void Pause(double seconds);

}  // namespace e2e
