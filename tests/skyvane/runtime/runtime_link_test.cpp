// The runtime link against the runtime stand-in: subscription, bulk changes,
// the per-project queue and project switches. Every fixture case runs twice:
// with the runtime in this process, and with a tarvo-runtime process reached
// through the local-socket transport.
#include "runtime/MultipleOnlVarsPerPrj.h"

#include "automation/local_socket.h"
#include "platform/ticks.h"
#include "tarvo/Control.h"
#include "tarvo/RemoteControl.h"

#include "runtime_process.h"
#include "temp_folder.h"

#include "BulkArrays.h"
#include "ManualTicks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tarvo::Delivery;

// Records what the runtime link reports, as the bridge would receive it.
class RecordingTarget : public IOnlVariablesPerProjectNotification {
public:
    // One reported value change, copied out while the record is still valid; number is filled only
    // for VT_R8 values and text only for VT_BSTR, otherwise they stay 0.0 and empty.
    struct Change {
        CString project;
        DWORD id;
        ULONGLONG status;
        VARTYPE vt;
        double number;
        CString text;
        CVarItem** cell;
    };

    // Frees only the records taken over through keepNext; every other record stays with the link
    // once OnValueChange returns.
    ~RecordingTarget() override {
        for (STarvoVarValue* kept : keptRecords) delete kept;
    }

    // Copies the record's fields under the lock, since with own-thread delivery this runs on the
    // runtime's thread while the test reads. When keepNext is set, the record pointer is stored
    // and the caller's reference set to null, taking the record over; the flag clears so only that
    // one record is kept.
    void OnValueChange(const CString& project, STarvoVarValue*& value) override {
        std::lock_guard<std::mutex> guard(lock);
        const VARIANT& v = value->vValue;
        changes.push_back({project, value->dwId, value->qwStatus, v.vt, v.vt == VT_R8 ? v.dblVal : 0.0,
                           v.vt == VT_BSTR ? CString(v.bstrVal) : CString(), value->ppHolder});
        if (keepNext) {
            keepNext = false;
            keptRecords.push_back(value);
            value = nullptr;
        }
    }
    // Each project-state report only appends the project name to its own list, in arrival order.
    void OnProjectDeactivated(const CString& project) override { Note(deactivated, project); }
    void OnProjectActivated(const CString& project) override { Note(activated, project); }
    void OnProjectInactiveFailed(const CString& project) override { Note(inactiveFailed, project); }
    void OnProjectActiveFailed(const CString& project) override { Note(activeFailed, project); }
    void OnContainerRefused(const CString& project) override { Note(refused, project); }
    // Only the id of the change that met a full queue is kept; a test compares these ids.
    void OnValueQueueFull(CString project, DWORD id) override {
        std::lock_guard<std::mutex> guard(lock);
        queueFull.push_back(id);
        (void)project;
    }
    // Keeps project and count of each discard report, so a test can check both who was discarded
    // and how many records went.
    void OnValuesDiscarded(const CString& project, int count) override {
        std::lock_guard<std::mutex> guard(lock);
        discarded.push_back({project, count});
    }
    // Ids of changes that could not get at the queue within the wait; the DWORD third argument is
    // not recorded.
    void OnValueLockedOut(const CString& project, DWORD id, DWORD) override {
        std::lock_guard<std::mutex> guard(lock);
        lockedOut.push_back(id);
        (void)project;
    }

    // Locked read, because a producer or runtime thread may still be appending while a test polls
    // the count.
    size_t ChangeCount() {
        std::lock_guard<std::mutex> guard(lock);
        return changes.size();
    }

    std::mutex lock;  // guards everything below
    std::vector<Change> changes;
    std::vector<CString> deactivated, activated, inactiveFailed, activeFailed, refused;
    std::vector<DWORD> queueFull, lockedOut;
    std::vector<std::pair<CString, int>> discarded;  // every report of queued changes thrown away
    std::vector<STarvoVarValue*> keptRecords;
    // One-shot flag: a case sets it before ProcessPending and the first delivered record clears
    // it.
    bool keepNext = false;

private:
    // Shared by the five project-state handlers so each push happens under the same lock as the
    // value lists.
    void Note(std::vector<CString>& list, const CString& project) {
        std::lock_guard<std::mutex> guard(lock);
        list.push_back(project);
    }
};

// Numeric variable config with the given name and start value; every other field keeps its
// default.
tarvo::VariableConfig Number(const char16_t* name, double value) {
    tarvo::VariableConfig v;
    v.name = name;
    v.number = value;
    return v;
}

// Two projects: Plant with six numeric variables at 1.0 plus the text variable Mode set to "auto",
// and Line2 with Speed 2.0 and Torque 3.0. Speed exists in both, so keys must name the project,
// and Tank#Level holds a hash so splitting must stop at the first one.
tarvo::RuntimeConfig PlantConfig() {
    tarvo::RuntimeConfig config;
    tarvo::ProjectConfig plant;
    plant.name = u"Plant";
    for (const char16_t* name : {u"Level", u"Temp", u"Tank#Level", u"Flow", u"Pressure", u"Speed"})
        plant.variables.push_back(Number(name, 1.0));
    tarvo::VariableConfig text;
    text.name = u"Mode";
    text.isText = true;
    text.text = u"auto";
    plant.variables.push_back(text);
    tarvo::ProjectConfig line;
    line.name = u"Line2";
    line.variables = {Number(u"Speed", 2.0), Number(u"Torque", 3.0)};
    config.projects = {plant, line};
    return config;
}

// Holder cells as the bridge makes them; the link never reads through them.
CVarItem** NewCell(std::uintptr_t tag) { return new CVarItem*(reinterpret_cast<CVarItem*>(tag)); }

// What the cases drive: the runtime in this process, or one in another
// process through its control object. Both offer the same operations.
class RuntimeDriver {
public:
    virtual ~RuntimeDriver() = default;
    // Sets one variable's value through the runtime; the second overload also sets the status word
    // and time stamp. False means the runtime did not take the change.
    virtual bool SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value) = 0;
    virtual bool SetValue(const std::u16string& project, const std::u16string& variable, const VARIANT& value,
                          ULONGLONG status, DATE time) = 0;
    virtual bool SetProjectActive(const std::u16string& project, bool active) = 0;
    // Raises the bulk-change event with exactly these arguments, unchecked, so cases can send
    // short, mistyped or empty arrays; byReference is passed through unchanged to the driven
    // object.
    virtual bool FireRawBulkChange(const std::u16string& project, const std::u16string& container,
                                   const std::vector<CComVariant>& args, bool byReference = true) = 0;
    // Makes containers refuse this variable name; the driver can only switch it on, and
    // ClearFaults is the way back.
    virtual void SetRefusedName(const std::u16string& variable) = 0;
    virtual void SetStartFails(bool on) = 0;
    virtual void SetInactiveRefusesContainers(bool on) = 0;
    // Makes the given member of the given kind of runtime object raise an error when called.
    virtual void SetRaiseError(tarvo::ObjectKind object, DISPID member) = 0;
    virtual void SetProjectLookupFails(bool on) = 0;
    virtual void ClearFaults() = 0;
    // Chooses whether events fire on the thread that made the change or on the runtime's own
    // thread.
    virtual void SetDelivery(Delivery delivery) = 0;
    // Used after a change so its events have reached the link before the case checks anything.
    virtual void Flush() = 0;
    // The project's containers as the runtime sees them: name, started flag and subscribed
    // variable names in order.
    virtual std::vector<tarvo::ContainerInfo> Containers(const std::u16string& project) = 0;
    // Empty when the variable is not known; the fixture's Id turns that into -1.
    virtual std::optional<LONG> VariableId(const std::u16string& project, const std::u16string& variable) = 0;
    // How many event sinks are advised on the project; a case uses it to see that one attach
    // serves several keys.
    virtual size_t ProjectSinks(const std::u16string& project) = 0;
    // Stops the runtime: every object the link holds fails from then on.
    virtual void Stop() = 0;
    // Ends the runtime and starts a new one, as a restart on the plant would.
    virtual bool Restart() = 0;
    // Checks that the link gave every runtime object back.
    virtual void ExpectNoObjectsLeft() = 0;
};

// Forwards every shared operation to Target(), so the in-process runtime and the remote control
// share one set of overrides; only Stop, Restart and ExpectNoObjectsLeft differ per transport.
template <typename T>
class DriverOf : public RuntimeDriver {
public:
    bool SetValue(const std::u16string& p, const std::u16string& v, const VARIANT& value) override {
        return Target().SetValue(p, v, value);
    }
    bool SetValue(const std::u16string& p, const std::u16string& v, const VARIANT& value, ULONGLONG status,
                  DATE time) override {
        return Target().SetValue(p, v, value, status, time);
    }
    bool SetProjectActive(const std::u16string& p, bool active) override {
        return Target().SetProjectActive(p, active);
    }
    bool FireRawBulkChange(const std::u16string& p, const std::u16string& c, const std::vector<CComVariant>& args,
                           bool byReference) override {
        return Target().FireRawBulkChange(p, c, args, byReference);
    }
    // Always passes true, so a refused name stays refused until ClearFaults.
    void SetRefusedName(const std::u16string& v) override { Target().SetRefusedName(v, true); }
    void SetStartFails(bool on) override { Target().SetStartFails(on); }
    void SetInactiveRefusesContainers(bool on) override { Target().SetInactiveRefusesContainers(on); }
    void SetRaiseError(tarvo::ObjectKind object, DISPID member) override { Target().SetRaiseError(object, member); }
    void SetProjectLookupFails(bool on) override { Target().SetProjectLookupFails(on); }
    void ClearFaults() override { Target().ClearFaults(); }
    void SetDelivery(Delivery delivery) override { Target().SetDelivery(delivery); }
    void Flush() override { Target().Flush(); }
    std::vector<tarvo::ContainerInfo> Containers(const std::u16string& p) override { return Target().Containers(p); }
    std::optional<LONG> VariableId(const std::u16string& p, const std::u16string& v) override {
        return Target().VariableId(p, v);
    }
    size_t ProjectSinks(const std::u16string& p) override { return Target().ProjectSinks(p); }

protected:
    // Dereferences the held object, so it must not be called while that object is absent.
    virtual T& Target() = 0;
};

class InProcessRuntime final : public DriverOf<tarvo::Runtime> {
public:
    // started lets SetUp end the case with an assertion when the first start failed.
    InProcessRuntime() { started = Restart(); }
    // Keeps the runtime object alive but stops it, so the link's objects fail their calls instead
    // of dangling.
    void Stop() override { m_runtime->Stop(); }
    bool Restart() override {
        // The old runtime is destroyed before the new one is built, so objects of both never exist
        // at once and the live-object count stays per runtime.
        m_runtime.reset();
        tarvo::RuntimeOptions options;
        // Caller-thread delivery fires events on the thread that made the change, so their
        // notifications have run when the driver call returns.
        options.delivery = Delivery::CallerThread;
        options.simulate = false;
        m_runtime = std::make_unique<tarvo::Runtime>(PlantConfig(), options);
        std::string error;
        const bool ok = m_runtime->Start(&error);
        EXPECT_TRUE(ok) << error;
        return ok;
    }
    // Destroys the runtime first and then requires the process-wide live-object count to be zero;
    // the link must already have let go, which is why TearDown resets the manager before calling
    // this.
    void ExpectNoObjectsLeft() override {
        m_runtime.reset();
        EXPECT_EQ(tarvo::Runtime::LiveObjects(), 0) << "automation objects leaked";
    }
    bool started = false;

protected:
    tarvo::Runtime& Target() override { return *m_runtime; }

private:
    std::unique_ptr<tarvo::Runtime> m_runtime;
};

// PlantConfig as a project file.
constexpr const char* kPlantJson = R"({"projects": [
  {"name": "Plant", "variables": [
    {"name": "Level", "value": 1}, {"name": "Temp", "value": 1}, {"name": "Tank#Level", "value": 1},
    {"name": "Flow", "value": 1}, {"name": "Pressure", "value": 1}, {"name": "Speed", "value": 1},
    {"name": "Mode", "type": "text", "value": "auto"}]},
  {"name": "Line2", "variables": [{"name": "Speed", "value": 2}, {"name": "Torque", "value": 3}]}]})";

// A tarvo-runtime process on a socket folder of its own, found by the link
// through the local-socket source while this object lives.
class SocketRuntime final : public DriverOf<tarvo::RemoteControl> {
public:
    // The local-socket source on this object's own folder lets the link find only this case's
    // runtime process; Launch then writes the project and starts it.
    SocketRuntime() {
        LocalSocketOptions options;
        options.folder = m_folder.Path("sockets");
        m_source = AddRunningObjectSource(CreateLocalSocketSource(options));
        started = Launch();
    }
    // Teardown order: drop the control object, stop the process, remove the source, and only then
    // require that no socket proxies remain.
    ~SocketRuntime() override {
        m_control.reset();
        m_process.Stop();
        RemoveRunningObjectSource(m_source);
        EXPECT_EQ(LocalSocketProxyCount(), 0) << "proxies leaked";
    }
    // Starts a (new) runtime process, paused, delivering on the calling thread.
    bool Launch() {
        // The previous control object is released before a new process is started.
        m_control.reset();
        const std::string project = m_folder.Write("plant.json", kPlantJson);
        // The runtime serves on the same sockets folder the source watches; the process output
        // goes into the failure message.
        if (!m_process.Start(project, m_folder.Path("sockets"), {"--paused"})) {
            ADD_FAILURE() << "tarvo-runtime did not start: " << m_process.Output();
            return false;
        }
        // Find locates the control object through the registered sources; SetDelivery is also the
        // first call across the socket, so its failure shows the connection did not work, with the
        // last status in hex.
        m_control = std::make_unique<tarvo::RemoteControl>(tarvo::RemoteControl::Find());
        if (m_control->SetDelivery(Delivery::CallerThread)) return true;
        ADD_FAILURE() << "no control object: status " << std::hex << m_control->LastStatus() << "; "
                      << m_process.Output();
        return false;
    }
    // SIGKILL gives the old process no chance to clean up, so the link's old objects are left on a
    // dead connection when the new process comes up.
    bool Restart() override {
        m_control.reset();
        m_process.Kill(SIGKILL);
        return Launch();
    }
    // A graceful stop that must succeed; the control object is dropped first so no call goes to a
    // stopping process.
    void Stop() override {
        m_control.reset();
        EXPECT_TRUE(m_process.Stop()) << m_process.Output();
    }
    // After Stop there is no control object and nothing to count.
    void ExpectNoObjectsLeft() override {
        if (!m_control) return;
        // A call on the application's connection comes after the link's releases
        // there; then only the application object itself is left.
        CComPtr<IUnknown> application;
        ASSERT_EQ(GetActiveObject(CLSID_TarvoApplication, application.Receive()), S_OK);
        application.Release();
        ASSERT_EQ(GetActiveObject(CLSID_TarvoApplication, application.Receive()), S_OK);
        application.Release();
        // The count is asked of the runtime process itself, across the socket.
        EXPECT_EQ(m_control->LiveObjects(), 1) << "automation objects leaked";
    }
    bool started = false;

protected:
    tarvo::RemoteControl& Target() override { return *m_control; }

private:
    TempFolder m_folder;
    RuntimeProcess m_process;
    // Cookie from AddRunningObjectSource, needed to remove that source again in the destructor.
    DWORD m_source = 0;
    std::unique_ptr<tarvo::RemoteControl> m_control;
};

enum class Transport { InProcess, LocalSocket };

// Each case gets a fresh runtime over the chosen transport and builds its own manager through
// MakeManager, so a case can pick the manager's wait first.
class RuntimeLink : public ::testing::TestWithParam<Transport> {
protected:
    // If a runtime did not start, the assertion ends the case with runtime still null, which is
    // why TearDown checks it.
    void SetUp() override {
        if (GetParam() == Transport::InProcess) {
            auto local = std::make_unique<InProcessRuntime>();
            ASSERT_TRUE(local->started);
            runtime = std::move(local);
        } else {
            auto remote = std::make_unique<SocketRuntime>();
            ASSERT_TRUE(remote->started);
            runtime = std::move(remote);
        }
    }
    // The manager goes first so the link releases its runtime objects before the leak check runs,
    // and the runtime goes last.
    void TearDown() override {
        manager.Reset();
        if (runtime) runtime->ExpectNoObjectsLeft();
        runtime.reset();
    }

    // The manager reports to target; timeoutMs is the wait a case can shorten, as the deadline
    // case does with 230. With an empty default project, a key without a project part names no
    // project and is refused.
    void MakeManager(DWORD timeoutMs = 2000) {
        manager = VX_CreateCounted<CMultipleOnlVarsPerPrj>(&target, CString(), timeoutMs);
    }

    // Subscribes keys; returns how many were accepted. Refused cells are deleted here.
    int Subscribe(std::initializer_list<const char16_t*> keys) {
        // Each cell is tagged with the key's address only to keep cells distinct; an accepted cell
        // stays with the manager, a refused one is freed here.
        int accepted = 0;
        for (const char16_t* key : keys) {
            CVarItem** cell = NewCell(reinterpret_cast<std::uintptr_t>(key));
            if (manager->AddVariable(key, cell)) ++accepted;
            else delete cell;
        }
        return accepted;
    }

    // -1 for a variable the runtime does not know.
    LONG Id(const char16_t* project, const char16_t* variable) {
        return runtime->VariableId(project, variable).value_or(-1);
    }

    // The per-project object as the manager holds it, or nullptr; the raw pointer is good only
    // while the manager keeps that entry.
    CXOnlVarsPerProject* Project(const char16_t* name) {
        auto it = manager->Projects().find(name);
        return it == manager->Projects().end() ? nullptr : it->second.Get();
    }

    // Fires a bulk change with the given ids (values 10, 11, ...; status low = index, high = 1).
    void FireIds(const char16_t* project, const std::vector<double>& ids) {
        // For ids {a, b, c} this sends values 10, 11 and 12, status low words 0, 1 and 2 and high
        // words 1, so element i carries status (1 << 32) | i and time 45000.5.
        std::vector<double> values, lows, highs, times;
        for (size_t i = 0; i < ids.size(); ++i) {
            values.push_back(10.0 + static_cast<double>(i));
            lows.push_back(static_cast<double>(i));
            highs.push_back(1.0);
            times.push_back(45000.5);
        }
        // Arguments in event order: count, ids, values, status low, status high, times, all with
        // lower bound 0 and an empty container name. ASSERT here returns only from this helper.
        ASSERT_TRUE(runtime->FireRawBulkChange(project, u"",
                                               {CComVariant(static_cast<int>(ids.size())), ArrayOf(VT_R8, 0, ids),
                                                ArrayOf(VT_VARIANT, 0, values), ArrayOf(VT_R8, 0, lows),
                                                ArrayOf(VT_R8, 0, highs), ArrayOf(VT_R8, 0, times)}));
    }

    // Members are destroyed in reverse order, so the manager, which points at target, goes before
    // target.
    RecordingTarget target;
    std::unique_ptr<RuntimeDriver> runtime;
    // TearDown's Reset on this pointer is what releases the manager.
    VX_KeepRefCmdPtr<CMultipleOnlVarsPerPrj> manager;
};

}  // namespace

// Each fixture case runs once per transport, named InProcess or LocalSocket.
INSTANTIATE_TEST_SUITE_P(Transports, RuntimeLink, ::testing::Values(Transport::InProcess, Transport::LocalSocket),
                         [](const auto& info) {
                             return info.param == Transport::InProcess ? "InProcess" : "LocalSocket";
                         });

// A key splits at its first hash only: "Plant#Tank#Level" gives Plant and Tank#Level, "Level"
// gives an empty project, and "#Level" takes the default project.
TEST(VariableKey, SplitsAtTheFirstHash) {
    const struct {
        const char16_t *key, *defaultProject, *project, *variable;
    } cases[] = {
        {u"Plant#Tank#Level", u"", u"Plant", u"Tank#Level"},
        {u"Level", u"", u"", u"Level"},
        {u"#Level", u"Default", u"Default", u"Level"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(CString(c.key).ToUtf8());
        // Preset to "stale" so the checks prove both outputs are overwritten.
        CString project = u"stale", variable = u"stale";
        SplitVariableKey(c.key, c.defaultProject, project, variable);
        EXPECT_EQ(project, CString(c.project));
        EXPECT_EQ(variable, CString(c.variable));
    }
}

// The first batch is accepted, and the second is refused for an unknown variable, a repeated key,
// an unknown project and a key with no project. A failing project lookup refuses a key too.
TEST_P(RuntimeLink, SubscribesPerProjectAndRefusesUnknownOrRepeatedNames) {
    MakeManager();
    EXPECT_EQ(Subscribe({u"Plant#Level", u"Plant#Tank#Level", u"Line2#Speed"}), 3);
    EXPECT_EQ(manager->Projects().size(), 2u);
    EXPECT_EQ(runtime->ProjectSinks(u"Plant"), 1u);  // two keys, one attach

    EXPECT_EQ(Subscribe({u"Plant#NoSuchVariable", u"Plant#Level", u"Nowhere#Level", u"Level"}), 0);
    EXPECT_EQ(manager->Projects().size(), 2u);  // no per-project object for a project that is not there

    runtime->SetProjectLookupFails(true);
    EXPECT_EQ(Subscribe({u"Line3#X"}), 0);
}

// Start with nothing subscribed succeeds. After that, one container per project holds the names in
// subscription order, and its name has "_GwOnl" after a non-empty prefix.
TEST_P(RuntimeLink, StartSubscribesNamesInOrderAndSetsTheLimitOnce) {
    MakeManager();
    EXPECT_TRUE(manager->Start());  // nothing to start
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Tank#Level", u"Plant#Flow"}), 3);
    ASSERT_TRUE(manager->Start());
    const auto containers = runtime->Containers(u"Plant");
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_TRUE(containers[0].started);
    EXPECT_EQ(containers[0].variables, (std::vector<std::u16string>{u"Level", u"Tank#Level", u"Flow"}));
    EXPECT_TRUE(CString(containers[0].name.c_str()).Find(u"_GwOnl") > 0);
    // The limits shown here follow four per subscribed name: 3 names give 12, 5 give 20, 2 give 8.
    EXPECT_EQ(Project(u"Plant")->GetQueueLimit(), 12);

    Subscribe({u"Plant#Speed"});
    // The later start adds Speed, but the limit still shows the first start's 12.
    ASSERT_TRUE(manager->Start());
    EXPECT_EQ(Project(u"Plant")->GetQueueLimit(), 12);  // kept from the first start
}

// Two per-project objects must get different container-name prefixes, the part before the first
// underscore.
TEST_P(RuntimeLink, ContainerNamesDifferPerProjectObject) {
    MakeManager();
    Subscribe({u"Plant#Level", u"Line2#Speed"});
    const CString plant = Project(u"Plant")->GetContainerName(), line = Project(u"Line2")->GetContainerName();
    EXPECT_NE(plant.Left(plant.Find(u'_')), line.Left(line.Find(u'_')));  // the object's address
}

// A refused name in Plant fails the whole start, and Line2's already started container is removed
// from the runtime too. A start failure after that empties the manager the same way.
TEST_P(RuntimeLink, OneFailingProjectDropsEveryProject) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Line2#Speed", u"Plant#Level", u"Plant#Flow"}), 3);
    runtime->SetRefusedName(u"Level");  // Plant's container refuses it
    EXPECT_FALSE(manager->Start());
    EXPECT_TRUE(manager->Projects().empty());
    EXPECT_TRUE(runtime->Containers(u"Line2").empty());  // the one that had started is gone from the runtime too
    EXPECT_TRUE(runtime->Containers(u"Plant").empty());

    runtime->ClearFaults();
    Subscribe({u"Plant#Level"});
    runtime->SetStartFails(true);
    EXPECT_FALSE(manager->Start());
    EXPECT_TRUE(manager->Projects().empty());
}

// A project inactive before the link starts, in a runtime that refuses it
// containers: the other project starts, and the inactive one's names wait
// for its activation. A project without a containers collection still fails
// the start.
TEST_P(RuntimeLink, AProjectRefusedItsContainerAtTheStartWaitsForItsActivation) {
    // Plant is made inactive, and refused containers while inactive, before the manager exists;
    // Flush lets the deactivation settle first.
    runtime->SetInactiveRefusesContainers(true);
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", false));
    runtime->Flush();
    MakeManager();
    ASSERT_EQ(Subscribe({u"Line2#Speed", u"Plant#Level"}), 2);
    ASSERT_TRUE(manager->Start());
    // The refusal is reported once for Plant, and Line2 still starts.
    EXPECT_EQ(target.refused, std::vector<CString>{u"Plant"});
    EXPECT_TRUE(runtime->Containers(u"Plant").empty());
    const auto line2 = runtime->Containers(u"Line2");
    ASSERT_EQ(line2.size(), 1u);
    EXPECT_TRUE(line2[0].started);
    EXPECT_TRUE(Project(u"Plant")->IsInactive());

    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", true));
    runtime->Flush();
    // The activation event is handled when the timer runs; only then is Plant's container made and
    // started with its waiting name.
    manager->ProcessPending();
    EXPECT_EQ(target.activated, std::vector<CString>{u"Plant"});
    const auto plant = runtime->Containers(u"Plant");
    ASSERT_EQ(plant.size(), 1u);
    EXPECT_TRUE(plant[0].started);
    EXPECT_EQ(plant[0].variables, std::vector<std::u16string>{u"Level"});

    // A raised error on the project's containers member fails the start, and refused still holds
    // one entry: that failure is not reported as a refusal.
    manager->ReleaseVariables();
    runtime->ClearFaults();
    runtime->SetRaiseError(tarvo::ObjectKind::Project, tarvo::dispid::ProjectContainers);
    ASSERT_EQ(Subscribe({u"Plant#Level"}), 1);
    EXPECT_FALSE(manager->Start());
    EXPECT_EQ(target.refused.size(), 1u);
}

// Temp is in the event but not subscribed, so of three elements only Level and Flow are queued, in
// event order.
TEST_P(RuntimeLink, BulkChangeQueuesSubscribedElementsInOrder) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Flow"}), 2);
    ASSERT_TRUE(manager->Start());
    FireIds(u"Plant", {double(Id(u"Plant", u"Level")), double(Id(u"Plant", u"Temp")), double(Id(u"Plant", u"Flow"))});
    EXPECT_EQ(Project(u"Plant")->GetQueuedCount(), 2);
    target.keepNext = true;  // the bridge takes the first record over
    manager->ProcessPending();
    ASSERT_EQ(target.changes.size(), 2u);
    EXPECT_EQ(target.changes[0].id, static_cast<DWORD>(Id(u"Plant", u"Level")));
    EXPECT_EQ(target.changes[0].number, 10.0);
    // Level was element 0, so its value is 10 and its status (1 << 32) | 0.
    EXPECT_EQ(target.changes[0].status, (1ULL << 32) | 0u);
    EXPECT_EQ(target.changes[1].id, static_cast<DWORD>(Id(u"Plant", u"Flow")));
    // Flow was element 2, so its value is 12 and its status low word 2.
    EXPECT_EQ(target.changes[1].number, 12.0);
    EXPECT_EQ(target.changes[1].status, (1ULL << 32) | 2u);
    EXPECT_EQ(target.changes[1].project, CString(u"Plant"));
    // The kept record is still whole (ASan would report it freed).
    ASSERT_EQ(target.keptRecords.size(), 1u);
    EXPECT_EQ(target.keptRecords[0]->vValue.dblVal, 10.0);
    EXPECT_EQ(Project(u"Plant")->GetQueuedCount(), 0);
}

// The record a runtime change produces carries the cell pointer handed to AddVariable, and text
// comes through as VT_BSTR.
TEST_P(RuntimeLink, ValuesFromTheRuntimeArriveWithTheirHolderCell) {
    MakeManager();
    CVarItem** cell = NewCell(0xC0FFEE);
    ASSERT_TRUE(manager->AddVariable(u"Plant#Mode", cell));
    ASSERT_TRUE(manager->Start());
    // The status 0x100000002 has high word 1 and low word 2, and must arrive unchanged.
    ASSERT_TRUE(runtime->SetValue(u"Plant", u"Mode", CComVariant(u"manual"), 0x100000002ULL, 45000.25));
    manager->ProcessPending();
    ASSERT_EQ(target.changes.size(), 1u);
    EXPECT_EQ(target.changes[0].vt, VT_BSTR);
    EXPECT_EQ(target.changes[0].text, CString(u"manual"));
    EXPECT_EQ(target.changes[0].status, 0x100000002ULL);
    EXPECT_EQ(target.changes[0].cell, cell);
}

// With 5 names the limit is 20; of 22 changes, 21 are queued, one more than the limit, and the
// 22nd is refused with one queue-full report.
TEST_P(RuntimeLink, QueueLimitTakesOneMoreThenRefuses) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Temp", u"Plant#Flow", u"Plant#Pressure", u"Plant#Speed"}), 5);
    ASSERT_TRUE(manager->Start());
    ASSERT_EQ(Project(u"Plant")->GetQueueLimit(), 20);
    const double level = Id(u"Plant", u"Level");
    FireIds(u"Plant", std::vector<double>(22, level));
    EXPECT_EQ(Project(u"Plant")->GetQueuedCount(), 21);
    EXPECT_EQ(target.queueFull, (std::vector<DWORD>{static_cast<DWORD>(level)}));
}

// Limit 0 queues all 500 changes without any full report. The id 7.9 arrives as 7, and a null
// value arrives as VT_EMPTY.
TEST(PerProjectQueue, LimitZeroHasNoBoundAndNullValuesArriveEmpty) {
    RecordingTarget target;
    auto project = VX_CreateCounted<CXOnlVarsPerProject>(&target, 2000, 0);
    CVarItem* item = nullptr;
    for (int i = 0; i < 500; ++i) project->OnVariableChange(7.9, nullptr, 1, 0, 0, &item);
    EXPECT_EQ(project->GetQueuedCount(), 500);
    project->ProcessPending();
    ASSERT_EQ(target.changes.size(), 500u);
    EXPECT_EQ(target.changes[0].id, 7u);  // truncated
    EXPECT_EQ(target.changes[0].vt, VT_EMPTY);
    EXPECT_TRUE(target.queueFull.empty());

    // Ids and status words that are no numbers at all do not crash the queue.
    project->OnVariableChange(std::nan(""), nullptr, 1e300, -1e300, 0, &item);
    project->ProcessPending();
    EXPECT_EQ(target.changes.back().id, 0u);
}

// A change that cannot get at the queue within the wait is reported lost, not
// dropped without a word. The full-queue report runs under the queue's lock;
// held there, it keeps a second event out.
TEST(PerProjectQueue, AChangeLockedOutOfTheQueueIsReportedLost) {
    // Blocks inside the full-queue report, which runs under the queue's lock, until the case
    // releases it.
    class HoldingTarget : public RecordingTarget {
    public:
        void OnValueQueueFull(CString project, DWORD id) override {
            RecordingTarget::OnValueQueueFull(project, id);
            inside.set_value();
            release.get_future().wait();
        }
        std::promise<void> inside, release;
    } target;
    // Built with a 100 ms wait and limit 1: ids 1 and 2 fill the queue to limit + 1, and id 3
    // meets the full queue and blocks in the report.
    auto project = VX_CreateCounted<CXOnlVarsPerProject>(&target, 100, 1);
    CVarItem* item = nullptr;
    std::thread holder([&] {
        for (const double id : {1.0, 2.0, 3.0}) project->OnVariableChange(id, nullptr, 0, 0, 0, &item);
    });
    // From here on the holder thread sits inside the report with the queue's lock held.
    target.inside.get_future().wait();
    // Cannot take the lock within 100 ms, so id 9 is reported locked out and the count stays 2.
    project->OnVariableChange(9, nullptr, 0, 0, 0, &item);
    // Released only after the locked-out call returned, so the holder thread can finish.
    target.release.set_value();
    holder.join();
    EXPECT_EQ(target.queueFull, std::vector<DWORD>{3});
    EXPECT_EQ(target.lockedOut, std::vector<DWORD>{9});
    EXPECT_EQ(project->GetQueuedCount(), 2);
}

TEST_P(RuntimeLink, DeactivationDiscardsAndStopsThenActivationResubscribes) {
    CManualTicks ticks(CManualTicks::Sleeps::StandStill);  // the handler waits for our tick, however long
    // With own-thread delivery, the deactivation handler runs on the runtime's thread and waits
    // there for the timer to take its command.
    runtime->SetDelivery(Delivery::OwnThread);
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Tank#Level", u"Plant#Flow"}), 3);
    ASSERT_TRUE(manager->Start());
    const auto before = runtime->Containers(u"Plant");
    FireIds(u"Plant", {double(Id(u"Plant", u"Level"))});
    runtime->Flush();
    ASSERT_EQ(Project(u"Plant")->GetQueuedCount(), 1);

    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", false));
    ASSERT_TRUE(
        ticks.WaitUntil([&] { return Project(u"Plant")->GetPendingCommand() == CXOnlVarsPerProject::kDeactivate; }));
    // Running the deactivate command discards the one queued change and reports it. The container
    // is stopped and emptied but kept.
    manager->ProcessPending();
    runtime->Flush();
    ASSERT_EQ(target.deactivated.size(), 1u);
    EXPECT_TRUE(target.inactiveFailed.empty());
    EXPECT_TRUE(target.changes.empty());  // discarded, not forwarded
    EXPECT_EQ(target.discarded, (std::vector<std::pair<CString, int>>{{u"Plant", 1}})) << "and said so";
    auto stopped = runtime->Containers(u"Plant");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_FALSE(stopped[0].started);
    EXPECT_TRUE(stopped[0].variables.empty());

    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", true));
    runtime->Flush();
    // The activation command rebuilds the container with the same names in the same order.
    manager->ProcessPending();
    EXPECT_EQ(target.activated.size(), 1u);
    const auto after = runtime->Containers(u"Plant");
    ASSERT_EQ(after.size(), 1u);  // the old one was deleted by name first
    EXPECT_TRUE(after[0].started);
    EXPECT_EQ(after[0].variables, before[0].variables);
}

TEST_P(RuntimeLink, ActiveOnAnotherThreadWaitsForThePendingInactive) {
    // The command slot holds one command: the Active handler, on its own thread, polls until the
    // timer has taken the pending deactivate.
    CManualTicks ticks(CManualTicks::Sleeps::StandStill);  // both handlers wait as long as it takes
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level"}), 1);
    ASSERT_TRUE(manager->Start());
    CXOnlVarsPerProject* plant = Project(u"Plant");
    std::thread inactive([&] { plant->OnProjectInactive(); });
    ASSERT_TRUE(ticks.WaitUntil([&] { return plant->GetPendingCommand() == CXOnlVarsPerProject::kDeactivate; }));
    std::atomic<DWORD> activeThread{0};
    std::atomic<bool> activeDone{false};
    std::thread active([&] {
        activeThread = GetCurrentThreadId();
        plant->OnProjectActive();
        activeDone = true;
    });
    // Once the "Active" handler has slept it is polling the full mailbox.
    EXPECT_TRUE(ticks.WaitUntil([&] { return activeThread != 0 && ticks.HasSlept(activeThread); }));
    EXPECT_FALSE(activeDone);
    // Taking the deactivate frees the slot, so the waiting Active handler can store its command
    // and both threads return.
    manager->ProcessPending();  // runs command 1
    inactive.join();
    active.join();
    EXPECT_EQ(plant->GetPendingCommand(), CXOnlVarsPerProject::kActivate);
    manager->ProcessPending();  // runs command 2
    EXPECT_EQ(target.deactivated.size(), 1u);
    EXPECT_EQ(target.activated.size(), 1u);
    EXPECT_TRUE(target.inactiveFailed.empty());
    EXPECT_TRUE(target.activeFailed.empty());
}

TEST_P(RuntimeLink, InactiveOnTheTimerThreadFailsAtTheDeadline) {
    // Each poll's sleep moves the manual clock, so the elapsed time on it is exactly the time
    // spent polling.
    CManualTicks ticks(CManualTicks::Sleeps::MoveTheClock);  // its polls are all the time that passes
    MakeManager(230);  // caller-thread delivery: the event arrives on the "timer" thread
    ASSERT_EQ(Subscribe({u"Plant#Level"}), 1);
    ASSERT_TRUE(manager->Start());
    const ULONGLONG start = ticks.Now();
    // With caller-thread delivery, this call runs the handler on the thread that would run the
    // timer, so nothing takes the command. The handler gives up after 230 ms, reports the failure
    // and returns, leaving the command stored.
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", false));
    EXPECT_GE(ticks.Now() - start, 230u) << "not before the deadline";
    EXPECT_LT(ticks.Now() - start, 230u + 50u) << "within one poll after it";
    EXPECT_EQ(target.inactiveFailed, (std::vector<CString>{u"Plant"}));
    manager->ProcessPending();  // the stored command still runs
    EXPECT_EQ(target.deactivated.size(), 1u);
}

TEST_P(RuntimeLink, MalformedBulkArraysAreReadSafely) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Flow"}), 2);
    ASSERT_TRUE(manager->Start());
    const double level = Id(u"Plant", u"Level"), flow = Id(u"Plant", u"Flow");
    // The count says 2, but only elements that are whole in every array are delivered, giving four
    // records in all.
    const CComVariant count(2);

    // Lower bound 1 everywhere: rebased, both delivered.
    runtime->FireRawBulkChange(u"Plant", u"",
                               {count, ArrayOf(VT_R8, 1, {level, flow}), ArrayOf(VT_VARIANT, 1, {5, 6}),
                                ArrayOf(VT_R8, 1, {0, 0}), ArrayOf(VT_R8, 1, {0, 0}), ArrayOf(VT_R8, 1, {1, 1})});
    // Value and time arrays shorter than the ids: only the first element is whole.
    runtime->FireRawBulkChange(u"Plant", u"",
                               {count, ArrayOf(VT_R8, 0, {level, flow}), ArrayOf(VT_VARIANT, 0, {7}),
                                ArrayOf(VT_R8, 0, {0, 0}), ArrayOf(VT_R8, 0, {0, 0}), ArrayOf(VT_R8, 0, {1})});
    // Wrong element types, texts for ids, empty arguments, too few arguments.
    CComVariant textIds;
    {
        // A one-element text array made by hand; SafeArrayPutElement copies the string, so the
        // local copy is freed at once, and textIds frees the array when it goes.
        SAFEARRAY* texts = SafeArrayCreateVector(VT_BSTR, 0, 1);
        LONG i = 0;
        BSTR s = SysAllocString(u"17");
        SafeArrayPutElement(texts, &i, &s);
        SysFreeString(s);
        textIds.vt = VT_ARRAY | VT_BSTR;
        textIds.parray = texts;
    }
    runtime->FireRawBulkChange(u"Plant", u"",
                               {count, textIds, ArrayOf(VT_VARIANT, 0, {1}), ArrayOf(VT_R8, 0, {0}),
                                ArrayOf(VT_R8, 0, {0}), ArrayOf(VT_R8, 0, {0})});
    // Empty arguments, too few arguments and no arguments at all each deliver nothing.
    runtime->FireRawBulkChange(u"Plant", u"",
                               {count, CComVariant(), CComVariant(), CComVariant(), CComVariant(), CComVariant()});
    runtime->FireRawBulkChange(u"Plant", u"", {count, ArrayOf(VT_R8, 0, {level})});
    runtime->FireRawBulkChange(u"Plant", u"", {});
    // Values as a plain number array rather than variants: still read.
    runtime->FireRawBulkChange(u"Plant", u"",
                               {count, ArrayOf(VT_R8, 0, {flow}), ArrayOf(VT_R8, 0, {9}), ArrayOf(VT_R8, 0, {0}),
                                ArrayOf(VT_R8, 0, {0}), ArrayOf(VT_R8, 0, {0})},
                               false);

    manager->ProcessPending();
    // In order: 5 and 6 from the rebased arrays, 7 from the short arrays, and 9 from the plain
    // number array.
    ASSERT_EQ(target.changes.size(), 4u);
    EXPECT_EQ(target.changes[0].number, 5.0);
    EXPECT_EQ(target.changes[1].number, 6.0);
    EXPECT_EQ(target.changes[2].number, 7.0);
    EXPECT_EQ(target.changes[3].number, 9.0);
}

TEST_P(RuntimeLink, RuntimeThreadFiresWhileTheTimerDrains) {
    // With own-thread delivery, the runtime's thread queues changes while this thread drains them,
    // so the queue's lock is contended.
    runtime->SetDelivery(Delivery::OwnThread);
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Plant#Flow"}), 2);
    ASSERT_TRUE(manager->Start());
    std::atomic<bool> produced{false};
    std::thread producer([&] {
        for (int i = 0; i < 300; ++i) {
            runtime->SetValue(u"Plant", i % 2 ? u"Flow" : u"Level", CComVariant(static_cast<double>(i)));
            // Short pauses every 50 changes let the drain loop run between bursts.
            if (i % 50 == 0) Sleep(1);
        }
        produced = true;
    });
    while (!produced) {  // the timer drains while the runtime's thread queues
        manager->ProcessPending();
        Sleep(1);
    }
    producer.join();
    // The final flush and drain pick up whatever was still queued after the producer ended.
    runtime->Flush();
    manager->ProcessPending();
    // Every change is either forwarded or reported as dropped by the queue
    // limit (8); what arrives is in order per variable.
    EXPECT_GT(target.ChangeCount(), 0u);
    // With a limit of 8 for two names, each of the 300 changes is either forwarded or in
    // queueFull, never lost without a report.
    EXPECT_EQ(target.ChangeCount() + target.queueFull.size(), 300u);
    double lastLevel = -1;
    for (const auto& c : target.changes) {
        // Level gets the even values 0, 2, 4 and so on, so its forwarded numbers must rise
        // strictly.
        if (c.id != static_cast<DWORD>(Id(u"Plant", u"Level"))) continue;
        EXPECT_GT(c.number, lastLevel);
        lastLevel = c.number;
    }
}

// After a stop, timer, release and reset calls against dead objects must neither crash nor leak;
// the per-project objects stay after ReleaseVariables.
TEST_P(RuntimeLink, StoppedRuntimeLeavesNothingBehind) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Line2#Speed"}), 2);
    ASSERT_TRUE(manager->Start());
    runtime->Stop();  // every object the link holds now fails its calls
    manager->ProcessPending();
    manager->ReleaseVariables();
    EXPECT_EQ(manager->Projects().size(), 2u);
    manager.Reset();  // tear-down against a dead runtime: no crash, and no leak (checked in TearDown)
}

TEST_P(RuntimeLink, ReleasingVariablesDropsChangesThatReferToTheirCells) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level", u"Line2#Speed"}), 2);
    ASSERT_TRUE(manager->Start());
    // Line2's one queued change holds Speed's cell, which the release frees.
    FireIds(u"Line2", {double(Id(u"Line2", u"Speed"))});
    ASSERT_EQ(Project(u"Line2")->GetQueuedCount(), 1);
    manager->ReleaseVariables();  // what a deactivation of any project leads to
    EXPECT_EQ(Project(u"Line2")->GetQueuedCount(), 0);
    manager->ProcessPending();
    EXPECT_TRUE(target.changes.empty());  // no record with a freed holder cell reaches the bridge
    EXPECT_EQ(target.discarded, (std::vector<std::pair<CString, int>>{{u"Line2", 1}}));
    // at(0) requires the container still to exist, stopped, after the release.
    EXPECT_FALSE(runtime->Containers(u"Line2").at(0).started);
}

// A value that points at the event's own memory must be copied at event time: later changes to
// that memory must not reach the record.
TEST_P(RuntimeLink, ValuesPassedByReferenceAreQueuedAsValues) {
    MakeManager();
    ASSERT_EQ(Subscribe({u"Plant#Level"}), 1);
    ASSERT_TRUE(manager->Start());
    double live = 42.5;  // the event's own memory
    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    LONG index = 0;
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_R8 | VT_BYREF;
    byRef.pdblVal = &live;
    SafeArrayPutElement(values, &index, &byRef);
    CComVariant valuesArg;
    valuesArg.vt = VT_ARRAY | VT_VARIANT;
    // valuesArg takes the array over and frees it with the variant.
    valuesArg.parray = values;
    ASSERT_TRUE(
        runtime->FireRawBulkChange(u"Plant", u"",
                                   {CComVariant(1), ArrayOf(VT_R8, 0, {double(Id(u"Plant", u"Level"))}), valuesArg,
                                    ArrayOf(VT_R8, 0, {0}), ArrayOf(VT_R8, 0, {0}), ArrayOf(VT_R8, 0, {0})}));
    live = -1;  // gone or changed once the event has returned
    manager->ProcessPending();
    ASSERT_EQ(target.changes.size(), 1u);
    EXPECT_EQ(target.changes[0].vt, VT_R8);
    // The stored value is a plain VT_R8 with the number from event time, not the by-reference
    // type.
    EXPECT_EQ(target.changes[0].number, 42.5);
}

namespace {
// Counts project-state reports for the watcher case.
class CountingProjectTarget : public IOnlProjectNotifications {
public:
    void OnProjectInactive() override { ++inactive; }
    void OnProjectActive() override { ++active; }
    int inactive = 0, active = 0;
};
}  // namespace

// After a restart the old cookie points at a dead runtime, so the second Attach must advise again:
// one sink on the new runtime, and an inactive report delivered before the call returns.
TEST_P(RuntimeLink, ProjectWatcherFollowsARestartedRuntimeAfterAFailedUnadvise) {
    CountingProjectTarget projectTarget;
    auto watcher = VX_CreateCounted<COnlProject>(&projectTarget);
    ASSERT_TRUE(watcher->Attach(u"Plant"));
    ASSERT_TRUE(runtime->Restart());         // gone: unadvising at the old runtime can only fail now
    ASSERT_TRUE(watcher->Attach(u"Plant"));  // must advise anew, not keep the dead cookie
    EXPECT_EQ(runtime->ProjectSinks(u"Plant"), 1u);
    runtime->SetProjectActive(u"Plant", false);  // delivered before the call returns
    EXPECT_EQ(projectTarget.inactive, 1);
    watcher.Reset();
    // Resetting the watcher unadvises, leaving the new runtime without sinks.
    EXPECT_EQ(runtime->ProjectSinks(u"Plant"), 0u);
}

namespace {

// A plant whose 400 variables all change every 10 ms.
std::string LoadProjectJson() {
    // V{n} repeated 400 times gives the names V1 to V400 that SubscribeLoad asks for.
    return R"({"tick_ms": 10, "projects": [{"name": "Load", "variables": [
      {"name": "V{n}", "repeat": 400, "generator": {"kind": "counter", "period_ms": 10}}]}]})";
}

// Runs the module's timer (ProcessPending) until at least n more changes
// arrived or 10 s passed; true when they did.
bool ChangesFlow(CMultipleOnlVarsPerPrj* manager, RecordingTarget& target, size_t n) {
    // The goal counts from the current total, so the same target can be measured again in a later
    // block.
    const size_t goal = target.ChangeCount() + n;
    const ULONGLONG end = GetTickCount64() + 10000;
    while (target.ChangeCount() < goal && GetTickCount64() < end) {
        manager->ProcessPending();
        Sleep(10);  // the timer's period
    }
    return target.ChangeCount() >= goal;
}

// Keys Load#V1 to Load#V400, each cell tagged with its number; refused cells are freed.
int SubscribeLoad(CMultipleOnlVarsPerPrj* manager) {
    int accepted = 0;
    for (int i = 1; i <= 400; ++i) {
        CVarItem** cell = NewCell(static_cast<std::uintptr_t>(i));
        if (manager->AddVariable(CString(u"Load#V") + CString(std::to_string(i)), cell)) ++accepted;
        else delete cell;
    }
    return accepted;
}

}  // namespace

// The runtime process killed while its changes stream in: the link's calls
// fail at once (not at the 30 s call time-out), nothing hangs or crashes, and
// a new runtime process is attached to again.
TEST(RuntimeProcess, KilledUnderLoadThenFoundAgain) {
    TempFolder folder;
    LocalSocketOptions options;
    options.folder = folder.Path("sockets");
    // One source on one folder serves both runtime processes, so the second is found where the
    // first was.
    const DWORD source = AddRunningObjectSource(CreateLocalSocketSource(options));
    const std::string project = folder.Write("load.json", LoadProjectJson());
    RecordingTarget target;
    {
        RuntimeProcess first;
        ASSERT_TRUE(first.Start(project, options.folder)) << first.Output();
        auto manager = VX_CreateCounted<CMultipleOnlVarsPerPrj>(&target, CString(), 2000);
        ASSERT_EQ(SubscribeLoad(manager.Get()), 400);
        ASSERT_TRUE(manager->Start());
        // 4000 changes must have arrived before the kill, so it lands while changes stream in.
        ASSERT_TRUE(ChangesFlow(manager.Get(), target, 4000));

        // Timing runs from the kill through the manager's reset, and all of it must stay under 5
        // s.
        first.Kill(SIGKILL);
        const ULONGLONG start = GetTickCount64();
        manager->ProcessPending();
        manager->ReleaseVariables();
        CVarItem** cell = NewCell(1);
        // With the process gone, the attach fails and the cell stays with the case.
        EXPECT_FALSE(manager->AddVariable(u"Load#V1", cell));  // no runtime to attach to
        delete cell;
        manager.Reset();
        EXPECT_LT(GetTickCount64() - start, 5000u) << "calls waited instead of failing";
    }
    {
        RuntimeProcess second;
        ASSERT_TRUE(second.Start(project, options.folder)) << second.Output();
        // A new manager on the same target; ChangesFlow counts only changes arriving from here on.
        auto manager = VX_CreateCounted<CMultipleOnlVarsPerPrj>(&target, CString(), 2000);
        ASSERT_EQ(SubscribeLoad(manager.Get()), 400);
        ASSERT_TRUE(manager->Start());
        EXPECT_TRUE(ChangesFlow(manager.Get(), target, 4000));
        manager.Reset();
        EXPECT_TRUE(second.Stop()) << second.Output();
    }
    // With the source removed, no socket proxy may remain from either process.
    RemoveRunningObjectSource(source);
    EXPECT_EQ(LocalSocketProxyCount(), 0);
}
