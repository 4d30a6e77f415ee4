// The spool store's write and read paths alone, in one process: rows per
// second of Append (the module's worker), of Peek and Remove (the sender),
// and both interleaved as the sender drains while the worker appends.
//
//   build/release/bin/spool_bench [ROWS] [BATCH] [MESSAGE]
//   build/release/bin/spool_bench --budget MIB [BATCH]
//
// ROWS rows in all (default 2,000,000), appended BATCH at a time (default
// 2,000, about what the worker hands over at 200,000/s), sent MESSAGE at a
// time (default 2,500, about a 256 KiB JSON message). The database goes to a
// fresh folder under the system's temporary folder and is removed after.
//
// --budget appends (nothing is sent, as in an outage) until the backlog
// nears a budget of MIB MiB, then conflates it step by step, and prints the
// longest step: the longest an Append of the module's worker waits then.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "spool/SpoolStore.h"

using namespace corvell;
using namespace corvell::spool;

namespace {

double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Names {
    std::vector<std::u16string> variables;
    explicit Names(int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = "Area" + std::to_string(i % 10) + ".Line.Counter" + std::to_string(i);
            variables.emplace_back(name.begin(), name.end());
        }
    }
};

std::vector<Row> Batch(const Names& names, std::size_t size, std::size_t& at) {
    static const std::u16string project = u"Plant";
    std::vector<Row> rows(size);
    for (auto& row : rows) {
        row.project = project;
        row.variable = names.variables[at % names.variables.size()];
        row.value = static_cast<double>(at % 1000) * 0.5;
        row.time = 1700000000 + static_cast<std::int64_t>(at / 100000);
        row.milliseconds = static_cast<std::uint16_t>(at % 1000);
        ++at;
    }
    return rows;
}

}  // namespace

// Appends (budget keeping off Append, as the sender has it) until the backlog
// is above the conflation share, then keeps the budget step by step as the
// sender's sync thread does: the longest step is the longest wait of an Append.
int Conflation(std::uint64_t budgetMiB, std::size_t batch) {
    const auto folder = std::filesystem::temp_directory_path() / ("spool_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Log log(nullptr);
    SpoolOptions options;
    options.path = (folder / "bench.db").string();
    options.budgetBytes = budgetMiB << 20;
    auto store = SpoolStore::Open(options, log);
    if (!store) {
        std::fprintf(stderr, "spool_bench: cannot open %s\n", options.path.c_str());
        return 1;
    }
    store->KeepBudgetInAppend(false);
    const Names names(10000);
    std::size_t at = 0;
    double longestAppend = 0;
    const double t0 = Now();
    while (!store->BudgetDue()) {
        const double a0 = Now();
        store->Append(Batch(names, batch, at));
        longestAppend = std::max(longestAppend, Now() - a0);
    }
    const double appended = Now() - t0;
    const auto before = store->Stats();
    int steps = 0;
    double longestStep = 0;
    const double c0 = Now();
    while (store->BudgetDue()) {
        const double s0 = Now();
        store->KeepBudget();
        longestStep = std::max(longestStep, Now() - s0);
        ++steps;
    }
    const double conflating = Now() - c0;
    const auto stats = store->Stats();
    std::printf(
        "budget %llu MiB: %zu rows (%llu bytes) appended in %.1f s, the longest Append %.3f s; conflated in "
        "%d steps, %.1f s in all, the longest step %.3f s; %llu changes folded, %llu dropped, %llu bytes "
        "left\n",
        static_cast<unsigned long long>(budgetMiB), at, static_cast<unsigned long long>(before.bytes), appended,
        longestAppend, steps, conflating, longestStep, static_cast<unsigned long long>(stats.conflated),
        static_cast<unsigned long long>(stats.droppedBudget), static_cast<unsigned long long>(stats.bytes));

    // The outage goes on for twice as long again, the budget kept after each Append as the sync
    // thread keeps it: conflated rows fold again, and the newest are never dropped.
    const std::size_t more = 2 * at;
    const std::size_t end = at + more;
    double longest = 0;
    const double o0 = Now();
    while (at < end) {
        store->Append(Batch(names, batch, at));
        while (store->BudgetDue()) {
            const double s0 = Now();
            const bool again = store->KeepBudget();
            longest = std::max(longest, Now() - s0);
            if (!again) break;
        }
    }
    const auto after = store->Stats();
    std::printf(
        "then %zu rows more in %.1f s: the longest step %.3f s; %llu changes folded in all, %llu dropped, "
        "%llu rows (%llu bytes) left\n",
        more, Now() - o0, longest, static_cast<unsigned long long>(after.conflated),
        static_cast<unsigned long long>(after.droppedBudget), static_cast<unsigned long long>(after.rows),
        static_cast<unsigned long long>(after.bytes));
    store.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 2 && std::string(argv[1]) == "--budget")
        return Conflation(std::strtoull(argv[2], nullptr, 10), argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000);
    const std::size_t total = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
    const std::size_t batch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
    const std::size_t message = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2500;
    const auto folder = std::filesystem::temp_directory_path() / ("spool_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    Log log(nullptr);
    SpoolOptions options;
    options.path = (folder / "bench.db").string();
    options.budgetBytes = 4ull << 30;  // the runs below never reach it
    auto store = SpoolStore::Open(options, log);
    if (!store) {
        std::fprintf(stderr, "spool_bench: cannot open %s\n", options.path.c_str());
        return 1;
    }
    const Names names(10000);
    std::size_t at = 0;

    // Append alone: the backlog of an outage building up.
    double t0 = Now();
    while (at < total / 2) store->Append(Batch(names, batch, at));
    const double appendSeconds = Now() - t0;
    std::printf("append  %zu rows in batches of %zu: %.0f rows/s\n", at, batch,
                static_cast<double>(at) / appendSeconds);

    // The sender alone: Peek a message's rows, Remove them.
    t0 = Now();
    std::size_t drained = 0;
    double peekSeconds = 0;
    while (drained < at / 2) {
        const double p0 = Now();
        const auto rows = store->Peek(message);
        peekSeconds += Now() - p0;
        if (rows.empty()) break;
        store->Remove(rows.back().sequence);
        drained += rows.size();
    }
    double seconds = Now() - t0;
    std::printf("drain   %zu rows in messages of %zu: %.0f rows/s (Peek %.0f%% of it)\n", drained, message,
                static_cast<double>(drained) / seconds, 100 * peekSeconds / seconds);

    // Both, as in a steady run: a batch in, a message's worth out.
    t0 = Now();
    std::size_t moved = 0;
    while (at < total) {
        store->Append(Batch(names, batch, at));
        const auto rows = store->Peek(message);
        if (!rows.empty()) store->Remove(rows.back().sequence);
        moved += batch;
        if (at % 200000 < batch) store->Sync();
    }
    seconds = Now() - t0;
    const auto stats = store->Stats();
    std::printf("steady  %zu rows appended beside the sender: %.0f rows/s; %.1f bytes written per row committed\n",
                moved, static_cast<double>(moved) / seconds,
                static_cast<double>(stats.bytesWritten) / static_cast<double>(stats.committed));
    store.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    return 0;
}
