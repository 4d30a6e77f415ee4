#pragma once
// Sources: devices and brokers the runtime reads, named in the project file's
// "sources" and bound to variables with "source" and "bind".
//
// Adding a source kind:
//   1. A folder tarvo/src/sources/KIND/ with the kind's code, added to the
//      Tarvo library in tarvo/CMakeLists.txt.
//   2. A function giving its SourceKind: the name used as "kind" in the
//      project file and Create, which reads the source's keys and every bound
//      variable's "bind" keys (KeyReader helps), refuses bad ones with one line
//      naming the variable and the key, and makes the source without
//      connecting anything. Create runs when the project file is checked
//      (with a null sink: nothing may be started) and again at the start.
//   3. One line in Kinds() (Registry.cpp).
// The source derives from Source, does its work in Run() on its own thread,
// hands readings to the sink (only changes become events), reports its state
// through Stats() and waits with WaitFor/WaitUntil so that Stop is prompt.
//
// Threads: Start and Stop belong to the runtime's controlling thread; Run runs
// on the source's own thread; Info may be called from any thread.

#include "tarvo/Config.h"
#include "tarvo/Sources.h"

#include "automation/comvariant.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::sources {

// A variable a source sets, with its "bind" keys.
struct Binding {
    size_t project = 0;   // position of its project in the configuration
    size_t variable = 0;  // position of the variable in its project
    std::u16string name;
    bool isText = false;
    DWORD repeatIndex = 0;  // 0-based position within its "repeat" entry
    QJsonObject keys;       // its "bind" object
    std::string where;      // "project 'P', variable 'V'", for messages
};

// One reading of one variable.
struct Reading {
    size_t project = 0;
    size_t variable = 0;
    std::optional<CComVariant> value;  // none: the value is kept (a change of status only)
    ULONGLONG status = 0;              // the source's status bits (SourceStatusBits) now
    DATE time = 0;                     // the source's own time stamp (OLE DATE, local time); 0: now
};

// Where readings go; implemented by the runtime. Called from sources' threads.
class Sink {
public:
    virtual ~Sink() = default;
    // Stores the readings that change a value or status bit; the runtime's
    // next tick fires them as generator changes are fired. Unchanged readings
    // fire nothing.
    virtual void Apply(const std::vector<Reading>& readings) = 0;
    // A variable of this name in the project (position in the
    // configuration), made when there is none (a number or text variable with
    // no value yet, set by nothing but its source); its position, or none
    // when the project cannot take it. For sources that find their variables
    // while they run (wildcard subscriptions).
    virtual std::optional<size_t> AddVariable(size_t project, const std::u16string& name, bool isText) = 0;
    // A line for the runtime's log: a source connected or started failing.
    virtual void Log(const std::string& line) = 0;
};

// The steady clock sources wait on and time their back-off with.
using Clock = std::chrono::steady_clock;

// Reconnect delays: 1 s after the first failure, doubling up to 30 s; Reset
// after a success.
class Backoff {
public:
    explicit Backoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                     std::chrono::milliseconds most = std::chrono::seconds(30))
        : m_first(first), m_most(most), m_next(first) {}
    // The delay before the next attempt; each call doubles the following one.
    std::chrono::milliseconds Next();
    void Reset() { m_next = m_first; }

private:
    std::chrono::milliseconds m_first, m_most, m_next;
};

// A source's state and counters, written by its thread and read by Info.
class Monitor {
public:
    // now gives the OLE DATE of a failure; the runtime's local time by default.
    explicit Monitor(std::function<DATE()> now = {});
    // Where a change of state is told ("connected", "failing: ERROR"); set before the source starts.
    void SetLog(std::function<void(const std::string&)> log) { m_log = std::move(log); }
    void Connected();
    void Failed(const std::string& error);  // sets Failing, keeps the first failure's time
    void Stopped();
    void Noted(const std::string& error);  // a failure of some variables only: the state stays
    void CountRequests(ULONGLONG n = 1) { m_requests.fetch_add(n, std::memory_order_relaxed); }
    void CountErrors(ULONGLONG n = 1) { m_errors.fetch_add(n, std::memory_order_relaxed); }
    void CountMessages(ULONGLONG n = 1) { m_messages.fetch_add(n, std::memory_order_relaxed); }
    // Variables the source made while running (Sink::AddVariable), counted with the bound ones.
    void CountMadeVariables(ULONGLONG n = 1) { m_made.fetch_add(n, std::memory_order_relaxed); }
    // Fills state, failure time, last error and counters.
    void Fill(SourceInfo* info) const;

private:
    std::function<DATE()> m_now;
    std::function<void(const std::string&)> m_log;
    mutable std::mutex m_lock;  // guards m_state, m_failingSince and m_lastError
    SourceState m_state = SourceState::Starting;
    DATE m_failingSince = 0;
    std::string m_lastError;
    std::atomic<ULONGLONG> m_requests{0}, m_errors{0}, m_messages{0}, m_made{0};
};

class Source {
public:
    Source(const SourceConfig& config, std::vector<Binding> bindings, Sink* sink);
    virtual ~Source();  // derived classes call Stop() in their destructors
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    // Starts the source's thread (Run). Needs a sink.
    void Start();
    // Asks Run to end (Interrupt, wakes waits) and joins the thread.
    void Stop();
    SourceInfo Info() const;

    const std::vector<Binding>& Bindings() const { return m_bindings; }

protected:
    // The source's work until Stopping(); on the source's own thread.
    virtual void Run() = 0;
    // Called by Stop from the controlling thread, to cut a blocking call short
    // (optional; Run's waits end anyway).
    virtual void Interrupt() {}

    bool Stopping() const { return m_stopping.load(); }
    // Wait until the time or until Stop; false when stopping.
    bool WaitUntil(Clock::time_point until);
    bool WaitFor(std::chrono::milliseconds time) { return WaitUntil(Clock::now() + time); }

    // Readings with every variable of the source at these status bits, values kept.
    std::vector<Reading> StatusForAll(ULONGLONG status) const;

    Sink& Output() { return *m_sink; }
    Monitor& Stats() { return m_monitor; }

private:
    SourceInfo m_identity;  // name, kind and variables; fixed
    std::vector<Binding> m_bindings;
    Sink* m_sink;
    Monitor m_monitor;
    std::thread m_thread;  // controlling thread only
    std::atomic<bool> m_stopping{false};
    std::mutex m_waitLock;  // guards nothing but the waits on m_wake, so Stop's notify is not lost
    std::condition_variable m_wake;
};

// A kind of source.
struct SourceKind {
    const char* name;  // "kind" in the project file
    // Reads the source's settings and its bindings; null with a one-line
    // message naming the variable (or source) and the key. Connects nothing.
    std::unique_ptr<Source> (*create)(const RuntimeConfig& runtime, const SourceConfig& config,
                                      const QJsonObject& settings, std::vector<Binding> bindings, Sink* sink,
                                      std::string* error);
};

// Every kind this runtime knows.
const std::vector<SourceKind>& Kinds();

// Makes every source of a checked configuration (bindings resolved, keys
// read). False with a message at the first bad source or binding; a null
// sink only checks.
bool CreateSources(const RuntimeConfig& config, Sink* sink, std::vector<std::unique_ptr<Source>>* sources,
                   std::string* error);

// Reads and checks keys of one JSON object, reporting the first problem as
// "WHERE: \"key\" must be ...".
class KeyReader {
public:
    KeyReader(const QJsonObject& object, std::string where, std::string* error)
        : m_object(object), m_where(std::move(where)), m_error(error) {}

    bool Ok() const { return m_ok; }
    // Refuses keys not in the list.
    KeyReader& Allowed(std::initializer_list<const char*> keys);
    KeyReader& Required(const char* key);
    KeyReader& Text(const char* key, std::string* out);
    KeyReader& Whole(const char* key, long long minimum, long long maximum, long long* out);
    template <typename T>
    KeyReader& Whole(const char* key, long long minimum, long long maximum, T* out) {
        long long value = static_cast<long long>(*out);
        Whole(key, minimum, maximum, &value);
        *out = static_cast<T>(value);
        return *this;
    }
    KeyReader& Number(const char* key, double* out);
    KeyReader& Flag(const char* key, bool* out);
    // One of the names; out gets its position.
    KeyReader& Choice(const char* key, const std::vector<std::string>& names, size_t* out);
    // Fails with "WHERE: message" unless already failed.
    KeyReader& Fail(const std::string& message);

private:
    bool Bad(const char* key, const std::string& must);
    QJsonObject m_object;
    std::string m_where;
    std::string* m_error;
    bool m_ok = true;
};

}  // namespace tarvo::sources
