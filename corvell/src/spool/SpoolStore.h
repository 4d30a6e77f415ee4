#pragma once
// A connection's durable backlog: the rows a send took, kept in one SQLite
// database (WAL mode) until the service has accepted them.
//
// Rows are kept as the client received them (not encoded for any body
// format), in groups of many rows per database row. Each group carries the
// sequence numbers of its rows (first and last in columns), the number of
// changes it stands for and a CRC-32 of its bytes. Sequence numbers rise by
// one per row committed and never repeat within an epoch; the epoch is a
// random number drawn when the database is created, so a fresh database
// after damage never reuses a message id.
//
// Durability: every Append is one transaction, so a process that dies
// (kill -9 included) loses nothing Append reported committed. The file
// system is asked to write through (fsync) only by Sync, which the owner
// calls at its sync interval: a power loss loses at most what was appended
// since the last Sync.
//
// Budget: the bytes of the stored groups (plus a fixed overhead per group)
// stay under budgetBytes. Above conflateFraction of it, the oldest part of
// the backlog is collapsed to the last value per variable, a bounded step at
// a time (by default inside Append; an owner with a thread to spare calls
// KeepBudget there instead); when that is not enough, the oldest groups are
// dropped. The group an Append just wrote is never dropped, and every row
// given up is counted by reason and recorded once per event.
//
// Threads: one thread at a time; the owner serialises Append, Peek, Remove
// and the rest. Sync alone may run beside them, on one other thread.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "private/Log.h"
#include "private/RowFormats.h"

namespace corvell::spool {

// One stored row, owning its texts. changes > 1: a conflated row standing
// for that many changes of its variable, of which it is the last.
struct SpoolRow {
    std::u16string project;
    std::u16string variable;
    double value = 0;
    std::u16string text;
    bool isText = false;
    std::int64_t time = 0;
    std::uint16_t milliseconds = 0;
    std::uint64_t status = 0;
    std::uint32_t changes = 1;
    std::uint64_t sequence = 0;  // set by the store

    static SpoolRow From(const Row& row);
    Row View() const;
};

struct SpoolOptions {
    std::string path;                          // the database file
    std::uint64_t budgetBytes = 1ull << 30;    // stored bytes at most
    double conflateFraction = 0.8;             // conflation starts above this share of the budget
    std::uint64_t freeFloorBytes = 64u << 20;  // never leave less free on the file system
    std::size_t groupRows = 4096;              // rows per group at most
    std::size_t conflateRows = 65536;          // rows one conflation step folds at most (bounds its time)
    int keepDamaged = 3;                       // damaged files kept aside at most
    // Milliseconds since 1970 (commit times, the oldest row's age, names of files moved aside).
    std::function<std::int64_t()> nowMs;
    // Free bytes of the folder's file system; tests stand in for a full disk.
    std::function<std::uint64_t(const std::string& folder)> freeBytes;
};

enum class SpoolState { Ok, Degraded, Failed };
const char* StateName(SpoolState state);

struct SpoolStats {
    std::uint64_t epoch = 0;
    std::uint64_t bytes = 0;    // stored, as counted against the budget
    std::uint64_t rows = 0;     // stored rows
    std::uint64_t groups = 0;   // stored groups
    std::int64_t oldestMs = 0;  // commit time of the oldest stored row; 0: none
    // Since the store was opened:
    std::uint64_t committed = 0;  // changes appended
    std::uint64_t sent = 0;       // changes removed as delivered
    // Changes folded into a later value of their variable. They stay counted in
    // the row that stands for them, so committed = stored + sent + dropped
    // (budget, damaged, refused).
    std::uint64_t conflated = 0;
    std::uint64_t droppedBudget = 0;   // changes dropped at the byte budget or the free-space floor
    std::uint64_t droppedDamaged = 0;  // changes in groups that failed their checksum, or in a file moved aside
    std::uint64_t droppedRefused = 0;  // changes the service refused for good (malformed, too large alone)
    std::uint64_t refused = 0;         // changes of Appends that failed (the caller keeps them)
    std::uint64_t resends = 0;         // claims of a range already claimed once
    std::uint64_t syncs = 0;           // fsyncs asked for
    std::uint64_t bytesWritten = 0;    // group bytes written, conflation rewrites included
    SpoolState state = SpoolState::Ok;
};

// What Open found.
struct OpenReport {
    bool created = false;         // a new database was made
    bool movedAside = false;      // the file found was damaged and moved aside
    std::string asidePath;        // where it went
    std::uint64_t lostBytes = 0;  // size of the file moved aside
    std::uint64_t lostRows = 0;   // rows it held, when it could still tell
};

// A range of rows handed to one message. Its id is fixed when the range is
// claimed and stays the same for every resend, across restarts too.
struct Claim {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    std::uint32_t attempts = 0;
    std::string messageId;
};

class SpoolStore {
public:
    // Opens or creates the database. A file that is not a database, fails
    // its check or holds a damaged schema is moved aside (renamed, the
    // newest keepDamaged kept), recorded with what it held, and a fresh one
    // is made. Null when no database can be made at all (the folder cannot
    // be written) or another process holds the spool (its lock file,
    // PATH.lock, which the store holds while open); the reason is logged.
    static std::unique_ptr<SpoolStore> Open(SpoolOptions options, Log& log, OpenReport* report = nullptr);
    ~SpoolStore();

    SpoolStore(const SpoolStore&) = delete;
    SpoolStore& operator=(const SpoolStore&) = delete;

    // Stores rows as one or more groups in one transaction, then keeps the
    // budget. false: nothing of them was stored (disk full, I/O error, the
    // rows alone exceed the budget); logged once per run of failures.
    bool Append(const std::vector<Row>& rows);
    // The same for rows the caller owns: their sequence numbers are set, and
    // they stay the caller's either way.
    bool Append(std::vector<SpoolRow>& rows);

    // Asks the file system to write through what was committed (a checkpoint
    // of the write-ahead log on a connection of its own). It may run on
    // another thread than the other operations, beside them: a write never
    // waits for the disk. false on an I/O error (logged).
    bool Sync();

    // The oldest stored rows after sequence after, in commit order, at most
    // maxRows. Groups that fail their checksum are dropped, counted and
    // logged on the way.
    std::vector<SpoolRow> Peek(std::size_t maxRows, std::uint64_t after = 0);

    // Fixes the range of the next message and its id before it is sent. A
    // range claimed before (by this process or one before it) keeps its id;
    // claiming it again counts a resend.
    std::optional<Claim> ClaimRange(std::uint64_t first, std::uint64_t last);
    // The claim written and not yet removed, if any (after a restart: the
    // range to send first, whole).
    std::optional<Claim> PendingClaim();

    // Removes the rows up to and including sequence, and the claim they
    // cover: counted sent when the service accepted them (delivered), else
    // dropped as refused by the service for good.
    bool Remove(std::uint64_t throughSequence, bool delivered = true);

    // One bounded step of keeping the budget: conflates the oldest rows not
    // yet conflated (at most conflateRows of them), else drops the oldest
    // groups when over the budget. true when another step is due.
    bool KeepBudget();
    // Whether KeepBudget has work: above the conflation share, or an
    // episode at the budget still to be closed with its record.
    bool BudgetDue() const { return m_stats.bytes > Soft() || m_conflating || m_atBudget; }
    // true (the default): Append keeps the budget itself, step after step.
    // false: Append drops only what the hard limit asks, and the owner calls
    // KeepBudget on a thread of its own, so no Append waits for conflation.
    void KeepBudgetInAppend(bool inAppend) { m_budgetInAppend = inAppend; }

    SpoolStats Stats() const {
        SpoolStats stats = m_stats;
        stats.syncs = m_syncs.load();
        return stats;
    }
    // Rises whenever stored rows change other than by Append and Remove
    // (conflation, drops, damaged groups): rows read before are stale then.
    std::uint64_t Generation() const { return m_generation; }
    const std::string& Path() const { return m_options.path; }

    // Reads every group and checks it; for the inspect command. Counts
    // only, nothing is changed.
    struct Check {
        std::uint64_t groups = 0;
        std::uint64_t rows = 0;
        std::uint64_t changes = 0;
        std::uint64_t badGroups = 0;
        std::uint64_t firstSequence = 0;
        std::uint64_t lastSequence = 0;
        std::string integrity;  // SQLite's own check: "ok" or what it found
    };
    Check Verify();

    static std::string MessageId(std::uint64_t epoch, std::uint64_t first, std::uint64_t last);

    // A spool file read without changing it (opened read-only, nothing moved
    // aside), for the inspect command.
    struct Inspection {
        bool opened = false;
        std::string error;  // why it could not be read
        SpoolStats stats;   // epoch, bytes, rows, groups, oldestMs
        Check check;
        std::optional<Claim> claim;
    };
    static Inspection Inspect(const std::string& path);

private:
    SpoolStore(SpoolOptions options, Log& log, sqlite3* db);

    bool Prepare();
    bool LoadState();
    bool WriteGroup(const std::vector<SpoolRow>& rows, std::uint64_t firstSequence, std::int64_t createdMs);
    bool WriteEncoded(const SpoolRow* begin, const SpoolRow* end, std::uint64_t firstSequence, std::int64_t createdMs,
                      const std::string& bytes);
    bool Conflate(std::uint64_t newestFirst);
    void DropOldest(std::uint64_t newestFirst, std::uint64_t target);
    bool Exec(const char* sql);
    // The statement for sql (a literal: its address is the key), prepared on its first use and kept.
    sqlite3_stmt* Cached(const char* sql);
    void Fail(const char* what);
    void Report(std::string_view text, bool error);
    std::uint64_t Soft() const;

    SpoolOptions m_options;
    Log& m_log;
    sqlite3* m_db = nullptr;
    sqlite3* m_syncDb = nullptr;  // Sync's own connection, opened by its first call
    int m_lockFd = -1;            // holds the spool's lock file while the store is open
    bool m_syncFailing = false;   // Sync's own: a run of failed write-throughs is logged once
    std::atomic<std::uint64_t> m_syncs{0};
    SpoolStats m_stats;
    std::uint64_t m_nextSequence = 1;
    // Rows up to this sequence are removed; the oldest group may still hold some of them, which
    // reads skip. Of that group, m_headRemovedRows rows standing for m_headRemovedChanges changes.
    std::uint64_t m_removed = 0;
    std::uint64_t m_newestFirst = 0;  // the first sequence of the last Append: budget keeping spares its rows
    bool m_budgetInAppend = true;
    // Folding the conflated part again: where the pass goes on, what it folded, and whether the
    // last whole pass folded nothing (then none runs until fresh rows are conflated).
    std::uint64_t m_refoldAfter = 0;
    std::uint64_t m_refoldFolded = 0;
    bool m_refoldIdle = false;
    std::uint64_t m_headRemovedRows = 0;
    std::uint64_t m_headRemovedChanges = 0;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // see Cached
    std::uint64_t m_generation = 0;
    bool m_failing = false;     // a run of failed Appends is logged once
    bool m_atBudget = false;    // dropping at the budget is logged once per episode
    bool m_conflating = false;  // conflation is logged once per episode
};

// The file name for a connection: the entity (letters, digits, '-', '_'
// kept) and a digest of everything that tells two connections apart, so
// that connections to one entity with different keys or formats never
// share a file. The key enters only the digest.
std::string FileNameFor(std::string_view connectionString, std::string_view entity, bool eventHub, int format);

// CRC-32 (IEEE) of bytes.
std::uint32_t Crc32(const void* data, std::size_t size);

}  // namespace corvell::spool
