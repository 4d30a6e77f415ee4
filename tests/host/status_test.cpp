// Counting the module's messages into status lines and metrics.
#include "GatewayStatus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

// The value of one sample line "name value" of the exposition text.
std::string Sample(const std::string& text, const std::string& name) {
    const std::string start = "\n" + name + " ";
    const size_t at = ("\n" + text).find(start);
    if (at == std::string::npos) return "(missing)";
    const size_t value = at + start.size() - 1;
    return text.substr(value, text.find('\n', value) - value);
}

TEST(GatewayStatus, IntervalLinesStartFromZeroWhileTotalsKeepCounting) {
    CGatewayStatus status;
    status.OnCycle(10, 4);
    status.OnCycle(7, 12);
    status.OnFailedCycle();
    status.OnCycle(0, 3);
    EXPECT_EQ(status.TakeIntervalLine(10),
              "status: 17 rows sent, 1 failed cycles, 3 cycles, longest cycle 12 ms (last 10 s)");
    EXPECT_EQ(status.TakeIntervalLine(0.5),
              "status: 0 rows sent, 0 failed cycles, 0 cycles, longest cycle 0 ms (last 0.5 s)");
    status.OnCycle(5, 2);

    const std::string text = status.PrometheusText();
    EXPECT_EQ(Sample(text, "skyvane_gateway_rows_sent_total"), "22");
    EXPECT_EQ(Sample(text, "skyvane_gateway_cycles_total"), "4");
    EXPECT_EQ(Sample(text, "skyvane_gateway_failed_cycles_total"), "1");
    EXPECT_EQ(Sample(text, "skyvane_gateway_cycle_seconds_total"), "0.021");
    EXPECT_EQ(Sample(text, "skyvane_gateway_cycle_seconds_max"), "0.012");
    EXPECT_EQ(Sample(text, "skyvane_gateway_module_running"), "0");
    EXPECT_EQ(Sample(text, "skyvane_gateway_simulated_changes_total"), "(missing)") << "only with --simulate";
    status.SetSimulatedChanges(123456789012);
    EXPECT_EQ(Sample(status.PrometheusText(), "skyvane_gateway_simulated_changes_total"), "123456789012");
}

TEST(GatewayStatus, DurationIsTheModulesThirtyTwoBitTickDifference) {
    CGatewayStatus status;
    // A duration above 2^31 ms arrives sign-extended when the module widens a 32-bit value.
    status.OnCycle(1, static_cast<LPARAM>(static_cast<int>(3000000000u)));
    status.OnCycle(1, 65000);
    status.SetRunning(true);
    const std::string text = status.PrometheusText();
    EXPECT_EQ(Sample(text, "skyvane_gateway_cycle_seconds_max"), "3000000");
    EXPECT_EQ(Sample(text, "skyvane_gateway_cycle_seconds_total"), "3000065");
    EXPECT_EQ(Sample(text, "skyvane_gateway_module_running"), "1");
}

// With spools reported, the line says what they hold, and the metrics carry one
// labelled sample per spool; Debian's Prometheus client parser reads them back
// with the labels as written, awkward entity names included.
TEST(GatewayStatus, SpoolsReachTheLineAndTheMetrics) {
    CGatewayStatus status;
    status.OnCycle(3, 1);
    const std::string plain = status.PrometheusText();
    EXPECT_EQ(plain.find("skyvane_spool"), std::string::npos) << "nothing about a spool that is off";

    SpoolReport values{"values", {}};
    values.counters.rows = 10;
    values.counters.bytes = 1000;
    values.counters.oldestAgeMs = 7900;
    values.counters.committed = 500;
    values.counters.sent = 480;
    values.counters.droppedBudget = 10;
    SpoolReport odd{"a\"b\\c", {}};
    odd.counters.rows = 20;
    odd.counters.bytes = 2000;
    odd.counters.oldestAgeMs = 1000;
    odd.counters.droppedRefused = 3;
    odd.counters.state = 1;
    status.SetSpools({values, odd});
    EXPECT_EQ(status.TakeIntervalLine(10),
              "status: 3 rows sent, 0 failed cycles, 1 cycles, longest cycle 1 ms (last 10 s); "
              "spool: 30 rows, 3000 bytes, oldest 7 s, state degraded");

    TempFolder dir;
    const std::string file = dir.Write("metrics.prom", status.PrometheusText());
    const std::string script = dir.Write("labels.py", R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    assert family.documentation and family.type != "unknown", family.name
    for s in family.samples:
        if s.name.startswith("skyvane_spool"):
            print(s.name, s.labels["connection"], s.labels["entity"], s.labels.get("reason", "-"), int(s.value))
)");
    FILE* pipe = popen(("/usr/bin/python3 " + script + " " + file + " 2>&1").c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[4096];
    while (const size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << out;
    for (const char* line :
         {"skyvane_spool_rows 0 values - 10\n", "skyvane_spool_rows 1 a\"b\\c - 20\n",
          "skyvane_spool_dropped_changes_total 0 values budget 10\n",
          "skyvane_spool_dropped_changes_total 1 a\"b\\c refused 3\n",
          "skyvane_spool_committed_changes_total 0 values - 500\n",
          "skyvane_spool_oldest_age_milliseconds 0 values - 7900\n", "skyvane_spool_state 1 a\"b\\c - 1\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
}

// The library reports totals since its instance was made; the gateway's
// counters only grow: by each report's growth, and by the whole new total
// after the export started again and the library's totals began anew.
TEST(GatewayStatus, SpoolCountersOnlyGrowAcrossReportsAndRestarts) {
    struct Report {
        std::int64_t committed;
        std::int64_t rows;           // a gauge: as reported
        const char* committedTotal;  // the counter afterwards
    };
    const std::vector<Report> reports = {
        {100, 40, "100"}, {250, 10, "250"}, {250, 0, "250"}, {30, 30, "280"},  // the export started again
        {45, 5, "295"},
    };
    CGatewayStatus status;
    const std::string series = "{connection=\"0\",entity=\"values\"}";
    for (const Report& r : reports) {
        SCOPED_TRACE(r.committed);
        SpoolReport spool{"values", {}};
        spool.counters.committed = r.committed;
        spool.counters.rows = r.rows;
        status.SetSpools({spool});
        const std::string text = status.PrometheusText();
        EXPECT_EQ(Sample(text, "skyvane_spool_committed_changes_total" + series), r.committedTotal);
        EXPECT_EQ(Sample(text, "skyvane_spool_rows" + series), std::to_string(r.rows));
    }
}

}  // namespace
