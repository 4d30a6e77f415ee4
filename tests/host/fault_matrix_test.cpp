// The fault matrix: the gateway with the real module between a runtime in
// another process and azure-local, under every fault the receiver, the network
// and the runtime can show. Each case checks the loss accounting: every change
// the runtime delivered arrived, or the module's log counts it as a failed row,
// as dropped by a full queue or as thrown away unsent; nothing arrives twice but a
// retried message (same message id) or a value the design sends again.
#include "FaultBench.h"
#include "tmpfs_mount.h"

#include "cloud/PasswordKey.h"
#include "vxhelper/aescrypt.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <sys/resource.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

using Clock = std::chrono::steady_clock;

enum class Target { Receiver, MissingEntity, ClosedPort, UnverifiedTls, InvalidEntityName };

struct MatrixCase {
    const char* name;
    const char* fault;  // the receiver's fault, set after the first changes arrived; empty: none
    bool loses;         // whether the case loses changes (they must then be recorded)
    Target target = Target::Receiver;
    int ticks = 10;
    int pauseMs = 20;
    int limitBytes = 0;  // the receiver's message size limit during the fault; 0: its own
};

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name; }

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, EveryChangeArrivesOrIsRecordedAsLost) {
    const MatrixCase& c = GetParam();
    FaultBench bench;
    QStringList arguments;
    if (c.target == Target::MissingEntity)
        arguments << "--entity"
                  << "elsewhere";
    if (c.target == Target::UnverifiedTls) {
        std::string certificate, key;
        ASSERT_TRUE(azurelocal::MakeSelfSignedCertificate(bench.Folder().Path(), certificate, key));
        arguments << "--tls-cert" << QString::fromStdString(certificate) << "--tls-key" << QString::fromStdString(key);
    }
    ASSERT_TRUE(bench.StartReceiver(arguments));
    FaultBench::Settings settings;
    if (c.target == Target::ClosedPort) settings.connection = bench.Connection(FaultBench::ClosedPort());
    if (c.target == Target::UnverifiedTls)
        settings.connection = bench.Connection(bench.Receiver().Port(), azurelocal::AzureLocalProcess::kKey, false);
    if (c.target == Target::InvalidEntityName) settings.entity = "no such entity";
    ASSERT_TRUE(bench.StartRuntime());
    ASSERT_TRUE(bench.StartGateway(settings));
    if (c.target == Target::Receiver) {
        ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
    }
    if (c.limitBytes > 0) {
        ASSERT_TRUE(bench.Receiver().SetLimit(static_cast<std::size_t>(c.limitBytes)));
    }
    if (*c.fault) {
        ASSERT_TRUE(bench.Fault(c.fault));
    }

    bench.Tick(c.ticks, c.pauseMs);
    bench.ExpectExactAccount();
    const Ledger ledger = bench.Account();
    EXPECT_EQ(ledger.Missing() > 0, c.loses) << ledger.Text();
    if (c.target == Target::UnverifiedTls) {
        EXPECT_NE(bench.LogTail(1000).find("TLS failure"), std::string::npos) << "refused for its certificate";
    }
    EXPECT_GE(bench.StopGateway(), 0) << "the gateway stops cleanly after the fault";
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, FaultMatrix,
    ::testing::Values(
        MatrixCase{"Unauthorized401Once", "kind=status&status=401&count=1", false},
        MatrixCase{"Unauthorized401Always", "kind=status&status=401&count=100000", true},
        MatrixCase{"Forbidden403Quota", "kind=status&status=403&count=100000&detail=Quota%20exceeded", true},
        MatrixCase{"Forbidden403OversizeOnce", "kind=status&status=403&count=1&detail=The%20message%20is%20too%20large",
                   false},
        MatrixCase{"EntityNotFound404", "", true, Target::MissingEntity},
        MatrixCase{"TooLarge413Once", "kind=status&status=413&count=1", false},
        // Three ticks wait in the queue while the worker waits to retry: no more than it holds.
        MatrixCase{"Throttled429RetryAfter", "kind=status&status=429&count=2&retry-after=1", false, Target::Receiver,
                   3},
        MatrixCase{"Unavailable503RetryAfter", "kind=status&status=503&count=2&retry-after=1", false, Target::Receiver,
                   3},
        // Ten ticks during a 3 s retry overflow the queue: dropped, and recorded so.
        MatrixCase{"Throttled429RetryAfterQueueOverflows", "kind=status&status=429&count=3&retry-after=1", true},
        MatrixCase{"Unavailable503Always", "kind=status&status=503&count=100000&retry-after=1", true},
        // Messages of about ten rows: one of a batch refused, the others delivered and counted as sent.
        MatrixCase{"OneMessageOfABatchRefused400", "kind=status&status=400&count=1&at=3", true, Target::Receiver, 3, 20,
                   1500}),
    [](const auto& info) { return std::string(info.param.name); });

// A stalled answer costs the request time-out (20 s): the changes made
// meanwhile overflow the queue and are reported dropped.
INSTANTIATE_TEST_SUITE_P(
    Transport, FaultMatrix,
    ::testing::Values(MatrixCase{"ConnectionResetMidRequest", "kind=close&count=2", false, Target::Receiver, 3},
                      MatrixCase{"RefusedConnection", "", true, Target::ClosedPort},
                      MatrixCase{"CertificateThatDoesNotVerify", "", true, Target::UnverifiedTls},
                      MatrixCase{"EntityNameTheClientRefuses", "", true, Target::InvalidEntityName},
                      MatrixCase{"StalledReceiver", "kind=stall&count=1", true, Target::Receiver, 10, 300}),
    [](const auto& info) { return std::string(info.param.name); });

// The receiver is away for 60 s while changes go on; once it is back, the
// integrity cycle brings every current value.
TEST(FaultMatrixLong, ReceiverBackAfterSixtySecondsGetsEveryCurrentValue) {
    FaultBench bench;
    FaultBench::Settings settings;
    settings.integritySeconds = 5;
    ASSERT_TRUE(bench.StartSending(settings));
    const int port = bench.Receiver().Port();

    bench.StopReceiver();
    const auto back = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < back) bench.Tick(1, 3000);
    ASSERT_TRUE(bench.StartReceiver({"--port", QString::number(port)}));

    EXPECT_TRUE(FaultBench::WaitUntil([&] { return bench.LastValuesArrived(); }, 60000)) << bench.Account().Text();
    const Ledger ledger = bench.Account();
    // Integrity rows count among the failed ones and arrive again: at most as many missing as recorded.
    EXPECT_GT(ledger.Missing(), 0u) << ledger.Text();
    EXPECT_LE(ledger.Missing(), ledger.Recorded()) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    EXPECT_GE(bench.StopGateway(), 0);
}

// A switch throws the queued changes of every project away (recorded) and
// subscribes again; changes the runtime makes before the new subscription
// started reach no one, so this case cannot settle an exact account. It checks
// that records never exceed what is missing, that nothing arrives twice, and
// that once the switching ends every current value arrives.
TEST(FaultMatrixLong, ProjectsSwitchedInactiveAndActiveAHundredTimesUnderLoad) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartSending());
    ASSERT_TRUE(bench.RefuseContainersInInactiveProjects());
    for (int i = 0; i < 100; ++i) {
        bench.SetActive("Line", false);
        ASSERT_TRUE(bench.WaitForSubscriptions()) << "round " << i;
        bench.Tick();
        bench.SetActive("Line", true);
        ASSERT_TRUE(bench.WaitForSubscriptions()) << "round " << i;
        bench.Tick();
    }
    bool arrived = false;
    for (int attempt = 0; attempt < 20 && !arrived; ++attempt) {
        bench.Tick();
        arrived = FaultBench::WaitUntil([&] { return bench.LastValuesArrived(); }, 3000);
    }
    EXPECT_TRUE(arrived) << bench.Account().Text();
    const Ledger ledger = bench.Account();
    EXPECT_GT(ledger.discarded, 0u) << ledger.Text();
    EXPECT_LE(ledger.Recorded(), ledger.Missing()) << ledger.Text();
    EXPECT_EQ(ledger.duplicates, 0u) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    EXPECT_GE(bench.StopGateway(), 0);
}

// A project already inactive when the gateway starts, in a runtime that
// refuses containers in inactive projects: the module runs, the active
// project's changes arrive, and the other's once it becomes active.
TEST(FaultMatrixLong, AProjectInactiveAtTheStartIsExportedOnceActive) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartReceiver());
    ASSERT_TRUE(bench.StartRuntime());
    ASSERT_TRUE(bench.RefuseContainersInInactiveProjects());
    bench.SetActive("Line", false);
    ASSERT_TRUE(bench.StartGateway());
    ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
    bench.SetActive("Line", true);
    ASSERT_TRUE(bench.WaitForSubscriptions());
    ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
    const Ledger ledger = bench.Account();
    EXPECT_EQ(ledger.Missing(), 0u) << ledger.Text();
    EXPECT_EQ(ledger.duplicates, 0u) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    EXPECT_GE(bench.StopGateway(), 0);
    int refused = 0;
    for (const std::string& line : bench.LogLines())
        refused += line.find("Project Line: the runtime refused its variables") != std::string::npos;
    EXPECT_EQ(refused, 1) << bench.LogTail();
}

// A runtime stopped while changes wait in the module's queue: the module
// stops with it, and what it could not send is recorded; the next runtime's
// changes arrive again.
TEST(FaultMatrixLong, RuntimeStoppedAndStartedAgainUnderTheModule) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartSending());
    bench.HoldWorkerInRetry(2);
    bench.Tick(3);
    EXPECT_TRUE(bench.StopRuntime());
    EXPECT_NE(bench.Gateway().WaitForText("the SCADA runtime went away"), "") << bench.Gateway().Errors();

    ASSERT_TRUE(bench.StartRuntime(1000000));
    ASSERT_TRUE(bench.WaitForModuleRun(60000)) << bench.Gateway().Errors();
    ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
    bench.Tick(3, 20);
    bench.ExpectExactAccount();
    EXPECT_TRUE(bench.LastValuesArrived()) << bench.Account().Text();
    EXPECT_GE(bench.StopGateway(), 0);
}

TEST(FaultMatrixLong, SighupEverySecondForAMinuteUnderLoad) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartSending());
    const auto start = Clock::now();
    constexpr int kReloads = 60;
    for (int i = 1; i <= kReloads; ++i) {
        bench.Gateway().Signal(SIGHUP);
        ASSERT_NE(bench.Gateway().WaitForText("reload: the module runs with the new settings", 30000), "")
            << "reload " << i << ": " << bench.Gateway().Errors();
        // Changes until the next second, while the worker sends what the last one queued.
        while (Clock::now() < start + std::chrono::seconds(i)) bench.Tick(1, 50);
    }
    bench.Tick(2);
    EXPECT_TRUE(FaultBench::WaitUntil([&] { return bench.LastValuesArrived(); }, 60000)) << bench.Account().Text();
    const Ledger ledger = bench.Account();
    EXPECT_LE(ledger.Missing(), ledger.Recorded()) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    // A restarted worker's first cycle sends every current value once more.
    EXPECT_LE(ledger.duplicates, static_cast<size_t>(kReloads * 2 * FaultBench::kPerProject)) << ledger.Text();
    EXPECT_GE(bench.StopGateway(), 0);
}

// SIGTERM while the worker holds a batch and more changes wait in the queue.
TEST(FaultMatrixLong, SigtermUnderFullLoadEndsWithinTwoSecondsAndRecordsWhatWasNotSent) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartSending());
    bench.HoldWorkerInRetry(1);
    bench.Tick(3);
    const long long stopMs = bench.StopGateway();
    EXPECT_GE(stopMs, 0);
    EXPECT_LT(stopMs, 2000) << "SIGTERM ends the gateway within 2 s";
    const auto log = bench.LogLines();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Log stopped"), std::string::npos) << "the log is written out: " << log.back();
    bench.ExpectExactAccount(5000);
    EXPECT_GT(bench.Account().discarded, 0u) << bench.Account().Text();
}

// SIGTERM while the worker waits for a receiver that never answers: the
// request is cancelled rather than waited for, and its rows are recorded.
TEST(FaultMatrixLong, SigtermWithAStalledReceiverEndsWithinTwoSecondsAndRecordsWhatWasNotSent) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartSending());
    const auto requestsBefore = bench.Receiver().Stats().requests;
    ASSERT_TRUE(bench.Fault("kind=stall&count=1"));
    bench.Tick();
    ASSERT_TRUE(FaultBench::WaitUntil([&] { return bench.Receiver().Stats().requests > requestsBefore; }, 30000));
    bench.Tick(3);
    const long long stopMs = bench.StopGateway();
    EXPECT_GE(stopMs, 0);
    EXPECT_LT(stopMs, 2000) << "SIGTERM ends the gateway within 2 s, not after the request time-out";
    const Ledger ledger = bench.Account();
    EXPECT_GE(ledger.failedRows, static_cast<size_t>(FaultBench::kPerProject)) << ledger.Text();
    bench.ExpectExactAccount(5000);
}

// ---- the spool ---------------------------------------------------------------

// The changes committed to the spools as the gateway's metrics file says; 0
// before the file or a spool exists.
long long SpoolCommitted(const std::string& file) {
    return FaultBench::Metric(file, "skyvane_spool_committed_changes_total");
}

// Per variable the values that arrived never go back (a repeat is a resend or
// an integrity value).
void ExpectInOrderPerVariable(const std::vector<azurelocal::ReceivedRow>& rows) {
    std::map<std::string, double> last;
    size_t backwards = 0;
    for (const auto& r : rows) {
        const std::string key = r.row.project + "#" + r.row.variable;
        const auto it = last.find(key);
        if (it != last.end() && r.row.value < it->second) ++backwards;
        last[key] = r.row.value;
    }
    EXPECT_EQ(backwards, 0u);
}

// 10,000 variables, each changing every 3 s while the receiver is away for
// 60 s, exported by two gateways side by side: one with the spool, one
// without. With the spool every change made in the outage arrives once it is
// back, in order, and the spool's metrics count each one committed and sent;
// without it changes are turned away, and each is recorded as lost.
TEST(FaultMatrixSpool, ReceiverGoneSixtySecondsAtTenThousandVariablesWithAndWithoutTheSpool) {
    constexpr int kPerProject = 5000;
    constexpr auto kTickEvery = std::chrono::seconds(3);
    struct Run {
        bool spool;
        std::unique_ptr<FaultBench> bench;
        FaultBench::Settings settings;
        int port = 0;
    };
    Run runs[] = {{true, std::make_unique<FaultBench>(kPerProject), {}},
                  {false, std::make_unique<FaultBench>(kPerProject), {}}};
    for (Run& run : runs) {
        if (run.spool) run.settings.spoolFolder = run.bench->Folder().Path("spool");
        run.settings.metricsFile = run.bench->Folder().Path("gateway.prom");
        ASSERT_TRUE(run.bench->StartSending(run.settings));
        run.port = run.bench->Receiver().Port();
    }

    for (Run& run : runs) run.bench->StopReceiver();
    const auto start = Clock::now();
    for (int tick = 1; Clock::now() < start + std::chrono::seconds(60); ++tick) {
        for (Run& run : runs) run.bench->Tick();
        std::this_thread::sleep_until(start + tick * kTickEvery);
    }
    for (Run& run : runs)  // keeping every row for the ledger, not the last 100,000
        ASSERT_TRUE(run.bench->StartReceiver({"--port", QString::number(run.port), "--keep-rows", "1000000"}));
    const auto back = Clock::now();

    for (Run& run : runs) {
        SCOPED_TRACE(run.spool ? "with the spool" : "without the spool");
        FaultBench& bench = *run.bench;
        bench.ExpectExactAccount(120000);
        const Ledger ledger = bench.Account();
        std::printf("[ outage   ] %s: %s; settled %lld s after the receiver was back\n",
                    run.spool ? "spool" : "no spool", ledger.Text().c_str(),
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - back).count()));
        EXPECT_GT(ledger.produced, 2u * kPerProject * 15) << ledger.Text();
        ExpectInOrderPerVariable(bench.AllRows());
        const std::string& metrics = run.settings.metricsFile;
        const auto metric = [&](const char* name) { return FaultBench::Metric(metrics, name); };
        if (run.spool) {
            EXPECT_EQ(ledger.Missing(), 0u) << ledger.Text();
            EXPECT_EQ(ledger.Recorded(), 0u) << ledger.Text();
            // The metrics file is written every second: the spool's last sends reach it within a few.
            const auto produced = static_cast<long long>(ledger.produced);
            EXPECT_TRUE(
                FaultBench::WaitUntil([&] { return metric("skyvane_spool_sent_changes_total") == produced; }, 30000))
                << TempFolder::Read(metrics);
            EXPECT_EQ(metric("skyvane_spool_committed_changes_total"), produced);
            EXPECT_EQ(metric("skyvane_gateway_rows_sent_total"), produced) << "committed rows count as sent";
            EXPECT_EQ(metric("skyvane_spool_rows"), 0);
            for (const char* lost : {"skyvane_spool_dropped_changes_total", "skyvane_spool_conflated_changes_total",
                                     "skyvane_spool_not_stored_changes_total"})
                EXPECT_EQ(metric(lost), 0) << lost;
        } else {
            EXPECT_GT(ledger.Missing(), 0u) << "changes are turned away: " << ledger.Text();
            EXPECT_TRUE(FaultBench::WaitUntil(
                [&] { return metric("skyvane_gateway_rows_sent_total") == static_cast<long long>(ledger.received); },
                30000))
                << TempFolder::Read(metrics);
            EXPECT_EQ(metric("skyvane_spool_committed_changes_total"), 0);
        }
        EXPECT_GE(bench.StopGateway(), 0);
    }
}

// SIGTERM with the spool on while its sender waits for a receiver that never
// answers: the stop cancels the sender's request as it does the direct ones,
// and what the spool committed waits there; the next start sends it. Only
// changes still in the module's queue at the stop may be missing, recorded.
TEST(FaultMatrixSpool, SigtermWithAStalledReceiverEndsWithinTwoSecondsAndKeepsTheRows) {
    FaultBench bench;
    FaultBench::Settings settings;
    settings.spoolFolder = bench.Folder().Path("spool");
    settings.metricsFile = bench.Folder().Path("gateway.prom");
    ASSERT_TRUE(bench.StartSending(settings));
    const auto requestsBefore = bench.Receiver().Stats().requests;
    ASSERT_TRUE(bench.Fault("kind=stall&count=1"));
    bench.Tick();
    ASSERT_TRUE(FaultBench::WaitUntil([&] { return bench.Receiver().Stats().requests > requestsBefore; }, 30000));
    bench.Tick(3);
    const auto produced = static_cast<long long>(bench.Account().produced);
    ASSERT_TRUE(FaultBench::WaitUntil([&] { return SpoolCommitted(settings.metricsFile) >= produced; }, 30000))
        << "committed " << SpoolCommitted(settings.metricsFile) << " of " << produced;
    const long long stopMs = bench.StopGateway();
    EXPECT_GE(stopMs, 0);
    EXPECT_LT(stopMs, 2000) << "SIGTERM ends the gateway within 2 s, not after the request time-out";

    ASSERT_TRUE(bench.StartGateway(settings));
    bench.WaitFor([](const Ledger& l) { return l.received >= l.produced; }, 60000);
    const Ledger ledger = bench.Account();
    EXPECT_EQ(ledger.Missing(), 0u) << ledger.Text();
    EXPECT_EQ(ledger.Recorded(), 0u) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    EXPECT_GE(bench.StopGateway(), 0);
}

// kill -9 at random moments with the receiver down, ten times, then the
// receiver back: every change the spool had committed before a kill arrives,
// the spool opens every time, and only changes made in the moment before a
// kill may be missing.
TEST(FaultMatrixSpool, KilledTenTimesWithTheReceiverDownLosesNothingCommitted) {
    FaultBench bench;
    ASSERT_TRUE(bench.StartReceiver());
    const int port = bench.Receiver().Port();
    FaultBench::Settings settings;
    settings.connection = bench.Connection(port);
    settings.spoolFolder = bench.Folder().Path("spool");
    settings.metricsFile = bench.Folder().Path("gateway.prom");
    ASSERT_TRUE(bench.StartRuntime());
    bench.StopReceiver();

    std::mt19937 random(std::random_device{}());
    size_t uncertain = 0;  // changes made just before a kill: committed or not
    for (int life = 0; life < 10; ++life) {
        SCOPED_TRACE(life);
        std::remove(settings.metricsFile.c_str());
        ASSERT_TRUE(bench.StartGateway(settings));
        ASSERT_TRUE(bench.WaitForSubscriptions());
        // The first cycle's current values settle before the count starts.
        long long before = -1;
        ASSERT_TRUE(FaultBench::WaitUntil(
            [&] {
                const long long now = SpoolCommitted(settings.metricsFile);
                const bool settled = now == before && TempFolder::ReadLines(settings.metricsFile).size() > 0;
                before = now;
                return settled;
            },
            30000));
        const int ticks = 1 + static_cast<int>(random() % 3);
        bench.Tick(ticks, 10);
        ASSERT_TRUE(FaultBench::WaitUntil(
            [&] { return SpoolCommitted(settings.metricsFile) >= before + ticks * 2 * FaultBench::kPerProject; },
            30000))
            << "committed " << SpoolCommitted(settings.metricsFile) << " of " << before << " + " << ticks << " ticks";
        const int more = static_cast<int>(random() % 3);
        bench.Tick(more);
        uncertain += static_cast<size_t>(more) * 2 * FaultBench::kPerProject;
        ASSERT_TRUE(bench.KillGateway());
    }

    ASSERT_TRUE(bench.StartReceiver({"--port", QString::number(port)}));
    ASSERT_TRUE(bench.StartGateway(settings));
    bench.WaitFor([&](const Ledger& l) { return l.received + uncertain >= l.produced; }, 120000);
    const Ledger ledger = bench.Account();
    EXPECT_LE(ledger.Missing(), uncertain) << ledger.Text();
    EXPECT_EQ(ledger.Recorded(), 0u) << ledger.Text();
    EXPECT_EQ(ledger.unexpected, 0u) << ledger.Text();
    // A repeat in another message may only be a value that was current at a start, which the start sends again.
    EXPECT_EQ(ledger.duplicates, 0u) << ledger.Text();
    EXPECT_LE(ledger.restated, 11u * 2 * FaultBench::kPerProject) << ledger.Text();
    ExpectInOrderPerVariable(bench.AllRows());
    const std::string log = bench.LogTail(100000);
    EXPECT_EQ(log.find("moved aside"), std::string::npos) << "the spool opened every time";
    EXPECT_GE(bench.StopGateway(), 0);
}

// A spool file damaged while the gateway was down, zero-filled or cut short:
// the gateway starts, moves it aside with a record of how much it held, and
// exports through a fresh spool.
TEST(FaultMatrixSpool, ADamagedSpoolFileAtTheStartIsMovedAsideAndTheExportGoesOn) {
    FaultBench bench;
    FaultBench::Settings settings;
    settings.spoolFolder = bench.Folder().Path("spool");
    ASSERT_TRUE(bench.StartSending(settings));
    bench.Tick(3, 20);
    ASSERT_TRUE(FaultBench::WaitUntil([&] { return bench.LastValuesArrived(); }, 30000));
    EXPECT_GE(bench.StopGateway(), 0);
    std::string file;
    for (const auto& entry : std::filesystem::directory_iterator(settings.spoolFolder))
        if (entry.path().extension() == ".db") file = entry.path().string();
    ASSERT_FALSE(file.empty());

    for (const bool zeroFilled : {true, false}) {
        SCOPED_TRACE(zeroFilled ? "zero-filled" : "cut short");
        const auto size = std::filesystem::file_size(file);
        ASSERT_GE(size, 8192u);
        if (zeroFilled) std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
        else std::filesystem::resize_file(file, 4096 + 100);
        const size_t recordsBefore = bench.LogLines().size();
        ASSERT_TRUE(bench.StartGateway(settings));
        ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
        bench.Tick(3, 20);
        ASSERT_TRUE(FaultBench::WaitUntil([&] { return bench.LastValuesArrived(); }, 30000));
        EXPECT_GE(bench.StopGateway(), 0);
        const auto log = bench.LogLines();
        std::vector<std::string> aside;
        for (size_t i = recordsBefore; i < log.size(); ++i)
            if (log[i].find("was damaged and is moved aside") != std::string::npos) aside.push_back(log[i]);
        ASSERT_EQ(aside.size(), 1u) << bench.LogTail(40);
        EXPECT_NE(aside[0].find(std::to_string(zeroFilled ? size : 4096 + 100) + " bytes"), std::string::npos)
            << aside[0];
        EXPECT_NE(aside[0].find("lost; a new spool starts"), std::string::npos) << aside[0];
    }
    const Ledger ledger = bench.Account();
    EXPECT_EQ(ledger.Missing(), 0u) << "the spool was empty at each stop: " << ledger.Text();
    EXPECT_EQ(ledger.duplicates, 0u) << ledger.Text();
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(settings.spoolFolder))
        kept += entry.path().filename().string().find(".damaged-") != std::string::npos &&
                entry.path().filename().string().find("-wal") == std::string::npos;
    EXPECT_EQ(kept, 2) << "each damaged file is kept for diagnosis";
}

// The spool's folder on a file system that cannot take its rows: nearly full
// (a 1 MiB tmpfs, below the spool's free-space floor) or read-only. The export
// goes on the memory way, losing only what that way loses with the receiver
// away (each recorded), with one record and the spool's metrics saying so.
TEST(FaultMatrixSpool, AFolderThatCannotTakeTheRowsLeavesTheExportOnTheMemoryWay) {
    struct Case {
        const char* name;
        bool readOnly;
        const char* record;  // the one record that says why
    };
    for (const Case& c : {Case{"full", false, "the file system is below its free-space floor"},
                          Case{"read-only", true, "cannot be written (Read-only file system)"}}) {
        SCOPED_TRACE(c.name);
        const TmpfsMount disk(1 << 20, c.readOnly);
        if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
        FaultBench bench;
        FaultBench::Settings settings;
        settings.spoolFolder = disk.Path();
        settings.metricsFile = bench.Folder().Path("gateway.prom");
        ASSERT_TRUE(bench.StartSending(settings));
        const int port = bench.Receiver().Port();
        bench.StopReceiver();
        bench.Tick(3, 20);
        ASSERT_TRUE(bench.StartReceiver({"--port", QString::number(port)}));
        bench.Tick(3, 20);
        bench.ExpectExactAccount();
        const Ledger ledger = bench.Account();
        // Every change that reached the connection went the memory way (those of a full queue never reached it).
        const auto reached = static_cast<long long>(ledger.produced - ledger.dropped);
        const auto metric = [&](const char* name) { return FaultBench::Metric(settings.metricsFile, name); };
        EXPECT_TRUE(
            FaultBench::WaitUntil([&] { return metric("skyvane_spool_not_stored_changes_total") == reached; }, 10000))
            << ledger.Text() << "\n"
            << TempFolder::Read(settings.metricsFile);
        EXPECT_EQ(metric("skyvane_spool_committed_changes_total"), 0);
        EXPECT_EQ(metric("skyvane_spool_state"), 2);
        EXPECT_GE(bench.StopGateway(), 0) << bench.Gateway().Errors() << "\n" << bench.LogTail(15);
        int records = 0;
        for (const std::string& line : bench.LogLines()) records += line.find(c.record) != std::string::npos;
        EXPECT_EQ(records, 1) << bench.LogTail(40);
    }
}

// ---- secrets ---------------------------------------------------------------

std::string Base64(const unsigned char* data, size_t size) {
    std::string text(4 * ((size + 2) / 3), '\0');
    text.resize(static_cast<size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size))));
    return text;
}

std::string PercentEncoded(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Every spelling of every token signature the gateway can have made for the
// resource while tokens were made with expiries in [firstExpiry, lastExpiry].
std::vector<std::string> Signatures(const std::string& resource, const std::string& key, std::int64_t firstExpiry,
                                    std::int64_t lastExpiry) {
    std::vector<std::string> spellings;
    for (std::int64_t expiry = firstExpiry; expiry <= lastExpiry; ++expiry) {
        const std::string signed_ = PercentEncoded(resource) + "\n" + std::to_string(expiry);
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size(), mac, &size);
        const std::string plain = Base64(mac, size);
        std::string url = plain;
        for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!url.empty() && url.back() == '=') url.pop_back();
        spellings.insert(spellings.end(), {plain, PercentEncoded(plain), url});
    }
    return spellings;
}

std::string Enciphered(const std::string& password) {
    CString text(password);
    EXPECT_TRUE(CAesCrypt(kProxyPasswordKeyHigh, kProxyPasswordKeyLow).EncryptHexString(text));
    return text.ToUtf8();
}

std::string OutputOf(GatewayProcess& gateway) {
    std::string text;
    for (const std::string& line : gateway.Lines()) text += line + "\n";
    return text + gateway.Errors();
}

// A gateway whose every send is refused with its token, signature and key
// quoted back, then one that sends with a proxy password set (the loopback
// target is reached directly, never through the proxy): nothing either wrote
// holds the key, a signature or the password in clear.
TEST(FaultMatrixSecrets, NoKeySignatureOrPasswordInAnythingTheGatewayWrites) {
    const rlimit noCoreDumps{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &noCoreDumps), 0);  // inherited by the gateway
    const std::string key = RandomText(44), user = "plant-gateway", password = "Pw-" + RandomText(16);
    FaultBench bench;
    ASSERT_TRUE(bench.StartReceiver(
        {"--key", QString::fromStdString(key), "--proxy-auth", QString::fromStdString(user + ":" + password)}));
    const std::string port = std::to_string(bench.Receiver().Port());
    FaultBench::Settings settings;
    settings.connection = bench.Connection(bench.Receiver().Port(), key);
    settings.proxy = "http://127.0.0.1:" + port;
    settings.proxyUser = user;
    settings.proxyPassword = Enciphered(password);
    ASSERT_TRUE(bench.StartRuntime());
    const std::int64_t firstToken = std::time(nullptr);

    ASSERT_TRUE(bench.Fault("kind=echo-signature&status=401&count=2"));
    ASSERT_TRUE(bench.Fault("kind=echo-auth&status=401&count=100000"));
    ASSERT_TRUE(bench.StartGateway(settings));
    const std::string settingsFile = bench.Folder().Path("settings.ini");
    const std::string settingsText = TempFolder::Read(settingsFile);
    bench.Tick(3, 50);
    EXPECT_TRUE(bench.WaitFor([](const Ledger& l) { return l.failedRows >= l.produced; }, 60000))
        << bench.Account().Text();
    EXPECT_GE(bench.StopGateway(), 0);
    std::string written = OutputOf(bench.Gateway());
    EXPECT_EQ(bench.Receiver().Stats().proxied, 0u) << "a loopback emulator is reached directly, never proxied";

    ASSERT_TRUE(bench.Receiver().Reset());
    ASSERT_TRUE(bench.StartGateway(settings));
    ASSERT_TRUE(bench.Warm()) << bench.Account().Text();
    EXPECT_GE(bench.StopGateway(), 0);
    EXPECT_EQ(bench.Receiver().Stats().proxied, 0u);
    written += OutputOf(bench.Gateway());
    const std::int64_t lastToken = std::time(nullptr);

    const std::string log = TempFolder::Read(bench.LogFile());
    EXPECT_NE(log.find("was checked with the key"), std::string::npos)
        << "the refusals quoting the secrets were logged";
    written += log;
    EXPECT_EQ(TempFolder::Read(settingsFile), settingsText) << "the gateway does not write its settings file";
    EXPECT_EQ(settingsText.find(password), std::string::npos) << "the settings file holds the password enciphered";

    const std::string basic = user + ":" + password;
    std::vector<std::string> secrets = {key, password,
                                        Base64(reinterpret_cast<const unsigned char*>(basic.data()), basic.size())};
    constexpr std::int64_t kValidity = 3600;  // the client's token life
    const auto signatures = Signatures("http://127.0.0.1:" + port + "/" + FaultBench::kEntity, key,
                                       firstToken + kValidity - 2, lastToken + kValidity + 2);
    secrets.insert(secrets.end(), signatures.begin(), signatures.end());
    for (const std::string& secret : secrets)
        EXPECT_EQ(written.find(secret), std::string::npos) << "written in clear: " << secret;
}

}  // namespace
