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
    bool stored = false;
    {
        std::lock_guard lock(m_mutex);
        stored = m_store->Append(rows);
        m_dirty = m_dirty || stored;
    }
    if (stored) m_wake.notify_one();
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
    std::unique_lock lock(m_mutex);
    while (!m_stop) {
        m_syncWake.wait_for(lock, m_options.syncInterval, [this] { return m_stop; });
        if (m_stop || !m_dirty) continue;
        m_dirty = false;
        // Outside the lock: a write through the disk never holds up an Append.
        lock.unlock();
        m_store->Sync();
        lock.lock();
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

bool SpoolSender::SendNext(bool& failed) {
    failed = false;
    std::vector<SpoolRow> rows;
    std::optional<Claim> pending;
    {
        std::lock_guard lock(m_mutex);
        pending = m_store->PendingClaim();
        const bool stale = m_aheadGeneration != m_store->Generation();
        const bool low = m_ahead.size() < std::max<std::size_t>(1, 2 * m_lastCount) &&
                         m_store->Stats().rows > m_ahead.size();
        if (stale || low) {
            auto fresh = m_store->Peek(m_options.peekRows);
            m_ahead.assign(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
            m_aheadGeneration = m_store->Generation();  // Peek may have moved it
        }
        const std::size_t take = std::min({m_ahead.size(), m_options.peekRows, m_maxRows});
        rows.assign(m_ahead.begin(), m_ahead.begin() + static_cast<std::ptrdiff_t>(take));
    }
    if (rows.empty()) return false;
    if (pending && pending->first == rows.front().sequence) {
        // The message claimed before (by this process or an earlier one) goes again whole.
        const auto end =
            std::find_if(rows.begin(), rows.end(), [&](const SpoolRow& row) { return row.sequence > pending->last; });
        rows.erase(end, rows.end());
    } else {
        pending.reset();
    }

    if (!m_client.Begin(m_target.connectionString, m_target.entity, m_target.eventHub, m_target.format)) {
        failed = true;
        return false;  // logged by Begin; the rows stay
    }
    std::size_t count = 0;
    for (const auto& row : rows) {
        if (!m_client.Add(row.View())) break;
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
        std::lock_guard lock(m_mutex);
        m_store->Remove(rows.front().sequence, false);
        if (!m_ahead.empty()) m_ahead.pop_front();
        return true;
    }
    if (pending && count < rows.size()) {
        // The claimed rows no longer all fit: the range is cut anew.
        pending.reset();
    }
    const std::uint64_t first = rows.front().sequence;
    const std::uint64_t last = rows[count - 1].sequence;
    std::optional<Claim> claim;
    {
        std::lock_guard lock(m_mutex);
        claim = m_store->ClaimRange(first, last);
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
    while (removed && !m_ahead.empty() && m_ahead.front().sequence <= last) m_ahead.pop_front();
    if (!record.empty()) {
        if (error) m_log.Error(record);
        else m_log.Info(record);
    }
    return sent;
}

}  // namespace corvell::spool
