#pragma once
// A connection's spool and the thread that sends from it.
//
// Append (the module's worker, through SendOnlineRows) commits rows to the
// store and returns; the sender thread sends the oldest rows, one message at
// a time cut to the target's size limit, and removes what the service
// accepted. Before a message is sent its sequence range is claimed in the
// store, so every resend of it (after a failure, a lost answer or a restart)
// carries the same message id; the epoch and range also travel as the
// properties SpoolEpoch, SpoolFirst and SpoolLast.
//
// Threads: Append and Stats from any one thread at a time; the sender thread
// and the sync thread (which writes committed rows through to the disk every
// sync interval, beside the writes, and keeps the spool's budget in bounded
// steps between them) are the sender's own. The destructor stops it at once: a request in flight
// is cut off once a short grace for its answer has passed, and its rows stay in the spool for the next start.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private/AzureClient.h"
#include "spool/SpoolStore.h"

namespace corvell::spool {

struct SpoolTarget {
    std::u16string connectionString;
    std::u16string entity;
    bool eventHub = false;
    int format = 1;
};

struct SenderOptions {
    std::chrono::milliseconds syncInterval{250};
    std::size_t peekRows = 20000;               // rows read for one message at most
    std::chrono::milliseconds firstRetry{500};  // pause after a failed send, doubling
    std::chrono::milliseconds maxRetry{30000};  // up to this
};

class SpoolSender {
public:
    SpoolSender(std::unique_ptr<SpoolStore> store, SpoolTarget target, ILogger* logger, ProxySettings proxy,
                ClientOptions client, SenderOptions options);
    ~SpoolSender();

    SpoolSender(const SpoolSender&) = delete;
    SpoolSender& operator=(const SpoolSender&) = delete;

    // Commits rows to the spool. false: nothing was stored (see
    // SpoolStore::Append); the caller sends them the memory way.
    bool Append(const std::vector<Row>& rows);
    // The same for rows the caller owns (they stay the caller's).
    bool Append(std::vector<SpoolRow>& rows);

    // Any thread: the request in flight ends after its grace and no further
    // one goes out; the rows stay in the spool for the next start.
    void CancelSends() { m_client.CancelSends(); }

    SpoolStats Stats();
    // Waits until the spool holds nothing or timeout passes; true when empty.
    bool WaitUntilEmpty(std::chrono::milliseconds timeout);

private:
    void Run();
    // The sync thread: writes committed rows through to the disk every sync interval.
    void RunSync();
    // Sends the next message; false when there was nothing to send or it failed.
    bool SendNext(bool& failed);

    std::unique_ptr<SpoolStore> m_store;
    SpoolTarget m_target;
    Log m_log;
    AzureClient m_client;  // the sender thread's own
    SenderOptions m_options;
    std::size_t m_maxRows = SIZE_MAX;  // after a too-large answer: fewer rows than that message held
    // Forgets the rows ahead up to and including throughSequence.
    void DropAhead(std::uint64_t throughSequence);

    // The oldest stored rows, read ahead so that each message does not read
    // the backlog again; read anew when the store's generation moves. Rows
    // before m_aheadFront are sent already (erased once they are half).
    std::vector<SpoolRow> m_ahead;
    std::size_t m_aheadFront = 0;
    std::uint64_t m_aheadGeneration = 0;
    std::size_t m_lastCount = 0;           // rows of the last message
    std::chrono::milliseconds m_asked{0};  // the wait the service asked for at the last failure
    bool m_failing = false;                // a run of failed sends is recorded once

    // Store calls happen under the lock: they are short local writes, and the
    // store is one connection used by both threads.
    std::mutex m_mutex;                  // guards m_store, m_stop, m_dirty, m_budgetDue
    std::condition_variable m_wake;      // rows appended, or stop
    std::condition_variable m_syncWake;  // budget keeping due, or stop
    std::condition_variable m_appended;  // an Append let go of the lock, or stop
    std::condition_variable m_drained;   // the spool became empty
    bool m_stop = false;
    bool m_dirty = false;             // committed since the last sync
    bool m_budgetDue = false;         // the sync thread has budget steps to take (SpoolStore::KeepBudget)
    std::atomic<int> m_appending{0};  // Appends waiting for the lock
    std::thread m_thread;
    std::thread m_syncThread;
};

}  // namespace corvell::spool
