#include "GatewayStatus.h"

#include <algorithm>
#include <cstdio>

namespace {

// One metric with its help and type lines.
void AppendMetric(std::string& text, const char* name, const char* type, const char* help, const std::string& value) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
    text += std::string(name) + " " + value + "\n";
}

std::string Seconds(ULONGLONG milliseconds) {
    const std::string fraction = std::to_string(1000 + milliseconds % 1000);  // "1xyz": three digits with zeros
    return std::to_string(milliseconds / 1000) + "." + fraction.substr(1);
}

void AddCycle(auto& counters, ULONGLONG rows, ULONGLONG durationMs) {
    counters.rows += rows;
    ++counters.cycles;
    counters.totalMs += durationMs;
    counters.longestMs = std::max(counters.longestMs, durationMs);
}

// A label value in the exposition format: backslash, quote and line break escaped.
std::string LabelValue(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out.push_back(c);
    }
    return out;
}

const char* SpoolStateName(std::int32_t state) {
    switch (state) {
    case 0: return "ok";
    case 1: return "degraded";
    default: return "failed";
    }
}

// Samples of one metric, one per spool, labelled by connection number and entity.
// A null field stands for the state.
void AppendSpoolSamples(std::string& text, const char* name, const std::vector<SpoolReport>& spools,
                        std::int64_t corvell::SpoolCounters::*field, const std::string& extraLabel = {}) {
    for (std::size_t i = 0; i < spools.size(); ++i) {
        text += std::string(name) + "{connection=\"" + std::to_string(i) + "\",entity=\"" +
                LabelValue(spools[i].entity) + "\"" + (extraLabel.empty() ? "" : "," + extraLabel) + "} " +
                std::to_string(field ? spools[i].counters.*field : spools[i].counters.state) + "\n";
    }
}

void AppendSpoolMetric(std::string& text, const char* name, const char* type, const char* help,
                       const std::vector<SpoolReport>& spools, std::int64_t corvell::SpoolCounters::*field) {
    text += std::string("# HELP ") + name + " " + help + "\n";
    text += std::string("# TYPE ") + name + " " + type + "\n";
    AppendSpoolSamples(text, name, spools, field);
}

}  // namespace

void CGatewayStatus::OnCycle(WPARAM rows, LPARAM durationMs) {
    // The module posts the duration as a 32-bit tick difference.
    const ULONGLONG duration = static_cast<DWORD>(durationMs);
    AddCycle(m_interval, rows, duration);
    AddCycle(m_total, rows, duration);
}

void CGatewayStatus::OnFailedCycle() {
    ++m_interval.failedCycles;
    ++m_total.failedCycles;
}

std::string CGatewayStatus::TakeIntervalLine(double intervalSeconds) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", intervalSeconds);
    const std::string line = "status: " + std::to_string(m_interval.rows) + " rows sent, " +
                             std::to_string(m_interval.failedCycles) + " failed cycles, " +
                             std::to_string(m_interval.cycles) + " cycles, longest cycle " +
                             std::to_string(m_interval.longestMs) + " ms (last " + seconds + " s)";
    m_interval = Counters{};
    if (m_spools.empty()) return line;
    std::int64_t rows = 0, bytes = 0, oldestMs = 0;
    std::int32_t state = 0;
    for (const auto& spool : m_spools) {
        rows += spool.counters.rows;
        bytes += spool.counters.bytes;
        oldestMs = std::max(oldestMs, spool.counters.oldestAgeMs);
        state = std::max(state, spool.counters.state);
    }
    return line + "; spool: " + std::to_string(rows) + " rows, " + std::to_string(bytes) + " bytes, oldest " +
           std::to_string(oldestMs / 1000) + " s, state " + SpoolStateName(state);
}

std::string CGatewayStatus::PrometheusText() const {
    std::string text;
    AppendMetric(text, "skyvane_gateway_rows_sent_total", "counter",
                 "Rows the module reported as sent successfully, summed over all targets.",
                 std::to_string(m_total.rows));
    AppendMetric(text, "skyvane_gateway_cycles_total", "counter", "Export cycles that did work.",
                 std::to_string(m_total.cycles));
    AppendMetric(text, "skyvane_gateway_failed_cycles_total", "counter", "Export cycles in which rows failed.",
                 std::to_string(m_total.failedCycles));
    AppendMetric(text, "skyvane_gateway_cycle_seconds_total", "counter", "Time spent in export cycles.",
                 Seconds(m_total.totalMs));
    AppendMetric(text, "skyvane_gateway_cycle_seconds_max", "gauge", "Longest export cycle since the gateway started.",
                 Seconds(m_total.longestMs));
    AppendMetric(text, "skyvane_gateway_start_attempts_total", "counter", "Calls of the module's init.",
                 std::to_string(m_nStartAttempts));
    AppendMetric(text, "skyvane_gateway_restart_failures_total", "counter",
                 "Restarts of the export that failed (message 1126).", std::to_string(m_nRestartFailures));
    AppendMetric(text, "skyvane_gateway_module_running", "gauge",
                 "1 while the module exports, 0 while the gateway waits to start it.", m_bRunning ? "1" : "0");
    if (m_bSimulating) {
        AppendMetric(text, "skyvane_gateway_simulated_changes_total", "counter",
                     "Variable changes the runtime stand-in of --simulate has fired.",
                     std::to_string(m_nSimulatedChanges));
    }
    if (!m_spools.empty()) {
        using C = corvell::SpoolCounters;
        AppendSpoolMetric(text, "skyvane_spool_bytes", "gauge", "Bytes held in the connection's spool.", m_spools,
                          &C::bytes);
        AppendSpoolMetric(text, "skyvane_spool_rows", "gauge", "Rows held in the connection's spool.", m_spools,
                          &C::rows);
        AppendSpoolMetric(text, "skyvane_spool_oldest_age_milliseconds", "gauge",
                          "Age of the oldest row in the spool; 0 when it is empty.", m_spools, &C::oldestAgeMs);
        AppendSpoolMetric(text, "skyvane_spool_committed_changes_total", "counter", "Changes committed to the spool.",
                          m_spools, &C::committed);
        AppendSpoolMetric(text, "skyvane_spool_sent_changes_total", "counter",
                          "Changes the service accepted from the spool.", m_spools, &C::sent);
        AppendSpoolMetric(text, "skyvane_spool_conflated_changes_total", "counter",
                          "Changes folded into a later value of their variable near the budget.", m_spools,
                          &C::conflated);
        text += "# HELP skyvane_spool_dropped_changes_total Changes given up, by reason.\n";
        text += "# TYPE skyvane_spool_dropped_changes_total counter\n";
        AppendSpoolSamples(text, "skyvane_spool_dropped_changes_total", m_spools, &C::droppedBudget,
                           "reason=\"budget\"");
        AppendSpoolSamples(text, "skyvane_spool_dropped_changes_total", m_spools, &C::droppedDamaged,
                           "reason=\"damaged\"");
        AppendSpoolSamples(text, "skyvane_spool_dropped_changes_total", m_spools, &C::droppedRefused,
                           "reason=\"refused\"");
        AppendSpoolMetric(text, "skyvane_spool_not_stored_changes_total", "counter",
                          "Changes the spool could not store (disk full, I/O error), sent directly instead.", m_spools,
                          &C::refused);
        AppendSpoolMetric(text, "skyvane_spool_resends_total", "counter",
                          "Messages sent again under the same message id.", m_spools, &C::resends);
        AppendSpoolMetric(text, "skyvane_spool_syncs_total", "counter", "Writes of the spool through to the disk.",
                          m_spools, &C::syncs);
        AppendSpoolMetric(text, "skyvane_spool_state", "gauge",
                          "0 ok, 1 degraded (damaged rows met), 2 failed (writes fail).", m_spools, nullptr);
    }
    return text;
}
