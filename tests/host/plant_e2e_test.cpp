// A real plant through the whole road: Debian's mosquitto broker feeds the
// runtime stand-in (started by the gateway's --simulate with an MQTT source),
// the module sends to azure-local; the status bit of a lost broker arrives in
// the rows, and values flow again after it returns.
#include "AzureLocalProcess.h"
#include "GatewayProcess.h"
#include "MosquittoBroker.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// The status value marking lost communication. The rows are compared for equality with it, so no
// other status bit may be set alongside it.
constexpr std::uint64_t kNoCommunication = 1ull << 48;

class PlantEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        m_server = azurelocal::AzureLocalProcess::Start({}, error);
        ASSERT_TRUE(m_server) << error;
        // This starts from the system environment, so the gateway inherits it, with only the
        // config variable added.
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert("BRENNIC_CONFIG",
                             QString::fromStdString(
                                 m_folder.Write("brennic.ini", "[file]\npath = " + m_folder.Path("gateway.log") +
                                                                   "\n[stderr]\nenabled = no\n")));
    }

    // Waits until a received row satisfies the condition (30 s at most).
    bool WaitForRow(const std::function<bool(const azurelocal::DecodedRow&)>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // Each pass scans every row received so far, so a matching row that arrived before the
            // call also counts.
            const auto rows = m_server->Rows();
            for (const auto& received : rows) {
                // Only rows of the "values" entity count, which is the queue named in the ini's
                // QUEUE_0.
                if (received.entity == "values" && condition(received.row)) return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0) return false;
            // This blocks until one more row than the snapshot holds arrives or the time left runs
            // out. Its result is ignored, because the loop rescans and the deadline check above
            // ends the wait.
            m_server->WaitForRows(rows.size() + 1, static_cast<int>(left));
        }
    }

    TempFolder m_folder;
    std::unique_ptr<azurelocal::AzureLocalProcess> m_server;
    QProcessEnvironment m_environment;
};

TEST_F(PlantEndToEnd, BrokerValuesArriveInAzureWithTheSendersTimeAndTheBrokersOutageAsStatus) {
    MosquittoBroker broker(m_folder.Path(), {});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // The Level variable takes the raw payload of its topic. Pressure reads the "pressure" field
    // of a JSON payload and takes its time from the "ts" field.
    const std::string project =
        m_folder.Write("plant.json", R"({"sources": [{"name": "Broker", "kind": "mqtt", "url": "mqtt://127.0.0.1:)" +
                                         std::to_string(broker.Port()) + R"("}],
          "projects": [{"name": "Plant", "variables": [
            {"name": "Tank1.Level", "source": "Broker", "bind": {"topic": "plant/tank1/level"}},
            {"name": "Tank1.Pressure", "source": "Broker",
             "bind": {"topic": "plant/tank1/state", "payload": "json", "field": "pressure", "time_field": "ts"}}
          ]}]})");
    // Variables are named Project#Variable, matching plant.json. The single connection goes to the
    // local server with queue "values".
    const std::string ini =
        m_folder.Write("settings.ini",
                       "[Azure]\nINTEGRITYPERIOD=60\n[VARIABLES]\nCOUNT=2\nNAME_0=Plant#Tank1.Level\n"
                       "NAME_1=Plant#Tank1.Pressure\n[CONNECTIONS]\nCOUNT=1\nCONN_0=" +
                           m_server->ConnectionString() + "\nQUEUE_0=values\nMODE_0=0\nFORMAT_0=1\n");
    GatewayProcess gateway({"run", "--ini", ini, "--simulate", project, "--status-interval", "0.5"}, m_environment);
    // An empty result means the text never appeared, and the gateway's error output is shown.
    ASSERT_NE(gateway.WaitForText("start attempt 1: the module runs"), "") << gateway.Errors();
    // This waits until the broker logs the subscription to the state topic before publishing, so
    // the messages have a subscriber.
    ASSERT_TRUE(broker.WaitForLog("plant/tank1/state", 30000)) << "the runtime did not subscribe";

    ASSERT_TRUE(broker.Publish("plant/tank1/level", "42.5"));
    ASSERT_TRUE(broker.Publish("plant/tank1/state", R"({"pressure": 3.25, "ts": 1796637600250})"));
    ASSERT_TRUE(WaitForRow([](const auto& r) { return r.variable == "Tank1.Level" && r.value == 42.5; }));
    ASSERT_TRUE(WaitForRow([](const auto& r) {
        return r.variable == "Tank1.Pressure" && r.value == 3.25 && r.time == 1796637600 && r.milliseconds == 250;
    })) << "the sender's time stamp is the row's time";

    // After the broker stops, each variable should get a row with exactly the no-communication
    // bit. Level's row still carries its last value, 42.5.
    broker.Stop();
    ASSERT_TRUE(WaitForRow([](const auto& r) {
        return r.variable == "Tank1.Level" && r.value == 42.5 && r.status == kNoCommunication;
    })) << "no row with the no-communication bit and the last value";
    ASSERT_TRUE(
        WaitForRow([](const auto& r) { return r.variable == "Tank1.Pressure" && r.status == kNoCommunication; }));

    // The broker starts again and the runtime must subscribe anew. The new value 43 arriving with
    // status 0 shows the bit cleared.
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(broker.WaitForLog("plant/tank1/level", 30000)) << "not subscribed again";
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "43"));
    ASSERT_TRUE(
        WaitForRow([](const auto& r) { return r.variable == "Tank1.Level" && r.value == 43 && r.status == 0; }));
    // SIGTERM must bring a clean exit, code 0, within 10 s.
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.WaitForExit(10000), 0);
}

}  // namespace
