/*
 * Holds the simulated runtime's state and turns its changes into connection-point events. Create
 * builds the projects from a configuration. Tick, ApplyReadings, SetValue, SetProjectActive and
 * RawBulkChange all change that state under m_lock, and they return or append Event values instead
 * of calling sinks. Event::Deliver is the single step that calls a sink, and it can run after the
 * lock is released. MakeBulkEvent packs the current values of some variables into one
 * VariableBulkChange, and Shutdown marks the engine stopped and then closes every connection point
 * outside the lock.
 */
#include "Engine.h"

#include "automation/error.h"
#include "sources/Source.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <ctime>

namespace tarvo {

// The result is the whole number of days since 30 December 1899 plus the local time of day as a
// fraction. For example, 06:00:00.500 local time adds (21600 + 0.5) / 86400, which is about
// 0.25001, to the day count. The day count is taken from the local calendar date, so the value
// follows local time rather than UTC.
DATE NowAsOleDate() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // For a time before the epoch the remainder can be negative, which is why the next computation
    // treats a negative ms as 0.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    const sys_days day{year{local.tm_year + 1900} / month{static_cast<unsigned>(local.tm_mon + 1)} /
                       static_cast<unsigned>(local.tm_mday)};
    const sys_days oleEpoch{year{1899} / December / 30};
    const double dayTime = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + (ms < 0 ? 0 : ms) / 1000.0;
    return static_cast<double>((day - oleEpoch).count()) + dayTime / 86400.0;
}

// The DISPPARAMS array is filled in reverse. With args {count, ids, values, lows, highs, times},
// slot 0 gets times and slot 5 gets count. When byReference is set, each slot is a
// VT_VARIANT|VT_BYREF pointer into args, so args must stay alive and unmoved until Fire returns.
void Event::Deliver() {
    // DISPPARAMS hold the arguments last first.
    std::vector<VARIANT> lastFirst(args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        VARIANT& slot = lastFirst[args.size() - 1 - i];
        if (byReference) {
            VariantInit(&slot);
            slot.vt = VT_VARIANT | VT_BYREF;
            slot.pvarVal = &args[i];
        } else {
            slot = args[i];  // shallow: the sinks get the values, these args keep owning them
        }
    }
    // An event with no arguments passes a null array, and no named arguments are ever passed.
    DISPPARAMS params{lastFirst.empty() ? nullptr : lastFirst.data(), nullptr, static_cast<UINT>(lastFirst.size()), 0};
    target->Fire(member, &params);
}

namespace {

// Wraps a freshly created SAFEARRAY in a variant that owns it, with the element type taken from
// the array. A null array, which SafeArrayCreateVector returns on failure, is reported as
// bad_alloc. Arrays already wrapped by earlier calls are freed by their variants' destructors.
CComVariant ArrayVariant(SAFEARRAY* array) {
    if (!array) throw std::bad_alloc();
    CComVariant v;
    v.vt = VT_ARRAY | array->vt;
    v.parray = array;
    return v;
}

}  // namespace

// Builds five parallel arrays of count entries, where entry k describes variable members[k]. The
// 64-bit status is split into its low and high 32-bit halves, each stored as a double, which holds
// them exactly. For example, status 0x0000000100000002 gives low 2 and high 1. The arguments are
// count, ids, values, lows, highs and times, and the event is passed by reference.
Event MakeBulkEvent(const CComPtr<CConnectionPoint>& target, const ProjectState& project,
                    const std::vector<size_t>& members) {
    const auto count = static_cast<std::uint32_t>(members.size());
    CComVariant ids = ArrayVariant(SafeArrayCreateVector(VT_R8, 0, count));
    CComVariant values = ArrayVariant(SafeArrayCreateVector(VT_VARIANT, 0, count));
    CComVariant lows = ArrayVariant(SafeArrayCreateVector(VT_R8, 0, count));
    CComVariant highs = ArrayVariant(SafeArrayCreateVector(VT_R8, 0, count));
    CComVariant times = ArrayVariant(SafeArrayCreateVector(VT_R8, 0, count));
    for (std::uint32_t k = 0; k < count; ++k) {
        const VariableState& v = project.variables[members[k]];
        static_cast<double*>(ids.parray->pvData)[k] = v.config.id;
        // VariantCopy duplicates the value, so the event keeps what it had even if the variable
        // changes before delivery.
        VariantCopy(&static_cast<VARIANT*>(values.parray->pvData)[k], &v.value);
        static_cast<double*>(lows.parray->pvData)[k] = static_cast<double>(v.status & 0xFFFFFFFFu);
        static_cast<double*>(highs.parray->pvData)[k] = static_cast<double>(v.status >> 32);
        static_cast<double*>(times.parray->pvData)[k] = v.time;
    }
    Event event{target, dispid::EventVariableBulkChange, {}, true};
    event.args.reserve(dispid::BulkChangeArgCount);
    event.args.emplace_back(static_cast<int>(count));
    event.args.push_back(std::move(ids));
    event.args.push_back(std::move(values));
    event.args.push_back(std::move(lows));
    event.args.push_back(std::move(highs));
    event.args.push_back(std::move(times));
    return event;
}

// The Engine is owned by a shared_ptr before any project is built. NewConnectionPoint relies on
// weak_from_this, which works only once that owner exists. Each variable's index is its position
// in the configuration. emplace keeps the first index when two variables share a name, and lastId
// ends up as the largest configured id.
std::shared_ptr<Engine> Engine::Create(const RuntimeConfig& config) {
    std::shared_ptr<Engine> engine(new Engine);
    for (const ProjectConfig& projectConfig : config.projects) {
        auto project = std::make_shared<ProjectState>();
        project->name = projectConfig.name;
        project->active = projectConfig.active;
        project->events = engine->NewConnectionPoint(DIID_IProjectEvents);
        project->variables.resize(projectConfig.variables.size());
        for (size_t i = 0; i < projectConfig.variables.size(); ++i) {
            VariableState& v = project->variables[i];
            v.config = projectConfig.variables[i];
            StartGenerator(v);
            // Only variables with a non-constant generator go into moving, so Tick never steps
            // constant ones.
            if (v.config.generator.kind != GeneratorKind::Constant) project->moving.push_back(i);
            project->byName.emplace(v.config.name, i);
            project->lastId = std::max(project->lastId, v.config.id);
        }
        engine->m_projects.push_back(std::move(project));
    }
    return engine;
}

// The advise check holds only a weak pointer, so a connection point does not keep its engine
// alive. Advising is refused once the engine is gone, after Shutdown, or while the adviseFails
// switch is on.
CComPtr<CConnectionPoint> Engine::NewConnectionPoint(REFIID events) {
    std::weak_ptr<Engine> weak = weak_from_this();
    return CConnectionPoint::Create(events, [weak]() -> HRESULT {
        const auto engine = weak.lock();
        if (!engine || !engine->IsRunning()) return CONNECT_E_CANNOTCONNECT;
        std::lock_guard lock(engine->m_lock);
        return engine->m_faults.adviseFails ? CONNECT_E_CANNOTCONNECT : S_OK;
    });
}

// Containers are marked deleted and stopped so their objects fail from then on, and they are
// dropped from their projects. Projects are kept, but both project and container connection points
// are closed.
void Engine::Shutdown() {
    std::vector<CComPtr<CConnectionPoint>> points;
    {
        std::lock_guard lock(m_lock);
        m_running = false;
        for (const auto& project : m_projects) {
            points.push_back(project->events);
            for (auto& [name, container] : project->containers) {
                container->started = false;
                container->deleted = true;
                points.push_back(container->events);
            }
            project->containers.clear();
        }
    }
    // Sinks are released outside the lock: their destructors may call back.
    for (const auto& point : points) point->Close();
}

// The error is thrown while m_lock is held, and the lock_guard releases the lock during unwinding.
void Engine::CheckFault(ObjectKind object, DISPID member) const {
    std::lock_guard lock(m_lock);
    if (m_faults.raise.count({object, member}))
        throw CAutomationError(E_FAIL, u"Injected fault: this call raises an error", u"Tarvo");
}

// Works without m_lock because m_projects is fixed after construction. It is a linear search that
// returns the first project with a matching name, or null.
std::shared_ptr<ProjectState> Engine::FindProject(const std::u16string& name) const {
    for (const auto& project : m_projects) {
        if (project->name == name) return project;
    }
    return nullptr;
}

// With simulate set, the simulated clock advances by tickMs before any generator is stepped, so
// generators see the new time. Pending readings are cleared for every project, active or not.
std::vector<Event> Engine::Tick(DWORD tickMs, bool simulate) {
    std::vector<Event> events;
    std::lock_guard lock(m_lock);
    if (simulate) m_simulatedMs += tickMs;
    for (const auto& project : m_projects) {
        if (project->active) {
            bool anyChanged = false;
            if (simulate) {
                for (size_t index : project->moving) {
                    VariableState& v = project->variables[index];
                    // dirty is overwritten on every simulated tick, so it reflects this tick only.
                    v.dirty = AdvanceGenerator(v, m_simulatedMs);
                    anyChanged = anyChanged || v.dirty;
                }
            }
            anyChanged = anyChanged || !project->pending.empty();
            for (auto& [name, container] : project->containers) {
                const bool sendAll = container->sendAll;
                // A still plant costs no walk over the members.
                if (!container->started || !(anyChanged || sendAll)) continue;
                std::vector<size_t> changed;
                for (size_t index : container->members) {
                    const VariableState& v = project->variables[index];
                    // dirty counts only when simulating. A paused tick would otherwise resend
                    // changes left over from the last simulated tick.
                    if (sendAll || (simulate && v.dirty) || v.pending) changed.push_back(index);
                }
                // sendAll is cleared even when the container has no members and therefore no event
                // is built.
                container->sendAll = false;
                if (changed.empty()) continue;
                // The counter adds one per variable reported, not one per event.
                m_changesFired.fetch_add(changed.size(), std::memory_order_relaxed);
                events.push_back(MakeBulkEvent(container->events, *project, changed));
            }
        }
        // An inactive project's changes are sent with all its values when it becomes active.
        for (size_t index : project->pending) project->variables[index].pending = false;
        project->pending.clear();
    }
    return events;
}

namespace {

// Only empty, double, 32-bit integer, bool and string values are compared. Any other type always
// counts as different, so a reading of such a value is always treated as a change. A null BSTR
// equals an empty one.
bool SameValue(const VARIANT& a, const VARIANT& b) {
    if (a.vt != b.vt) return false;
    switch (a.vt) {
    case VT_EMPTY: return true;
    case VT_R8: return a.dblVal == b.dblVal;
    case VT_I4: return a.lVal == b.lVal;
    case VT_BOOL: return a.boolVal == b.boolVal;
    case VT_BSTR:
        return std::u16string_view(a.bstrVal ? a.bstrVal : u"") == std::u16string_view(b.bstrVal ? b.bstrVal : u"");
    default: return false;
    }
}

}  // namespace

void Engine::ApplyReadings(const std::vector<sources::Reading>& readings) {
    // The timestamp is taken before the lock is acquired, and one value is shared by every reading
    // in the batch.
    const DATE now = NowAsOleDate();
    std::lock_guard lock(m_lock);
    for (const sources::Reading& r : readings) {
        // Readings that name a project or variable index out of range are skipped.
        if (r.project >= m_projects.size()) continue;
        ProjectState& project = *m_projects[r.project];
        if (r.variable >= project.variables.size()) continue;
        VariableState& v = project.variables[r.variable];
        // Only the source-owned bits are replaced, and the variable's other status bits are kept.
        const ULONGLONG status = (v.status & ~SourceStatusBits) | (r.status & SourceStatusBits);
        bool changed = status != v.status;
        // A reading with no value can still change the status. number follows the value only when
        // the new value is a double.
        if (r.value && !SameValue(v.value, *r.value)) {
            v.value = *r.value;
            if (r.value->vt == VT_R8) v.number = r.value->dblVal;
            changed = true;
        }
        if (!changed) continue;
        v.status = status;
        v.time = r.time != 0 ? r.time : now;
        // The pending flag keeps each variable in project.pending at most once per tick, in the
        // order of its first change.
        if (!v.pending) {
            v.pending = true;
            project.pending.push_back(r.variable);
        }
    }
}

// The project index is checked before the lock, which is possible because m_projects is fixed. An
// existing name returns its index unchanged. A new variable gets lastId + 1 and is not added to
// moving. No variable is added once lastId reaches LONG's maximum.
std::optional<size_t> Engine::AddVariable(size_t projectIndex, const std::u16string& name, bool isText) {
    if (projectIndex >= m_projects.size() || name.empty()) return std::nullopt;
    ProjectState& project = *m_projects[projectIndex];
    std::lock_guard lock(m_lock);
    if (const auto found = project.byName.find(name); found != project.byName.end()) return found->second;
    if (project.lastId == std::numeric_limits<LONG>::max()) return std::nullopt;
    VariableState v;
    v.config.name = name;
    v.config.id = ++project.lastId;
    v.config.isText = isText;
    StartGenerator(v);
    const size_t index = project.variables.size();
    project.variables.push_back(std::move(v));
    project.byName.emplace(name, index);
    return index;
}

// Setting a value deep-copies it. Integer and double values also set the generator's number, while
// other types leave it as it was. The time is always replaced. When the project is active, each
// started container holding the variable gets its own one-variable event, so events must be
// non-null then. The variable is not marked pending.
bool Engine::SetValue(const std::u16string& projectName, const std::u16string& variable, const VARIANT* value,
                      const ULONGLONG* status, DATE time, std::vector<Event>* events) {
    const auto project = FindProject(projectName);
    if (!project) return false;
    std::lock_guard lock(m_lock);
    const auto found = project->byName.find(variable);
    if (found == project->byName.end()) return false;
    VariableState& v = project->variables[found->second];
    if (value) {
        v.value = CComVariant(*value);
        // Generators go on from a number that was set.
        if (value->vt == VT_R8) v.number = value->dblVal;
        if (value->vt == VT_I4) v.number = value->lVal;
    }
    if (status) v.status = *status;
    v.time = time;
    if (!project->active) return true;
    for (auto& [name, container] : project->containers) {
        if (!container->started) continue;
        for (size_t index : container->members) {
            if (index == found->second) events->push_back(MakeBulkEvent(container->events, *project, {index}));
        }
    }
    return true;
}

// Activating a project makes every container send all its values at the next tick. The activity
// event is appended even when the state does not change, so events must always be non-null.
bool Engine::SetProjectActive(const std::u16string& projectName, bool active, std::vector<Event>* events) {
    const auto project = FindProject(projectName);
    if (!project) return false;
    std::lock_guard lock(m_lock);
    project->active = active;
    if (active) {
        for (auto& [name, container] : project->containers) container->sendAll = true;
    }
    events->push_back(
        Event{project->events, active ? dispid::EventProjectActive : dispid::EventProjectInactive, {}, true});
    return true;
}

// An empty container name sends the given arguments to every container. The result checks the
// whole vector, so events the caller put in before this call also count.
bool Engine::RawBulkChange(const std::u16string& projectName, const std::u16string& containerName,
                           const std::vector<CComVariant>& args, bool byReference, std::vector<Event>* events) {
    const auto project = FindProject(projectName);
    if (!project) return false;
    std::lock_guard lock(m_lock);
    for (auto& [name, container] : project->containers) {
        if (containerName.empty() || name == containerName)
            events->push_back(Event{container->events, dispid::EventVariableBulkChange, args, byReference});
    }
    return !events->empty();
}

}  // namespace tarvo
