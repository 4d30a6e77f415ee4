// MQTT messages per second from Debian's mosquitto broker through
// tarvo-runtime (its own process, an MQTT source), the gateway and the module
// to azure-local, with every message accounted for: each good message is a
// new value of one of 10,000 variables and must arrive as one row; each
// malformed one (1 in 100) must be counted in the source's errors. Beside it,
// the broker's own ceiling in the same run: the same publisher to
// mosquitto_sub, which counts the messages and ends.
//   skyvane_mqtt_bench [--rate R] [--seconds S] [--smoke]
#include "E2eRuns.h"
#include "MosquittoBroker.h"
#include "runtime_process.h"

#include <mosquitto.h>

#include <QCoreApplication>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kVariables = 10000;

// Publishes through libmosquitto (its own network thread), QoS 0.
class Publisher {
public:
    explicit Publisher(int port) {
        mosquitto_lib_init();
        m_handle = mosquitto_new(nullptr, true, nullptr);
        if (!m_handle || mosquitto_connect(m_handle, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(m_handle) != MOSQ_ERR_SUCCESS)
            throw std::runtime_error("the publisher could not connect");
    }
    ~Publisher() {
        mosquitto_disconnect(m_handle);
        mosquitto_loop_stop(m_handle, false);
        mosquitto_destroy(m_handle);
    }
    void Publish(const std::string& topic, const std::string& payload) {
        while (mosquitto_publish(m_handle, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                                 false) == MOSQ_ERR_NOMEM) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the queue is full: let it drain
        }
    }
    // Messages are written out by the network thread: wait until none is left.
    void Drain() {
        mosquitto_disconnect(m_handle);
        mosquitto_loop_stop(m_handle, false);
    }

private:
    mosquitto* m_handle = nullptr;
};

struct Published {
    std::uint64_t good = 0, malformed = 0;
    double seconds = 0;
};

// count messages over the variables round robin, at rate per second (0: as
// fast as it goes); every 100th malformed when mixed. Each variable's value
// is new every time (the message's number).
Published PublishLoad(Publisher& publisher, const std::string& prefix, std::uint64_t count, double rate, bool mixed) {
    Published published;
    const double start = e2e::Now();
    for (std::uint64_t n = 0; n < count; ++n) {
        if (rate > 0 && n % 100 == 0) {
            const double due = start + static_cast<double>(n) / rate;
            const double now = e2e::Now();
            if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
        }
        const std::string topic = prefix + std::to_string(n % kVariables + 1);
        if (mixed && n % 100 == 99) {
            publisher.Publish(topic, "not-a-number");
            ++published.malformed;
        } else {
            publisher.Publish(topic, std::to_string(n + 1));
            ++published.good;
        }
    }
    published.seconds = e2e::Now() - start;
    return published;
}

std::string Ctl(const std::string& sockets, const std::string& command) {
    const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    return RunChild({bin + "/tarvo-ctl", "--socket-dir", sockets, command}, false).output;
}

std::uint64_t Field(const std::string& text, const std::string& key) {
    const auto at = text.find(key + "=");
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + key.size() + 1));
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);  // the receiver's harness finds its program beside this one
    double rate = 50000, seconds = 10;
    bool smoke = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke") smoke = true;
        else if (arg == "--rate" && i + 1 < argc) rate = std::stod(argv[++i]);
        else if (arg == "--seconds" && i + 1 < argc) seconds = std::stod(argv[++i]);
        else {
            std::fprintf(stderr, "usage: skyvane_mqtt_bench [--rate R] [--seconds S] [--smoke]\n");
            return 2;
        }
    }
    if (smoke) seconds = 1;
    const auto messages = static_cast<std::uint64_t>(rate * seconds);
    e2e::RunFolder folder;
    MosquittoBroker broker(folder.Path(""), {});
    if (!broker.Start()) {
        std::fprintf(stderr, "mosquitto did not start:\n%s", broker.Log().c_str());
        return 1;
    }

    // The broker's ceiling: as fast as the publisher goes, to mosquitto_sub.
    double ceiling = 0;
    {
        const std::uint64_t count = smoke ? 10000 : 500000;
        // Its output goes nowhere, so that writing it out does not bound the figure.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t sub = StartChild({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.Port()),
                                      "-t", "ceiling/#", "-C", std::to_string(count)},
                                     {-1, null, -1});
        ::close(null);
        if (!broker.WaitForLog("ceiling/#", 20000)) return 1;
        Publisher publisher(broker.Port());
        const double start = e2e::Now();
        PublishLoad(publisher, "ceiling/t", count, 0, false);
        // mosquitto_sub ends after the last message.
        int status = 0;
        ::waitpid(sub, &status, 0);
        ceiling = static_cast<double>(count) / (e2e::Now() - start);
    }

    // The road: broker -> tarvo-runtime -> gateway -> azure-local.
    std::string error;
    auto receiver = e2e::StartReceiver(false, error);
    if (!receiver) {
        std::fprintf(stderr, "azure-local: %s\n", error.c_str());
        return 1;
    }
    {
        std::ofstream project(folder.Path("project.json"));
        project << R"({"tick_ms": 20, "sources": [{"name": "Broker", "kind": "mqtt", "url": "mqtt://127.0.0.1:)"
                << broker.Port() << R"("}], "projects": [{"name": "Bench", "variables": [{"name": "Tag{n}", "repeat": )"
                << kVariables << R"(, "source": "Broker", "bind": {"topic": "bench/tag{n}"}}]}]})";
    }
    e2e::GatewayShape shape;
    shape.configured = kVariables;
    folder.WriteSettings(shape, *receiver);
    folder.WriteLogConfig();
    const std::string sockets = folder.Path("sockets");
    RuntimeProcess runtime;
    if (!runtime.Start(folder.Path("project.json"), sockets)) {
        std::fprintf(stderr, "tarvo-runtime did not start\n");
        return 1;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("BRENNIC_CONFIG", QString::fromStdString(folder.Path("brennic.ini")));
    environment.insert("SKYVANE_AUTOMATION_DIR", QString::fromStdString(sockets));
    GatewayProcess gateway({"run", "--ini", folder.Path("skyvane.ini"), "--status-interval", "1"}, environment);
    // The first values of every variable, then the load.
    const auto first = receiver->WaitForRows(kVariables, 60000);
    if (first.rows < static_cast<std::uint64_t>(kVariables)) {
        std::fprintf(stderr, "the first values did not arrive (%llu rows)\n",
                     static_cast<unsigned long long>(first.rows));
        return 1;
    }
    if (!broker.WaitForLog("bench/tag10000", 20000)) return 1;
    const double runtimeCpu = e2e::ProcessCpuSeconds(runtime.Pid());
    const double gatewayCpu = e2e::ProcessCpuSeconds(gateway.Pid());
    const double brokerCpu = e2e::ProcessCpuSeconds(broker.Pid());
    Publisher publisher(broker.Port());
    const double start = e2e::Now();
    const Published published = PublishLoad(publisher, "bench/tag", messages, rate, true);
    publisher.Drain();
    const std::uint64_t expected = first.rows + published.good;
    const auto done = receiver->WaitForRows(expected, 60000);
    const double elapsed = e2e::Now() - start;
    const double runtimeCpuUsed = e2e::ProcessCpuSeconds(runtime.Pid()) - runtimeCpu;
    const double gatewayCpuUsed = e2e::ProcessCpuSeconds(gateway.Pid()) - gatewayCpu;
    const double brokerCpuUsed = e2e::ProcessCpuSeconds(broker.Pid()) - brokerCpu;
    const std::string sources = Ctl(sockets, "sources");
    const std::uint64_t received = Field(sources, "messages");
    const std::uint64_t errors = Field(sources, "errors");
    const std::uint64_t rows = done.rows - first.rows;
    const bool accounted = rows == published.good && received >= published.good + published.malformed &&
                           errors == published.malformed;

    std::printf("| figure | measured | reference |\n|---|---|---|\n");
    std::printf(
        "| MQTT end to end, 10,000 variables, offered %.0f msg/s for %.1f s | %.0f msg/s (%llu rows in %.2f s) | "
        "broker's ceiling %.0f msg/s (publisher to mosquitto_sub) |\n",
        rate, published.seconds, static_cast<double>(rows) / elapsed, static_cast<unsigned long long>(rows), elapsed,
        ceiling);
    std::printf(
        "| accounted | %s: published %llu good + %llu malformed; runtime received %llu, errors %llu; rows %llu "
        "| |\n",
        accounted ? "every message" : "NO", static_cast<unsigned long long>(published.good),
        static_cast<unsigned long long>(published.malformed), static_cast<unsigned long long>(received),
        static_cast<unsigned long long>(errors), static_cast<unsigned long long>(rows));
    std::printf("| CPU over the run | mosquitto %.2f s, tarvo-runtime %.2f s, gateway %.2f s | |\n", brokerCpuUsed,
                runtimeCpuUsed, gatewayCpuUsed);
    std::fflush(stdout);
    gateway.Signal(SIGTERM);
    gateway.WaitForExit(30000);
    runtime.Stop();
    return accounted ? 0 : 1;
}
