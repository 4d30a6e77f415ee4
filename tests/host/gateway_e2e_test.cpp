// skyvane-gateway with the real module, the runtime stand-in started by
// --simulate and azure-local: the whole road from a simulated plant to Azure.
#include "AzureLocalProcess.h"
#include "GatewayProcess.h"
#include "modbus_server.h"
#include "runtime_process.h"
#include "temp_folder.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

namespace {

// One export target as WriteSettings writes it: entity becomes QUEUE_n, eventHub true writes
// MODE_n=1 and false MODE_n=0, and format goes out unchanged as FORMAT_n.
struct Target {
    std::string entity;
    bool eventHub;
    int format;  // 0 XML, 1 JSON, 2 BOND
};

// Every settings file lists these four variables, each written as project, '#', variable, the same
// joining the Modbus test uses to match received rows.
const char* const kVariables[] = {"Plant#Tank1.Level", "Plant#Pump1.Speed", "Plant#Pump1.State",
                                  "Utilities#Water.Flow"};

// The line of a start attempt, the first or a later one, that got the module running.
bool ModuleRuns(const std::string& line) {
    // Both phrases must be on the line, so "start attempt 3: the module runs" matches as well as
    // attempt 1, while "start attempt 1 failed: no SCADA runtime is reachable" does not.
    return line.find("start attempt") != std::string::npos && line.find("the module runs") != std::string::npos;
}

// Each test gets a fresh temporary folder, a running azure-local server and an environment that
// sends the module's log to a file; tests that need more variables must insert them before they
// construct a GatewayProcess, which takes the environment when it is made.
class GatewayEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // On failure m_server stays null and error holds the reason; a fatal assertion in SetUp
        // keeps the test body from running, so the body may use m_server without checking it.
        m_server = azurelocal::AzureLocalProcess::Start({}, error);
        ASSERT_TRUE(m_server) << error;
        // The module's log goes to a file of the test's own, not to standard error.
        m_logFile = m_folder.Path("gateway.log");
        // Starts from the whole system environment so the gateway keeps everything else it
        // inherits and only gains BRENNIC_CONFIG.
        m_environment = QProcessEnvironment::systemEnvironment();
        // The written ini names m_logFile under [file], which is where ExpectQuickCleanStop later
        // looks for the closing "Log stopped" line.
        m_environment.insert("BRENNIC_CONFIG",
                             QString::fromStdString(m_folder.Write("brennic.ini", "[file]\npath = " + m_logFile +
                                                                                      "\n[stderr]\nenabled = no\n")));
    }

    // Every call writes the same settings.ini, so calling it again while a gateway runs replaces
    // the file that a SIGHUP makes it read. With two targets and one extra variable it writes
    // VARIABLES COUNT=5 with NAME_0 to NAME_4 and CONNECTIONS COUNT=2 with CONN_, QUEUE_, MODE_
    // and FORMAT_ for 0 and 1.
    std::string WriteSettings(const std::vector<Target>& targets, const std::string& extraVariable = {}) {
        std::vector<std::string> variables(std::begin(kVariables), std::end(kVariables));
        if (!extraVariable.empty()) variables.push_back(extraVariable);
        // COUNT is the size of the list after the optional extra variable is added, so it always
        // matches the NAME_i lines that follow.
        std::string text = "[Azure]\nINTEGRITYPERIOD=5\n[VARIABLES]\nCOUNT=" + std::to_string(variables.size()) + "\n";
        for (size_t i = 0; i < variables.size(); ++i) text += "NAME_" + std::to_string(i) + "=" + variables[i] + "\n";
        text += "[CONNECTIONS]\nCOUNT=" + std::to_string(targets.size()) + "\n";
        for (size_t i = 0; i < targets.size(); ++i) {
            const std::string n = std::to_string(i);
            // All connections use the one azure-local connection string; they differ only in
            // entity, mode and format.
            text += "CONN_" + n + "=" + m_server->ConnectionString() + "\nQUEUE_" + n + "=" + targets[i].entity +
                    "\nMODE_" + n + "=" + (targets[i].eventHub ? "1" : "0") + "\nFORMAT_" + n + "=" +
                    std::to_string(targets[i].format) + "\n";
        }
        // Returns the written file's path, which callers pass on as the --ini argument.
        return m_folder.Write("settings.ini", text);
    }

    std::unique_ptr<GatewayProcess> StartGateway(const std::string& ini, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"run", "--ini", ini, "--simulate", Project(), "--status-interval", "0.5"};
        args.insert(args.end(), extra.begin(), extra.end());
        return std::make_unique<GatewayProcess>(args, m_environment);
    }

    static std::string Project() {
        // The plant example under the source tree named by SKYVANE_SOURCE_DIR.
        return std::string(std::getenv("SKYVANE_SOURCE_DIR")) + "/tarvo/examples/plant.json";
    }

    // Rows received per entity, and the formats each entity received.
    std::map<std::string, size_t> RowsPerEntity(std::map<std::string, std::set<std::string>>* formats = nullptr) {
        // Counts every row the server holds at the moment of the call, so a count taken before a
        // stop can grow later. Formats are collected in sets, so an entity that got 40 JSON rows
        // yields just {"JSON"}.
        std::map<std::string, size_t> rows;
        for (const auto& received : m_server->Rows()) {
            // operator[] starts a missing entity at 0, and callers that index the result for an
            // entity that received nothing also read 0, which is what their EXPECT_GT catches.
            ++rows[received.entity];
            if (formats) (*formats)[received.entity].insert(received.format);
        }
        return rows;
    }

    // Stops the gateway with the signal; the time it took, or -1 when it did not end with 0.
    qint64 StopWith(GatewayProcess& gateway, int signal) {
        QElapsedTimer clock;
        // The clock starts before the signal, so the time covers the whole shutdown as well as its
        // delivery.
        clock.start();
        gateway.Signal(signal);
        // Any result of WaitForExit(10000) other than 0 yields -1, so a non-zero exit code and a
        // stop that is too slow are both reported the same way.
        if (gateway.WaitForExit(10000) != 0) return -1;
        return clock.elapsed();
    }

    // Stopped by the signal while values flow, the gateway ends with 0 within 2 s, its log written out.
    void ExpectQuickCleanStop(GatewayProcess& gateway, int signal) {
        // A -1 fails the first expectation; the second passes for -1, so the failure shows up only
        // once.
        const qint64 stopMs = StopWith(gateway, signal);
        EXPECT_GE(stopMs, 0);
        EXPECT_LT(stopMs, 2000) << "a stop during steady sending ends the gateway within 2 s";
        const auto lines = TempFolder::ReadLines(m_logFile);
        // An empty log gives an empty string, which the find below does not match, so a log that
        // is missing or empty fails the check.
        const std::string last = lines.empty() ? std::string() : lines.back();
        EXPECT_NE(last.find("Log stopped"), std::string::npos) << "the log is written out: " << last;
    }

    TempFolder m_folder;
    std::unique_ptr<azurelocal::AzureLocalProcess> m_server;
    std::string m_logFile;
    QProcessEnvironment m_environment;
};

TEST_F(GatewayEndToEnd, RowsReachBothTargetsInTheirFormatsAndTheStatusLinesCountThem) {
    // A queue that gets JSON (format 1) and an event hub that gets BOND (format 2), both on the
    // same server.
    const std::string ini = WriteSettings({{"values", false, 1}, {"plant-hub", true, 2}});
    auto gateway = StartGateway(ini);
    ASSERT_NE(gateway->WaitForText("start attempt 1: the module runs"), "") << gateway->Errors();
    // At least one status line that counted rows, so both targets should have received some before
    // the stop.
    ASSERT_NE(gateway->WaitForLine(IsStatusWithRows), "");

    // The stop comes before any rows are read, so the server's rows and the gateway's status lines
    // are both final when they are compared.
    ExpectQuickCleanStop(*gateway, SIGTERM);

    std::map<std::string, std::set<std::string>> formats;
    auto rows = RowsPerEntity(&formats);
    EXPECT_GT(rows["values"], 0u);
    EXPECT_GT(rows["plant-hub"], 0u);
    // Comparing whole sets fails if an entity got any format besides the one configured for it.
    EXPECT_EQ(formats["values"], (std::set<std::string>{"JSON"}));
    EXPECT_EQ(formats["plant-hub"], (std::set<std::string>{"BOND"}));
    // Every row the module reported as sent arrived, and nothing else.
    size_t received = 0;
    for (const auto& [entity, count] : rows) received += count;
    // For example, 40 rows for values and 40 for plant-hub must meet status lines that add up to
    // 80 rows.
    EXPECT_EQ(SumStatusLines(gateway->Lines()).rows, received);
    EXPECT_EQ(SumStatusLines(gateway->Lines()).failed, 0u);
}

TEST_F(GatewayEndToEnd, SigintEndsItLikeSigterm) {
    // One target with format 0, i.e. XML.
    auto gateway = StartGateway(WriteSettings({{"values", false, 0}}));
    ASSERT_NE(gateway->WaitForLine(IsStatusWithRows), "") << gateway->Errors();
    ExpectQuickCleanStop(*gateway, SIGINT);
    EXPECT_NE(gateway->WaitForText("stopping: SIGINT"), "");
    // Rows still reached the queue before the stop.
    EXPECT_GT(RowsPerEntity()["values"], 0u);
}

TEST_F(GatewayEndToEnd, SighupBringsANewTargetAndReportsAnUnknownVariableWithoutStopping) {
    // First a reload that adds a target, then one that names a variable the runtime does not have;
    // the gateway must survive both.
    auto gateway = StartGateway(WriteSettings({{"values", false, 1}}));
    ASSERT_NE(gateway->WaitForLine(IsStatusWithRows), "") << gateway->Errors();

    // Same settings.ini path as at the start, so the SIGHUP below reads these two targets.
    WriteSettings({{"values", false, 1}, {"late-queue", false, 0}});
    gateway->Signal(SIGHUP);
    ASSERT_NE(gateway->WaitForText("reload: the module runs with the new settings"), "");
    // Rows counted after the restart went to every target, the new one included.
    ASSERT_NE(gateway->WaitForLine(IsStatusWithRows), "");
    std::map<std::string, std::set<std::string>> formats;
    // The status line waited for above comes after the restart, so the new queue has had a cycle
    // to receive rows.
    EXPECT_GT(RowsPerEntity(&formats)["late-queue"], 0u);
    EXPECT_EQ(formats["late-queue"], (std::set<std::string>{"XML"}));

    // A fifth variable, NAME_4, that the runtime does not know.
    WriteSettings({{"values", false, 1}, {"late-queue", false, 0}}, "Plant#NoSuchVariable");
    gateway->Signal(SIGHUP);
    EXPECT_NE(gateway->WaitForText("could not restart the export (message 1126)"), "");
    // The retry after the failed reload is start attempt 2 and fails too, since the settings on
    // disk still name the unknown variable.
    EXPECT_NE(gateway->WaitForText("start attempt 2 failed: the module could not start"), "");
    // StopWith gives -1 if the gateway had already ended or does not exit with 0.
    EXPECT_GE(StopWith(*gateway, SIGTERM), 0) << "still running, and stops cleanly";
    const std::string errors = gateway->Errors();
    EXPECT_NE(errors.find("Variable is unknown:"), std::string::npos) << errors;
    EXPECT_NE(errors.find("Plant#NoSuchVariable"), std::string::npos) << errors;
    // The connection string given to the module must not be echoed into the error output along
    // with the complaint.
    EXPECT_EQ(errors.find("azure-local-key"), std::string::npos) << "no key in the output";
}

TEST_F(GatewayEndToEnd, StartedBeforeTheRuntimeItKeepsTryingAndThenSends) {
    auto gateway = StartGateway(WriteSettings({{"values", false, 1}}), {"--simulate-delay", "2"});
    EXPECT_NE(gateway->WaitForText("start attempt 1 failed: no SCADA runtime is reachable"), "") << gateway->Errors();
    EXPECT_NE(gateway->WaitForText("the runtime stand-in runs"), "");
    EXPECT_NE(gateway->WaitForLine(ModuleRuns), "");
    ASSERT_NE(gateway->WaitForLine(IsStatusWithRows), "");
    EXPECT_GE(StopWith(*gateway, SIGTERM), 0);
    EXPECT_GT(RowsPerEntity()["values"], 0u);
}

TEST_F(GatewayEndToEnd, FollowsARuntimeInAnotherProcessThatStartsLaterAndIsKilled) {
    // The gateway and the runtime find each other through this socket folder, passed to the
    // gateway through SKYVANE_AUTOMATION_DIR and to the runtime as an argument.
    const std::string sockets = m_folder.Path("sockets");
    m_environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(sockets));
    // Built directly instead of with StartGateway, which would add --simulate and start a runtime
    // inside the gateway.
    GatewayProcess gateway({"run", "--ini", WriteSettings({{"values", false, 1}}), "--status-interval", "0.5"},
                           m_environment);
    // Waiting for the failure first makes sure the runtime process starts only after the gateway
    // is already retrying.
    ASSERT_NE(gateway.WaitForText("start attempt 1 failed: no SCADA runtime is reachable"), "") << gateway.Errors();
    RuntimeProcess runtime;
    ASSERT_TRUE(runtime.Start(Project(), sockets));
    EXPECT_NE(gateway.WaitForLine(ModuleRuns), "");
    ASSERT_NE(gateway.WaitForLine(IsStatusWithRows), "");

    // Killed while values flow: the gateway keeps running, says so, and
    // sends again once a new runtime is there.
    runtime.Kill(SIGKILL);
    // SIGKILL gives the runtime no chance to shut down in order; the gateway must notice on its
    // own.
    ASSERT_NE(gateway.WaitForText("the SCADA runtime went away"), "") << gateway.Errors();
    // Same project and socket folder, so the gateway can find the second runtime where it found
    // the first.
    ASSERT_TRUE(runtime.Start(Project(), sockets));
    // The longer 45 s wait allows for the pauses between start attempts that build up while no
    // runtime is there.
    EXPECT_NE(gateway.WaitForLine(ModuleRuns, 45000), "");
    // Sampled once the module runs again, so the final check counts only rows that came through
    // the second runtime.
    const size_t before = RowsPerEntity()["values"];
    ASSERT_NE(gateway.WaitForLine(IsStatusWithRows), "");
    EXPECT_GE(StopWith(gateway, SIGTERM), 0);
    EXPECT_TRUE(runtime.Stop());
    EXPECT_GT(RowsPerEntity()["values"], before);
}

// Values of a Modbus device (Debian's pymodbus server) read by tarvo-runtime in
// its own process, exported by the gateway and the module to azure-local; the
// device stopped: the rows carry the "no communication" bit with the last value.
TEST_F(GatewayEndToEnd, ModbusValuesReachAzureAndTheRowsShowWhenTheDeviceWentAway) {
    // A Modbus device whose registers the test sets and changes; its port feeds the project file
    // below.
    ModbusServer plc;
    ASSERT_TRUE(plc.Start()) << plc.Said();
    ASSERT_TRUE(plc.Set("hr", 0, {0x42F6, 0xE979}));  // 123.456 as float32, ABCD
    // No type in the binding below, so Pump1.Speed reads this register as a plain 1500.
    ASSERT_TRUE(plc.Set("hr", 2, {1500}));
    ASSERT_TRUE(plc.Set("ir", 0, {0xFFF6}));  // -10, scaled by 0.1
    // The runtime polls the device every 100 ms with a 500 ms timeout. Water.Flow reads the input
    // register as int16, so 0xFFF6 is -10 and the 0.1 scale gives the -1.0 checked below.
    // Pump1.State is a fixed text with no source.
    const std::string project = m_folder.Write("modbus.json", R"({"tick_ms": 50,
      "sources": [{"name": "PLC", "kind": "modbus", "host": "127.0.0.1", "port": )" +
                                                                  std::to_string(plc.Port()) + R"(,
                   "poll_ms": 100, "timeout_ms": 500}],
      "projects": [
        {"name": "Plant", "variables": [
          {"name": "Tank1.Level", "source": "PLC", "bind": {"table": "holding_register", "address": 0, "type": "float32"}},
          {"name": "Pump1.Speed", "source": "PLC", "bind": {"table": "holding_register", "address": 2}},
          {"name": "Pump1.State", "type": "text", "value": "Running"}]},
        {"name": "Utilities", "variables": [
          {"name": "Water.Flow", "source": "PLC",
           "bind": {"table": "input_register", "address": 0, "type": "int16", "scale": 0.1}}]}]})");
    const std::string sockets = m_folder.Path("sockets");
    m_environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(sockets));
    RuntimeProcess runtime;
    // The runtime starts before the gateway here, so the gateway's first attempt can already reach
    // it.
    ASSERT_TRUE(runtime.Start(project, sockets)) << runtime.Output();
    GatewayProcess gateway({"run", "--ini", WriteSettings({{"values", false, 1}}), "--status-interval", "0.5"},
                           m_environment);
    // Waits, status line by status line, for a row of this variable that passes the check.
    const auto waitForRow = [&](const std::string& variable,
                                const std::function<bool(const azurelocal::DecodedRow&)>& check) {
        // At most 60 rounds. Each round scans every row received so far, old ones included, and
        // then waits for one more status line with rows. An empty wait ends the search with false.
        for (int line = 0; line < 60; ++line) {
            for (const auto& received : m_server->Rows()) {
                // Project "Plant" and variable "Pump1.Speed" give "Plant#Pump1.Speed", the form
                // the callers pass.
                if (received.row.project + "#" + received.row.variable == variable && check(received.row)) return true;
            }
            if (gateway.WaitForLine(IsStatusWithRows).empty()) return false;
        }
        return false;
    };
    EXPECT_TRUE(waitForRow("Plant#Tank1.Level", [](const azurelocal::DecodedRow& r) {
        // A float32 cannot hold 123.456 exactly, hence the tolerance; status 0 means no status bit
        // is set.
        return std::abs(r.value - 123.456) < 1e-4 && r.status == 0;
    })) << gateway.Errors();
    // -10 times 0.1 comes out exactly -1.0, so the comparison is exact.
    EXPECT_TRUE(waitForRow("Utilities#Water.Flow", [](const azurelocal::DecodedRow& r) { return r.value == -1.0; }));
    ASSERT_TRUE(waitForRow("Plant#Pump1.Speed",
                           [](const azurelocal::DecodedRow& r) { return r.value == 1500 && r.status == 0; }));
    // Changed while everything runs; a later poll picks up 1600, and the 1500 rows already
    // received do not satisfy the next check.
    ASSERT_TRUE(plc.Set("hr", 2, {1600}));
    ASSERT_TRUE(waitForRow("Plant#Pump1.Speed",
                           [](const azurelocal::DecodedRow& r) { return r.value == 1600 && r.status == 0; }));

    plc.Stop();
    // Bit 48 of the row's status word.
    constexpr std::uint64_t kNoCommunication = 1ull << 48;
    EXPECT_TRUE(waitForRow("Plant#Pump1.Speed", [](const azurelocal::DecodedRow& r) {
        // Equality with the bit alone means no other status bit may be set, and the value must
        // still be the last one read, 1600.
        return r.value == 1600 && r.status == kNoCommunication;
    })) << "the last value with the no-communication bit";
    EXPECT_TRUE(waitForRow("Utilities#Water.Flow",
                           [](const azurelocal::DecodedRow& r) { return r.status == kNoCommunication; }));
    EXPECT_GE(StopWith(gateway, SIGTERM), 0);
    EXPECT_TRUE(runtime.Stop());
}

}  // namespace
