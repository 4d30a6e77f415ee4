#include "spool/SpoolSender.h"

#include <algorithm>

namespace corvell::spool {

namespace {

ClientOptions WithoutRetries(ClientOptions options) {
    // Retries are the sender's own (pauses it can leave when stopped), not the client's sleeps.
    options.maxRetries = 0;
    return options;
}

}  // namespace

SpoolSender::SpoolSender(std::unique_ptr<SpoolStore> store, SpoolTarget target, ILogger* logger, ProxySettings proxy,
                         ClientOptions client, SenderOptions options)
    : m_store(std::move(store)), m_target(std::move(target)), m_log(logger),
      m_client(logger, std::move(proxy), WithoutRetries(std::move(client))), m_options(options) {
    // Conflation runs on the sync thread, a bounded step at a time: an Append never waits for a whole one.
    m_store->KeepBudgetInAppend(false);
    m_budgetDue = m_store->BudgetDue();
    m_thread = std::thread([this] { Run(); });
    m_syncThread = std::thread([this] { RunSync(); });
}

SpoolSender::~SpoolSender() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_client.CancelSends();  // any thread: the request in flight ends after its grace
    m_wake.notify_all();
    m_syncWake.notify_all();
    m_appended.notify_all();
    if (m_thread.joinable()) m_thread.join();
    if (m_syncThread.joinable()) m_syncThread.join();
    if (m_dirty) m_store->Sync();  // both threads have ended
}

bool SpoolSender::Append(const std::vector<Row>& rows) {
    std::vector<SpoolRow> owned;
    owned.reserve(rows.size());
    for (const auto& row : rows) owned.push_back(SpoolRow::From(row));
    return Append(owned);
}

bool SpoolSender::Append(std::vector<SpoolRow>& rows) {
    bool stored = false, budget = false;
    ++m_appending;  // a budget step waiting for the lock lets this Append go first
    {
        std::lock_guard lock(m_mutex);
        --m_appending;
        stored = m_store->Append(rows);
        m_dirty = m_dirty || stored;
        budget = !m_budgetDue && m_store->BudgetDue();
        m_budgetDue = m_budgetDue || budget;
    }
    if (stored) m_wake.notify_one();
    if (budget) m_syncWake.notify_one();
    m_appended.notify_one();
    return stored;
}

SpoolStats SpoolSender::Stats() {
    std::lock_guard lock(m_mutex);
    return m_store->Stats();
}

bool SpoolSender::WaitUntilEmpty(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    return m_drained.wait_for(lock, timeout, [this] { return m_store->Stats().rows == 0; });
}

void SpoolSender::RunSync() {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(m_mutex);
    auto nextSync = Clock::now() + m_options.syncInterval;
    while (!m_stop) {
        m_syncWake.wait_until(lock, nextSync, [this] { return m_stop || m_budgetDue; });
        if (m_stop) break;
        if (Clock::now() >= nextSync) {
            nextSync = Clock::now() + m_options.syncInterval;
            if (m_dirty) {
                m_dirty = false;
                // Outside the lock: a write through the disk never holds up an Append.
                lock.unlock();
                m_store->Sync();
                lock.lock();
                continue;
            }
        }
        if (m_budgetDue) {
            // One bounded step at a time, each after the Appends already waiting: the module's
            // worker waits for one step at most, and the syncs go on between the steps.
            m_appended.wait(lock, [this] { return m_stop || m_appending.load() == 0; });
            if (!m_stop) m_budgetDue = m_store->KeepBudget();
        }
    }
}

void SpoolSender::Run() {
    std::chrono::milliseconds pause{0};
    while (true) {
        {
            std::unique_lock lock(m_mutex);
            if (pause.count() > 0) {
                // After a failure: the pause, unless the sender stops.
                m_wake.wait_for(lock, pause, [this] { return m_stop; });
            } else {
                m_wake.wait(lock, [this] { return m_stop || m_store->Stats().rows > 0; });
            }
            if (m_stop) return;
        }
        bool failed = false;
        while (SendNext(failed)) {
            std::lock_guard lock(m_mutex);
            if (m_stop) return;
        }
        // After a failure: the service's wait when it asked for one (throttling), else a doubling pause.
        pause = !failed           ? std::chrono::milliseconds(0)
                : m_asked.count() ? std::min(m_asked, std::chrono::milliseconds(600000))
                                  : std::clamp(pause * 2, m_options.firstRetry, m_options.maxRetry);
        {
            std::lock_guard lock(m_mutex);
            if (m_store->Stats().rows == 0) m_drained.notify_all();
        }
    }
}

void SpoolSender::DropAhead(std::uint64_t throughSequence) {
    while (m_aheadFront < m_ahead.size() && m_ahead[m_aheadFront].sequence <= throughSequence) ++m_aheadFront;
    if (m_aheadFront == m_ahead.size()) {
        m_ahead.clear();
        m_aheadFront = 0;
    } else if (m_aheadFront > m_ahead.size() / 2) {
        m_ahead.erase(m_ahead.begin(), m_ahead.begin() + static_cast<std::ptrdiff_t>(m_aheadFront));
        m_aheadFront = 0;
    }
}

bool SpoolSender::SendNext(bool& failed) {
    failed = false;
    std::optional<Claim> pending;
    {
        std::lock_guard lock(m_mutex);
        pending = m_store->PendingClaim();
        if (m_aheadGeneration != m_store->Generation()) {
            // Conflated, dropped or damaged since the rows were read: read them all anew.
            m_ahead.clear();
            m_aheadFront = 0;
        }
        const std::size_t ahead = m_ahead.size() - m_aheadFront;
        const bool low = ahead < std::max<std::size_t>(1, 2 * m_lastCount) && m_store->Stats().rows > ahead;
        if (low && ahead < m_options.peekRows) {
            // Only the rows after those read before are read.
            auto fresh = m_store->Peek(m_options.peekRows - ahead, m_ahead.empty() ? 0 : m_ahead.back().sequence);
            m_ahead.insert(m_ahead.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
        }
        m_aheadGeneration = m_store->Generation();  // Peek may have moved it
    }
    // The rows ahead are this thread's own: the message is made from them in place.
    const SpoolRow* rows = m_ahead.data() + m_aheadFront;
    std::size_t available = std::min({m_ahead.size() - m_aheadFront, m_options.peekRows, m_maxRows});
    if (available == 0) return false;
    if (pending && pending->first == rows[0].sequence) {
        // The message claimed before (by this process or an earlier one) goes again whole.
        available = static_cast<std::size_t>(
            std::find_if(rows, rows + available, [&](const SpoolRow& row) { return row.sequence > pending->last; }) -
            rows);
    } else {
        pending.reset();
    }

    if (!m_client.Begin(m_target.connectionString, m_target.entity, m_target.eventHub, m_target.format)) {
        failed = true;
        return false;  // logged by Begin; the rows stay
    }
    std::size_t count = 0;
    for (std::size_t i = 0; i < available; ++i) {
        if (!m_client.Add(rows[i].View())) break;
        ++count;
        if (count > 1 && m_client.OpenMessageSize() > m_client.OpenMessageLimit()) {
            m_client.RemoveLast();
            --count;
            break;
        }
    }
    if (count == 0) {
        // The oldest row fits no message (logged by Add): it cannot ever be sent.
        m_client.Discard();
        const std::uint64_t sequence = rows[0].sequence;
        {
            std::lock_guard lock(m_mutex);
            m_store->Remove(sequence, false);
        }
        DropAhead(sequence);
        return true;
    }
    if (pending && count < available) {
        // The claimed rows no longer all fit: the range is cut anew.
        pending.reset();
    }
    const std::uint64_t first = rows[0].sequence;
    const std::uint64_t last = rows[count - 1].sequence;
    std::optional<Claim> claim;
    bool stale = false;
    {
        std::lock_guard lock(m_mutex);
        // Conflated or dropped since the rows were read (the claim protects them only from here on):
        // the message would carry rows the store no longer holds. It is made anew.
        stale = m_store->Generation() != m_aheadGeneration;
        if (!stale) claim = m_store->ClaimRange(first, last);
    }
    if (stale) {
        m_client.Discard();
        return true;
    }
    if (!claim) {
        m_client.Discard();
        failed = true;
        return false;
    }
    const std::uint64_t epoch = Stats().epoch;
    std::vector<std::string> properties = {
        "SpoolEpoch: " + SpoolStore::MessageId(epoch, 0, 0).substr(0, 16),
        "SpoolFirst: " + std::to_string(first),
        "SpoolLast: " + std::to_string(last),
    };
    // Rows that stand for more than one change (conflated near the budget): how many changes they left out.
    std::uint64_t folded = 0;
    for (std::size_t i = 0; i < count; ++i) folded += rows[i].changes - 1;
    if (folded > 0) properties.push_back("SpoolConflated: " + std::to_string(folded));
    std::string reason;
    std::optional<std::chrono::milliseconds> asked;
    const auto result = m_client.SendOne(claim->messageId, properties, reason, &asked);
    m_asked = asked.value_or(std::chrono::milliseconds(0));
    m_lastCount = count;
    std::string record;  // written after the lock is left
    bool error = true;
    bool sent = true;
    bool removed = true;  // the rows through last left the store
    {
        std::lock_guard lock(m_mutex);
        switch (result) {
        case AzureClient::OneResult::Accepted:
            m_maxRows = SIZE_MAX;
            m_store->Remove(last, true);
            if (m_failing) {
                record = "Spool sender: the target accepts messages again";
                error = false;
            }
            m_failing = false;
            break;
        case AzureClient::OneResult::TooLarge:
            if (count == 1) {
                m_store->Remove(last, false);
                record = "Spool sender: a single row is too large for the service and is dropped: " + reason;
            } else {
                m_maxRows = count - 1;
                removed = false;
            }
            break;
        case AzureClient::OneResult::Refused:
            m_store->Remove(last, false);
            record = "Spool sender: the service refused " + std::to_string(count) + " rows for good: " + reason;
            break;
        case AzureClient::OneResult::Failed:
            if (!m_failing && !m_client.Cancelled())
                record = "Spool sender: sending failed, the rows stay in the spool and go again: " + reason;
            m_failing = true;
            failed = true;
            sent = false;
            removed = false;
            break;
        }
    }
    if (removed) DropAhead(last);
    if (!record.empty()) {
        if (error) m_log.Error(record);
        else m_log.Info(record);
    }
    return sent;
}

}  // namespace corvell::spool
