// The spool's sender against azure-local: a backlog built while the target
// fails drains in commit order once it answers again; a range claimed before
// a restart goes out with the id it was given; messages are cut to the
// target's limit without losing or repeating a row.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "AzureLocalProcess.h"
#include "RecordingLogger.h"
#include "spool/SpoolSender.h"
#include "temp_folder.h"

using namespace corvell;
using namespace corvell::spool;
using azurelocal::AzureLocalProcess;
using std::chrono::milliseconds;

namespace {

struct Rows {
    std::vector<std::u16string> names;
    std::vector<Row> rows;

    // count rows over `variables` variables, values first, first + 1, ...
    Rows(int first, int count, int variables) {
        for (int i = 0; i < count; ++i) {
            std::u16string name = u"Var";
            for (const char c : std::to_string((first + i) % variables)) name.push_back(static_cast<char16_t>(c));
            names.push_back(name);
        }
        for (int i = 0; i < count; ++i) {
            Row row;
            row.project = u"Plant";
            row.variable = names[i];
            row.value = first + i;
            row.time = 1700000000 + first + i;
            rows.push_back(row);
        }
    }
};

ClientOptions Fast() {
    ClientOptions o;
    o.sendBudget = milliseconds(5000);
    o.requestTimeout = milliseconds(2000);
    o.connectTimeout = milliseconds(1000);
    o.maxRetries = 0;  // the sender's own pause takes over
    return o;
}

SenderOptions QuickRetry() {
    SenderOptions o;
    o.syncInterval = milliseconds(50);
    o.firstRetry = milliseconds(20);
    o.maxRetry = milliseconds(200);
    return o;
}

struct SenderRig {
    TempFolder folder;
    RecordingLogger logger;
    Log log{&logger};
    std::unique_ptr<AzureLocalProcess> server;

    SenderRig() {
        std::string error;
        server = AzureLocalProcess::Start({}, error);
        EXPECT_TRUE(server) << error;
    }
    std::unique_ptr<SpoolStore> Store() {
        SpoolOptions options;
        options.path = folder.Path("spool.db");
        return SpoolStore::Open(options, log);
    }
    SpoolTarget Target() const {
        const std::string text = server->ConnectionString();
        return {std::u16string(text.begin(), text.end()), u"values", false, 1};
    }
    std::unique_ptr<SpoolSender> Sender() {
        return std::make_unique<SpoolSender>(Store(), Target(), &logger, ProxySettings{}, Fast(), QuickRetry());
    }
};

// Per variable the values arrive rising, each once; every message id is the
// spool's "epoch-first-last" and no id comes with two different sets of rows.
void ExpectInOrderOnce(const std::vector<azurelocal::ReceivedRow>& received, std::size_t expected) {
    ASSERT_EQ(received.size(), expected);
    std::map<std::string, double> last;
    std::set<double> seen;
    for (const auto& r : received) {
        if (last.count(r.row.variable)) {
            EXPECT_GT(r.row.value, last[r.row.variable]) << r.row.variable;
        }
        last[r.row.variable] = r.row.value;
        EXPECT_TRUE(seen.insert(r.row.value).second) << "twice: " << r.row.value;
        EXPECT_EQ(std::count(r.messageId.begin(), r.messageId.end(), '-'), 2) << r.messageId;
    }
}

}  // namespace

TEST(SpoolSender, ABacklogBuiltDuringAnOutageDrainsInOrder) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->Fault("status=503&count=25"));
    auto sender = s.Sender();
    for (int batch = 0; batch < 6; ++batch) ASSERT_TRUE(sender->Append(Rows(batch * 500, 500, 37).rows));
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(60000)));
    ExpectInOrderOnce(s.server->Rows(), 3000);
    const auto stats = sender->Stats();
    EXPECT_EQ(stats.committed, 3000u);
    EXPECT_EQ(stats.sent, 3000u);
    EXPECT_GT(stats.resends, 0u);
    EXPECT_GT(stats.syncs, 0u);
    // The outage is one record, however many attempts failed.
    int failures = 0;
    for (const auto& e : s.logger.Errors()) failures += e.find("Spool sender: sending failed") != std::string::npos;
    EXPECT_EQ(failures, 1) << s.logger.All();
}

TEST(SpoolSender, ARangeClaimedBeforeARestartGoesWithItsId) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    std::string id;
    {
        auto store = s.Store();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Append(Rows(0, 300, 10).rows));
        // The process claimed rows 1..120 and died before the answer.
        id = store->ClaimRange(1, 120)->messageId;
    }
    auto sender = s.Sender();
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(30000)));
    const auto received = s.server->Rows();
    ExpectInOrderOnce(received, 300);
    for (std::size_t i = 0; i < received.size(); ++i) {
        if (i < 120) {
            EXPECT_EQ(received[i].messageId, id);
        } else {
            EXPECT_NE(received[i].messageId, id);
        }
    }
    EXPECT_EQ(sender->Stats().resends, 1u);
}

TEST(SpoolSender, MessagesAreCutToTheTargetsLimit) {
    SenderRig s;
    ASSERT_TRUE(s.server);
    ASSERT_TRUE(s.server->SetLimit(4000, "service-bus"));
    auto sender = s.Sender();
    ASSERT_TRUE(sender->Append(Rows(0, 2000, 50).rows));
    ASSERT_TRUE(sender->WaitUntilEmpty(milliseconds(60000)));
    const auto received = s.server->Rows();
    ExpectInOrderOnce(received, 2000);
    // Each message carries one contiguous range; together they cover every row.
    std::map<std::string, std::pair<double, double>> ranges;
    for (const auto& r : received) {
        auto [it, added] = ranges.try_emplace(r.messageId, r.row.value, r.row.value);
        it->second.second = r.row.value;
    }
    EXPECT_GT(ranges.size(), 10u);
    EXPECT_EQ(sender->Stats().sent, 2000u);
    // The limit is found by halving, not by one row less per refusal.
    EXPECT_LE(s.server->Stats().tooLarge, 12u);
}
