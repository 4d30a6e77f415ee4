#pragma once
// The interface of libCorvell.so, the Azure client library that a module loads
// at run time. Texts across this interface are UTF-16 and null-terminated; a
// null text counts as empty.
//
// Threads: one instance is used by one thread at a time. The logger may be
// called from inside any instance operation.

#include <cstdint>

namespace corvell {

// Implemented by the module: the sink for the library's log records. The
// library never deletes it; it stays valid until the instance is destroyed.
class ILogger {
public:
    virtual void LogError(const char16_t* text) = 0;
    virtual void LogInfo(const char16_t* text) = 0;
    virtual bool IsInfoEnabled() = 0;

protected:
    ~ILogger() = default;  // not deleted through this interface
};

// Body formats of BeginOnlineRows.
enum RowFormat : std::int32_t { FormatXml = 0, FormatJson = 1, FormatBond = 2 };

class IAzureInstance {
public:
    // Three slots kept for callers of an older layout; they do nothing.
    virtual void Reserved1() = 0;
    virtual void Reserved2() = 0;
    virtual void Reserved3() = 0;

    // Opens a batch for one target: a Service Bus queue (eventHub false) or an
    // Event Hub. entity may be empty when the connection string names it
    // (EntityPath). false: nothing was opened, and the reason is logged.
    virtual bool BeginOnlineRows(const char16_t* connectionString, const char16_t* entity, bool eventHub,
                                 std::int32_t format) = 0;

    // Adds one row to the open batch. time is whole seconds since 1970-01-01
    // UTC; the value is the text when isText, the number otherwise; reserved is 0.
    virtual bool AddOnlineRow(const char16_t* project, const char16_t* variable, std::int32_t reserved, double value,
                              const char16_t* text, bool isText, std::uint32_t time, std::uint16_t milliseconds,
                              std::uint32_t statusLow, std::uint32_t statusHigh) = 0;

    // Sends the open batch and closes it. true only when every row of the
    // batch was accepted by the service (with the spool on: committed to the
    // spool); CorvellDeliveredRows tells how many were when it is false.
    virtual bool SendOnlineRows() = 0;

protected:
    ~IAzureInstance() = default;  // destroyed through DestroyAzureInstance
};

}  // namespace corvell

extern "C" {
// Creates an instance. The proxy texts are either all null (libcurl's proxy
// environment variables apply) or all given: proxy address ("host:port" or a
// URL), user ("DOMAIN\user" for NTLM) and password. Null on failure.
__attribute__((visibility("default"))) corvell::IAzureInstance* CreateAzureInstance(corvell::ILogger* logger,
                                                                                    const char16_t* proxyAddress,
                                                                                    const char16_t* proxyUser,
                                                                                    const char16_t* proxyPassword);
__attribute__((visibility("default"))) void DestroyAzureInstance(corvell::IAzureInstance* instance);

// Optional: a caller looks these up by name and keeps working with a library
// that lacks them.
//
// Any thread, while the instance exists: aborts the request in flight (one
// still unanswered after 250 ms, within about a second more) and makes this
// and every later SendOnlineRows of the instance fail at once; the rows not
// sent are logged as such. With the spool on, batches are still committed to
// it, and its senders stop sending: the rows wait there for the next start.
__attribute__((visibility("default"))) void CorvellCancelSends(corvell::IAzureInstance* instance);
// The thread that sends: how many rows of the last SendOnlineRows the
// service accepted, or with the spool on were committed to it (0 before the
// first send).
__attribute__((visibility("default"))) std::int64_t CorvellDeliveredRows(corvell::IAzureInstance* instance);
// The thread that sends, before the first send: whether a configured plain
// http:// proxy may get the user and password by Basic authentication, which
// shows them to the proxy and to anyone on the way (off by default; an
// https:// proxy may always use Basic).
__attribute__((visibility("default"))) void CorvellAllowBasicProxy(corvell::IAzureInstance* instance, bool allow);
}

namespace corvell {
// One connection's spool, as CorvellSpoolCounters reports it. Counts of
// changes: a conflated row stands for several.
struct SpoolCounters {
    std::int64_t bytes;        // stored, as counted against the budget
    std::int64_t rows;         // stored rows
    std::int64_t oldestAgeMs;  // age of the oldest stored row; 0: none
    std::int64_t committed;    // changes committed to the spool
    std::int64_t sent;         // changes the service accepted from it
    std::int64_t conflated;    // changes folded into a later value of their variable
    std::int64_t droppedBudget;
    std::int64_t droppedDamaged;
    std::int64_t droppedRefused;  // refused by the service for good
    std::int64_t refused;         // not committed (disk full, I/O error): sent the memory way instead
    std::int64_t resends;         // messages sent again under the same id
    std::int64_t syncs;           // writes through to the disk
    std::int32_t state;           // 0 ok, 1 degraded (damaged rows met), 2 failed (writes fail)
};
}  // namespace corvell

extern "C" {
// Optional as well: a caller looks them up by name and goes without them.
//
// Turns the spool on for every connection of the instance: each batch that
// SendOnlineRows is given is committed to the connection's database in
// folder and sent from there by a thread of the connection, so
// SendOnlineRows returns true once the rows are committed. budgetBytes
// bounds each database; syncMilliseconds is the interval at which committed
// rows are written through to the disk. Called before the first batch.
// false: the folder cannot be made (logged); the instance sends as before.
// A connection whose spool cannot be opened (a folder this user cannot
// write, a file it cannot open) is tried once: one record says why, its rows
// are sent as before, and its counters show state 2 with them as refused.
__attribute__((visibility("default"))) bool CorvellConfigureSpool(corvell::IAzureInstance* instance,
                                                                  const char16_t* folder, std::uint64_t budgetBytes,
                                                                  std::uint32_t syncMilliseconds);
// The counters of the index-th connection's spool (in the order of their
// first batch) and its entity name (UTF-16, cut to nameChars - 1, null-ended).
// false past the last one or with the spool off.
__attribute__((visibility("default"))) bool CorvellSpoolCounters(corvell::IAzureInstance* instance, std::int32_t index,
                                                                 corvell::SpoolCounters* counters, char16_t* name,
                                                                 std::int32_t nameChars);
}

// Types of the exports, for callers that look them up by name.
using PFN_CreateAzureInstance = corvell::IAzureInstance* (*)(corvell::ILogger*, const char16_t*, const char16_t*,
                                                             const char16_t*);
using PFN_DestroyAzureInstance = void (*)(corvell::IAzureInstance*);
using PFN_CorvellCancelSends = void (*)(corvell::IAzureInstance*);
using PFN_CorvellDeliveredRows = std::int64_t (*)(corvell::IAzureInstance*);
using PFN_CorvellAllowBasicProxy = void (*)(corvell::IAzureInstance*, bool);
using PFN_CorvellConfigureSpool = bool (*)(corvell::IAzureInstance*, const char16_t*, std::uint64_t, std::uint32_t);
using PFN_CorvellSpoolCounters = bool (*)(corvell::IAzureInstance*, std::int32_t, corvell::SpoolCounters*, char16_t*,
                                          std::int32_t);
