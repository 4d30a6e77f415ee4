#include "GatewayStatus.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

prometheus::Counter& AddCounter(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Gauge& AddGauge(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

}  // namespace

CGatewayStatus::CGatewayStatus()
    : m_pRegistry(std::make_shared<prometheus::Registry>()),
      m_rows(AddCounter(*m_pRegistry, "skyvane_gateway_rows_sent_total",
                        "Rows the module reported as sent successfully, summed over all targets.")),
      m_cycles(AddCounter(*m_pRegistry, "skyvane_gateway_cycles_total", "Export cycles that did work.")),
      m_failedCycles(
          AddCounter(*m_pRegistry, "skyvane_gateway_failed_cycles_total", "Export cycles in which rows failed.")),
      m_cycleSeconds(AddCounter(*m_pRegistry, "skyvane_gateway_cycle_seconds_total", "Time spent in export cycles.")),
      m_longestCycle(AddGauge(*m_pRegistry, "skyvane_gateway_cycle_seconds_max",
                              "Longest export cycle since the gateway started.")),
      m_startAttempts(AddCounter(*m_pRegistry, "skyvane_gateway_start_attempts_total", "Calls of the module's init.")),
      m_restartFailures(AddCounter(*m_pRegistry, "skyvane_gateway_restart_failures_total",
                                   "Restarts of the export that failed (message 1126).")),
      m_running(AddGauge(*m_pRegistry, "skyvane_gateway_module_running",
                         "1 while the module exports, 0 while the gateway waits to start it.")) {}

CGatewayStatus::~CGatewayStatus() = default;

void CGatewayStatus::OnCycle(WPARAM rows, LPARAM durationMs) {
    // The module posts the duration as a 32-bit tick difference.
    const ULONGLONG duration = static_cast<DWORD>(durationMs);
    m_interval.rows += rows;
    ++m_interval.cycles;
    m_interval.longestMs = std::max(m_interval.longestMs, duration);
    m_rows.Increment(static_cast<double>(rows));
    m_cycles.Increment();
    m_cycleSeconds.Increment(static_cast<double>(duration) / 1000);
    m_nLongestMs = std::max(m_nLongestMs, duration);
    m_longestCycle.Set(static_cast<double>(m_nLongestMs) / 1000);
}

void CGatewayStatus::OnFailedCycle() {
    ++m_interval.failedCycles;
    m_failedCycles.Increment();
}

void CGatewayStatus::OnStartAttempt() { m_startAttempts.Increment(); }

void CGatewayStatus::OnRestartFailed() { m_restartFailures.Increment(); }

void CGatewayStatus::SetRunning(bool running) { m_running.Set(running ? 1 : 0); }

void CGatewayStatus::SetSimulatedChanges(ULONGLONG changes) {
    if (!m_pSimulatedChanges)
        m_pSimulatedChanges = &AddCounter(*m_pRegistry, "skyvane_gateway_simulated_changes_total",
                                          "Variable changes the runtime stand-in of --simulate has fired.");
    // A counter only grows: the stand-in's count is added by its growth.
    if (changes > m_nSimulatedChanges)
        m_pSimulatedChanges->Increment(static_cast<double>(changes - m_nSimulatedChanges));
    m_nSimulatedChanges = std::max(m_nSimulatedChanges, changes);
}

std::string CGatewayStatus::TakeIntervalLine(double intervalSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", intervalSeconds);
    const std::string line = "status: " + std::to_string(m_interval.rows) + " rows sent, " +
                             std::to_string(m_interval.failedCycles) + " failed cycles, " +
                             std::to_string(m_interval.cycles) + " cycles, longest cycle " +
                             std::to_string(m_interval.longestMs) + " ms (last " + seconds + " s)";
    m_interval = Counters{};
    return line;
}

std::string CGatewayStatus::PrometheusText() const {
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, m_pRegistry->Collect());
    return text.str();
}
