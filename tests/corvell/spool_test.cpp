// The spool's store: what is committed survives a reopen in every order of
// commit, send and removal; damaged groups and damaged files are set aside
// and counted; the byte budget conflates, then drops the oldest, with every
// change accounted for.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "RecordingLogger.h"
#include "SpoolChecks.h"
#include "spool/SpoolStore.h"
#include "temp_folder.h"
#include "tmpfs_mount.h"

using namespace corvell;
using namespace corvell::spool;

namespace {

// Rows with owned texts, handed to Append as views.
struct Batch {
    std::vector<std::u16string> names;
    std::vector<Row> rows;

    // count rows: variable "V<first + i % variables>", value first + i.
    static Batch Numbers(int first, int count, int variables) {
        Batch batch;
        batch.names.reserve(count);
        for (int i = 0; i < count; ++i) batch.names.push_back(u"V" + ToU16((first + i) % variables));
        for (int i = 0; i < count; ++i) {
            Row row;
            row.project = u"Plant";
            row.variable = batch.names[i];
            row.value = first + i;
            row.time = 1700000000 + first + i;
            row.milliseconds = static_cast<std::uint16_t>((first + i) % 1000);
            row.status = 0x100000001ull;
            batch.rows.push_back(row);
        }
        return batch;
    }
    static std::u16string ToU16(int n) {
        std::u16string s;
        for (const char c : std::to_string(n)) s.push_back(static_cast<char16_t>(c));
        return s;
    }
};

struct Fixture {
    TempFolder folder;
    RecordingLogger logger;
    Log log{&logger};
    std::int64_t now = 1'700'000'000'000;
    std::uint64_t free = UINT64_MAX;

    SpoolOptions Options(std::uint64_t budget = 1ull << 30) {
        SpoolOptions options;
        options.path = folder.Path("spool.db");
        options.budgetBytes = budget;
        options.freeFloorBytes = 1 << 20;
        options.groupRows = 100;
        options.nowMs = [this] { return now; };
        options.freeBytes = [this](const std::string&) { return free; };
        return options;
    }
    std::unique_ptr<SpoolStore> Open(std::uint64_t budget = 1ull << 30, OpenReport* report = nullptr) {
        return SpoolStore::Open(Options(budget), log, report);
    }
};

std::vector<double> Values(const std::vector<SpoolRow>& rows) {
    std::vector<double> values;
    for (const auto& row : rows) values.push_back(row.value);
    return values;
}

std::vector<double> Range(int first, int count) {
    std::vector<double> values;
    for (int i = 0; i < count; ++i) values.push_back(first + i);
    return values;
}

// Runs SQL on the file from outside, as damage would.
void Tamper(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(SpoolStore, KeepsEveryFieldAcrossAReopen) {
    Fixture f;
    const std::u16string odd = u"\u00e9\U0001F600 \"<&>\u0000x";
    std::vector<Row> rows(4);
    rows[0].project = u"P";
    rows[0].variable = u"Number";
    rows[0].value = -1.5e300;
    rows[0].time = -86400;
    rows[0].milliseconds = 999;
    rows[0].status = UINT64_MAX;
    rows[1].project = u"P";
    rows[1].variable = odd;
    rows[1].text = odd;
    rows[1].isText = true;
    rows[2].project = u"Other";
    rows[2].variable = u"";
    rows[2].isText = true;  // an empty text
    rows[3].project = u"P";
    rows[3].variable = u"Tiny";
    rows[3].value = 5e-324;
    {
        auto store = f.Open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Append(rows));
    }
    auto store = f.Open();
    ASSERT_TRUE(store);
    const auto back = store->Peek(10);
    ASSERT_EQ(back.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back[i].project, rows[i].project);
        EXPECT_EQ(back[i].variable, rows[i].variable);
        EXPECT_EQ(back[i].isText, rows[i].isText);
        EXPECT_EQ(back[i].text, rows[i].text);
        EXPECT_EQ(back[i].value, rows[i].value);
        EXPECT_EQ(back[i].time, rows[i].time);
        EXPECT_EQ(back[i].milliseconds, rows[i].milliseconds);
        EXPECT_EQ(back[i].status, rows[i].status);
        EXPECT_EQ(back[i].sequence, i + 1);
        EXPECT_EQ(back[i].changes, 1u);
    }
}

// Commit, claim, removal and restart in different orders; after the steps the
// rows left, the claim left and the next sequence number are as expected.
TEST(SpoolStore, CommitSendRemoveRestartInEveryOrder) {
    enum Op { AppendA, AppendB, ClaimA, RemoveA, RemoveHalfA, RemoveAll, Reopen };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        std::vector<double> left;  // values still stored, in order
        bool claimLeft;
        std::uint64_t nextSequence;  // of the row an Append after the steps gets
    };
    // A: values 0..149 (sequences 1..150), B: values 1000..1049 (151..200).
    const std::vector<Case> cases = {
        {"append, reopen", {AppendA, Reopen}, Range(0, 150), false, 151},
        {"append twice, remove the first, reopen", {AppendA, AppendB, RemoveA, Reopen}, Range(1000, 50), false, 201},
        {"remove the first, reopen, append", {AppendA, RemoveA, Reopen, AppendB}, Range(1000, 50), false, 201},
        {"remove inside a group, reopen", {AppendA, RemoveHalfA, Reopen}, Range(75, 75), false, 151},
        {"claim, reopen: the claim stays", {AppendA, ClaimA, Reopen}, Range(0, 150), true, 151},
        {"claim, remove: the claim goes", {AppendA, ClaimA, RemoveA, Reopen}, {}, false, 151},
        {"remove everything, reopen: sequences go on", {AppendA, AppendB, RemoveAll, Reopen}, {}, false, 201},
        {"reopen between appends",
         {AppendA, Reopen, AppendB, Reopen},
         [] {
             auto v = Range(0, 150);
             const auto b = Range(1000, 50);
             v.insert(v.end(), b.begin(), b.end());
             return v;
         }(),
         false,
         201},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto store = f.Open();
        ASSERT_TRUE(store);
        const auto a = Batch::Numbers(0, 150, 1000);
        const auto b = Batch::Numbers(1000, 50, 1000);
        for (const Op op : c.ops) {
            switch (op) {
            case AppendA: ASSERT_TRUE(store->Append(a.rows)); break;
            case AppendB: ASSERT_TRUE(store->Append(b.rows)); break;
            case ClaimA: ASSERT_TRUE(store->ClaimRange(1, 150)); break;
            case RemoveA: ASSERT_TRUE(store->Remove(150)); break;
            case RemoveHalfA: ASSERT_TRUE(store->Remove(75)); break;
            case RemoveAll: ASSERT_TRUE(store->Remove(UINT32_MAX)); break;
            case Reopen:
                store.reset();
                store = f.Open();
                ASSERT_TRUE(store);
                break;
            }
        }
        EXPECT_EQ(Values(store->Peek(1000)), c.left);
        EXPECT_EQ(store->PendingClaim().has_value(), c.claimLeft);
        const auto probe = Batch::Numbers(5000, 1, 1000);
        ASSERT_TRUE(store->Append(probe.rows));
        const auto all = store->Peek(1000);
        EXPECT_EQ(all.back().sequence, c.nextSequence);
        EXPECT_EQ(store->Stats().bytes > 0, true);
    }
}

TEST(SpoolStore, AClaimKeepsItsMessageIdAcrossARestartAndCountsResends) {
    Fixture f;
    std::string id;
    std::uint64_t epoch = 0;
    {
        auto store = f.Open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Append(Batch::Numbers(0, 10, 10).rows));
        const auto claim = store->ClaimRange(1, 10);
        ASSERT_TRUE(claim);
        id = claim->messageId;
        epoch = store->Stats().epoch;
        EXPECT_EQ(id, SpoolStore::MessageId(epoch, 1, 10));
        EXPECT_EQ(store->Stats().resends, 0u);
    }
    auto store = f.Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Stats().epoch, epoch);
    const auto pending = store->PendingClaim();
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->messageId, id);
    const auto again = store->ClaimRange(pending->first, pending->last);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->messageId, id);
    EXPECT_EQ(again->attempts, 2u);
    EXPECT_EQ(store->Stats().resends, 1u);
    // A different range is a different message.
    EXPECT_NE(store->ClaimRange(1, 5)->messageId, id);
}

TEST(SpoolStore, AGroupFailingItsChecksumIsDroppedCountedAndLoggedOnce) {
    Fixture f;
    {
        auto store = f.Open();
        ASSERT_TRUE(store);
        ASSERT_TRUE(store->Append(Batch::Numbers(0, 100, 1000).rows));    // sequences 1..100
        ASSERT_TRUE(store->Append(Batch::Numbers(100, 100, 1000).rows));  // 101..200
        ASSERT_TRUE(store->Append(Batch::Numbers(200, 100, 1000).rows));  // 201..300
    }
    // One byte of the middle group's value changes; its checksum no longer matches.
    Tamper(f.folder.Path("spool.db"),
           "UPDATE groups SET data = substr(data, 1, 40) || x'EE' || substr(data, 42) WHERE first = 101");
    auto store = f.Open();
    ASSERT_TRUE(store);
    f.logger.Clear();
    const auto rows = store->Peek(1000);
    auto expected = Range(0, 100);
    const auto last = Range(200, 100);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(Values(rows), expected);
    EXPECT_EQ(store->Stats().droppedDamaged, 100u);
    EXPECT_EQ(store->Stats().state, SpoolState::Degraded);
    EXPECT_EQ(f.logger.Errors().size(), 1u) << f.logger.All();
    EXPECT_EQ(store->Verify().badGroups, 0u);
}

// A file that is not a sound database is moved aside with a record, and a
// fresh spool (a new epoch) starts.
TEST(SpoolStore, ADamagedFileIsMovedAsideAndAFreshSpoolStarts) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> damage;
    };
    const std::vector<Case> cases = {
        {"zero-filled",
         [](const std::string& path) {
             const auto size = std::filesystem::file_size(path);
             std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, '\0');
         }},
        {"truncated to half",
         [](const std::string& path) { std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2); }},
        {"not a database",
         [](const std::string& path) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << "this is a text file\n";
         }},
        {"a page overwritten",
         [](const std::string& path) {
             std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
             file.seekp(4096 * 2);
             file << std::string(4096, '\x5A');
         }},
        {"unknown schema version",
         [](const std::string& path) { Tamper(path, "UPDATE meta SET value = 99 WHERE key = 'version'"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::uint64_t epoch = 0;
        {
            auto store = f.Open();
            ASSERT_TRUE(store);
            for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->Append(Batch::Numbers(i * 100, 100, 5000).rows));
            epoch = store->Stats().epoch;
        }
        const std::string path = f.folder.Path("spool.db");
        c.damage(path);
        OpenReport report;
        f.logger.Clear();
        auto store = f.Open(1ull << 30, &report);
        ASSERT_TRUE(store);
        EXPECT_TRUE(report.movedAside);
        EXPECT_TRUE(std::filesystem::exists(report.asidePath));
        EXPECT_GT(report.lostBytes, 0u);
        EXPECT_NE(f.logger.All().find("moved aside"), std::string::npos) << f.logger.All();
        EXPECT_NE(store->Stats().epoch, epoch);
        EXPECT_EQ(store->Stats().rows, 0u);
        ASSERT_TRUE(store->Append(Batch::Numbers(0, 3, 3).rows));
        EXPECT_EQ(Values(store->Peek(10)), Range(0, 3));
        EXPECT_EQ(store->Verify().integrity, "ok");
    }
}

TEST(SpoolStore, KeepsOnlyTheNewestDamagedFiles) {
    Fixture f;
    for (int i = 0; i < 5; ++i) {
        {
            auto store = f.Open();
            ASSERT_TRUE(store);
        }
        std::ofstream(f.folder.Path("spool.db"), std::ios::binary | std::ios::trunc) << "garbage";
        f.now += 1000;
    }
    auto store = f.Open();
    ASSERT_TRUE(store);
    int aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.folder.Path()))
        if (entry.path().filename().string().find(".damaged-") != std::string::npos &&
            entry.path().filename().string().find("-wal") == std::string::npos)
            ++aside;
    EXPECT_EQ(aside, 3);
    EXPECT_TRUE(std::filesystem::exists(f.folder.Path("spool.db.damaged-" + std::to_string(f.now))));
}

TEST(SpoolStore, AFolderThatCannotBeMadeFailsTheOpenWithARecord) {
    Fixture f;
    f.folder.Write("file", "x");
    auto options = f.Options();
    options.path = f.folder.Path("file/spool.db");  // a folder under a plain file
    EXPECT_FALSE(SpoolStore::Open(options, f.log));
    EXPECT_NE(f.logger.All().find("cannot be created"), std::string::npos) << f.logger.All();
}

// A spool another process holds (a second gateway with the same settings) is
// neither opened beside it nor taken for damaged: the second open fails with
// a record, the owner keeps its rows, and the spool opens again once free.
TEST(SpoolStore, ASpoolInUseIsLeftToItsOwner) {
    Fixture f;
    auto owner = f.Open();
    ASSERT_TRUE(owner);
    ASSERT_TRUE(owner->Append(Batch::Numbers(0, 150, 10).rows));

    EXPECT_FALSE(f.Open());
    EXPECT_NE(f.logger.All().find("is in use by another process"), std::string::npos) << f.logger.All();
    EXPECT_TRUE(owner->Append(Batch::Numbers(150, 50, 10).rows)) << f.logger.All();
    for (const auto& entry : std::filesystem::directory_iterator(f.folder.Path()))
        EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();

    owner.reset();
    auto next = f.Open();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Stats().rows, 200u);
}

// Above its conflation share, repeats of a variable fold into its last value,
// which says how many changes it stands for.
TEST(SpoolStore, ConflatesTheBacklogToTheLastValuePerVariable) {
    Fixture f;
    auto store = f.Open(200'000);
    ASSERT_TRUE(store);
    // 20 variables, each changing many times, in batches of 50.
    int produced = 0;
    while (store->Stats().conflated == 0 && produced < 100'000) {
        ASSERT_TRUE(store->Append(Batch::Numbers(produced, 50, 20).rows));
        produced += 50;
    }
    ASSERT_GT(store->Stats().conflated, 0u);
    EXPECT_EQ(store->Stats().droppedBudget, 0u);
    EXPECT_LE(store->Stats().bytes, 200'000u);
    ExpectAccounted(*store);

    // Per variable: stored changes add up to every change made, and its rows keep time order.
    const auto rows = store->Peek(1'000'000);
    std::map<std::u16string, std::uint64_t> changes;
    std::map<std::u16string, double> lastValue;
    for (const auto& row : rows) {
        changes[row.variable] += row.changes;
        if (lastValue.count(row.variable)) {
            EXPECT_GT(row.value, lastValue[row.variable]);
        }
        lastValue[row.variable] = row.value;
    }
    ASSERT_EQ(changes.size(), 20u);
    for (const auto& [variable, count] : changes) EXPECT_EQ(count, static_cast<std::uint64_t>(produced / 20));
    for (int v = 0; v < 20; ++v) EXPECT_EQ(lastValue[u"V" + Batch::ToU16(v)], produced - 20 + v);
    // Sequences still rise through the conflated part.
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].sequence, rows[i].sequence);
    // One record for the episode, not one per Append.
    int records = 0;
    for (const auto& e : f.logger.Errors()) records += e.find("conflated") != std::string::npos;
    EXPECT_EQ(records, 1);
}

// When every change is of a new variable nothing folds, and the oldest groups
// go; the newest batch is always kept.
TEST(SpoolStore, DropsTheOldestGroupsAtTheBudget) {
    Fixture f;
    auto store = f.Open(100'000);
    ASSERT_TRUE(store);
    int produced = 0;
    for (int i = 0; i < 100; ++i) {
        const auto batch = Batch::Numbers(produced, 50, 1'000'000);
        ASSERT_TRUE(store->Append(batch.rows));
        produced += 50;
        ASSERT_LE(store->Stats().bytes, 100'000u);
        const auto rows = store->Peek(1'000'000);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().value, produced - 1);  // the newest is there
    }
    const auto stats = store->Stats();
    EXPECT_GT(stats.droppedBudget, 0u);
    EXPECT_EQ(stats.committed, static_cast<std::uint64_t>(produced));
    ExpectAccounted(*store);
    // What is left is the newest run, without gaps.
    const auto rows = store->Peek(1'000'000);
    EXPECT_EQ(Values(rows), Range(produced - static_cast<int>(rows.size()), static_cast<int>(rows.size())));
    int records = 0;
    for (const auto& e : f.logger.Errors()) records += e.find("dropped") != std::string::npos;
    EXPECT_EQ(records, 1);
}

TEST(SpoolStore, TheFreeSpaceFloorDropsTheOldestOrRefuses) {
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store);
    // Three batches of the same encoded size.
    ASSERT_TRUE(store->Append(Batch::Numbers(200, 100, 1000).rows));
    ASSERT_TRUE(store->Append(Batch::Numbers(300, 100, 1000).rows));
    // The disk is at its floor: the oldest group makes room for the new one.
    f.free = 1 << 20;
    ASSERT_TRUE(store->Append(Batch::Numbers(400, 100, 1000).rows));
    EXPECT_EQ(store->Stats().droppedBudget, 100u);
    EXPECT_EQ(Values(store->Peek(1000)), Range(300, 200));
    // Nothing left to give: the batch is refused, the caller keeps it.
    ASSERT_TRUE(store->Remove(UINT32_MAX));
    EXPECT_FALSE(store->Append(Batch::Numbers(500, 100, 1000).rows));
    EXPECT_EQ(store->Stats().refused, 100u);
    EXPECT_EQ(store->Stats().state, SpoolState::Failed);
    // Space again: it stores again.
    f.free = UINT64_MAX;
    EXPECT_TRUE(store->Append(Batch::Numbers(500, 100, 1000).rows));
    EXPECT_EQ(store->Stats().state, SpoolState::Ok);
    ExpectAccounted(*store);
}

// A real full file system (a 1 MiB tmpfs, a quarter of it taken by another
// file) with no free-space floor, and its free space unknown to the store, so
// that SQLite itself meets the full disk: each Append then fails whole,
// counted and recorded once for the run of failures. A reopen on the full
// disk keeps the file as it is (it is not damaged); once there is room it
// opens with every row stored, sound, and removing delivered rows lets it
// store again. (On a disk with no byte left even a removal needs room for
// the write-ahead log; the free-space floor exists to keep it from there.)
TEST(SpoolStore, AFullFileSystemRefusesAppendsCleanlyAndKeepsTheFile) {
    // Written through as it went, or with every row still in the write-ahead log (a sync thread behind).
    for (const bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "written through" : "all in the log");
        const TmpfsMount disk(1 << 20);
        if (!disk.Mounted()) GTEST_SKIP() << disk.Why();
        Fixture f;
        const std::string other = disk.Path("other");
        std::ofstream(other, std::ios::binary) << std::string(256 << 10, 'x');
        auto options = f.Options();
        options.path = disk.Path("spool.db");
        options.freeFloorBytes = 0;
        auto store = SpoolStore::Open(options, f.log);
        ASSERT_TRUE(store);
        int produced = 0, refusedRows = 0;
        for (int batch = 0; refusedRows == 0 && batch < 10000; ++batch, produced += 100) {
            if (!store->Append(Batch::Numbers(produced, 100, 1000).rows)) refusedRows = 100;
            if (synced) store->Sync();  // as the sender's sync thread does
        }
        ASSERT_GT(refusedRows, 0) << "the tmpfs never filled";
        for (int more = 0; more < 5; ++more, refusedRows += 100) {
            EXPECT_FALSE(store->Append(Batch::Numbers(produced + more * 100, 100, 1000).rows));
            if (synced) store->Sync();
        }
        const auto stats = store->Stats();
        const auto stored = static_cast<std::uint64_t>(produced - 100);
        EXPECT_EQ(stats.committed, stored);
        EXPECT_EQ(stats.refused, static_cast<std::uint64_t>(refusedRows));
        EXPECT_EQ(stats.state, SpoolState::Failed);
        // One record for the whole run of failures of each: the appends and the writes through.
        size_t appends = 0, writes = 0;
        for (const std::string& error : f.logger.Errors()) {
            appends += error.find("rows could not be stored: database or disk is full") != std::string::npos;
            writes += error.find("cannot write through") != std::string::npos;
        }
        EXPECT_EQ(appends, 1u) << f.logger.All();
        EXPECT_LE(writes, 1u) << f.logger.All();
        EXPECT_EQ(f.logger.Errors().size(), appends + writes) << f.logger.All();

        store.reset();
        {  // what the close gave back taken too
            std::ofstream more(disk.Path("more"), std::ios::binary);
            const std::string block(4096, 'x');
            while (more.write(block.data(), block.size()) && more.flush()) {}
        }
        f.logger.Clear();
        OpenReport report;
        store = SpoolStore::Open(options, f.log, &report);
        EXPECT_FALSE(report.movedAside) << "a full disk is no damage: " << f.logger.All();
        store.reset();
        std::filesystem::remove(other);
        std::filesystem::remove(disk.Path("more"));
        store = SpoolStore::Open(options, f.log, &report);
        ASSERT_TRUE(store) << f.logger.All();
        EXPECT_FALSE(report.movedAside) << f.logger.All();
        EXPECT_EQ(store->Verify().integrity, "ok");
        EXPECT_EQ(Values(store->Peek(1'000'000)), Range(0, static_cast<int>(stored)));
        // Delivered rows removed a message at a time, written through as the sender does: room for new rows.
        std::uint64_t removed = 0;
        for (; removed + 1000 <= stored / 2; removed += 1000) {
            ASSERT_TRUE(store->Remove(removed + 1000)) << removed << "\n" << f.logger.All();
            ASSERT_TRUE(store->Sync()) << f.logger.All();
        }
        EXPECT_TRUE(store->Append(Batch::Numbers(produced, 100, 1000).rows)) << f.logger.All();
        EXPECT_EQ(store->Stats().state, SpoolState::Ok);
        EXPECT_EQ(store->Stats().sent, removed);
        EXPECT_EQ(store->Stats().rows, stored - removed + 100);
        EXPECT_EQ(store->Verify().badGroups, 0u);
    }
}

TEST(SpoolStore, FileNamesSeparateConnections) {
    const std::string key1 = "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=a;SharedAccessKey=K1";
    const std::string key2 = "Endpoint=sb://ns.servicebus.windows.net/;SharedAccessKeyName=a;SharedAccessKey=K2";
    const auto base = FileNameFor(key1, "values", false, 1);
    EXPECT_EQ(base, FileNameFor(key1, "values", false, 1));
    EXPECT_NE(base, FileNameFor(key2, "values", false, 1));
    EXPECT_NE(base, FileNameFor(key1, "values", false, 2));
    EXPECT_NE(base, FileNameFor(key1, "values", true, 1));
    EXPECT_NE(base, FileNameFor(key1, "other", false, 1));
    EXPECT_EQ(base.find("K1"), std::string::npos);
    EXPECT_EQ(FileNameFor(key1, "../x y", false, 1).find('/'), std::string::npos);
}

// What Sync wrote through is in the database file itself: the file copied
// without its write-ahead log, as a power loss could leave it, holds every
// row appended before the Sync.
TEST(SpoolStore, SyncWritesTheRowsIntoTheDatabaseFile) {
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store);
    for (int batch = 0; batch < 20; ++batch) ASSERT_TRUE(store->Append(Batch::Numbers(batch * 100, 100, 1000).rows));
    ASSERT_TRUE(store->Sync());
    TempFolder copy;
    std::filesystem::copy_file(f.folder.Path("spool.db"), copy.Path("spool.db"));
    auto options = f.Options();
    options.path = copy.Path("spool.db");
    OpenReport report;
    auto copied = SpoolStore::Open(options, f.log, &report);
    ASSERT_TRUE(copied) << f.logger.All();
    EXPECT_FALSE(report.created) << "the file alone is a spool";
    EXPECT_EQ(Values(copied->Peek(10000)), Range(0, 2000));
}
