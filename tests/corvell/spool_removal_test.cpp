// The spool's removal of sent rows: a removal up to the middle of a group
// keeps the group as it is and remembers how far it went, so nothing is
// written again, and every count (rows stored, changes sent, the check of
// the inspect command) stays exact across reopens, conflation and damage.
// Budget keeping in bounded steps off the writer's path; the checksum every
// group carries.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "RecordingLogger.h"
#include "SpoolChecks.h"
#include "spool/SpoolStore.h"
#include "temp_folder.h"

using namespace corvell;
using namespace corvell::spool;

namespace {

// count rows: variable "V<(first + i) % variables>", value first + i.
std::vector<SpoolRow> Numbers(int first, int count, int variables) {
    std::vector<SpoolRow> rows;
    for (int i = 0; i < count; ++i) {
        SpoolRow row;
        row.project = u"Plant";
        for (const char c : "V" + std::to_string((first + i) % variables)) row.variable.push_back(c);
        row.value = first + i;
        row.time = 1700000000 + first + i;
        rows.push_back(row);
    }
    return rows;
}

struct Fixture {
    TempFolder folder;
    RecordingLogger logger;
    Log log{&logger};

    std::unique_ptr<SpoolStore> Open(std::uint64_t budget = 1ull << 30, std::size_t conflateRows = 65536) {
        SpoolOptions options;
        options.conflateRows = conflateRows;
        options.path = folder.Path("spool.db");
        options.budgetBytes = budget;
        options.freeFloorBytes = 0;
        options.groupRows = 100;
        options.nowMs = [] { return std::int64_t{1'700'000'000'000}; };
        options.freeBytes = [](const std::string&) { return UINT64_MAX; };
        return SpoolStore::Open(options, log);
    }
};

std::vector<std::uint64_t> Sequences(const std::vector<SpoolRow>& rows) {
    std::vector<std::uint64_t> sequences;
    for (const auto& row : rows) sequences.push_back(row.sequence);
    return sequences;
}

std::vector<std::uint64_t> Span(std::uint64_t first, std::uint64_t last) {
    std::vector<std::uint64_t> sequences;
    for (std::uint64_t s = first; s <= last; ++s) sequences.push_back(s);
    return sequences;
}

}  // namespace

TEST(SpoolCrc, MatchesTheStandardCheckValuesAndTheBitwiseForm) {
    const struct {
        std::string bytes;
        std::uint32_t crc;
    } known[] = {
        {"", 0},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& k : known) EXPECT_EQ(Crc32(k.bytes.data(), k.bytes.size()), k.crc) << k.bytes;

    // Every length and alignment around the eight-byte steps, against one bit at a time.
    std::string bytes;
    for (int i = 0; i < 64; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    for (std::size_t offset = 0; offset < 8; ++offset) {
        for (std::size_t size = 0; offset + size <= bytes.size(); ++size) {
            std::uint32_t crc = 0xFFFFFFFFu;
            for (std::size_t i = offset; i < offset + size; ++i) {
                crc ^= static_cast<unsigned char>(bytes[i]);
                for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
            }
            EXPECT_EQ(Crc32(bytes.data() + offset, size), ~crc) << offset << "+" << size;
        }
    }
}

// 250 rows in groups of 100 (sequences 1..100, 101..200, 201..250), then
// removals and reopens: the rows left, the counts and the groups kept.
TEST(SpoolRemoval, PartRemovalsKeepTheGroupAndEveryCount) {
    enum Op { Reopen = -1 };
    const struct Case {
        const char* name;
        std::vector<long long> ops;  // a sequence to remove through, or Reopen
        std::uint64_t firstLeft;     // the oldest sequence still stored
        std::uint64_t groups;        // stored
    } cases[] = {
        {"inside the first group", {50}, 51, 3},
        {"inside, reopen", {50, Reopen}, 51, 3},
        {"twice inside one group, reopen between", {30, Reopen, 70}, 71, 3},
        {"an older sequence again changes nothing", {70, 30}, 71, 3},
        {"the first group's end", {50, 100}, 101, 2},
        {"from inside one group into the next", {50, 150, Reopen}, 151, 2},
        {"across two groups at once", {199}, 200, 2},
        {"everything", {50, 250, Reopen}, 251, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto store = f.Open();
        ASSERT_TRUE(store);
        auto rows = Numbers(0, 250, 1000);
        ASSERT_TRUE(store->Append(rows));
        const auto written = store->Stats().bytesWritten;
        for (const long long op : c.ops) {
            if (op == Reopen) {
                store.reset();
                store = f.Open();
                ASSERT_TRUE(store);
            } else {
                ASSERT_TRUE(store->Remove(static_cast<std::uint64_t>(op)));
            }
        }
        const auto stats = store->Stats();
        EXPECT_EQ(Sequences(store->Peek(1000)), Span(c.firstLeft, 250));
        EXPECT_EQ(stats.rows, 251 - c.firstLeft);
        EXPECT_EQ(stats.groups, c.groups);
        // Nothing is written again by a removal.
        EXPECT_EQ(stats.bytesWritten, stats.committed > 0 ? written : 0);
        const auto check = store->Verify();
        EXPECT_EQ(check.rows, 251 - c.firstLeft);
        EXPECT_EQ(check.firstSequence, c.firstLeft <= 250 ? c.firstLeft : 0);
        if (stats.committed > 0) {
            EXPECT_EQ(stats.sent, c.firstLeft - 1);
            ExpectAccounted(*store);
        }
        // Later rows are never taken for removed ones.
        auto more = Numbers(250, 10, 1000);
        ASSERT_TRUE(store->Append(more));
        EXPECT_EQ(Sequences(store->Peek(1000)), Span(c.firstLeft, 260));
    }
}

TEST(SpoolRemoval, ARemovalPastTheLastRowDoesNotSwallowLaterRows) {
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store);
    auto rows = Numbers(0, 30, 1000);
    ASSERT_TRUE(store->Append(rows));
    ASSERT_TRUE(store->Remove(UINT32_MAX));
    store.reset();
    store = f.Open();
    ASSERT_TRUE(store);
    auto more = Numbers(30, 5, 1000);
    ASSERT_TRUE(store->Append(more));
    EXPECT_EQ(Sequences(store->Peek(1000)), Span(31, 35));
    EXPECT_EQ(store->Stats().rows, 5u);
}

TEST(SpoolRemoval, PeekAfterASequenceReadsOnlyTheRowsAfterIt) {
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store);
    auto rows = Numbers(0, 250, 1000);
    ASSERT_TRUE(store->Append(rows));
    ASSERT_TRUE(store->Remove(20));
    const struct {
        std::uint64_t after;
        std::size_t max;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {0, 5, Span(21, 25)},     // removed rows are skipped
        {10, 5, Span(21, 25)},    // so are they when asked for
        {95, 10, Span(96, 105)},  // across a group's end
        {245, 100, Span(246, 250)}, {250, 10, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Sequences(store->Peek(c.max, c.after)), c.expected) << c.after;
}

// Conflation and drops at the budget take a partly removed oldest group like
// any other: its removed rows neither come back nor count twice.
TEST(SpoolRemoval, TheBudgetAfterAPartRemovalCountsEveryChangeOnce) {
    Fixture f;
    auto store = f.Open(40'000);
    ASSERT_TRUE(store);
    auto first = Numbers(0, 100, 10);
    ASSERT_TRUE(store->Append(first));
    ASSERT_TRUE(store->Remove(40));
    for (int i = 1; i <= 20; ++i) {
        auto rows = Numbers(i * 100, 100, 10);
        ASSERT_TRUE(store->Append(rows));
    }
    const auto stats = store->Stats();
    EXPECT_GT(stats.conflated + stats.droppedBudget, 0u);
    EXPECT_EQ(stats.sent, 40u);
    const auto left = store->Peek(100000);
    ASSERT_FALSE(left.empty());
    EXPECT_GT(left.front().sequence, 40u);
    ExpectAccounted(*store);
    store.reset();
    store = f.Open(40'000);
    ASSERT_TRUE(store);
    EXPECT_EQ(Sequences(store->Peek(100000)), Sequences(left));
    EXPECT_EQ(store->Verify().rows, left.size());
}

// A partly removed oldest group that then fails its checksum: only its rows
// not removed count as lost.
TEST(SpoolRemoval, ADamagedPartlyRemovedGroupLosesOnlyItsRest) {
    Fixture f;
    auto store = f.Open();
    ASSERT_TRUE(store);
    auto rows = Numbers(0, 200, 1000);
    ASSERT_TRUE(store->Append(rows));
    ASSERT_TRUE(store->Remove(30));
    store.reset();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(f.folder.Path("spool.db").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "UPDATE groups SET crc = crc + 1 WHERE first = 1", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    store = f.Open();
    ASSERT_TRUE(store);
    EXPECT_EQ(Sequences(store->Peek(1000)), Span(101, 200));
    const auto stats = store->Stats();
    EXPECT_EQ(stats.droppedDamaged, 70u);
    EXPECT_EQ(stats.rows, 100u);
}

// With budget keeping off Append (the sender's way), Append only holds the
// hard limit; KeepBudget folds at most conflateRows rows a step, oldest
// first, until the backlog is below the conflation share, and every change
// stays counted.
TEST(SpoolBudgetSteps, AppendLeavesConflationToBoundedSteps) {
    Fixture f;
    auto store = f.Open(60'000, 100);
    ASSERT_TRUE(store);
    store->KeepBudgetInAppend(false);
    int produced = 0;
    while (store->Stats().bytes < 55'000) {
        auto rows = Numbers(produced, 100, 10);
        ASSERT_TRUE(store->Append(rows));
        produced += 100;
    }
    // Above the conflation share, Append has not conflated.
    EXPECT_EQ(store->Stats().conflated, 0u);
    int steps = 0;
    std::uint64_t folded = 0;
    while (store->BudgetDue() && steps < 1000) {
        store->KeepBudget();
        ++steps;
        const auto stats = store->Stats();
        // A step folds one group of 100 rows of 10 variables: 90 changes, never more.
        EXPECT_LE(stats.conflated - folded, 90u);
        folded = stats.conflated;
    }
    EXPECT_GT(steps, 1);
    EXPECT_FALSE(store->BudgetDue());
    EXPECT_EQ(store->Stats().droppedBudget, 0u);
    ExpectAccounted(*store);
    // Per variable, the rows keep rising values and stand for every change made.
    std::vector<std::uint64_t> changes(10, 0);
    std::vector<double> last(10, -1);
    for (const auto& row : store->Peek(1'000'000)) {
        const int variable = static_cast<int>(row.value) % 10;
        EXPECT_GT(row.value, last[variable]);
        last[variable] = row.value;
        changes[variable] += row.changes;
    }
    for (int v = 0; v < 10; ++v) {
        EXPECT_EQ(changes[v], static_cast<std::uint64_t>(produced / 10)) << v;
        EXPECT_EQ(last[v], produced - 10 + v);
    }
}

TEST(SpoolBudgetSteps, AppendAloneHoldsTheHardLimitAndKeepsTheNewest) {
    Fixture f;
    auto store = f.Open(30'000);
    ASSERT_TRUE(store);
    store->KeepBudgetInAppend(false);
    int produced = 0;
    for (int i = 0; i < 60; ++i) {
        auto rows = Numbers(produced, 50, 1'000'000);  // nothing repeats
        ASSERT_TRUE(store->Append(rows));
        produced += 50;
        ASSERT_LE(store->Stats().bytes, 30'000u);
        EXPECT_EQ(store->Peek(1'000'000).back().value, produced - 1);
    }
    EXPECT_GT(store->Stats().droppedBudget, 0u);
    EXPECT_EQ(store->Stats().conflated, 0u);
    ExpectAccounted(*store);
    int records = 0;
    for (const auto& e : f.logger.Errors()) records += e.find("dropped") != std::string::npos;
    EXPECT_EQ(records, 1);
}

// A long outage: the steps' outputs fold again into one another, so the
// backlog keeps collapsing to about one row per variable instead of filling
// the budget with conflated rows and dropping them.
TEST(SpoolBudgetSteps, ConflatedRowsFoldAgainAcrossSteps) {
    Fixture f;
    auto store = f.Open(60'000, 100);
    ASSERT_TRUE(store);
    store->KeepBudgetInAppend(false);
    int produced = 0;
    for (int i = 0; i < 400; ++i) {
        auto rows = Numbers(produced, 100, 10);
        ASSERT_TRUE(store->Append(rows));
        produced += 100;
        for (int steps = 0; store->BudgetDue() && steps < 1000; ++steps) store->KeepBudget();
    }
    const auto stats = store->Stats();
    EXPECT_GT(stats.conflated, 0u);
    EXPECT_EQ(stats.droppedBudget, 0u);
    ExpectAccounted(*store);
    // Each change folded is counted once, however often its row was folded again.
    EXPECT_EQ(stats.conflated + stats.rows, stats.committed);
    std::vector<std::uint64_t> changes(10, 0);
    for (const auto& row : store->Peek(1'000'000)) changes[static_cast<int>(row.value) % 10] += row.changes;
    for (int v = 0; v < 10; ++v) EXPECT_EQ(changes[v], static_cast<std::uint64_t>(produced / 10)) << v;
}
