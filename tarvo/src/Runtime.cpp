/*
 * Runs one engine together with its data sources, a delivery thread and the application object
 * registered in the running object table. Start validates the config, builds the engine, the sink
 * and the sources, then publishes them under queueLock before starting the thread and registering
 * the object. Engine calls return event batches that Dispatch either delivers on the caller's
 * thread or queues for the runtime thread. That thread drains the queue and ticks the engine every
 * tickMs. Stop undoes these steps in reverse order, and Flush waits for batches that are already
 * queued.
 */
#include "Engine.h"
#include "Objects.h"

#include "automation/rot.h"
#include "sources/Source.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace tarvo {

namespace {

// Sources' readings go into the engine; its next tick fires them.
class EngineSink final : public sources::Sink {
public:
    // Holds the engine by shared_ptr, so readings from sources stay valid while Stop is still
    // stopping the sources.
    EngineSink(std::shared_ptr<Engine> engine, std::function<void(const std::string&)> log)
        : m_engine(std::move(engine)), m_log(std::move(log)) {}
    void Apply(const std::vector<sources::Reading>& readings) override { m_engine->ApplyReadings(readings); }
    std::optional<size_t> AddVariable(size_t project, const std::u16string& name, bool isText) override {
        return m_engine->AddVariable(project, name, isText);
    }
    // Log lines are dropped when no log callback was set.
    void Log(const std::string& line) override {
        if (m_log) m_log(line);
    }

private:
    std::shared_ptr<Engine> m_engine;
    std::function<void(const std::string&)> m_log;
};

}  // namespace

struct Runtime::Impl {
    RuntimeConfig config;
    // Only when set can a tick advance the simulation; otherwise ticks serve the sources alone.
    const bool simulate;
    std::function<void(const std::string&)> log;  // for the sources; controlling thread only

    // Cookie from RegisterActiveObject; Stop revokes it and sets it back to 0.
    DWORD registration = 0;  // used by the controlling thread only
    std::thread thread;      // used by the controlling thread only

    // The runtime's thread and what it is handed.
    mutable std::mutex queueLock;       // guards everything down to the end of this block
    std::shared_ptr<Engine> engine;     // set while running
    CComPtr<IDispatch> application;     // set while running
    std::condition_variable wake;       // new events, a change of pause, or the end
    std::condition_variable delivered;  // m_delivered moved on
    std::deque<std::vector<Event>> queue;
    // Flush compares deliveredCount against a snapshot of queued. While the thread runs
    // deliveredCount never exceeds queued, and when Run ends it sets the two equal.
    ULONGLONG queued = 0;          // event batches handed to the thread so far
    ULONGLONG deliveredCount = 0;  // of those, delivered (or dropped at the end)
    bool paused = false;
    // Dispatch queues only while this is true and stopping is false, so no batch is left waiting
    // for a thread that has gone.
    bool threadRunning = false;
    bool stopping = false;
    Delivery delivery;
    // Lets Flush detect a call from the runtime thread itself.
    std::thread::id threadId;
    std::unique_ptr<EngineSink> sink;                       // set while running
    // Held by shared_ptr so Sources() can copy the list under the lock and call Info outside it.
    std::vector<std::shared_ptr<sources::Source>> sources;  // running while the engine is set

    Impl(RuntimeConfig c, RuntimeOptions options)
        : config(std::move(c)), simulate(options.simulate), delivery(options.delivery) {}

    void Run();
    // Delivers on this thread or hands over to the runtime's thread.
    void Dispatch(std::vector<Event> events);
    std::shared_ptr<Engine> CurrentEngine() const {
        std::lock_guard lock(queueLock);
        return engine;
    }
};

// Holds queueLock except while delivering or ticking. Queued batches take priority, because each
// one ends in continue and so the queue is drained before the next tick. wait_until returns on a
// new batch, on stop, or at nextTick.
void Runtime::Impl::Run() {
    using Clock = std::chrono::steady_clock;
    const auto tick = std::chrono::milliseconds(config.tickMs);
    auto nextTick = Clock::now() + tick;
    std::unique_lock lock(queueLock);
    threadId = std::this_thread::get_id();
    while (!stopping) {
        wake.wait_until(lock, nextTick, [&] { return stopping || !queue.empty(); });
        if (stopping) break;
        if (!queue.empty()) {
            std::vector<Event> events = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            for (Event& event : events) event.Deliver();
            events.clear();  // arguments freed before the batch counts as delivered
            lock.lock();
            ++deliveredCount;
            delivered.notify_all();
            continue;
        }
        // An early wake, for example right after a batch, goes back to waiting until the tick is
        // due.
        if (Clock::now() < nextTick) continue;
        nextTick += tick;
        // With tickMs 100, nextTick 1000 and the thread stalled until 1350, nextTick becomes 1100,
        // which is still behind, so it is reset to 1450 and a single tick runs.
        if (nextTick < Clock::now()) nextTick = Clock::now() + tick;  // fell behind: do not catch up in bursts
        // With sources the runtime ticks while its simulation is paused too:
        // readings and the current values for new containers still go out.
        const bool advance = simulate && !paused;
        // With no simulation to advance and no sources, a tick has nothing to send.
        if (!advance && sources.empty()) continue;
        // Copying the shared_ptr keeps the engine alive through Tick while the lock is released.
        const auto current = engine;
        lock.unlock();
        std::vector<Event> events = current->Tick(config.tickMs, advance);
        for (Event& event : events) event.Deliver();
        events.clear();
        lock.lock();
    }
    // Whatever was not delivered is dropped; waiting Flush calls return.
    deliveredCount = queued;
    queue.clear();
    delivered.notify_all();
}

// Outside OwnThread mode, or once the thread is stopping or gone, the events are delivered
// synchronously on the caller's thread and outside the lock.
void Runtime::Impl::Dispatch(std::vector<Event> events) {
    if (events.empty()) return;
    {
        std::lock_guard lock(queueLock);
        if (delivery == Delivery::OwnThread && threadRunning && !stopping) {
            queue.push_back(std::move(events));
            ++queued;
            wake.notify_all();
            return;
        }
    }
    for (Event& event : events) event.Deliver();
}

Runtime::Runtime(RuntimeConfig config, RuntimeOptions options)
    : m(std::make_unique<Impl>(std::move(config), options)) {}

Runtime::~Runtime() { Stop(); }

// error is written only on failure. Sources are created before anything is published, so a failure
// leaves the runtime unchanged. The thread starts after the state is published, so Run sees the
// engine, and registration comes last, so clients find the application only once the thread is
// running.
bool Runtime::Start(std::string* error) {
    std::string message;
    if (IsRunning()) message = "the runtime is running already";
    else ValidateConfig(m->config, &message);
    if (!message.empty()) {
        if (error) *error = message;
        return false;
    }
    auto engine = Engine::Create(m->config);
    // The sink copies the current log callback, so SetSourceLog affects only later starts.
    auto sink = std::make_unique<EngineSink>(engine, m->log);
    std::vector<std::unique_ptr<sources::Source>> made;
    if (!sources::CreateSources(m->config, sink.get(), &made, &message)) {
        if (error) *error = message;
        return false;
    }
    CComPtr<IDispatch> application = CreateApplicationObject(engine);
    {
        std::lock_guard lock(m->queueLock);
        m->engine = engine;
        m->application = application;
        m->stopping = false;
        m->threadRunning = true;
        m->queue.clear();
        m->sink = std::move(sink);
        m->sources.assign(std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
        for (const auto& source : m->sources) source->Start();
    }
    // The raw Impl pointer stays valid because the destructor calls Stop, which joins this thread
    // before Impl goes.
    m->thread = std::thread([impl = m.get()] { impl->Run(); });
    RegisterActiveObject(application.Get(), CLSID_TarvoApplication, &m->registration);
    return true;
}

// Does nothing if the thread was never started or has already been joined. It revokes the
// registration first, so no new client finds the application while it shuts down.
void Runtime::Stop() {
    if (!m->thread.joinable()) return;
    RevokeActiveObject(m->registration);
    m->registration = 0;
    std::vector<std::shared_ptr<sources::Source>> running;
    {
        std::lock_guard lock(m->queueLock);
        // The explicit clear leaves a defined empty list after the move.
        running = std::move(m->sources);
        m->sources.clear();
    }
    for (const auto& source : running) source->Stop();  // their threads end before the engine goes
    {
        std::lock_guard lock(m->queueLock);
        // Run sees stopping, drops any queued batches and releases Flush waiters before the join
        // returns.
        m->stopping = true;
        m->wake.notify_all();
    }
    m->thread.join();
    {
        std::lock_guard lock(m->queueLock);
        m->threadRunning = false;
        m->threadId = {};
    }
    std::shared_ptr<Engine> engine;
    CComPtr<IDispatch> application;  // released after the lock
    {
        std::lock_guard lock(m->queueLock);
        engine = std::exchange(m->engine, nullptr);  // objects clients still hold keep its state alive
        application = std::exchange(m->application, nullptr);
        m->sink.reset();
    }
    // Shutdown runs after queueLock is released and after the thread has ended.
    engine->Shutdown();
}

// The engine is set from Start's publish until Stop's exchange.
bool Runtime::IsRunning() const { return m->CurrentEngine() != nullptr; }

CComPtr<IDispatch> Runtime::Application() const {
    std::lock_guard lock(m->queueLock);
    return m->application;
}

void Runtime::SetSourceLog(std::function<void(const std::string&)> log) { m->log = std::move(log); }

// Affects later Dispatch calls only; batches already queued are still delivered by the thread.
void Runtime::SetDelivery(Delivery delivery) {
    std::lock_guard lock(m->queueLock);
    m->delivery = delivery;
}

// Run reads this at each tick, under the lock.
void Runtime::SetSimulationPaused(bool paused) {
    std::lock_guard lock(m->queueLock);
    m->paused = paused;
}

// A manual tick whose events follow the current delivery mode.
bool Runtime::Tick() {
    const auto engine = m->CurrentEngine();
    if (!engine) return false;
    m->Dispatch(engine->Tick(m->config.tickMs));
    return true;
}

// Returning on the runtime thread avoids waiting for itself forever. Because target is taken from
// queued at the time of the call, batches queued later do not extend the wait. Once stopped, the
// counters are equal and the call returns at once.
void Runtime::Flush() {
    std::unique_lock lock(m->queueLock);
    if (std::this_thread::get_id() == m->threadId) return;
    const ULONGLONG target = m->queued;
    m->delivered.wait(lock, [&] { return m->deliveredCount >= target; });
}

bool Runtime::SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value,
                       ULONGLONG status, DATE time) {
    const auto engine = m->CurrentEngine();
    std::vector<Event> events;
    if (!engine || !engine->SetValue(project, variable, &value, &status, time, &events)) return false;
    m->Dispatch(std::move(events));
    return true;
}

// Passes no status and stamps the change with the current time.
bool Runtime::SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value) {
    const auto engine = m->CurrentEngine();
    std::vector<Event> events;
    if (!engine || !engine->SetValue(project, variable, &value, nullptr, NowAsOleDate(), &events)) return false;
    m->Dispatch(std::move(events));
    return true;
}

// Passes no value, so only the status and the time are given.
bool Runtime::SetStatus(const std::u16string& project, const std::u16string& variable, ULONGLONG status) {
    const auto engine = m->CurrentEngine();
    std::vector<Event> events;
    if (!engine || !engine->SetValue(project, variable, nullptr, &status, NowAsOleDate(), &events)) return false;
    m->Dispatch(std::move(events));
    return true;
}

bool Runtime::SetProjectActive(const std::u16string& project, bool active) {
    const auto engine = m->CurrentEngine();
    std::vector<Event> events;
    if (!engine || !engine->SetProjectActive(project, active, &events)) return false;
    m->Dispatch(std::move(events));
    return true;
}

bool Runtime::FireRawBulkChange(const std::u16string& project, const std::u16string& container,
                                const std::vector<CComVariant>& args, bool byReference) {
    const auto engine = m->CurrentEngine();
    std::vector<Event> events;
    if (!engine || !engine->RawBulkChange(project, container, args, byReference, &events)) return false;
    m->Dispatch(std::move(events));
    return true;
}

namespace {

// Changes the fault switches of a running engine.
template <typename Change>
void ChangeFaults(const std::shared_ptr<Engine>& engine, Change change) {
    if (!engine) return;
    std::lock_guard lock(engine->m_lock);
    change(engine->m_faults);
}

}  // namespace

void Runtime::SetRaiseError(ObjectKind object, DISPID member, bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) {
        if (on) f.raise.insert({object, member});
        else f.raise.erase({object, member});
    });
}

void Runtime::SetRefusedName(const std::u16string& variable, bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) {
        if (on) f.refusedNames.insert(variable);
        else f.refusedNames.erase(variable);
    });
}

void Runtime::SetStartFails(bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) { f.startFails = on; });
}

void Runtime::SetAdviseFails(bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) { f.adviseFails = on; });
}

void Runtime::SetProjectLookupFails(bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) { f.lookupFails = on; });
}

void Runtime::SetInactiveRefusesContainers(bool on) {
    ChangeFaults(m->CurrentEngine(), [&](Faults& f) { f.inactiveRefusesContainers = on; });
}

void Runtime::ClearFaults() {
    // Resets every switch to a default-constructed Faults.
    ChangeFaults(m->CurrentEngine(), [](Faults& f) { f = Faults{}; });
}

// Names and flags are gathered under the engine lock, and references to the connection points are
// kept so their sink counts can be read after the lock is released.
std::vector<ContainerInfo> Runtime::Containers(const std::u16string& projectName) const {
    std::vector<ContainerInfo> list;
    const auto engine = m->CurrentEngine();
    const auto project = engine ? engine->FindProject(projectName) : nullptr;
    if (!project) return list;
    std::vector<CComPtr<CConnectionPoint>> points;
    {
        std::lock_guard lock(engine->m_lock);
        for (const auto& [name, container] : project->containers) {
            ContainerInfo info{name, {}, container->started, 0};
            for (size_t index : container->members) info.variables.push_back(project->variables[index].config.name);
            list.push_back(std::move(info));
            points.push_back(container->events);
        }
    }
    // Connection points have their own lock, never taken under the engine's.
    for (size_t i = 0; i < list.size(); ++i) list[i].sinks = points[i]->ConnectionCount();
    return list;
}

std::optional<LONG> Runtime::VariableId(const std::u16string& projectName, const std::u16string& variable) const {
    const auto engine = m->CurrentEngine();
    const auto project = engine ? engine->FindProject(projectName) : nullptr;
    if (!project) return std::nullopt;
    std::lock_guard lock(engine->m_lock);
    const auto it = project->byName.find(variable);
    if (it == project->byName.end()) return std::nullopt;
    // byName maps a variable name to its index in project->variables.
    return project->variables[it->second].config.id;
}

size_t Runtime::ProjectSinks(const std::u16string& projectName) const {
    const auto engine = m->CurrentEngine();
    const auto project = engine ? engine->FindProject(projectName) : nullptr;
    // Reads the connection count without the engine lock, in line with the lock order noted in
    // Containers.
    return project ? project->events->ConnectionCount() : 0;
}

ULONGLONG Runtime::ChangesFired() const {
    const auto engine = m->CurrentEngine();
    // A relaxed read of an atomic counter; 0 when not running.
    return engine ? engine->m_changesFired.load(std::memory_order_relaxed) : 0;
}

std::vector<SourceInfo> Runtime::Sources() const {
    std::vector<std::shared_ptr<sources::Source>> running;
    {
        std::lock_guard lock(m->queueLock);
        // The copy lets Info be called without holding queueLock.
        running = m->sources;
    }
    std::vector<SourceInfo> list;
    for (const auto& source : running) list.push_back(source->Info());
    return list;
}

// Counts live objects whether or not the runtime is running.
long Runtime::LiveObjects() { return LiveObjectCount(); }

}  // namespace tarvo
