/*
 * Keeps pending rows in a SQLite file as checksummed, compactly encoded groups keyed by their
 * first sequence number, and hands them out, claims a range of them under a message id and removes
 * them once they are sent. Open takes an exclusive lock file, opens or creates the database and
 * moves a damaged file aside before starting afresh. Prepare and LoadState then rebuild the
 * in-memory counters: m_stats, m_nextSequence, m_newestFirst, m_removed and the partly removed
 * oldest group's counts. Append, Conflate, DropOldest, Peek and Remove keep these counters in step
 * with each transaction and restore a saved copy when one rolls back. The budget is kept by
 * folding the backlog to the last value per variable or by dropping the oldest groups, in both
 * cases only after the pending claim and before the newest group. Sync checkpoints the write-ahead
 * log on a second connection, and Inspect and Verify read a file read-only or by queries alone.
 */
#include "spool/SpoolStore.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "private/Utf.h"

namespace corvell::spool {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kGroupOverhead = 64;  // key, columns and page slack of one group, counted against the budget
// Stored under 'version' in meta; LoadState refuses a file holding any other non-zero version, and
// Open then treats that file as damaged.
constexpr int kSchemaVersion = 1;
constexpr int kRestartLogFrames = 4096;  // 16 MiB of write-ahead log
// First byte of every encoded group; DecodeGroup and CountThrough reject bytes that start with any
// other value.
constexpr unsigned char kGroupVersion = 1;

// One prepared statement, finalised when it goes.
class Statement {
public:
    // When preparing fails, m_stmt stays null, so Ok() is false and Step reports SQLITE_ERROR
    // instead of touching a null handle.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    // A statement the store keeps prepared: reset (its read ended) and unbound when this goes.
    explicit Statement(sqlite3_stmt* kept) : m_stmt(kept), m_kept(true) {}
    // An owned statement is finalised here. A kept one, which comes from SpoolStore::Cached, is
    // only reset and unbound: it ends its read and stays prepared for the next use.
    ~Statement() {
        if (!m_kept) {
            sqlite3_finalize(m_stmt);
        } else if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return m_stmt != nullptr; }
    sqlite3_stmt* get() const { return m_stmt; }
    void Bind(int index, std::int64_t value) { sqlite3_bind_int64(m_stmt, index, value); }
    // SQLITE_TRANSIENT makes SQLite copy the text, so a temporary string may be bound.
    void Bind(int index, const std::string& text) {
        sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    // SQLITE_STATIC does not copy: the bytes must stay alive until the statement has stepped, as
    // they do in WriteEncoded, where the caller's string outlives the insert.
    void BindBlob(int index, const std::string& bytes) {
        sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    }
    // Callers treat any result but SQLITE_ROW or SQLITE_DONE as a failure, including the one
    // returned for a statement that never prepared.
    int Step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    // The copy uses the column's byte count, so embedded NULs are kept; a NULL column gives an
    // empty string.
    std::string Text(int column) const {
        const auto* text = sqlite3_column_text(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(m_stmt, column))
                    : std::string();
    }
    // A zero-length blob comes back as a null pointer and gives an empty string, like a NULL
    // column.
    std::string Blob(int column) const {
        const void* blob = sqlite3_column_blob(m_stmt, column);
        return blob ? std::string(static_cast<const char*>(blob), sqlite3_column_bytes(m_stmt, column)) : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
    bool m_kept = false;
};

// Little-endian base 128: seven bits a byte, lowest first, with the high bit set on every byte but
// the last. For example, 300 is written as 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Length in UTF-16 units, then each unit low byte first: u"ab" becomes 0x02 'a' 0x00 'b' 0x00.
void PutText(std::string& out, std::u16string_view text) {
    PutVarint(out, text.size());
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
}

// Reads a group's bytes; every read is bounds-checked, so damaged bytes
// that passed the checksum still end in a clear failure.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}
    // Reads at most ten bytes (shifts 0 to 63). The read fails if the bytes run out or if the
    // tenth byte still has its high bit set. 0xAC 0x02 reads back as 44 | 2 << 7 = 300.
    bool Varint(std::uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (m_pos >= m_bytes.size()) return false;
            const auto byte = static_cast<unsigned char>(m_bytes[m_pos++]);
            value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }
    bool Byte(unsigned char& value) {
        if (m_pos >= m_bytes.size()) return false;
        value = static_cast<unsigned char>(m_bytes[m_pos++]);
        return true;
    }
    // The unit count is checked against half the bytes left before resizing, so a damaged count
    // can neither allocate a huge string nor read past the end.
    bool Text(std::u16string& text) {
        std::uint64_t units = 0;
        if (!Varint(units) || units > (m_bytes.size() - m_pos) / 2) return false;
        text.resize(units);
        for (auto& c : text) {
            c = static_cast<char16_t>(static_cast<unsigned char>(m_bytes[m_pos]) |
                                      (static_cast<unsigned char>(m_bytes[m_pos + 1]) << 8));
            m_pos += 2;
        }
        return true;
    }
    // Has the same bound as Text but only moves the position; CountThrough uses it to pass over
    // strings without copying them.
    bool SkipText() {
        std::uint64_t units = 0;
        if (!Varint(units) || units > (m_bytes.size() - m_pos) / 2) return false;
        m_pos += units * 2;
        return true;
    }
    // The 8 bytes are copied raw, in host byte order, just as EncodeGroup wrote them with memcpy.
    bool Double(double& value) {
        if (m_bytes.size() - m_pos < sizeof value) return false;
        std::memcpy(&value, m_bytes.data() + m_pos, sizeof value);
        m_pos += sizeof value;
        return true;
    }
    // DecodeGroup accepts a group only if its rows used up every byte, so trailing bytes count as
    // damage.
    bool AtEnd() const { return m_pos == m_bytes.size(); }

private:
    std::string_view m_bytes;
    std::size_t m_pos = 0;
};

// Maps signed to unsigned so small magnitudes stay short as varints: 0→0, -1→1, 1→2, -2→3.
std::uint64_t ZigZag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
// Reverses ZigZag: 3 gives 1 ^ -1 = -2.
std::int64_t UnZigZag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// Bits of the per-row flags byte: the row holds text rather than a double, and the project is
// omitted because it equals the previous row's.
enum RowFlags : unsigned char { kText = 1, kSameProject = 2 };

// Layout: a version byte and the row count, then for each row the sequence minus first, changes,
// flags, project (unless shared), variable, text or 8 raw double bytes, zig-zagged time,
// milliseconds and status. For rows 10 and 11 with first 10, the deltas are 0 and 1. Rows must be
// in rising sequence order and not fewer than one.
std::string EncodeGroup(const SpoolRow* begin, const SpoolRow* end, std::uint64_t first) {
    std::string out;
    // About 40 bytes a row plus the header, reserved up front so most groups need no reallocation.
    out.reserve(static_cast<std::size_t>(end - begin) * 40 + 8);
    out.push_back(static_cast<char>(kGroupVersion));
    PutVarint(out, static_cast<std::uint64_t>(end - begin));
    const std::u16string* project = nullptr;
    for (const SpoolRow* at = begin; at != end; ++at) {
        const SpoolRow& row = *at;
        PutVarint(out, row.sequence - first);
        PutVarint(out, row.changes);
        // Only the previous row is compared, so a run of rows from one project shares a single
        // copy, while alternating projects are written each time.
        const bool sameProject = project && *project == row.project;
        out.push_back(static_cast<char>((row.isText ? kText : 0) | (sameProject ? kSameProject : 0)));
        if (!sameProject) PutText(out, row.project);
        project = &row.project;
        PutText(out, row.variable);
        if (row.isText) {
            PutText(out, row.text);
        } else {
            char bytes[sizeof row.value];
            std::memcpy(bytes, &row.value, sizeof bytes);
            out.append(bytes, sizeof bytes);
        }
        PutVarint(out, ZigZag(row.time));
        PutVarint(out, row.milliseconds);
        PutVarint(out, row.status);
    }
    return out;
}

// Appends the group's rows to rows, which may already hold rows of earlier groups (Conflate
// gathers several). On failure, rows pushed before the failure stay in the vector.
bool DecodeGroup(std::string_view bytes, std::uint64_t first, std::vector<SpoolRow>& rows) {
    Reader in(bytes);
    unsigned char version = 0;
    std::uint64_t count = 0;
    // Every row takes several bytes, so a count above the byte length can only come from damage;
    // this cheap bound rejects it before the loop.
    if (!in.Byte(version) || version != kGroupVersion || !in.Varint(count) || count > bytes.size()) return false;
    const std::size_t start = rows.size();
    for (std::uint64_t i = 0; i < count; ++i) {
        SpoolRow row;
        std::uint64_t delta = 0, changes = 0, ms = 0, time = 0;
        unsigned char flags = 0;
        if (!in.Varint(delta) || !in.Varint(changes) || !in.Byte(flags)) return false;
        if (flags & kSameProject) {
            // A shared project on this call's first row has nothing to copy from; rows of an
            // earlier group are never borrowed, since start marks where this group began.
            if (rows.size() == start) return false;
            row.project = rows.back().project;
        } else if (!in.Text(row.project)) {
            return false;
        }
        row.isText = flags & kText;
        if (!in.Text(row.variable)) return false;
        if (row.isText ? !in.Text(row.text) : !in.Double(row.value)) return false;
        // Milliseconds beyond 999 and changes of zero or beyond 32 bits cannot come from Append or
        // Conflate, so such rows mark the group as damaged.
        if (!in.Varint(time) || !in.Varint(ms) || !in.Varint(row.status) || ms > 999 || changes == 0 ||
            changes > UINT32_MAX)
            return false;
        row.time = UnZigZag(time);
        row.milliseconds = static_cast<std::uint16_t>(ms);
        row.changes = static_cast<std::uint32_t>(changes);
        row.sequence = first + delta;
        // Sequences must rise strictly within a group, as EncodeGroup writes them.
        if (rows.size() > start && row.sequence <= rows.back().sequence) return false;
        rows.push_back(std::move(row));
    }
    return in.AtEnd();
}

// Rows and changes of a group's bytes with sequences up to through, read
// without copying a text: what a removal up to the middle of a group takes.
bool CountThrough(std::string_view bytes, std::uint64_t first, std::uint64_t through, std::uint64_t& rows,
                  std::uint64_t& changes) {
    // Returns true as soon as it meets the first row past through, so the rest of the group is
    // neither read nor validated. For a group at 100 holding 100..109 with through 104, it gives 5
    // rows and the sum of their changes.
    Reader in(bytes);
    unsigned char version = 0;
    std::uint64_t count = 0;
    // Zeroed first so a failure never leaves stale totals behind.
    rows = changes = 0;
    if (!in.Byte(version) || version != kGroupVersion || !in.Varint(count) || count > bytes.size()) return false;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t delta = 0, rowChanges = 0, skipped = 0;
        unsigned char flags = 0;
        double value = 0;
        if (!in.Varint(delta) || !in.Varint(rowChanges) || !in.Byte(flags)) return false;
        if (first + delta > through) return true;
        if (!(flags & kSameProject) && !in.SkipText()) return false;
        if (!in.SkipText() || ((flags & kText) ? !in.SkipText() : !in.Double(value))) return false;
        // Time, milliseconds and status are read only to step past them.
        if (!in.Varint(skipped) || !in.Varint(skipped) || !in.Varint(skipped)) return false;
        ++rows;
        changes += rowChanges;
    }
    return true;
}

// f_bavail counts the blocks available to an unprivileged process, and f_frsize gives their size
// in bytes.
std::uint64_t FreeBytesOf(const std::string& folder) {
    struct statvfs info {};
    if (statvfs(folder.c_str(), &info) != 0) return UINT64_MAX;  // unknown: the budget alone bounds the file
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

// Wall-clock milliseconds; they name moved-aside files and stamp the groups' created times.
std::int64_t SystemNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A bare file name has no parent, so "." stands for the current directory for statvfs and the
// directory scan.
std::string Folder(const std::string& path) {
    const auto parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

// Table-driven, reflected CRC-32 with the usual initial and final inversion; every group's data is
// checked against the crc column both when it is written and when it is read.
std::uint32_t Crc32(const void* data, std::size_t size) {
    // Eight bytes a step (slicing by eight): every group is checked when written and when read.
    static const auto tables = [] {
        std::array<std::array<std::uint32_t, 256>, 8> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // t[0][i] is the bitwise CRC step applied to the single byte i.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (std::uint32_t i = 0; i < 256; ++i)
            for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    const auto* p = static_cast<const unsigned char*>(data);
    for (; size >= 8; size -= 8, p += 8) {
        // The next four bytes are read little-endian and folded into the running CRC; the four
        // after them need no CRC folded in.
        const std::uint32_t low = crc ^ (p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        const std::uint32_t high = p[4] | p[5] << 8 | p[6] << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        crc = tables[7][low & 0xFF] ^ tables[6][(low >> 8) & 0xFF] ^ tables[5][(low >> 16) & 0xFF] ^
              tables[4][low >> 24] ^ tables[3][high & 0xFF] ^ tables[2][(high >> 8) & 0xFF] ^
              tables[1][(high >> 16) & 0xFF] ^ tables[0][high >> 24];
    }
    // The last 0 to 7 bytes are handled one at a time with t[0].
    for (; size > 0; --size, ++p) crc = tables[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

// Copies the caller's row into owned strings. sequence and changes keep their defaults, and Append
// sets both.
SpoolRow SpoolRow::From(const Row& row) {
    SpoolRow out;
    out.project.assign(row.project);
    out.variable.assign(row.variable);
    out.value = row.value;
    out.text.assign(row.text);
    out.isText = row.isText;
    out.time = row.time;
    out.milliseconds = row.milliseconds;
    out.status = row.status;
    return out;
}

// The reverse of From, without sequence and changes.
Row SpoolRow::View() const {
    Row row;
    row.project = project;
    row.variable = variable;
    row.value = value;
    row.text = text;
    row.isText = isText;
    row.time = time;
    row.milliseconds = milliseconds;
    row.status = status;
    return row;
}

// The final return covers values outside the three named states.
const char* StateName(SpoolState state) {
    switch (state) {
    case SpoolState::Ok: return "ok";
    case SpoolState::Degraded: return "degraded";
    case SpoolState::Failed: return "failed";
    }
    return "unknown";
}

// Gives "spool-" + the entity cut to 64 characters, with each character outside letters, digits,
// '-' and '_' turned into '_', then '-', 16 hex digits of the SHA-256 of the connection string,
// entity, kind and format, and ".db". For example, entity "a/b" gives "spool-a_b-<16 hex>.db". Two
// settings that differ anywhere get different files even when their cut entity names match.
std::string FileNameFor(std::string_view connectionString, std::string_view entity, bool eventHub, int format) {
    std::string name = "spool-";
    for (const char c : entity.substr(0, 64)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_';
        name.push_back(plain ? c : '_');
    }
    std::string identity(connectionString);
    identity += '\n';
    identity += entity;
    identity += eventHub ? "\nhub\n" : "\nqueue\n";
    identity += std::to_string(format);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(identity.data(), identity.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    name.push_back('-');
    // Only the first 8 digest bytes are used, as two hex digits each.
    for (unsigned i = 0; i < 8 && i < length; ++i) {
        name.push_back(kHex[digest[i] >> 4]);
        name.push_back(kHex[digest[i] & 0xF]);
    }
    return name + ".db";
}

// The epoch as 16 hex digits, then first and last in decimal: epoch 0x1f with range 5..9 gives
// "000000000000001f-5-9". At most 58 characters, well inside the buffer. Each file draws its own
// epoch, so equal ranges in different files get different ids.
std::string SpoolStore::MessageId(std::uint64_t epoch, std::uint64_t first, std::uint64_t last) {
    char text[80];
    std::snprintf(text, sizeof text, "%016llx-%llu-%llu", static_cast<unsigned long long>(epoch),
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(last));
    return text;
}

// db may be null when opening failed; every method that touches the database checks m_db first.
SpoolStore::SpoolStore(SpoolOptions options, Log& log, sqlite3* db)
    : m_options(std::move(options)), m_log(log), m_db(db) {}

// The cached statements are finalised and the sync connection is closed before the main close. On
// a writable file, a TRUNCATE checkpoint copies the write-ahead log into the database and empties
// the log.
SpoolStore::~SpoolStore() {
    for (const auto& [sql, statement] : m_statements) sqlite3_finalize(statement);
    if (m_syncDb) sqlite3_close_v2(m_syncDb);
    if (m_db) {
        if (!sqlite3_db_readonly(m_db, "main"))
            sqlite3_exec(m_db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_close_v2(m_db);
    }
    if (m_lockFd >= 0) ::close(m_lockFd);  // after the database: the next owner finds it closed
}

namespace {

// Takes the spool's lock file (PATH.lock): one process at a time owns a
// spool, so a second gateway with the same settings neither takes the first
// one's file for damaged nor sends its rows under the same message ids. A
// lock of its own, because closing any other descriptor of the database
// would drop the locks SQLite holds on it. -1: not taken (logged).
int TakeOwnership(const std::string& path, Log& log) {
    // The lock file sits next to the database, never on the database itself.
    const std::string lockPath = path + ".lock";
    // O_NOFOLLOW refuses a symbolic link at the lock path, and O_CLOEXEC keeps the descriptor, and
    // so the lock, out of child processes.
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        log.Error("Spool " + path + " cannot be created: " + std::generic_category().message(errno));
        return -1;
    }
    // LOCK_NB makes a second process fail at once rather than wait for the first to exit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        log.Error("Spool " + path +
                  (error == EWOULDBLOCK ? std::string(" is in use by another process")
                                        : " cannot be locked: " + std::generic_category().message(error)) +
                  "; it is left as it is");
        return -1;
    }
    return fd;
}

// The lock's descriptor, closed unless the store opened takes it.
class Ownership {
public:
    explicit Ownership(int fd) : m_fd(fd) {}
    ~Ownership() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;
    bool Held() const { return m_fd >= 0; }
    // Hands the descriptor to the store and leaves -1 behind, so this destructor no longer closes
    // it.
    int Release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

}  // namespace

// Takes the lock first, then makes at most two attempts. If the existing file cannot be opened or
// fails Prepare or LoadState, it is moved aside and the second attempt creates a new one. A
// failure on a new file, or on the second attempt, returns null. The lock descriptor moves into
// the store only on success; otherwise Ownership closes it.
std::unique_ptr<SpoolStore> SpoolStore::Open(SpoolOptions options, Log& log, OpenReport* report) {
    // Callers may supply their own clock and free-space probe; when they don't, the system ones
    // are used.
    if (!options.nowMs) options.nowMs = SystemNowMs;
    if (!options.freeBytes) options.freeBytes = FreeBytesOf;
    OpenReport local;
    // The report is optional; when none is given, a local OpenReport receives the findings, and
    // all fields are cleared first.
    OpenReport& found = report ? *report : local;
    found = {};
    const std::string path = options.path;
    std::error_code error;
    // A failure here is ignored; it shows up when the lock file or the database cannot be opened.
    fs::create_directories(Folder(path), error);
    // Locking before any database access ensures a second process never opens, or moves aside, a
    // file that another process is using.
    Ownership ownership(TakeOwnership(path, log));
    if (!ownership.Held()) return nullptr;

    // Trace: on attempt 0, an existing file fails Prepare, its change count is read and it is
    // moved aside; attempt 1 finds no file, creates one and returns with created set.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool existed = fs::exists(path, error);
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
        // The store wraps db from the start, so on every path below its destructor closes the
        // database. When opening failed it holds null, and db is closed by hand.
        std::unique_ptr<SpoolStore> store(new SpoolStore(options, log, rc == SQLITE_OK ? db : nullptr));
        if (rc != SQLITE_OK) {
            const std::string why = db ? sqlite3_errmsg(db) : "out of memory";
            sqlite3_close_v2(db);
            // A file that existed but cannot be opened counts as damaged and falls through to the
            // move aside; a file that cannot even be created cannot be helped by that.
            if (!existed) {
                log.Error("Spool " + path + " cannot be created: " + why);
                return nullptr;
            }
        } else if (store->Prepare() && store->LoadState()) {
            found.created = !existed;
            store->m_lockFd = ownership.Release();
            return store;
        } else if (!existed || attempt > 0) {
            log.Error("Spool " + path + " cannot be created: " + sqlite3_errmsg(db));
            return nullptr;
        } else {
            // What it held, if it can still tell.
            Statement count(db, "SELECT coalesce(sum(changes), 0) FROM groups");
            if (count.Ok() && count.Step() == SQLITE_ROW) found.lostRows = static_cast<std::uint64_t>(count.Int(0));
        }
        store.reset();  // closes the damaged database before it is moved

        found.movedAside = true;
        // An unreadable size is reported as 0 bytes.
        found.lostBytes = fs::file_size(path, error);
        if (error) found.lostBytes = 0;
        // The millisecond suffix makes each name unique per move and lets the names sort by age.
        found.asidePath = path + ".damaged-" + std::to_string(options.nowMs());
        fs::rename(path, found.asidePath, error);
        if (error) {
            log.Error("Spool " + path + " is damaged and cannot be moved aside: " + error.message());
            return nullptr;
        }
        // The log moves along so the aside copy keeps its committed but uncheckpointed writes; the
        // shared-memory file only indexes the log, and SQLite rebuilds it.
        fs::rename(path + "-wal", found.asidePath + "-wal", error);
        fs::remove(path + "-shm", error);
        log.Error("Spool " + path + " was damaged and is moved aside to " + found.asidePath + ": " +
                  std::to_string(found.lostBytes) + " bytes, " +
                  (found.lostRows ? std::to_string(found.lostRows) + " changes" : std::string("changes uncounted")) +
                  " lost; a new spool starts");

        // Keep the newest few damaged files.
        std::vector<fs::path> aside;
        // The "-wal" companions are left out of the list, so each damaged database is counted once
        // and its log is removed together with it.
        const std::string prefix = fs::path(path).filename().string() + ".damaged-";
        for (const auto& entry : fs::directory_iterator(Folder(path), error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) == 0 && name.find("-wal") == std::string::npos) aside.push_back(entry.path());
        }
        // Sorted by the numeric millisecond suffix, oldest first.
        std::sort(aside.begin(), aside.end(), [&](const fs::path& a, const fs::path& b) {
            return std::stoll(a.filename().string().substr(prefix.size())) <
                   std::stoll(b.filename().string().substr(prefix.size()));
        });
        // Removes all but the newest keepDamaged files: with 5 files and keepDamaged 3, the two
        // oldest go. With keepDamaged 0, every aside file goes, including the one just moved.
        for (std::size_t i = 0; i + options.keepDamaged < aside.size(); ++i) {
            fs::remove(aside[i], error);
            fs::remove(aside[i].string() + "-wal", error);
        }
    }
    // Both attempts ended without a usable store.
    return nullptr;
}

// Prepared on first use and kept until the destructor finalises it. Callers wrap the statement in
// a kept Statement, which resets and unbinds it after each use.
sqlite3_stmt* SpoolStore::Cached(const char* sql) {
    if (!m_db) return nullptr;
    auto& statement = m_statements[sql];
    if (!statement) sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);  // null again on failure: Step fails
    return statement;
}

// False both without a database and on any SQLite error; errors are not logged here.
bool SpoolStore::Exec(const char* sql) {
    return m_db && sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SpoolStore::Prepare() {
    if (!m_db) return false;
    // Extended result codes add detail to failures, while SQLITE_ROW and SQLITE_DONE stay as they
    // are, so the Step checks still hold.
    sqlite3_extended_result_codes(m_db, 1);
    // The sync connection holds its locks briefly; a write waits for them rather than fail.
    sqlite3_busy_timeout(m_db, 2000);
    // auto_vacuum takes effect only on a new file; the rest on every open.
    if (!Exec("PRAGMA auto_vacuum=INCREMENTAL") || !Exec("PRAGMA journal_mode=WAL") ||
        !Exec("PRAGMA synchronous=NORMAL") || !Exec("PRAGMA journal_size_limit=8388608") ||
        !Exec("PRAGMA wal_autocheckpoint=0"))  // Sync checkpoints, beside the writes
        return false;
    // A hard cap on the file beside the budget: SQLite refuses to grow past it.
    const std::uint64_t capPages = (m_options.budgetBytes + m_options.budgetBytes / 2) / 4096 + 2048;
    // The cap counts pages of 4096 bytes, SQLite's default page size: 1.5 times the budget plus
    // 2048 spare pages. A 104857600-byte budget gives 157286400 / 4096 + 2048 = 40448 pages.
    const std::string cap = "PRAGMA max_page_count=" + std::to_string(capPages);
    if (!Exec(cap.c_str())) return false;
    {
        // quick_check(1) stops at the first problem. A damaged file fails here, and Open then
        // moves it aside.
        Statement check(m_db, "PRAGMA quick_check(1)");
        if (check.Step() != SQLITE_ROW || check.Text(0) != "ok") return false;
    }
    // meta holds the schema version, epoch, next sequence and removal point; groups are keyed by
    // their first sequence; claim holds at most one row, since its only allowed slot is 1.
    return Exec(
        "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS groups(first INTEGER PRIMARY KEY, last INTEGER NOT NULL, rows INTEGER NOT NULL,"
        " changes INTEGER NOT NULL, bytes INTEGER NOT NULL, created INTEGER NOT NULL, conflated INTEGER NOT NULL,"
        " crc INTEGER NOT NULL, data BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS claim(slot INTEGER PRIMARY KEY CHECK(slot = 1), first INTEGER NOT NULL,"
        " last INTEGER NOT NULL, attempts INTEGER NOT NULL, id TEXT NOT NULL);");
}

// Rebuilds every in-memory counter from the file. A file with no version yet is initialised here
// with a fresh epoch and next = 1, which is why Inspect checks the version first on its read-only
// handle.
bool SpoolStore::LoadState() {
    std::int64_t version = 0, epoch = 0, next = 1, removed = 0, removedRows = 0, removedChanges = 0;
    {
        Statement meta(m_db, "SELECT key, value FROM meta");
        if (!meta.Ok()) return false;
        int rc;
        while ((rc = meta.Step()) == SQLITE_ROW) {
            const std::string key = meta.Text(0);
            if (key == "version") version = meta.Int(1);
            if (key == "epoch") epoch = meta.Int(1);
            if (key == "next") next = meta.Int(1);
            if (key == "removed") removed = meta.Int(1);
            if (key == "removedRows") removedRows = meta.Int(1);
            if (key == "removedChanges") removedChanges = meta.Int(1);
        }
        // A read that ends in an error rather than SQLITE_DONE fails the whole load.
        if (rc != SQLITE_DONE) return false;
    }
    // No version yet means a new file: a random epoch is drawn, retrying while the draw is zero.
    if (version == 0) {
        std::uint64_t drawn = 0;
        while (drawn == 0)
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&drawn), sizeof drawn) != 1) return false;
        epoch = static_cast<std::int64_t>(drawn >> 1);  // stays positive in SQLite's integer
        // next starts at 1, so sequence 0 is never used; ClaimRange relies on this when it rejects
        // a first of 0.
        Statement insert(m_db, "INSERT INTO meta(key, value) VALUES ('version', ?1), ('epoch', ?2), ('next', 1)");
        insert.Bind(1, kSchemaVersion);
        insert.Bind(2, epoch);
        if (insert.Step() != SQLITE_DONE) return false;
    } else if (version != kSchemaVersion || epoch <= 0) {
        return false;
    }
    Statement sums(m_db,
                   "SELECT count(*), coalesce(sum(rows), 0), coalesce(sum(bytes), 0), coalesce(max(last), 0),"
                   " coalesce(min(created), 0), coalesce(max(first), 0) FROM groups");
    if (sums.Step() != SQLITE_ROW) return false;
    m_stats.epoch = static_cast<std::uint64_t>(epoch);
    m_stats.groups = static_cast<std::uint64_t>(sums.Int(0));
    m_stats.rows = static_cast<std::uint64_t>(sums.Int(1));
    // Each group counts its encoded bytes plus kGroupOverhead, the same measure WriteEncoded adds
    // and every removal subtracts.
    m_stats.bytes = static_cast<std::uint64_t>(sums.Int(2)) + m_stats.groups * kGroupOverhead;
    m_stats.oldestMs = sums.Int(4);
    // Takes the larger of the stored next and one past the highest stored sequence, so a 'next'
    // older than the groups can never hand out a stored sequence again.
    m_nextSequence = std::max<std::uint64_t>(static_cast<std::uint64_t>(next), sums.Int(3) + 1);
    // With no groups, m_newestFirst equals the next sequence, so the budget work, which stays
    // below it, finds nothing to touch.
    m_newestFirst = sums.Int(5) > 0 ? static_cast<std::uint64_t>(sums.Int(5)) : m_nextSequence;
    // Removed through a sequence inside the oldest group: that group's rows up to it are gone.
    m_removed = static_cast<std::uint64_t>(std::max<std::int64_t>(removed, 0));
    m_headRemovedRows = m_headRemovedChanges = 0;
    // The stored head counts are used only while they stay below the oldest group's own totals;
    // otherwise they stay zero. Example: removed 104 inside a 10-row group at 100, with
    // removedRows 5, lowers stats.rows by 5.
    if (m_removed > 0) {
        Statement head(m_db, "SELECT rows, changes FROM groups WHERE first <= ?1 ORDER BY first LIMIT 1");
        head.Bind(1, static_cast<std::int64_t>(m_removed));
        if (head.Step() == SQLITE_ROW && removedRows >= 0 && removedRows < head.Int(0) && removedChanges >= 0 &&
            removedChanges < head.Int(1)) {
            m_headRemovedRows = static_cast<std::uint64_t>(removedRows);
            m_headRemovedChanges = static_cast<std::uint64_t>(removedChanges);
            m_stats.rows -= m_headRemovedRows;
        }
    }
    return true;
}

// The soft limit at which conflation starts: a budget of 1000000 with conflateFraction 0.75 gives
// 750000.
std::uint64_t SpoolStore::Soft() const {
    return static_cast<std::uint64_t>(static_cast<double>(m_options.budgetBytes) * m_options.conflateFraction);
}

void SpoolStore::Report(std::string_view text, bool error) {
    std::string record = "Spool " + m_options.path + ": ";
    record += text;
    if (error) m_log.Error(record);
    else m_log.Info(record);
}

void SpoolStore::Fail(const char* what) {
    // Read before the rollback, so the message is the failing statement's and not the rollback's.
    const std::string why = m_db ? sqlite3_errmsg(m_db) : "no database";
    // Any open transaction is rolled back; without one, this just fails quietly.
    Exec("ROLLBACK");
    m_stats.state = SpoolState::Failed;
    // Only the first failure of a run is logged; a successful Append clears m_failing.
    if (!m_failing) Report(std::string(what) + ": " + why, true);
    m_failing = true;
}

// Encodes and writes one group; Conflate uses it for its rewritten groups.
bool SpoolStore::WriteGroup(const std::vector<SpoolRow>& rows, std::uint64_t firstSequence, std::int64_t createdMs) {
    const SpoolRow* begin = rows.data();
    const SpoolRow* end = begin + rows.size();
    return WriteEncoded(begin, end, firstSequence, createdMs, EncodeGroup(begin, end, firstSequence));
}

// Runs inside the caller's transaction. The counters change only after the insert succeeds, and
// callers restore their saved copy if the transaction later rolls back.
bool SpoolStore::WriteEncoded(const SpoolRow* begin, const SpoolRow* end, std::uint64_t firstSequence,
                              std::int64_t createdMs, const std::string& bytes) {
    std::uint64_t changes = 0;
    bool conflated = false;
    for (const SpoolRow* row = begin; row != end; ++row) {
        changes += row->changes;
        // A group is marked conflated when any of its rows stands for more than one change, so
        // Conflate's scan for fresh groups passes it by.
        conflated = conflated || row->changes > 1;
    }
    const auto count = static_cast<std::uint64_t>(end - begin);
    Statement insert(m_db,
                     "INSERT INTO groups(first, last, rows, changes, bytes, created, conflated, crc, data)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    insert.Bind(1, static_cast<std::int64_t>(firstSequence));
    // last is the final row's sequence: the range must be non-empty and in rising order.
    insert.Bind(2, static_cast<std::int64_t>((end - 1)->sequence));
    insert.Bind(3, static_cast<std::int64_t>(count));
    insert.Bind(4, static_cast<std::int64_t>(changes));
    insert.Bind(5, static_cast<std::int64_t>(bytes.size()));
    insert.Bind(6, createdMs);
    insert.Bind(7, conflated ? 1 : 0);
    insert.Bind(8, Crc32(bytes.data(), bytes.size()));
    insert.BindBlob(9, bytes);
    if (insert.Step() != SQLITE_DONE) return false;
    m_stats.bytes += bytes.size() + kGroupOverhead;
    m_stats.rows += count;
    m_stats.groups += 1;
    // bytesWritten counts bytes handed to SQLite even when the transaction later rolls back;
    // callers carry it across their restore.
    m_stats.bytesWritten += bytes.size();
    return true;
}

// Copies each row into an owned SpoolRow and appends those.
bool SpoolStore::Append(const std::vector<Row>& rows) {
    std::vector<SpoolRow> owned;
    owned.reserve(rows.size());
    for (const auto& row : rows) owned.push_back(SpoolRow::From(row));
    return Append(owned);
}

// Overwrites each row's sequence and changes, continuing from m_nextSequence and starting every
// row at one change.
bool SpoolStore::Append(std::vector<SpoolRow>& rows) {
    if (rows.empty()) return true;
    if (!m_db) return false;
    const std::int64_t now = m_options.nowMs();

    std::uint64_t sequence = m_nextSequence;
    for (auto& row : rows) {
        row.sequence = sequence++;
        row.changes = 1;
    }
    // Groups of at most groupRows: [starts[i], starts[i + 1]).
    std::vector<std::size_t> starts;
    // groupRows must be positive. 250 rows with groupRows 100 give starts 0, 100, 200, 250, which
    // make three groups.
    for (std::size_t at = 0; at < rows.size(); at += m_options.groupRows) starts.push_back(at);
    starts.push_back(rows.size());
    std::vector<std::string> encoded;
    std::uint64_t estimate = 0;  // what the new groups count against the budget
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
        encoded.push_back(EncodeGroup(rows.data() + starts[i], rows.data() + starts[i + 1], rows[starts[i]].sequence));
        estimate += encoded.back().size() + kGroupOverhead;
    }

    // The free-space floor: make room among the oldest groups, whose pages the new ones reuse.
    const std::uint64_t free = m_options.freeBytes(Folder(m_options.path));
    if (free < m_options.freeFloorBytes + estimate) {
        // Example: floor 100, estimate 20 and free 90 give a shortfall of 30, so the stored bytes
        // must fall by 30.
        const std::uint64_t shortfall = m_options.freeFloorBytes + estimate - free;
        const std::uint64_t stored = m_stats.bytes;
        // Every group after the claim may go here, since the bound is the next sequence, not the
        // newest group.
        DropOldest(m_nextSequence, stored > shortfall ? stored - shortfall : 0);
        if (stored - m_stats.bytes < shortfall) {
            m_stats.refused += rows.size();
            m_stats.state = SpoolState::Failed;
            if (!m_failing) Report("the file system is below its free-space floor; rows are not stored", true);
            m_failing = true;
            return false;
        }
    }
    // A batch that could never fit is refused whole. The state is left as it is, but the failure
    // is logged once.
    if (estimate > m_options.budgetBytes) {
        m_stats.refused += rows.size();
        if (!m_failing) Report("a batch larger than the whole budget is not stored", true);
        m_failing = true;
        return false;
    }

    // IMMEDIATE takes the write lock at once, so all of the batch's groups and the new 'next'
    // commit together or not at all.
    if (!Exec("BEGIN IMMEDIATE")) {
        m_stats.refused += rows.size();
        Fail("cannot begin a write");
        return false;
    }
    // Restored if anything below fails, so the counters never show rows the file lacks.
    const auto before = m_stats;
    bool ok = true;
    for (std::size_t i = 0; ok && i < encoded.size(); ++i)
        ok = WriteEncoded(rows.data() + starts[i], rows.data() + starts[i + 1], rows[starts[i]].sequence, now,
                          encoded[i]);
    if (ok) {
        // The next sequence is saved in the same transaction, so a reopen never hands out these
        // sequences again.
        Statement next(m_db, "UPDATE meta SET value = ?1 WHERE key = 'next'");
        next.Bind(1, static_cast<std::int64_t>(sequence));
        ok = next.Step() == SQLITE_DONE;
    }
    if (!ok || !Exec("COMMIT")) {
        // Only the refused rows and bytesWritten survive the restore; Fail rolls back and logs.
        const auto refused = before.refused + rows.size();
        const auto written = m_stats.bytesWritten;
        m_stats = before;
        m_stats.bytesWritten = written;
        m_stats.refused = refused;
        Fail("rows could not be stored");
        return false;
    }
    if (m_failing) Report("stores rows again", false);
    m_failing = false;
    m_stats.state = SpoolState::Ok;
    if (m_stats.oldestMs == 0) m_stats.oldestMs = now;
    m_stats.committed += rows.size();
    // The batch's first group becomes the newest one, which conflation and drops must leave alone;
    // a batch of several groups lies wholly at or after it.
    m_newestFirst = m_nextSequence;
    m_nextSequence = sequence;
    // With m_budgetInAppend set, the budget is kept here, one step at a time, until KeepBudget
    // says another step would not help.
    if (m_budgetInAppend) {
        while (KeepBudget()) {}
    } else if (m_stats.bytes > m_options.budgetBytes) {
        // The owner conflates on a thread of its own; the hard limit holds here, by the fewest drops.
        DropOldest(m_newestFirst, m_options.budgetBytes);
    }
    return true;
}

// Returns true while another step is worthwhile. Below the soft limit it ends the conflating and
// at-budget runs, logging once, and returns false.
bool SpoolStore::KeepBudget() {
    if (m_stats.bytes <= Soft()) {
        if (m_conflating || m_atBudget) Report("back below its budget", false);
        m_conflating = m_atBudget = false;
        return false;
    }
    // After a successful fold it asks for another step while the stored bytes are still above the
    // soft limit.
    if (Conflate(m_newestFirst)) return m_stats.bytes > Soft();
    // When nothing could be folded and the hard budget is exceeded, drops go down to midway
    // between the limits: soft 750 and budget 1000 give 875.
    if (m_stats.bytes > m_options.budgetBytes) DropOldest(m_newestFirst, (Soft() + m_options.budgetBytes) / 2);
    return false;
}

bool SpoolStore::Conflate(std::uint64_t newestFirst) {
    std::uint64_t claimedLast = 0;
    // The claimed range is being sent under its message id, so its groups are never rewritten.
    if (const auto claim = PendingClaim()) claimedLast = claim->last;

    // The groups not yet conflated, oldest first, worth at least a quarter of the soft limit:
    // conflating less would redo the same work on every step.
    std::uint64_t fresh = 0, start = 0;
    {
        Statement sum(m_db,
                      "SELECT coalesce(sum(bytes), 0) FROM groups WHERE conflated = 0 AND first > ?1 AND first < ?2");
        sum.Bind(1, static_cast<std::int64_t>(claimedLast));
        sum.Bind(2, static_cast<std::int64_t>(newestFirst));
        if (sum.Step() != SQLITE_ROW) return false;
        fresh = static_cast<std::uint64_t>(sum.Int(0));
    }
    bool refold = false;
    // Below a quarter of the soft limit in fresh groups, the step walks the already conflated part
    // instead (a refold pass).
    if (fresh >= Soft() / 4) {
        Statement oldest(m_db,
                         "SELECT first FROM groups WHERE conflated = 0 AND first > ?1 AND first < ?2 ORDER BY first "
                         "LIMIT 1");
        oldest.Bind(1, static_cast<std::int64_t>(claimedLast));
        oldest.Bind(2, static_cast<std::int64_t>(newestFirst));
        if (oldest.Step() != SQLITE_ROW) return false;
        start = static_cast<std::uint64_t>(oldest.Int(0));
        // Fresh rows arrived, so a later refold pass is worth trying again.
        m_refoldIdle = false;
    } else {
        // Each step folds its own rows only: the conflated part is folded again, a step at a time,
        // each step taking in the output of the one before, so that a variable's values fold across
        // the steps too. A pass over it that folds nothing is not repeated until fresh rows come.
        if (m_refoldIdle) return false;
        // The pass resumes after the last group it folded or marked, and never before the claim's
        // end.
        Statement next(m_db, "SELECT first FROM groups WHERE first > ?1 AND first < ?2 ORDER BY first LIMIT 1");
        next.Bind(1, static_cast<std::int64_t>(std::max(claimedLast, m_refoldAfter)));
        next.Bind(2, static_cast<std::int64_t>(newestFirst));
        if (next.Step() != SQLITE_ROW) {
            // The pass reached the newest group; a pass that folded nothing leaves the refold idle
            // until fresh groups come.
            m_refoldIdle = m_refoldFolded == 0;
            m_refoldFolded = m_refoldAfter = 0;
            return false;
        }
        start = static_cast<std::uint64_t>(next.Int(0));
        refold = true;
    }

    // One step: the groups from the oldest not yet conflated on, older than the newest group and
    // outside the claim, until conflateRows rows, fold into as few groups as they fill. A step is
    // bounded so that the lock its caller holds is never held for long; the next step goes on.
    std::vector<SpoolRow> rows;
    std::vector<std::int64_t> merged;
    std::uint64_t oldBytes = 0, first = 0;
    bool headMerged = false;
    std::int64_t created = 0;
    {
        Statement select(m_db,
                         "SELECT first, bytes, crc, data, created, changes FROM groups WHERE first >= ?1 AND first < ?2"
                         " ORDER BY first");
        select.Bind(1, static_cast<std::int64_t>(start));
        select.Bind(2, static_cast<std::int64_t>(newestFirst));
        // Whole groups are decoded, so the last group read may carry the total past conflateRows.
        while (rows.size() < m_options.conflateRows && select.Step() == SQLITE_ROW) {
            const std::string data = select.Blob(3);
            const auto groupFirst = static_cast<std::uint64_t>(select.Int(0));
            // Any damaged group ends the step, and no group is changed.
            if (Crc32(data.data(), data.size()) != static_cast<std::uint32_t>(select.Int(2)) ||
                !DecodeGroup(data, groupFirst, rows)) {
                return false;  // Peek drops it and counts it; conflation leaves it alone
            }
            if (groupFirst <= m_removed) {
                // The oldest group, partly removed: its removed rows are no longer stored.
                headMerged = true;
                rows.erase(std::remove_if(rows.begin(), rows.end(),
                                          [&](const SpoolRow& row) { return row.sequence <= m_removed; }),
                           rows.end());
            }
            // The output's first group takes the first input group's key and created time.
            if (merged.empty()) {
                first = groupFirst;
                created = select.Int(4);
            }
            merged.push_back(select.Int(0));
            // The same measure as m_stats.bytes, so the subtraction below matches.
            oldBytes += static_cast<std::uint64_t>(select.Int(1)) + kGroupOverhead;
        }
    }
    if (merged.empty()) return false;

    // The last value per variable, at the place of its last change.
    std::unordered_map<std::u16string, std::size_t> last;
    // The key joins project, NUL and variable, so a project and variable pair can't collide with
    // another pair through their concatenation; each key maps to the index of its last row.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::u16string key = rows[i].project;
        key.push_back(u'\0');
        key += rows[i].variable;
        last[key] = i;
    }
    std::vector<std::uint64_t> changes(rows.size(), 0);
    // Each key's changes all land on its last row, and the other rows end with 0. Rows A, B, A
    // with one change each give B with 1 and the second A with 2, so one row is folded.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::u16string key = rows[i].project;
        key.push_back(u'\0');
        key += rows[i].variable;
        changes[last[key]] += rows[i].changes;
    }
    std::vector<SpoolRow> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (changes[i] == 0) continue;
        // A sum beyond 32 bits is clamped, matching the range DecodeGroup accepts.
        rows[i].changes = static_cast<std::uint32_t>(std::min<std::uint64_t>(changes[i], UINT32_MAX));
        kept.push_back(std::move(rows[i]));
    }
    // Newly folded: one change for each row that goes. A row conflated before stands for changes
    // already counted folded but its own last one, so counting its changes again would count
    // them twice.
    const std::uint64_t folded = rows.size() - kept.size();
    if (folded == 0) {
        // Nothing repeats: mark them so they are not read again for nothing; the next step goes on.
        if (refold) m_refoldAfter = static_cast<std::uint64_t>(merged.back());
        // A single UPDATE outside any transaction; SQLite commits it on its own.
        Statement mark(m_db, "UPDATE groups SET conflated = 1 WHERE first >= ?1 AND first <= ?2");
        mark.Bind(1, merged.front());
        mark.Bind(2, merged.back());
        return mark.Step() == SQLITE_DONE;
    }

    if (!Exec("BEGIN IMMEDIATE")) return false;
    const auto saved = m_stats;
    bool ok = true;
    {
        // The input groups' key range holds no other groups, since they were read in key order
        // without gaps.
        Statement remove(m_db, "DELETE FROM groups WHERE first >= ?1 AND first <= ?2");
        remove.Bind(1, merged.front());
        remove.Bind(2, merged.back());
        ok = remove.Step() == SQLITE_DONE;
    }
    m_stats.bytes -= oldBytes;
    // rows.size() is taken after the head's removed rows were erased, matching m_stats.rows, which
    // already excludes them.
    m_stats.rows -= rows.size();
    m_stats.groups -= merged.size();
    // Conflated groups keep the sequence order: one group per groupRows, the first keeps the oldest key
    // unless that was the partly removed oldest group (no group then starts at or before the removed).
    if (headMerged && !kept.empty()) first = kept.front().sequence;
    for (std::size_t at = 0; ok && at < kept.size(); at += m_options.groupRows) {
        const std::vector<SpoolRow> part(kept.begin() + at,
                                         kept.begin() + std::min(kept.size(), at + m_options.groupRows));
        // The first output group keeps the oldest key, or the first kept sequence after a partly
        // removed head. Each later group is keyed by its own first row, and every group carries
        // the oldest created time.
        ok = WriteGroup(part, at == 0 ? first : part.front().sequence, created);
        if (ok) {
            // Output groups are marked conflated even when each row holds one change, so the fresh
            // scan skips them.
            Statement mark(m_db, "UPDATE groups SET conflated = 1 WHERE first = ?1");
            mark.Bind(1, static_cast<std::int64_t>(at == 0 ? first : part.front().sequence));
            ok = mark.Step() == SQLITE_DONE;
        }
    }
    // Rolls back both a failed write and a failed COMMIT, then restores the counters but
    // bytesWritten.
    if (!ok || !Exec("COMMIT")) {
        Exec("ROLLBACK");
        const auto written = m_stats.bytesWritten;
        m_stats = saved;
        m_stats.bytesWritten = written;
        return false;
    }
    m_stats.conflated += folded;
    // Every rewritten group now starts after m_removed, so no group is partly removed any more.
    if (headMerged) m_headRemovedRows = m_headRemovedChanges = 0;
    if (refold) {
        // The next step of the pass starts with what this one wrote.
        m_refoldAfter = first - 1;
        m_refoldFolded += folded;
    }
    // m_generation rises whenever groups are rewritten or dropped.
    ++m_generation;
    if (!m_conflating)
        Report("nears its budget: the backlog is conflated to the last value per variable (" + std::to_string(folded) +
                   " changes folded)",
               true);
    m_conflating = true;
    return true;
}

// Drops whole groups, oldest first, after the claim and before newestFirst, until the stored bytes
// reach target. Everything happens in one transaction, and the first drop of a run is logged.
void SpoolStore::DropOldest(std::uint64_t newestFirst, std::uint64_t target) {
    std::uint64_t claimedLast = 0;
    if (const auto claim = PendingClaim()) claimedLast = claim->last;
    std::uint64_t dropped = 0, droppedGroups = 0;
    bool headDropped = false;
    if (!Exec("BEGIN IMMEDIATE")) return;
    const auto saved = m_stats;
    {
        Statement select(
            m_db, "SELECT first, rows, changes, bytes FROM groups WHERE first > ?1 AND first < ?2 ORDER BY first");
        select.Bind(1, static_cast<std::int64_t>(claimedLast));
        select.Bind(2, static_cast<std::int64_t>(newestFirst));
        Statement remove(m_db, "DELETE FROM groups WHERE first = ?1");
        // The loop stops once the bytes reach target, or when no eligible group is left.
        while (m_stats.bytes > target && select.Step() == SQLITE_ROW) {
            // The delete statement is reused for each group, so it must be reset before rebinding.
            sqlite3_reset(remove.get());
            remove.Bind(1, select.Int(0));
            if (remove.Step() != SQLITE_DONE) break;
            // The oldest group may be partly removed: only its rest is dropped.
            const bool head = static_cast<std::uint64_t>(select.Int(0)) <= m_removed;
            headDropped = headDropped || head;
            // Only the head's rows and changes still stored are counted as dropped.
            m_stats.rows -= static_cast<std::uint64_t>(select.Int(1)) - (head ? m_headRemovedRows : 0);
            dropped += static_cast<std::uint64_t>(select.Int(2)) - (head ? m_headRemovedChanges : 0);
            m_stats.bytes -= static_cast<std::uint64_t>(select.Int(3)) + kGroupOverhead;
            m_stats.groups -= 1;
            ++droppedGroups;
        }
    }
    // A failed COMMIT rolls back and restores the counters, leaving m_atBudget and the head counts
    // as they were.
    if (!Exec("COMMIT")) {
        Exec("ROLLBACK");
        m_stats = saved;
        return;
    }
    if (headDropped) m_headRemovedRows = m_headRemovedChanges = 0;
    if (dropped == 0) return;
    ++m_generation;
    m_stats.droppedBudget += dropped;
    {
        // The oldest group holds the oldest rows (a group's commit time rises with its key): one
        // look-up, where min(created) would read every group.
        Statement oldest(m_db, "SELECT created FROM groups ORDER BY first LIMIT 1");
        // No groups left means no oldest time, which is stored as 0.
        m_stats.oldestMs = oldest.Step() == SQLITE_ROW ? oldest.Int(0) : 0;
    }
    // Only the first drop of a run is logged; KeepBudget clears m_atBudget once the store is below
    // the soft limit.
    if (!m_atBudget)
        Report("reached its limit: the oldest " + std::to_string(dropped) + " changes (" +
                   std::to_string(droppedGroups) + " groups) are dropped; later drops are counted",
               true);
    m_atBudget = true;
}

// Checkpoints the write-ahead log on its own connection, opened on first use, so the main
// connection's writes never wait for it. A busy checkpoint counts as success, and only the first
// failure of a run is logged.
bool SpoolStore::Sync() {
    if (!m_db) return false;
    if (!m_syncDb) {
        // A connection opens the write-ahead log only once it reads: until then a checkpoint on it does
        // nothing and still reports success.
        if (sqlite3_open_v2(m_options.path.c_str(), &m_syncDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
                SQLITE_OK ||
            sqlite3_exec(m_syncDb, "SELECT count(*) FROM meta", nullptr, nullptr, nullptr) != SQLITE_OK) {
            if (!m_syncFailing)
                Report(std::string("cannot open a connection to write through: ") +
                           (m_syncDb ? sqlite3_errmsg(m_syncDb) : "out of memory"),
                       true);
            m_syncFailing = true;
            sqlite3_close_v2(m_syncDb);
            m_syncDb = nullptr;
            return false;
        }
        // A short wait, so a checkpoint blocked by the writer soon gives up with SQLITE_BUSY.
        sqlite3_busy_timeout(m_syncDb, 100);
    }
    // Passive: copies what no reader needs and syncs the log and the file, never waiting for the writer.
    int logFrames = 0;
    // logFrames receives the log's length in frames.
    int rc = sqlite3_wal_checkpoint_v2(m_syncDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, nullptr);
    // Under steady writes a passive checkpoint never catches the writer, and the log would only grow
    // (each read then searches more of it). Once it is long, the few frames written since are copied
    // with the writer held off briefly, so the next write starts the log from its beginning again.
    if (rc == SQLITE_OK && logFrames > kRestartLogFrames)
        rc = sqlite3_wal_checkpoint_v2(m_syncDb, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    if (rc == SQLITE_BUSY) return true;  // another checkpoint runs, or the writer held on: the next one goes on
    if (rc != SQLITE_OK) {
        if (!m_syncFailing) Report(std::string("cannot write through: ") + sqlite3_errmsg(m_syncDb), true);
        m_syncFailing = true;
        return false;
    }
    // ++m_syncs counts only checkpoints that completed.
    m_syncFailing = false;
    ++m_syncs;
    return true;
}

// Returns up to maxRows rows with sequences above after, in order. Groups that fail their checksum
// or decoding are deleted and counted as droppedDamaged, and the state turns Degraded; nothing
// else is changed.
std::vector<SpoolRow> SpoolStore::Peek(std::size_t maxRows, std::uint64_t after) {
    std::vector<SpoolRow> rows;
    if (!m_db || maxRows == 0) return rows;
    // Rows at or before m_removed are gone even while their group stays, so the read never starts
    // before them.
    after = std::max(after, m_removed);
    std::vector<std::pair<std::int64_t, std::uint64_t>> damaged;  // group key, changes
    std::vector<std::uint64_t> damagedBytes;
    std::vector<std::uint64_t> damagedRows;
    {
        // The groups holding rows after it: the one it falls in, and those after, found by a range
        // of the key, so that the groups before it are not even visited.
        Statement select(
            Cached("SELECT first, crc, data, changes, bytes, rows FROM groups WHERE first >= "
                   "(SELECT coalesce(max(first), 0) FROM groups WHERE first <= ?1) AND last > ?1 "
                   "ORDER BY first"));
        // Example: groups at 1 (1..100) and 101 (101..200) with after 150 give max(first) = 101,
        // so reading starts at group 101.
        select.Bind(1, static_cast<std::int64_t>(after));
        std::vector<SpoolRow> group;
        while (rows.size() < maxRows && select.Step() == SQLITE_ROW) {
            const auto first = static_cast<std::uint64_t>(select.Int(0));
            // The blob is read in place and used before the next Step, which may invalidate it.
            const auto* data = static_cast<const char*>(sqlite3_column_blob(select.get(), 2));
            const std::string_view bytes(data ? data : "",
                                         static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 2)));
            group.clear();
            if (Crc32(bytes.data(), bytes.size()) != static_cast<std::uint32_t>(select.Int(1)) ||
                !DecodeGroup(bytes, first, group)) {
                // The oldest group's rows removed before are not lost with it.
                const bool head = first <= m_removed;
                damaged.emplace_back(select.Int(0),
                                     static_cast<std::uint64_t>(select.Int(3)) - (head ? m_headRemovedChanges : 0));
                damagedBytes.push_back(static_cast<std::uint64_t>(select.Int(4)));
                damagedRows.push_back(static_cast<std::uint64_t>(select.Int(5)) - (head ? m_headRemovedRows : 0));
                continue;
            }
            // Rows up to after in the first group are skipped, and reading stops at maxRows even
            // in the middle of a group.
            for (auto& row : group) {
                if (rows.size() == maxRows) break;
                if (row.sequence > after) rows.push_back(std::move(row));
            }
        }
    }
    // The deletes run after the kept select has been reset at the end of its scope; each delete
    // commits on its own.
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        Statement remove(Cached("DELETE FROM groups WHERE first = ?1"));
        remove.Bind(1, damaged[i].first);
        if (remove.Step() != SQLITE_DONE) continue;
        // The dropped head group takes its removed counts with it.
        if (static_cast<std::uint64_t>(damaged[i].first) <= m_removed) m_headRemovedRows = m_headRemovedChanges = 0;
        m_stats.droppedDamaged += damaged[i].second;
        m_stats.bytes -= damagedBytes[i] + kGroupOverhead;
        m_stats.rows -= damagedRows[i];
        m_stats.groups -= 1;
        Report("a group of " + std::to_string(damaged[i].second) + " changes from sequence " +
                   std::to_string(damaged[i].first) + " fails its checksum and is dropped",
               true);
    }
    if (!damaged.empty()) {
        m_stats.state = SpoolState::Degraded;
        ++m_generation;
    }
    return rows;
}

// The single claim row, or nothing; a failed read also gives nothing.
std::optional<Claim> SpoolStore::PendingClaim() {
    if (!m_db) return std::nullopt;
    Statement select(m_db, "SELECT first, last, attempts, id FROM claim WHERE slot = 1");
    if (select.Step() != SQLITE_ROW) return std::nullopt;
    Claim claim;
    claim.first = static_cast<std::uint64_t>(select.Int(0));
    claim.last = static_cast<std::uint64_t>(select.Int(1));
    claim.attempts = static_cast<std::uint32_t>(select.Int(2));
    claim.messageId = select.Text(3);
    return claim;
}

// Claiming the pending range again keeps its message id, adds one to its attempts and counts a
// resend. Any other range replaces the claim with a fresh id and one attempt. Claiming 5..9 twice
// gives attempts 2 under the same id.
std::optional<Claim> SpoolStore::ClaimRange(std::uint64_t first, std::uint64_t last) {
    // A range must be non-empty, and it cannot start at 0, because sequences start at 1.
    if (!m_db || first == 0 || last < first) return std::nullopt;
    Claim claim;
    if (auto pending = PendingClaim(); pending && pending->first == first && pending->last == last) {
        claim = *pending;
        ++m_stats.resends;
    } else {
        claim.first = first;
        claim.last = last;
        claim.messageId = MessageId(m_stats.epoch, first, last);
    }
    ++claim.attempts;
    // INSERT OR REPLACE on slot 1 keeps exactly one claim.
    Statement write(m_db, "INSERT OR REPLACE INTO claim(slot, first, last, attempts, id) VALUES (1, ?1, ?2, ?3, ?4)");
    write.Bind(1, static_cast<std::int64_t>(claim.first));
    write.Bind(2, static_cast<std::int64_t>(claim.last));
    write.Bind(3, claim.attempts);
    write.Bind(4, claim.messageId);
    if (write.Step() != SQLITE_DONE) {
        Report(std::string("cannot write a message's range: ") + sqlite3_errmsg(m_db), true);
        return std::nullopt;
    }
    return claim;
}

// Removes every row through throughSequence in one transaction, counts them as sent or refused,
// and clears a claim the removal covers. On failure it rolls back, restores the counters and
// returns false.
bool SpoolStore::Remove(std::uint64_t throughSequence, bool delivered) {
    if (!m_db) return false;
    if (!Exec("BEGIN IMMEDIATE")) return false;
    const auto saved = m_stats;
    bool ok = true;
    std::uint64_t sent = 0, damaged = 0;
    // A group removed only up to the middle stays whole, with the sequence removed through beside
    // it: its rest is neither decoded, encoded nor written again, and reads skip what is gone.
    std::uint64_t headRows = 0, headChanges = 0;
    // Never past the last row committed: later rows must not count as removed.
    const std::uint64_t removed = std::min(std::max(m_removed, throughSequence), m_nextSequence - 1);
    {
        Statement select(
            Cached("SELECT first, last, rows, changes, bytes, crc, data FROM groups WHERE first <= ?1 "
                   "ORDER BY first"));
        // Only groups starting at or before removed hold rows to remove.
        select.Bind(1, static_cast<std::int64_t>(removed));
        Statement remove(Cached("DELETE FROM groups WHERE first = ?1"));
        while (ok && select.Step() == SQLITE_ROW) {
            const auto first = static_cast<std::uint64_t>(select.Int(0));
            const auto last = static_cast<std::uint64_t>(select.Int(1));
            const auto rows = static_cast<std::uint64_t>(select.Int(2));
            const auto changes = static_cast<std::uint64_t>(select.Int(3));
            // What of this group went before (only the oldest group can be partly removed).
            const bool head = first <= m_removed;
            const std::uint64_t goneRows = head ? m_headRemovedRows : 0;
            const std::uint64_t goneChanges = head ? m_headRemovedChanges : 0;
            // The group reaches past removed; since later groups start after its last, it is the
            // final one selected.
            if (last > removed) {
                // Read in place: the group can be large, and only its first rows are counted.
                const auto* blob = static_cast<const char*>(sqlite3_column_blob(select.get(), 6));
                const std::string_view data(blob ? blob : "",
                                            static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 6)));
                // The new counts must cover at least what was already gone, or the group is
                // treated as damaged.
                if (Crc32(data.data(), data.size()) == static_cast<std::uint32_t>(select.Int(5)) &&
                    CountThrough(data, first, removed, headRows, headChanges) && headRows >= goneRows &&
                    headChanges >= goneChanges) {
                    // Example: group 100..109 with 5 rows gone through 104, now removed through
                    // 107: headRows 8, so 3 rows leave the count.
                    sent += headChanges - goneChanges;
                    m_stats.rows -= headRows - goneRows;
                    continue;  // stays
                }
                // Damaged: it goes whole, its rest counted as such.
                headRows = headChanges = 0;
                damaged += changes - goneChanges;
            } else {
                // Wholly removed: its remaining changes count as sent or refused.
                sent += changes - goneChanges;
            }
            sqlite3_reset(remove.get());
            remove.Bind(1, select.Int(0));
            ok = remove.Step() == SQLITE_DONE;
            m_stats.rows -= rows - goneRows;
            m_stats.bytes -= static_cast<std::uint64_t>(select.Int(4)) + kGroupOverhead;
            m_stats.groups -= 1;
        }
    }
    // The removal point and head counts are saved only when they moved.
    if (ok && removed != m_removed) {
        // With what of the oldest group that is, so that a reopen need not read the group.
        Statement write(
            Cached("INSERT OR REPLACE INTO meta(key, value) VALUES ('removed', ?1), ('removedRows', ?2),"
                   " ('removedChanges', ?3)"));
        write.Bind(1, static_cast<std::int64_t>(removed));
        write.Bind(2, static_cast<std::int64_t>(headRows));
        write.Bind(3, static_cast<std::int64_t>(headChanges));
        ok = write.Step() == SQLITE_DONE;
    }
    if (ok) {
        // Uses the unclamped argument, so a claim ending at or before throughSequence is cleared
        // even when that lies past the last committed row.
        Statement clear(Cached("DELETE FROM claim WHERE last <= ?1"));
        clear.Bind(1, static_cast<std::int64_t>(throughSequence));
        ok = clear.Step() == SQLITE_DONE;
    }
    if (ok) {
        // 'next' never goes backwards, and is at least the in-memory next sequence.
        Statement next(Cached("UPDATE meta SET value = max(value, ?1) WHERE key = 'next'"));
        next.Bind(1, static_cast<std::int64_t>(m_nextSequence));
        ok = next.Step() == SQLITE_DONE;
    }
    if (!ok || !Exec("COMMIT")) {
        const auto written = m_stats.bytesWritten;
        m_stats = saved;
        m_stats.bytesWritten = written;
        Fail("delivered rows could not be removed");
        return false;
    }
    // The in-memory removal point moves only after COMMIT succeeds.
    m_removed = removed;
    m_headRemovedRows = headRows;
    m_headRemovedChanges = headChanges;
    (delivered ? m_stats.sent : m_stats.droppedRefused) += sent;
    if (damaged > 0) {
        m_stats.droppedDamaged += damaged;
        m_stats.state = SpoolState::Degraded;
        ++m_generation;
    }
    {
        // The oldest group holds the oldest rows (a group's commit time rises with its key): one
        // look-up, where min(created) would read every group.
        Statement oldest(Cached("SELECT created FROM groups ORDER BY first LIMIT 1"));
        m_stats.oldestMs = oldest.Step() == SQLITE_ROW ? oldest.Int(0) : 0;
    }
    // Give freed pages back to the file system once they are a good share of the file, a few at a
    // time: a whole vacuum of a drained backlog would hold the writer up for long.
    bool vacuum = false;
    {
        // Vacuums when more than 1024 pages are free and they hold more than half the stored
        // bytes: 2000 free pages (8192000 bytes) against 1000000 stored bytes qualifies. Each call
        // frees at most 64 pages, and it has an effect only on a file created with
        // auto_vacuum=INCREMENTAL.
        Statement pages(Cached("PRAGMA freelist_count"));
        vacuum = pages.Step() == SQLITE_ROW && pages.Int(0) > 1024 &&
                 static_cast<std::uint64_t>(pages.Int(0)) * 4096 > m_stats.bytes / 2;
    }
    if (vacuum) Exec("PRAGMA incremental_vacuum(64)");
    return true;
}

// Opens a spool read-only, loads its counters, verifies every group and reads its claim. Failures
// are reported in result.error, and opened is set only when everything loaded.
SpoolStore::Inspection SpoolStore::Inspect(const std::string& path) {
    Inspection result;
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    Log silent(nullptr);  // outlives the store below
    SpoolOptions options;
    options.path = path;
    // From here on, the store owns db and closes it on every return; after a failed open it holds
    // null, and db is closed by hand.
    SpoolStore store(options, silent, rc == SQLITE_OK ? db : nullptr);
    if (rc != SQLITE_OK) {
        result.error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close_v2(db);
        return result;
    }
    {
        // The version is checked before LoadState, since LoadState would try to initialise a file
        // without one, which a read-only handle cannot do.
        Statement version(db, "SELECT value FROM meta WHERE key = 'version'");
        if (!version.Ok() || version.Step() != SQLITE_ROW || version.Int(0) != kSchemaVersion) {
            result.error = version.Ok() ? "not a spool of this version" : sqlite3_errmsg(db);
            return result;
        }
    }
    if (!store.LoadState()) {
        result.error = sqlite3_errmsg(db);
        return result;
    }
    result.opened = true;
    // A static member, so it reads the store's private counters directly.
    result.stats = store.m_stats;
    result.check = store.Verify();
    result.claim = store.PendingClaim();
    return result;
}

// Runs integrity_check, which reports up to ten problems joined by "; " (a sound file gives "ok"),
// then decodes every group. A group counts as bad on a checksum mismatch, a decoding failure or a
// row count that disagrees with its rows column.
SpoolStore::Check SpoolStore::Verify() {
    Check check;
    if (!m_db) return check;
    {
        Statement integrity(m_db, "PRAGMA integrity_check(10)");
        while (integrity.Step() == SQLITE_ROW) {
            if (!check.integrity.empty()) check.integrity += "; ";
            check.integrity += integrity.Text(0);
        }
    }
    Statement select(m_db, "SELECT first, last, rows, changes, crc, data FROM groups ORDER BY first");
    while (select.Step() == SQLITE_ROW) {
        ++check.groups;
        // Copied out, because decoding keeps using the bytes after the next Step.
        const std::string data = select.Blob(5);
        std::vector<SpoolRow> rows;
        if (Crc32(data.data(), data.size()) != static_cast<std::uint32_t>(select.Int(4)) ||
            !DecodeGroup(data, static_cast<std::uint64_t>(select.Int(0)), rows) ||
            rows.size() != static_cast<std::size_t>(select.Int(2))) {
            ++check.badGroups;
            continue;
        }
        // Rows removed already (the oldest group may still hold some) are not counted.
        std::uint64_t changes = 0, kept = 0;
        for (const auto& row : rows) {
            if (row.sequence <= m_removed) continue;
            // firstSequence is the first row still stored, past the removal point.
            if (check.firstSequence == 0) check.firstSequence = row.sequence;
            changes += row.changes;
            ++kept;
        }
        // Set from the last good group read; bad groups never update it.
        check.lastSequence = static_cast<std::uint64_t>(select.Int(1));
        check.rows += kept;
        check.changes += changes;
    }
    return check;
}

}  // namespace corvell::spool
