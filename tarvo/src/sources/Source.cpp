// The parts every source shares: its thread, back-off, state and counters, and
// making the sources of a project file.
#include "sources/Source.h"

#include "Engine.h"
#include "platform/text.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cmath>
#include <map>

namespace tarvo {

const char* SourceStateName(SourceState state) {
    switch (state) {
    case SourceState::Starting: return "starting";
    case SourceState::Connected: return "connected";
    case SourceState::Failing: return "failing";
    case SourceState::Stopped: return "stopped";
    }
    return "unknown";
}

}  // namespace tarvo

namespace tarvo::sources {

// Returns the current delay, then doubles the stored one up to the cap; with the defaults the
// calls give 1, 2, 4, 8, 16, 30, 30 s until Reset.
std::chrono::milliseconds Backoff::Next() {
    const auto delay = m_next;
    m_next = std::min(m_next * 2, m_most);
    return delay;
}

// An empty function is replaced by NowAsOleDate, so m_now can always be called.
Monitor::Monitor(std::function<DATE()> now) : m_now(now ? std::move(now) : std::function<DATE()>(NowAsOleDate)) {}

// Clears the failure time and logs only on a change into Connected, so a source that keeps
// succeeding logs "connected" once.
void Monitor::Connected() {
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        changed = m_state != SourceState::Connected;
        m_state = SourceState::Connected;
        m_failingSince = 0;
    }
    // The log runs after the lock is released, so the sink's Log call never holds m_lock.
    if (changed && m_log) m_log("connected");
}

void Monitor::Failed(const std::string& error) {
    // The time is taken before the state is known and kept only when this call starts a run of
    // failures, so failingSince stays at the first failure while retries go on.
    const DATE now = m_now();  // outside the lock: the clock is a call out
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        changed = m_state != SourceState::Failing;
        if (changed) m_failingSince = now;
        m_state = SourceState::Failing;
        m_lastError = error;
    }
    // Once per run of failures, not at every retry.
    if (changed && m_log) m_log("failing: " + error);
}

// Only the message changes; the state and failure time stay, so a source that is still connected
// shows a partial failure.
void Monitor::Noted(const std::string& error) {
    std::lock_guard lock(m_lock);
    m_lastError = error;
}

// Called from the source's thread after Run returns; it writes no log line.
void Monitor::Stopped() {
    std::lock_guard lock(m_lock);
    m_state = SourceState::Stopped;
}

// State, failure time and error are copied together under the lock; the atomic counters are read
// afterwards, each on its own, so they are not one snapshot with the state.
void Monitor::Fill(SourceInfo* info) const {
    {
        std::lock_guard lock(m_lock);
        info->state = m_state;
        info->failingSince = m_failingSince;
        info->lastError = m_lastError;
    }
    info->requests = m_requests.load(std::memory_order_relaxed);
    info->errors = m_errors.load(std::memory_order_relaxed);
    info->messages = m_messages.load(std::memory_order_relaxed);
    // Adds to the bound count already in info, which Info copies from m_identity, so the total
    // covers both bound variables and variables made while running.
    info->variables += static_cast<size_t>(m_made.load(std::memory_order_relaxed));
}

Source::Source(const SourceConfig& config, std::vector<Binding> bindings, Sink* sink)
    : m_bindings(std::move(bindings)), m_sink(sink) {
    m_identity.name = config.name;
    m_identity.kind = config.kind;
    m_identity.variables = m_bindings.size();
    // Without a sink (a check of the project file) no log is set, and Start will refuse to run.
    if (sink) {
        // The prefix is built once and captured, so every line reads "source 'NAME': connected" or
        // "source 'NAME': failing: ERROR".
        m_monitor.SetLog([sink, name = "source '" + Utf16ToUtf8(config.name) + "': "](const std::string& line) {
            sink->Log(name + line);
        });
    }
}

Source::~Source() {
    // A derived source must have stopped its thread in its own destructor:
    // Run is gone by now.
    if (m_thread.joinable()) std::terminate();
}

void Source::Start() {
    // A second Start while running does nothing, and a null sink means the source was made only to
    // check keys.
    if (m_thread.joinable() || !m_sink) return;
    // Cleared so that a source can be started again after a Stop.
    m_stopping = false;
    m_thread = std::thread([this] {
        Run();
        // Runs on the source's thread after Run returns, whichever way it ended.
        m_monitor.Stopped();
    });
}

void Source::Stop() {
    if (!m_thread.joinable()) return;
    {
        // Setting the flag under the wait lock keeps a waiter that has checked the flag, but not
        // yet slept, from missing the notify below.
        std::lock_guard lock(m_waitLock);
        m_stopping = true;
    }
    m_wake.notify_all();
    // Waits are already woken; Interrupt is for a blocking call inside Run that the condition
    // variable cannot reach.
    Interrupt();
    m_thread.join();
}

SourceInfo Source::Info() const {
    SourceInfo info = m_identity;
    m_monitor.Fill(&info);
    return info;
}

bool Source::WaitUntil(Clock::time_point until) {
    std::unique_lock lock(m_waitLock);
    // wait_until with a predicate returns the predicate's value, so this gives true on timeout and
    // false once stopping, immediately so if Stop came earlier.
    return !m_wake.wait_until(lock, until, [this] { return m_stopping.load(); });
}

std::vector<Reading> Source::StatusForAll(ULONGLONG status) const {
    std::vector<Reading> readings;
    readings.reserve(m_bindings.size());
    // No value, so every variable keeps its value and only its status bits change.
    for (const Binding& b : m_bindings) readings.push_back(Reading{b.project, b.variable, std::nullopt, status, 0});
    return readings;
}

bool CreateSources(const RuntimeConfig& config, Sink* sink, std::vector<std::unique_ptr<Source>>* sources,
                   std::string* error) {
    // Keyed by source name; each source's list of bindings is filled in the next pass and handed
    // to its kind.
    std::map<std::u16string, std::vector<Binding>> bound;
    for (const SourceConfig& source : config.sources) {
        const std::string where = "source '" + Utf16ToUtf8(source.name) + "'";
        if (source.name.empty()) {
            if (error) *error = "a source has no name";
            return false;
        }
        // emplace fails on a name already present, which refuses duplicates before any variable is
        // looked at.
        if (!bound.emplace(source.name, std::vector<Binding>{}).second) {
            if (error) *error = where + ": the name is used twice";
            return false;
        }
    }
    for (size_t p = 0; p < config.projects.size(); ++p) {
        const ProjectConfig& project = config.projects[p];
        for (size_t i = 0; i < project.variables.size(); ++i) {
            const VariableConfig& v = project.variables[i];
            // Variables with no "source" are not bound to any source.
            if (v.source.empty()) continue;
            const std::string where = "project '" + Utf16ToUtf8(project.name) + "', variable '" + Utf16ToUtf8(v.name) +
                                      "'";
            const auto it = bound.find(v.source);
            if (it == bound.end()) {
                if (error) *error = where + ": \"source\": no source named '" + Utf16ToUtf8(v.source) + "'";
                return false;
            }
            // Text that is empty or not valid JSON gives a document that is not an object and is
            // refused the same way.
            const QJsonDocument keys = QJsonDocument::fromJson(QByteArray::fromStdString(v.binding));
            if (!keys.isObject()) {
                if (error) *error = where + ": \"bind\" must be an object";
                return false;
            }
            // p and i are the positions of the project and variable, so a Reading can address the
            // variable without searching.
            it->second.push_back(Binding{p, i, v.name, v.isText, v.repeatIndex, keys.object(), where});
        }
    }
    std::vector<std::unique_ptr<Source>> made;
    for (const SourceConfig& source : config.sources) {
        const std::string where = "source '" + Utf16ToUtf8(source.name) + "'";
        const auto& kinds = Kinds();
        // Kinds are matched by exact name; with the shown registry an unknown kind lists "modbus,
        // mqtt".
        const auto kind =
            std::find_if(kinds.begin(), kinds.end(), [&](const SourceKind& k) { return source.kind == k.name; });
        if (kind == kinds.end()) {
            std::string known;
            for (const SourceKind& k : kinds) known += (known.empty() ? "" : ", ") + std::string(k.name);
            if (error) *error = where + ": unknown \"kind\" \"" + source.kind + "\" (known: " + known + ")";
            return false;
        }
        const QJsonDocument settings = QJsonDocument::fromJson(QByteArray::fromStdString(source.settings));
        if (!settings.isObject()) {
            if (error) *error = where + ": must be an object";
            return false;
        }
        // The bound list is moved into the source; a source with no bound variables gets an empty
        // list.
        auto created = kind->create(config, source, settings.object(), std::move(bound[source.name]), sink, error);
        // The kind's create has already written the error; sources made so far are destroyed with
        // made, and *sources is left untouched.
        if (!created) return false;
        made.push_back(std::move(created));
    }
    if (sources) *sources = std::move(made);
    return true;
}

// ---- KeyReader -------------------------------------------------------------

bool KeyReader::Bad(const char* key, const std::string& must) {
    // Always false, so a reader method can report and stop with one call.
    Fail("\"" + std::string(key) + "\" must be " + must);
    return false;
}

KeyReader& KeyReader::Fail(const std::string& message) {
    // Only the first problem is written; later failures just keep m_ok false.
    if (m_ok && m_error) *m_error = m_where + ": " + message;
    m_ok = false;
    return *this;
}

KeyReader& KeyReader::Allowed(std::initializer_list<const char*> keys) {
    // Stops at the first unknown key, so the message names just that one.
    for (auto it = m_object.begin(); m_ok && it != m_object.end(); ++it) {
        const bool known = std::any_of(keys.begin(), keys.end(), [&](const char* k) { return it.key() == k; });
        if (!known) Fail("unknown key \"" + it.key().toStdString() + "\"");
    }
    return *this;
}

KeyReader& KeyReader::Required(const char* key) {
    if (m_ok && !m_object.contains(key)) Fail("\"" + std::string(key) + "\" is missing");
    return *this;
}

KeyReader& KeyReader::Text(const char* key, std::string* out) {
    // An absent key leaves *out as it was, so the caller's preset value serves as the default.
    if (!m_ok || !m_object.contains(key)) return *this;
    if (!m_object.value(key).isString()) Bad(key, "a text");
    else *out = m_object.value(key).toString().toStdString();
    return *this;
}

KeyReader& KeyReader::Whole(const char* key, long long minimum, long long maximum, long long* out) {
    if (!m_ok || !m_object.contains(key)) return *this;
    const QJsonValue value = m_object.value(key);
    const double d = value.toDouble();
    if (!value.isDouble() || d != std::floor(d) || d < static_cast<double>(minimum) || d > static_cast<double>(maximum))
        Bad(key, "a whole number from " + std::to_string(minimum) + " to " + std::to_string(maximum));
    else *out = static_cast<long long>(d);
    return *this;
}

KeyReader& KeyReader::Number(const char* key, double* out) {
    if (!m_ok || !m_object.contains(key)) return *this;
    const QJsonValue value = m_object.value(key);
    // Refuses non-numbers and any value that is infinite or NaN.
    if (!value.isDouble() || !std::isfinite(value.toDouble())) Bad(key, "a finite number");
    else *out = value.toDouble();
    return *this;
}

KeyReader& KeyReader::Flag(const char* key, bool* out) {
    if (!m_ok || !m_object.contains(key)) return *this;
    if (!m_object.value(key).isBool()) Bad(key, "true or false");
    else *out = m_object.value(key).toBool();
    return *this;
}

KeyReader& KeyReader::Choice(const char* key, const std::vector<std::string>& names, size_t* out) {
    if (!m_ok || !m_object.contains(key)) return *this;
    // A non-string value is converted to text only for the lookup; the isString test below still
    // refuses it.
    const std::string text = m_object.value(key).toString().toStdString();
    const auto it = std::find(names.begin(), names.end(), text);
    if (!m_object.value(key).isString() || it == names.end()) {
        std::string list;
        for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
        Bad(key, "one of " + list);
    } else {
        *out = static_cast<size_t>(it - names.begin());
    }
    return *this;
}

}  // namespace tarvo::sources
