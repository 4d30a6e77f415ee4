#pragma once
// What the gateway counts from the module's messages: per status interval for
// the status line, and since the start for the metrics (a Prometheus registry
// that the metrics file and the /metrics endpoint both serialise).
// The On*/Set* calls and TakeIntervalLine come from the main thread only; the
// registry may be collected from any thread (its values are atomic).

#include "platform/types.h"

#include "corvell/AzureInstance.h"

#include <memory>
#include <string>
#include <vector>

// One connection's spool as the module reports it.
struct SpoolReport {
    std::string entity;
    corvell::SpoolCounters counters{};
};

namespace prometheus {
class Counter;
class Gauge;
class Registry;
}  // namespace prometheus

class CGatewayStatus {
public:
    CGatewayStatus();
    ~CGatewayStatus();
    CGatewayStatus(const CGatewayStatus&) = delete;
    CGatewayStatus& operator=(const CGatewayStatus&) = delete;

    // 1026 after a worker cycle: rows added successfully, the cycle's duration.
    void OnCycle(WPARAM rows, LPARAM durationMs);
    // 1025: rows failed in the cycle just reported.
    void OnFailedCycle();
    void OnStartAttempt();
    // 1126: the module could not restart the export.
    void OnRestartFailed();
    void SetRunning(bool running);
    // With --simulate: the changes the runtime stand-in has fired, for the metrics.
    void SetSimulatedChanges(ULONGLONG changes);
    // The spools' counters as last read; none: the spool is off, and neither
    // the line nor the metrics mention it.
    void SetSpools(std::vector<SpoolReport> spools);

    // The status line for the interval that ends now; the next interval starts at zero.
    std::string TakeIntervalLine(double intervalSeconds);
    // The totals since the start in the Prometheus text exposition format.
    std::string PrometheusText() const;
    // The totals for an exposer to collect.
    std::shared_ptr<prometheus::Registry> Registry() const { return m_pRegistry; }

private:
    struct Counters {
        ULONGLONG rows = 0;
        ULONGLONG cycles = 0;
        ULONGLONG failedCycles = 0;
        ULONGLONG longestMs = 0;
    };

    Counters m_interval;
    ULONGLONG m_nLongestMs = 0;  // since the start
    ULONGLONG m_nSimulatedChanges = 0;
    std::shared_ptr<prometheus::Registry> m_pRegistry;
    prometheus::Counter& m_rows;
    prometheus::Counter& m_cycles;
    prometheus::Counter& m_failedCycles;
    prometheus::Counter& m_cycleSeconds;
    prometheus::Gauge& m_longestCycle;
    prometheus::Counter& m_startAttempts;
    prometheus::Counter& m_restartFailures;
    prometheus::Gauge& m_running;
    prometheus::Counter* m_pSimulatedChanges = nullptr;  // added with the first SetSimulatedChanges
    // The spools' metrics, registered with the first report that holds a spool.
    struct SpoolMetrics;
    std::unique_ptr<SpoolMetrics> m_pSpoolMetrics;
    std::vector<SpoolReport> m_spools;
};
