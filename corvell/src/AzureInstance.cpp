// The library's exports and the instance behind IAzureInstance.

#include "corvell/AzureInstance.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <vector>

#include "private/AzureClient.h"
#include "private/Utf.h"
#include "spool/SpoolSender.h"

namespace corvell {

namespace {

// A row whose texts hold at most this many UTF-16 units fits any message in
// any format (at most 6 bytes a unit, escaped, and the fixed fields), well
// below the smallest limit the client cuts to; only longer ones are checked.
constexpr std::size_t kSmallRowUnits = 8192;

class AzureInstance final : public IAzureInstance {
public:
    AzureInstance(ILogger* logger, ProxySettings proxy)
        : m_logger(logger), m_proxy(proxy), m_log(logger), m_client(logger, std::move(proxy)) {}
    ~AzureInstance() = default;

    bool ConfigureSpool(std::u16string_view folder, std::uint64_t budgetBytes, std::uint32_t syncMilliseconds) {
        const std::string path = ToUtf8(folder);
        std::error_code error;
        std::filesystem::create_directories(path, error);
        if (path.empty() || error || !std::filesystem::is_directory(path, error)) {
            m_log.Error("The spool is off: its folder '" + Shorten(path) + "' cannot be made" +
                        (error ? ": " + error.message() : std::string()));
            return false;
        }
        m_spoolFolder = path;
        m_spoolBudget = budgetBytes;
        m_syncInterval = std::chrono::milliseconds(std::max<std::uint32_t>(10, syncMilliseconds));
        return true;
    }

    bool SpoolCounters(std::int32_t index, corvell::SpoolCounters& out, std::u16string& name) {
        std::lock_guard lock(m_spoolsMutex);
        if (index < 0 || static_cast<std::size_t>(index) >= m_spools.size()) return false;
        const auto& spool = m_spools[static_cast<std::size_t>(index)];
        out = {};
        name = spool.entity;
        if (!spool.sender) {
            // The spool could not be opened: its rows go directly, counted as not stored.
            out.refused = spool.notStored;
            out.state = static_cast<std::int32_t>(spool::SpoolState::Failed);
            return true;
        }
        const spool::SpoolStats stats = spool.sender->Stats();
        const auto nowMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        out.bytes = static_cast<std::int64_t>(stats.bytes);
        out.rows = static_cast<std::int64_t>(stats.rows);
        out.oldestAgeMs = stats.oldestMs ? std::max<std::int64_t>(0, nowMs - stats.oldestMs) : 0;
        out.committed = static_cast<std::int64_t>(stats.committed);
        out.sent = static_cast<std::int64_t>(stats.sent);
        out.conflated = static_cast<std::int64_t>(stats.conflated);
        out.droppedBudget = static_cast<std::int64_t>(stats.droppedBudget);
        out.droppedDamaged = static_cast<std::int64_t>(stats.droppedDamaged);
        out.droppedRefused = static_cast<std::int64_t>(stats.droppedRefused);
        out.refused = static_cast<std::int64_t>(stats.refused);
        out.resends = static_cast<std::int64_t>(stats.resends);
        out.syncs = static_cast<std::int64_t>(stats.syncs);
        out.state = static_cast<std::int32_t>(stats.state);
        return true;
    }

    void Reserved1() override {}
    void Reserved2() override {}
    void Reserved3() override {}

    bool BeginOnlineRows(const char16_t* connectionString, const char16_t* entity, bool eventHub,
                         std::int32_t format) override {
        return Guard([&] {
            m_batch.clear();
            const bool opened = m_client.Begin(View(connectionString), View(entity), eventHub, format);
            if (opened && !m_spoolFolder.empty()) {
                m_batchTarget = {std::u16string(View(connectionString)), std::u16string(View(entity)), eventHub,
                                 format};
            }
            return opened;
        });
    }

    bool AddOnlineRow(const char16_t* project, const char16_t* variable, std::int32_t /*reserved*/, double value,
                      const char16_t* text, bool isText, std::uint32_t time, std::uint16_t milliseconds,
                      std::uint32_t statusLow, std::uint32_t statusHigh) override {
        return Guard([&] {
            Row row;
            row.project = View(project);
            row.variable = View(variable);
            row.value = value;
            row.text = View(text);
            row.isText = isText;
            row.time = time;
            row.milliseconds = milliseconds;
            row.status = (static_cast<std::uint64_t>(statusHigh) << 32) | statusLow;
            if (m_spoolFolder.empty() || !m_client.IsOpen()) return m_client.Add(row);
            // A row too large for any message is refused here, as without the spool: the client checks
            // rows whose texts could come near a message's size, and keeps none of them.
            const std::size_t units = row.project.size() + row.variable.size() + row.text.size();
            if (units > kSmallRowUnits) {
                if (!m_client.Add(row)) return false;
                m_client.RemoveLast();
            }
            m_batch.push_back(spool::SpoolRow::From(row));
            return true;
        });
    }

    bool SendOnlineRows() override {
        m_delivered = 0;
        return Guard([&] {
            if (m_spoolFolder.empty() || !m_client.IsOpen()) return SendDirectly();
            // Even an empty batch starts the connection's sender: a backlog left by an earlier run drains at once.
            Spool& spool = SpoolFor(m_batchTarget);
            spool::SpoolSender* sender = spool.sender.get();
            if (m_batch.empty()) return SendDirectly();
            // A cancelled instance still commits: a local write that waits for no service, and the rows
            // then wait in the spool for the next start instead of being lost.
            if (sender && sender->Append(m_batch)) {
                // Committed rows count as delivered: from here the spool answers for them.
                m_delivered = static_cast<std::int64_t>(m_batch.size());
                m_client.Discard();
                m_batch.clear();
                return true;
            }
            // Not committed (no spool, disk full, I/O error; logged): sent the memory way.
            if (!sender) {
                std::lock_guard lock(m_spoolsMutex);
                spool.notStored += static_cast<std::int64_t>(m_batch.size());
            }
            for (const auto& row : m_batch) m_client.Add(row.View());
            m_batch.clear();
            return SendDirectly();
        });
    }

    // Any thread: the direct sends and every spool sender's request in flight
    // end; the spools keep their rows for the next start.
    void CancelSends() {
        m_client.CancelSends();
        std::lock_guard lock(m_spoolsMutex);
        for (const auto& spool : m_spools)
            if (spool.sender) spool.sender->CancelSends();
    }
    std::int64_t DeliveredRows() const { return m_delivered; }
    // Before the first batch, so the spool senders made later get it with m_proxy.
    void AllowBasicProxy(bool allow) {
        m_proxy.allowBasic = allow;
        m_client.AllowBasicProxy(allow);
    }

private:
    // Nothing thrown inside may cross into the caller.
    template <typename F>
    bool Guard(F&& operation) {
        try {
            return operation();
        } catch (const std::exception& e) {
            Report(e.what());
        } catch (...) {
            Report("unknown exception");
        }
        return false;
    }

    void Report(const char* what) { m_client.ReportError(std::string("Azure operation failed: ") + what); }

    bool SendDirectly() {
        const bool sent = m_client.Send();
        m_delivered = static_cast<std::int64_t>(m_client.LastSend().rows);
        return sent;
    }

    struct Spool {
        std::string file;
        std::u16string entity;
        std::unique_ptr<spool::SpoolSender> sender;  // null: the spool could not be opened; rows go directly
        std::int64_t notStored = 0;                  // with no sender: changes sent directly instead
    };

    // The connection's spool, opened and its sender started on first use. One
    // that cannot be opened is tried once a run: its rows go directly, its
    // counters say so, and one record says why.
    Spool& SpoolFor(const spool::SpoolTarget& target) {
        const std::string file =
            spool::FileNameFor(ToUtf8(target.connectionString), ToUtf8(target.entity), target.eventHub, target.format);
        {
            std::lock_guard lock(m_spoolsMutex);
            for (auto& spool : m_spools)
                if (spool.file == file) return spool;
        }
        Spool spool;
        spool.file = file;
        spool.entity = target.entity;
        if (::access(m_spoolFolder.c_str(), W_OK | X_OK) != 0) {
            const int error = errno;
            m_log.Error("The spool of '" + ToUtf8(target.entity) + "' is off: its folder '" + Shorten(m_spoolFolder) +
                        "' cannot be written (" + std::generic_category().message(error) +
                        "); its changes are sent directly");
        } else {
            spool::SpoolOptions options;
            options.path = (std::filesystem::path(m_spoolFolder) / file).string();
            options.budgetBytes = m_spoolBudget;
            spool::OpenReport report;
            if (auto store = spool::SpoolStore::Open(options, m_log, &report)) {  // null: logged by the store
                spool::SenderOptions senderOptions;
                senderOptions.syncInterval = m_syncInterval;
                spool.sender = std::make_unique<spool::SpoolSender>(std::move(store), target, m_logger, m_proxy,
                                                                    ClientOptions{}, senderOptions);
            }
        }
        std::lock_guard lock(m_spoolsMutex);
        m_spools.push_back(std::move(spool));
        return m_spools.back();
    }

    ILogger* m_logger;
    ProxySettings m_proxy;
    Log m_log;
    // The spool: off while the folder is empty.
    std::string m_spoolFolder;
    std::uint64_t m_spoolBudget = 0;
    std::chrono::milliseconds m_syncInterval{250};
    spool::SpoolTarget m_batchTarget;      // of the open batch
    std::vector<spool::SpoolRow> m_batch;  // the open batch's rows, for the spool
    // The counters are read from another thread than the one sending.
    std::mutex m_spoolsMutex;      // guards m_spools (the list and notStored; each sender guards itself)
    std::deque<Spool> m_spools;    // a deque: an entry stays where it is while others are added
    std::int64_t m_delivered = 0;  // rows of the last SendOnlineRows delivered, or committed to a spool
    AzureClient m_client;
};

}  // namespace

}  // namespace corvell

extern "C" corvell::IAzureInstance* CreateAzureInstance(corvell::ILogger* logger, const char16_t* proxyAddress,
                                                        const char16_t* proxyUser, const char16_t* proxyPassword) {
    using namespace corvell;
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        if (logger) logger->LogError(u"Azure client not created: libcurl could not be initialised");
        return nullptr;
    }
    try {
        ProxySettings proxy;
        proxy.address = ToUtf8(View(proxyAddress));
        if (!proxy.address.empty()) {
            proxy.user = ToUtf8(View(proxyUser));
            proxy.password = ToUtf8(View(proxyPassword));
        }
        return new AzureInstance(logger, std::move(proxy));
    } catch (...) {
        curl_global_cleanup();
        if (logger) logger->LogError(u"Azure client not created: out of memory");
        return nullptr;
    }
}

extern "C" void DestroyAzureInstance(corvell::IAzureInstance* instance) {
    if (!instance) return;
    delete static_cast<corvell::AzureInstance*>(instance);
    curl_global_cleanup();  // counted: pairs with the init of CreateAzureInstance
}

extern "C" void CorvellCancelSends(corvell::IAzureInstance* instance) {
    if (instance) static_cast<corvell::AzureInstance*>(instance)->CancelSends();
}

extern "C" std::int64_t CorvellDeliveredRows(corvell::IAzureInstance* instance) {
    return instance ? static_cast<corvell::AzureInstance*>(instance)->DeliveredRows() : 0;
}

extern "C" void CorvellAllowBasicProxy(corvell::IAzureInstance* instance, bool allow) {
    if (instance) static_cast<corvell::AzureInstance*>(instance)->AllowBasicProxy(allow);
}

extern "C" bool CorvellConfigureSpool(corvell::IAzureInstance* instance, const char16_t* folder,
                                      std::uint64_t budgetBytes, std::uint32_t syncMilliseconds) {
    if (!instance) return false;
    try {
        return static_cast<corvell::AzureInstance*>(instance)->ConfigureSpool(corvell::View(folder), budgetBytes,
                                                                              syncMilliseconds);
    } catch (...) {
        return false;
    }
}

extern "C" bool CorvellSpoolCounters(corvell::IAzureInstance* instance, std::int32_t index,
                                     corvell::SpoolCounters* counters, char16_t* name, std::int32_t nameChars) {
    if (!instance || !counters) return false;
    try {
        std::u16string entity;
        if (!static_cast<corvell::AzureInstance*>(instance)->SpoolCounters(index, *counters, entity)) return false;
        if (name && nameChars > 0) {
            const std::size_t n = std::min<std::size_t>(entity.size(), static_cast<std::size_t>(nameChars - 1));
            std::copy(entity.begin(), entity.begin() + static_cast<std::ptrdiff_t>(n), name);
            name[n] = u'\0';
        }
        return true;
    } catch (...) {
        return false;
    }
}
