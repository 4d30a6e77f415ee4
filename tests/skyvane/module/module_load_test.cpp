// The module under load and without its Azure client: every change is
// received or reported dropped, and the value queue keeps to its limit.
#include "ModuleHost.h"

#include "AzureLocalProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

using azurelocal::AzureLocalProcess;

// Runs the event loop until the module has posted no cycle for a second.
void PumpUntilQuiet(const CRecordingHostWnd& host) {
    int seen = -1;
    auto quietSince = std::chrono::steady_clock::now();
    PumpUntil(
        [&] {
            const int now = host.Count(WM_USER + 2);
            if (now != seen) {
                seen = now;
                quietSince = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1);
        },
        std::chrono::seconds(120));
}

// The numbers that follow `before` in the log's lines that also hold `after`, summed.
int SumOfLogged(const CTestLog& log, const std::string& before, const std::string& after) {
    int sum = 0;
    for (const std::string& line : log.Lines()) {
        const auto at = line.find(before);
        if (at != std::string::npos && line.find(after, at) != std::string::npos)
            sum += std::atoi(line.c_str() + at + before.size());
    }
    return sum;
}

TEST(ModuleLoad, EveryChangeOfTenThousandVariablesIsReceivedOrReportedDropped) {
    TempFolder folder;
    CTestLog log(folder);
    std::string error;
    auto receiver = AzureLocalProcess::Start({}, error);
    ASSERT_TRUE(receiver) << error;
    constexpr int kVariables = 10000, kRounds = 10;
    CBulkPlant plant(kVariables);
    ASSERT_TRUE(plant.started);
    ModuleSettings settings{plant.Keys(), {{receiver->ConnectionString(), "values", false, 1}}};
    WriteSettingsFile(folder.Path("skyvane.ini"), settings);
    CHostedModule hosted(folder.Path("skyvane.ini"));
    ASSERT_TRUE(hosted.module.Loaded());
    ASSERT_EQ(hosted.Init(), 1);

    // A change of every variable each second, for ten seconds.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> fired{false};
    std::thread producer([&] {
        for (int round = 1; round <= kRounds; ++round) {
            plant.FireRound(round);
            std::this_thread::sleep_until(start + std::chrono::seconds(round));
        }
        fired = true;
    });
    PumpUntil([&] { return fired.load(); }, std::chrono::seconds(60));
    producer.join();
    PumpUntil([&] { return receiver->Stats().rows >= kVariables * kRounds; }, std::chrono::seconds(30));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PumpUntilQuiet(hosted.host);
    hosted.module.DllExit();

    std::set<std::pair<std::string, double>> received;
    size_t duplicates = 0;
    for (const auto& r : receiver->Rows()) duplicates += !received.insert({r.row.variable, r.row.value}).second;
    const int dropped = log.CountContaining("Value change queue full: Value change for") +
                        SumOfLogged(log, "Value change queue full: ... and ", " more value changes lost");
    EXPECT_EQ(duplicates, 0u);
    EXPECT_EQ(received.size() + static_cast<size_t>(dropped), static_cast<size_t>(kVariables * kRounds));
    std::printf("%zu rows received, %d changes reported dropped, %.0f changes/s end to end\n", received.size(), dropped,
                received.size() / seconds);
    plant.runtime->Stop();
}

TEST(ModuleLoad, APartlyRefusedBatchCountsExactlyTheRowsThatDidNotArrive) {
    TempFolder folder;
    CTestLog log(folder);
    std::string error;
    auto receiver = AzureLocalProcess::Start({}, error);
    ASSERT_TRUE(receiver) << error;
    constexpr int kVariables = 300;
    CBulkPlant plant(kVariables);
    ASSERT_TRUE(plant.started);
    WriteSettingsFile(folder.Path("skyvane.ini"), {plant.Keys(), {{receiver->ConnectionString(), "values", false, 1}}});
    CHostedModule hosted(folder.Path("skyvane.ini"));
    ASSERT_EQ(hosted.Init(), 1);
    ASSERT_TRUE(PumpUntil([&] { return hosted.host.Count(WM_USER + 2) >= 2; }));  // the first, empty, full send
    // The first round teaches the client library messages of about 40 rows;
    // of the second, the service refuses one message.
    ASSERT_TRUE(receiver->SetLimit(4096));
    ASSERT_TRUE(plant.FireRound(1.0));
    ASSERT_TRUE(PumpUntil([&] { return receiver->Stats().rows >= kVariables; }));
    ASSERT_TRUE(receiver->Fault("status=400&match=%22V77%22"));
    ASSERT_TRUE(plant.FireRound(2.0));
    ASSERT_TRUE(PumpUntil([&] { return hosted.host.Count(WM_USER + 1) >= 1; }));
    PumpUntilQuiet(hosted.host);
    hosted.module.DllExit();

    int reportedSent = 0;
    for (const auto& m : hosted.host.Messages())
        if (m.message == WM_USER + 2) reportedSent += static_cast<int>(m.wParam);
    const int received = static_cast<int>(receiver->Rows().size());
    const int failed = SumOfLogged(log, "Adding of ", " Online Rows failed");
    EXPECT_EQ(reportedSent, received);
    EXPECT_EQ(SumOfLogged(log, "Adding of ", " Online Rows succeeded"), received);
    EXPECT_EQ(received + failed, 2 * kVariables);
    EXPECT_GT(failed, 0);
    EXPECT_LT(failed, kVariables / 2);
    plant.runtime->Stop();
}

TEST(ModuleLoad, WithoutTheAzureClientTheQueueHoldsItsLimitPlusOne) {
    TempFolder folder;
    CTestLog log(folder);
    // The module with the libraries it links (its run path is $ORIGIN only),
    // but without its Azure client library beside it.
    for (const char* library :
         {"libSkyvane.so", "libVXHelper.so", "libBrennic.so", "libskyautomation.so", "libskyplatform.so"})
        std::filesystem::copy_file(azurelocal::BuildBinaryDir() + "/" + library, folder.Path(library));
    const std::string copy = folder.Path("libSkyvane.so");
    CBulkPlant plant(10);  // queue limit 40
    ASSERT_TRUE(plant.started);
    WriteSettingsFile(folder.Path("skyvane.ini"),
                      {plant.Keys(),
                       {{"Endpoint=sb://127.0.0.1:9/;SharedAccessKeyName=k;SharedAccessKey=s", "values", false, 1}}});
    {
        CHostedModule hosted(folder.Path("skyvane.ini"), copy);
        ASSERT_TRUE(hosted.module.Loaded());
        ASSERT_EQ(hosted.Init(), 1);
        // Rounds of ten changes, each taken over by a tick before the next,
        // so that only the module's own queue overflows: 41 kept, 9 dropped.
        for (int round = 1; round <= 5; ++round) {
            ASSERT_TRUE(plant.FireRound(round));
            VX_PumpMessages(200);
        }
        hosted.module.DllExit();
        EXPECT_EQ(hosted.host.Count(WM_USER + 2), 1);  // only the end of init: no cycle ever ran
    }
    EXPECT_EQ(log.CountContaining("Creating Azure Wrapper failed"), 1);
    EXPECT_EQ(log.CountContaining("Value change queue full: Value change for Plant#V"), 9);
    EXPECT_EQ(log.CountContaining("of project:"), 0);
    plant.runtime->Stop();
}

}  // namespace
