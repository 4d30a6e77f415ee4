#include "GatewayStatus.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

namespace {

// Registers a family under name and returns its single unlabelled sample. The members keep this
// reference rather than looking the sample up again.
prometheus::Counter& AddCounter(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add({});
}

prometheus::Gauge& AddGauge(prometheus::Registry& registry, const char* name, const char* help) {
    return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add({});
}

// Any state other than 0 or 1 is named failed. The same name is used for the worst of several
// spools.
const char* SpoolStateName(std::int32_t state) {
    switch (state) {
    case 0: return "ok";
    case 1: return "degraded";
    default: return "failed";
    }
}

}  // namespace

// One family per spool metric, each sample labelled by connection number and
// entity (the drops by reason as well).
struct CGatewayStatus::SpoolMetrics {
    using Field = std::int64_t corvell::SpoolCounters::*;
    // Ties a counter family to the SpoolCounters member it mirrors. Several entries may share a
    // family and differ only in reason, as the three drop reasons do.
    struct CounterField {
        prometheus::Family<prometheus::Counter>* family;
        Field field;
        const char* reason;  // null: no reason label
    };

    // Families are registered here, so SetSpools makes this object only once and keeps it in a
    // member.
    explicit SpoolMetrics(prometheus::Registry& registry) {
        const auto gauge = [&](const char* name, const char* help) {
            return &prometheus::BuildGauge().Name(name).Help(help).Register(registry);
        };
        const auto counter = [&](const char* name, const char* help) {
            return &prometheus::BuildCounter().Name(name).Help(help).Register(registry);
        };
        using C = corvell::SpoolCounters;
        bytes = gauge("skyvane_spool_bytes", "Bytes held in the connection's spool.");
        rows = gauge("skyvane_spool_rows", "Rows held in the connection's spool.");
        oldest =
            gauge("skyvane_spool_oldest_age_milliseconds", "Age of the oldest row in the spool; 0 when it is empty.");
        counters.push_back({counter("skyvane_spool_committed_changes_total", "Changes committed to the spool."),
                            &C::committed, nullptr});
        counters.push_back({counter("skyvane_spool_sent_changes_total", "Changes the service accepted from the spool."),
                            &C::sent, nullptr});
        counters.push_back({counter("skyvane_spool_conflated_changes_total",
                                    "Changes folded into a later value of their variable near the budget."),
                            &C::conflated, nullptr});
        // The three drop reasons share one family and are told apart by the reason label. The
        // refused member feeds its own family, apart from droppedRefused.
        auto* dropped = counter("skyvane_spool_dropped_changes_total", "Changes given up, by reason.");
        counters.push_back({dropped, &C::droppedBudget, "budget"});
        counters.push_back({dropped, &C::droppedDamaged, "damaged"});
        counters.push_back({dropped, &C::droppedRefused, "refused"});
        counters.push_back({counter("skyvane_spool_not_stored_changes_total",
                                    "Changes the spool could not store (disk full, I/O error), sent directly instead."),
                            &C::refused, nullptr});
        counters.push_back({counter("skyvane_spool_resends_total", "Messages sent again under the same message id."),
                            &C::resends, nullptr});
        counters.push_back(
            {counter("skyvane_spool_syncs_total", "Writes of the spool through to the disk."), &C::syncs, nullptr});
        state = gauge("skyvane_spool_state", "0 ok, 1 degraded (damaged rows met), 2 failed (writes fail).");
    }

    void Update(std::size_t index, const SpoolReport& spool) {
        // Samples are keyed by position and entity, so connection 0 with one entity is a different
        // series from connection 1 with the same entity.
        const prometheus::Labels labels = {{"connection", std::to_string(index)}, {"entity", spool.entity}};
        const auto& c = spool.counters;
        bytes->Add(labels).Set(static_cast<double>(c.bytes));
        rows->Add(labels).Set(static_cast<double>(c.rows));
        oldest->Add(labels).Set(static_cast<double>(c.oldestAgeMs));
        // Gauges take the current value each time. Only the counters below need their growth
        // worked out.
        state->Add(labels).Set(static_cast<double>(c.state));
        for (const CounterField& counter : counters) {
            prometheus::Labels own = labels;
            if (counter.reason) own.emplace("reason", counter.reason);
            // Add gives back the existing sample for labels already used, so its address is a
            // stable key in last.
            prometheus::Counter& sample = counter.family->Add(own);
            // The library reports totals since its instance was made: a
            // counter grows by their growth, and by the whole total once
            // they began anew (the export was started again).
            std::int64_t& seen = last[&sample];
            const std::int64_t total = c.*counter.field;
            // Example: seen 100 and total 150 add 50. If the next total is 20, below 100, the
            // totals began again and 20 is added whole. The first call finds seen at 0 and adds
            // the whole total.
            const std::int64_t growth = total >= seen ? total - seen : total;
            if (growth > 0) sample.Increment(static_cast<double>(growth));
            seen = total;
        }
    }

    prometheus::Family<prometheus::Gauge>* bytes;
    prometheus::Family<prometheus::Gauge>* rows;
    prometheus::Family<prometheus::Gauge>* oldest;
    prometheus::Family<prometheus::Gauge>* state;
    std::vector<CounterField> counters;
    std::map<const prometheus::Counter*, std::int64_t> last;  // the total last reported for each counter sample
};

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
    // The interval's longest is cleared with each status line, while m_nLongestMs below holds the
    // longest since start. A 250 ms cycle adds 0.25 to the seconds total.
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

void CGatewayStatus::SetSpools(std::vector<SpoolReport> spools) {
    m_spools = std::move(spools);
    // An empty list clears the stored reports, so the status line drops its spool part, but it
    // leaves the spool samples at their last values.
    if (m_spools.empty()) return;
    // Spool metrics are made at the first non-empty report, so no spool series appear while the
    // spool is off.
    if (!m_pSpoolMetrics) m_pSpoolMetrics = std::make_unique<SpoolMetrics>(*m_pRegistry);
    for (std::size_t i = 0; i < m_spools.size(); ++i) m_pSpoolMetrics->Update(i, m_spools[i]);
}

void CGatewayStatus::SetSimulatedChanges(ULONGLONG changes) {
    if (!m_pSimulatedChanges)
        m_pSimulatedChanges = &AddCounter(*m_pRegistry, "skyvane_gateway_simulated_changes_total",
                                          "Variable changes the runtime stand-in of --simulate has fired.");
    // A counter only grows: the stand-in's count is added by its growth.
    if (changes > m_nSimulatedChanges)
        m_pSimulatedChanges->Increment(static_cast<double>(changes - m_nSimulatedChanges));
    // Keeping the highest count means a drop adds nothing until the count passes it again. After
    // 100, a report of 80 adds nothing, and a later 130 adds 30.
    m_nSimulatedChanges = std::max(m_nSimulatedChanges, changes);
}

std::string CGatewayStatus::TakeIntervalLine(double intervalSeconds) {
    char seconds[32];
    // %g drops needless digits, so an interval of 10 prints as '10' and 2.5 as '2.5'.
    std::snprintf(seconds, sizeof seconds, "%g", intervalSeconds);
    const std::string line = "status: " + std::to_string(m_interval.rows) + " rows sent, " +
                             std::to_string(m_interval.failedCycles) + " failed cycles, " +
                             std::to_string(m_interval.cycles) + " cycles, longest cycle " +
                             std::to_string(m_interval.longestMs) + " ms (last " + seconds + " s)";
    // The tally is cleared before the spool part is added. The spool part is not cleared: it shows
    // the last reports until SetSpools replaces them.
    m_interval = Counters{};
    if (m_spools.empty()) return line;
    std::int64_t rows = 0, bytes = 0, oldestMs = 0;
    std::int32_t state = 0;
    for (const auto& spool : m_spools) {
        rows += spool.counters.rows;
        bytes += spool.counters.bytes;
        // Rows and bytes are summed, while age and state take the worst. The age is cut to whole
        // seconds, so 1999 ms shows as 1 s.
        oldestMs = std::max(oldestMs, spool.counters.oldestAgeMs);
        state = std::max(state, spool.counters.state);
    }
    return line + "; spool: " + std::to_string(rows) + " rows, " + std::to_string(bytes) + " bytes, oldest " +
           std::to_string(oldestMs / 1000) + " s, state " + SpoolStateName(state);
}

std::string CGatewayStatus::PrometheusText() const {
    std::ostringstream text;
    // Collect takes a fresh snapshot of every family on each call, including spool families added
    // after start.
    prometheus::TextSerializer().Serialize(text, m_pRegistry->Collect());
    return text.str();
}
