// What the runtime fires: the layout of "VariableBulkChange", which changes
// reach a container, project events, and the threads events come from.
#include "TarvoClient.h"

#include <cmath>
#include <ctime>

using namespace tarvo_test;

namespace {

// The five arrays of one bulk change, checked for the layout clients rely on.
struct BulkChange {
    // Index k of every vector below belongs to the same variable, so all five must stay the same
    // length; the ids are carried as doubles, as the event sends them.
    std::vector<double> ids;
    // Copies of the VARIANTs in the value array, so they outlive the recorded call they were read
    // from.
    std::vector<CComVariant> values;
    // As the tests read them, lows and highs are the low and high 32-bit words of each variable's
    // 64-bit status, and times are OLE DATEs.
    std::vector<double> lows, highs, times;
};

// Reads every element of a VT_R8 safe array from pvData. On any other type it records a failure
// and returns an empty vector. The lower bound is not looked at here; ReadBulkChange checks that
// it is 0.
std::vector<double> Doubles(const VARIANT& v) {
    EXPECT_EQ(v.vt, VT_ARRAY | VT_R8);
    if (v.vt != (VT_ARRAY | VT_R8)) return {};
    const auto* data = static_cast<const double*>(v.parray->pvData);
    return std::vector<double>(data, data + v.parray->cElements);
}

// Reads the six arguments in the order the tests expect: count, ids, values, lows, highs, times.
// It records a failure for each departure from the layout. On a wrong argument count, or on a
// non-array argument, it returns what it has read so far, which may be an empty change.
BulkChange ReadBulkChange(const RecordingSink::Call& call) {
    BulkChange change;
    EXPECT_EQ(call.member, EventVariableBulkChange);
    EXPECT_EQ(call.args.size(), 6u);
    if (call.args.size() != 6) return change;
    // Each of the five arrays is compared with the ids array, so one length check covers all of
    // them. The loop stops at the first non-array, because parray would be meaningless there.
    for (size_t i = 1; i < 6; ++i) {
        EXPECT_NE(call.args[i].vt & VT_ARRAY, 0) << "argument " << i + 1;
        if (!(call.args[i].vt & VT_ARRAY)) return change;
        EXPECT_EQ(call.args[i].parray->lLbound, 0) << "arrays are zero-based";
        EXPECT_EQ(call.args[i].parray->cElements, call.args[1].parray->cElements) << "arrays of equal length";
    }
    // The ids are read first because their size bounds the copy of the values below.
    change.ids = Doubles(call.args[1]);
    EXPECT_EQ(call.args[2].vt, VT_ARRAY | VT_VARIANT);
    const auto* values = static_cast<const VARIANT*>(call.args[2].parray->pvData);
    // Reads as many values as there are ids. The equal-length check above is what keeps this
    // inside the value array.
    for (size_t k = 0; k < change.ids.size(); ++k) change.values.emplace_back(values[k]);
    change.lows = Doubles(call.args[3]);
    change.highs = Doubles(call.args[4]);
    change.times = Doubles(call.args[5]);
    // The count argument is checked last, against the number of ids actually read.
    EXPECT_EQ(call.args[0].vt, VT_I4);
    EXPECT_EQ(static_cast<size_t>(call.args[0].lVal), change.ids.size());
    return change;
}

// Today as an OLE DATE, from the local calendar.
double LocalToday() {
    // Both dates go through mktime as local times at noon, so the time-zone offset cancels. A
    // daylight-saving hour only shifts the difference by 3600 s, which the rounding removes.
    // Example: a local date of 1970-01-03 gives 172800 s, which is 2 days, so 25571.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // Also keeps the rounding safe when the two dates fall in different daylight-saving periods.
    local.tm_hour = 12;  // away from the edges of a day
    // The epoch tm is zero-initialised, so only the year, day and hour need setting.
    std::tm epoch{};
    epoch.tm_year = 70;
    epoch.tm_mday = 1;
    epoch.tm_hour = 12;
    const double days = std::round(std::difftime(std::mktime(&local), std::mktime(&epoch)) / 86400.0);
    return 25569.0 + days;  // 1970-01-01 is day 25569 of the OLE calendar
}

// "V1" to "V<count>", the names a project's "V{n}" repeat makes.
std::vector<std::u16string> NumberedNames(int count) {
    // Example: a count of 3 gives V1, V2, V3; a count of 0 or less gives an empty list.
    std::vector<std::u16string> names;
    for (int n = 1; n <= count; ++n) {
        const std::string name = "V" + std::to_string(n);
        // Widens each char to char16_t one by one, which is exact for the ASCII letters and digits
        // used here.
        names.emplace_back(name.begin(), name.end());
    }
    return names;
}

}  // namespace

using TarvoEvents = RuntimeTest;

// The container watches two names. Its first event carries both current values, and later events
// carry only what changed.
TEST_F(TarvoEvents, BulkChangeLayout) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    CComPtr<IDispatch> container = OpenContainer(plant.Get(), u"Gw", {u"Level", u"State"});
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);

    // A started container reports every current value with the next tick.
    ASSERT_TRUE(runtime->Tick());
    ASSERT_EQ(sink->CallCount(), 1u);
    // The ids come in the order the names were added to the container: Level first, State second.
    BulkChange initial = ReadBulkChange(sink->Calls()[0]);
    ASSERT_EQ(initial.ids.size(), 2u);
    EXPECT_EQ(initial.ids[0], *runtime->VariableId(u"Plant", u"Level"));
    EXPECT_EQ(initial.ids[1], *runtime->VariableId(u"Plant", u"State"));
    EXPECT_EQ(initial.values[0].vt, VT_R8);
    // 50.0 and "Off" are the starting values this test expects from the fixture's Plant project.
    EXPECT_EQ(initial.values[0].dblVal, 50.0);
    EXPECT_EQ(AsText(initial.values[1]), u"Off");
    // The floor of an OLE DATE is its day number, so this compares only the day and ignores the
    // time of day.
    EXPECT_EQ(std::floor(initial.times[0]), LocalToday()) << "time stamps are local OLE DATEs of today";

    // A set value arrives alone, with its 64-bit status split in two words.
    sink->ClearCalls();
    // Worked split: the low word 0x80000007 is 2147483655 and the high word is 5.
    const ULONGLONG status = 0x0000000580000007ull;
    ASSERT_TRUE(runtime->SetValue(u"Plant", u"State", CComVariant(u"On"), status, 45000.25));
    ASSERT_EQ(sink->CallCount(), 1u);
    BulkChange one = ReadBulkChange(sink->Calls()[0]);
    ASSERT_EQ(one.ids.size(), 1u);
    EXPECT_EQ(AsText(one.values[0]), u"On");
    // The low word counts as unsigned: 2147483655, not a negative number.
    EXPECT_EQ(one.lows[0], static_cast<double>(0x80000007u));
    EXPECT_EQ(one.highs[0], 5.0);
    // The time stamp given to SetValue arrives unchanged.
    EXPECT_EQ(one.times[0], 45000.25);

    // The arguments come by reference, as VT_VARIANT|VT_BYREF.
    auto raw = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    // Set by the probe's Invoke, which is called synchronously in this caller-thread setup.
    bool byReference = false;
    // A bare dispatch sink. It records only whether an event came with six arguments and its first
    // one by reference.
    struct ByRefProbe final : CDispatchObject {
        bool* seen;
        explicit ByRefProbe(bool* s) : seen(s) {}
        HRESULT Invoke(DISPID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*) override {
            *seen = p && p->cArgs == 6 && p->rgvarg[0].vt == (VT_VARIANT | VT_BYREF);
            return S_OK;
        }
        // Answers the event dispinterface itself, so Advise accepts the probe; every other
        // interface goes to the base class.
        IUnknown* FindInterface(REFIID iid) override {
            return iid == DIID_IOnlineVariableEvents ? static_cast<IDispatch*>(this)
                                                     : CDispatchObject::FindInterface(iid);
        }
    };
    auto probe = MakeComObject<ByRefProbe>(&byReference);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, probe.Get()), 0u);
    // This change reaches the recording sink and the probe alike; only the probe's flag is
    // checked.
    runtime->SetValue(u"Plant", u"Level", CComVariant(1.5));
    EXPECT_TRUE(byReference);
}

TEST_F(TarvoEvents, ContainerReportsOnlyItsNamesWhileStartedAndActive) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    // Opened without starting; the container is started below with ContainerStart.
    CComPtr<IDispatch> container = OpenContainer(plant.Get(), u"Gw", {u"Level"}, false);
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);

    // Neither a set value nor a tick reaches a container that has not been started.
    runtime->SetValue(u"Plant", u"Level", CComVariant(1.0));  // not started yet
    runtime->Tick();
    EXPECT_EQ(sink->CallCount(), 0u);

    CallMethodOrThrow(container.Get(), ContainerStart);
    // The first tick after the start brings the current values. They are cleared so that only the
    // three sets below are counted.
    runtime->Tick();  // current values
    sink->ClearCalls();
    // Of these three sets only the last one is for a name in this container, so exactly one event
    // is expected.
    runtime->SetValue(u"Plant", u"State", CComVariant(u"x"));     // not added
    runtime->SetValue(u"Utilities", u"Power", CComVariant(3.0));  // another project
    runtime->SetValue(u"Plant", u"Level", CComVariant(2.0));
    ASSERT_EQ(sink->CallCount(), 1u);
    EXPECT_EQ(ReadBulkChange(sink->Calls()[0]).values[0].dblVal, 2.0);

    // Inactive: nothing, not even the generators' changes.
    sink->ClearCalls();
    runtime->SetProjectActive(u"Plant", false);
    // Count is added while the project is inactive; the two ticks give a generator the chance to
    // change it, and still nothing may arrive.
    CallMethodOrThrow(container.Get(), ContainerAdd, u"Count");
    runtime->SetValue(u"Plant", u"Level", CComVariant(3.0));
    runtime->Tick();
    runtime->Tick();
    EXPECT_EQ(sink->CallCount(), 0u);
    // Active again: the current values of every name at the next tick.
    runtime->SetProjectActive(u"Plant", true);
    // The single event carries both names. Level holds 3.0, the value set while the project was
    // inactive.
    runtime->Tick();
    ASSERT_EQ(sink->CallCount(), 1u);
    BulkChange all = ReadBulkChange(sink->Calls()[0]);
    ASSERT_EQ(all.values.size(), 2u);
    EXPECT_EQ(all.values[0].dblVal, 3.0);

    // Stopped: nothing; removed: nothing of that name.
    sink->ClearCalls();
    // Stopping the container holds back even a direct set.
    CallMethodOrThrow(container.Get(), ContainerStop);
    runtime->SetValue(u"Plant", u"Level", CComVariant(4.0));
    EXPECT_EQ(sink->CallCount(), 0u);
    // Restarted, then ticked so that its current values are out of the way before the removal.
    CallMethodOrThrow(container.Get(), ContainerStart);
    runtime->Tick();
    sink->ClearCalls();
    CallMethodOrThrow(container.Get(), ContainerRemove, u"Level");
    // Level is the only name left unremoved? No: Level was removed, so its change yields no event
    // at all.
    runtime->SetValue(u"Plant", u"Level", CComVariant(5.0));
    EXPECT_EQ(sink->CallCount(), 0u);
}

// The project sink receives no arguments, and it is released as soon as it is unadvised.
TEST_F(TarvoEvents, ProjectActiveAndInactive) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    auto sink = MakeComObject<RecordingSink>(DIID_IProjectEvents);
    const DWORD cookie = Advise(plant.Get(), DIID_IProjectEvents, sink.Get());
    ASSERT_NE(cookie, 0u);
    EXPECT_EQ(runtime->ProjectSinks(u"Plant"), 1u);
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", false));
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", true));
    // An unknown project returns false and fires nothing, so the sink still holds exactly two
    // calls.
    EXPECT_FALSE(runtime->SetProjectActive(u"Nothing", true));
    const auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].member, EventProjectInactive);
    EXPECT_EQ(calls[1].member, EventProjectActive);
    EXPECT_TRUE(calls[0].args.empty());

    EXPECT_EQ(Unadvise(plant.Get(), DIID_IProjectEvents, cookie), S_OK);
    // A cookie works only once; the second Unadvise finds no connection.
    EXPECT_EQ(Unadvise(plant.Get(), DIID_IProjectEvents, cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(runtime->ProjectSinks(u"Plant"), 0u);
    // 1 is the test's own reference, so the runtime holds none of the sink after Unadvise.
    EXPECT_EQ(sink->RefCount(), 1u);
}

TEST_F(TarvoEvents, DeliveryThreads) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    CComPtr<IDispatch> container = OpenContainer(plant.Get(), u"Gw", {u"Level"});
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    auto projectSink = MakeComObject<RecordingSink>(DIID_IProjectEvents);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    ASSERT_NE(Advise(plant.Get(), DIID_IProjectEvents, projectSink.Get()), 0u);
    // This first tick runs in caller-thread mode, so the current values arrive on the test's
    // thread as call 0.
    runtime->Tick();

    // From here on, events are fired from the runtime's own thread; the counts are read only after
    // Flush.
    runtime->SetDelivery(tarvo::Delivery::OwnThread);
    runtime->SetValue(u"Plant", u"Level", CComVariant(7.0));
    runtime->SetProjectActive(u"Plant", true);
    runtime->Flush();
    ASSERT_EQ(sink->CallCount(), 2u);
    ASSERT_EQ(projectSink->CallCount(), 1u);
    const std::thread::id runtimeThread = sink->Calls()[1].thread;
    EXPECT_EQ(sink->Calls()[0].thread, std::this_thread::get_id());
    EXPECT_NE(runtimeThread, std::this_thread::get_id());
    // The project event comes from the same runtime thread as the variable change.
    EXPECT_EQ(projectSink->Calls()[0].thread, runtimeThread);

    // Back in caller-thread mode the event arrives within SetValue itself, so no Flush is needed
    // before counting.
    runtime->SetDelivery(tarvo::Delivery::CallerThread);
    runtime->SetValue(u"Plant", u"Level", CComVariant(8.0));
    ASSERT_EQ(sink->CallCount(), 3u);
    EXPECT_EQ(sink->Calls()[2].thread, std::this_thread::get_id());
}

// The runtime passes these arguments through as given, without the layout ReadBulkChange checks,
// so the sink records them unchanged.
TEST_F(TarvoEvents, RawBulkChangeArrivesAsGiven) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    CComPtr<IDispatch> container = OpenContainer(plant.Get(), u"Gw", {u"Level"}, false);
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);

    // Ids with lower bound 1, a shorter value array of texts, a null value.
    CComVariant ids;
    ids.vt = VT_ARRAY | VT_R8;
    // A vector created with a lower bound of 1 and three elements, which a regular bulk change
    // would never carry.
    ids.parray = SafeArrayCreateVector(VT_R8, 1, 3);
    CComVariant values;
    values.vt = VT_ARRAY | VT_BSTR;
    values.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
    CComVariant null;
    null.vt = VT_NULL;
    // Count 3, the odd ids, a one-element BSTR array, a null where the lows go, a text where the
    // highs go, and an empty variant for the times.
    const std::vector<CComVariant> args{CComVariant(3), ids, values, null, CComVariant(u"x"), CComVariant()};
    ASSERT_TRUE(runtime->FireRawBulkChange(u"Plant", u"Gw", args, false));
    // With an empty container name the call still reaches this sink, which is why two calls are
    // expected below.
    ASSERT_TRUE(runtime->FireRawBulkChange(u"Plant", u"", {CComVariant(1)}, true));  // even a wrong count
    // An unknown container, or an unknown project, is refused with false and delivers nothing.
    EXPECT_FALSE(runtime->FireRawBulkChange(u"Plant", u"Nothing", args));
    EXPECT_FALSE(runtime->FireRawBulkChange(u"Nothing", u"", args));

    const auto calls = sink->Calls();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0].args.size(), 6u);
    EXPECT_EQ(calls[0].args[1].parray->lLbound, 1);
    EXPECT_EQ(calls[0].args[1].parray->cElements, 3u);
    EXPECT_EQ(calls[0].args[2].vt, VT_ARRAY | VT_BSTR);
    EXPECT_EQ(calls[0].args[3].vt, VT_NULL);
    EXPECT_EQ(calls[0].args[5].vt, VT_EMPTY);
    EXPECT_EQ(calls[1].args.size(), 1u);
}

// The tests' own comment puts the slow counter's changes at 200, 400 and 600 ms, so each tick here
// stands for 100 ms. Every generator with a 100 ms period therefore moves once per tick.
TEST(TarvoSimulation, GeneratorsChangeValuesEveryPeriod) {
    tarvo::RuntimeConfig config;
    tarvo::ProjectConfig project;
    project.name = u"Sim";
    auto add = [&](const char16_t* name, tarvo::GeneratorKind kind, auto setUp) {
        tarvo::VariableConfig v;
        v.name = name;
        v.generator.kind = kind;
        v.generator.periodMs = 100;
        setUp(v);
        project.variables.push_back(v);
    };
    // Ramp from 0 in steps of 4 with a maximum of 10: 4, 8, then 12 is over the top, so it goes
    // back to 0.
    add(u"Ramp", tarvo::GeneratorKind::Ramp, [](auto& v) {
        v.generator.step = 4;
        v.generator.maximum = 10;
    });
    // Starts at "b", so the cycle runs c, a, b and repeats.
    add(u"Text", tarvo::GeneratorKind::TextCycle, [](auto& v) {
        v.isText = true;
        v.text = u"b";
        v.generator.texts = {u"a", u"b", u"c"};
    });
    // Flips between 1 and 1 << 40. The high word of 1 << 40 is 1 << 8, which is 256, and the high
    // word of 1 is 0.
    add(u"Flip", tarvo::GeneratorKind::StatusFlip, [](auto& v) {
        v.status = 1;
        v.generator.alternateStatus = 1ull << 40;
    });
    add(u"Walk", tarvo::GeneratorKind::RandomWalk, [](auto& v) {
        v.number = 5;
        v.generator.step = 3;
        v.generator.minimum = 0;
        v.generator.maximum = 6;
    });
    // At 200 ms, half of the 400 ms cycle, sin(pi) is about 1e-16. Scaled by 2, that is far below
    // the spacing of doubles near 10, so the value is exactly 10.0.
    add(u"Sine", tarvo::GeneratorKind::Sine, [](auto& v) {
        v.generator.amplitude = 2;
        v.generator.offset = 10;
        v.generator.cycleMs = 400;
    });
    add(u"Slow", tarvo::GeneratorKind::Counter, [](auto& v) { v.generator.periodMs = 200; });
    config.projects = {project};
    // Delivery on the caller's thread, so each Tick below fires its event before it returns.
    tarvo::Runtime sim(config, {tarvo::Delivery::CallerThread, false});
    ASSERT_TRUE(sim.Start());
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    {
        CComPtr<IDispatch> container =
            OpenContainer(Project(u"Sim").Get(), u"Gw", {u"Ramp", u"Text", u"Flip", u"Walk", u"Sine", u"Slow"});
        ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    }
    std::vector<BulkChange> ticks;
    for (int i = 0; i < 6; ++i) {
        sink->ClearCalls();
        sim.Tick();
        ASSERT_EQ(sink->CallCount(), 1u) << "tick " << i;
        ticks.push_back(ReadBulkChange(sink->Calls()[0]));
    }
    // The first tick carries all six; the slow counter changes at 200, 400 and 600 ms.
    for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i].ids.size(), i == 0 || i % 2 == 1 ? 6u : 5u) << i;
    std::vector<double> ramp;
    std::vector<std::u16string> texts;
    std::vector<double> highs;
    for (const BulkChange& t : ticks) {
        ramp.push_back(t.values[0].dblVal);
        texts.push_back(AsText(t.values[1]));
        highs.push_back(t.highs[2]);
        EXPECT_GE(t.values[3].dblVal, 0.0);
        EXPECT_LE(t.values[3].dblVal, 6.0);
        EXPECT_GE(t.values[4].dblVal, 8.0);
        EXPECT_LE(t.values[4].dblVal, 12.0);
    }
    EXPECT_EQ(ramp, (std::vector<double>{4, 8, 0, 4, 8, 0}));
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"c", u"a", u"b", u"c", u"a", u"b"}));
    // The flip changes on every tick, starting with the alternate status.
    EXPECT_EQ(highs, (std::vector<double>{256, 0, 256, 0, 256, 0}));
    EXPECT_EQ(ticks[1].values[4].dblVal, 10.0);  // the sine crosses its offset at half the cycle
    EXPECT_EQ(ticks[3].values[5].dblVal, 2.0);   // the slow counter at its second change
}

// 1,000 variables at 50,000 changes/s, ticks of 10 ms: 500 changes in every
// tick, each variable once per 20 ms, and the runtime counts what it fired
// (the first tick's current values included).
TEST(TarvoSimulation, RateIsSpreadEvenlyOverTheTicksUntilTheStop) {
    // 50,000 changes per second over 1,000 variables is 50 per variable per second, one every 20
    // ms. With 10 ms ticks, that makes 500 changes per tick.
    tarvo::RuntimeConfig config;
    std::string error;
    ASSERT_TRUE(tarvo::ParseProjectJson(R"({"tick_ms": 10, "projects": [{"name": "Fast", "variables": [
        {"name": "V{n}", "repeat": 1000, "rate": 50000, "generator": {"kind": "counter", "stop_ms": 110}}]}]})",
                                        &config, &error))
        << error;
    tarvo::Runtime sim(config, {tarvo::Delivery::CallerThread, false});
    ASSERT_TRUE(sim.Start());
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    CComPtr<IDispatch> container = OpenContainer(Project(u"Fast").Get(), u"Gw", NumberedNames(1000));
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    sim.Tick();  // the first tick sends every current value
    EXPECT_EQ(ReadBulkChange(sink->Calls()[0]).ids.size(), 1000u);
    std::vector<double> perVariable(1000, 0.0);
    for (int tick = 0; tick < 10; ++tick) {
        sink->ClearCalls();
        sim.Tick();
        ASSERT_EQ(sink->CallCount(), 1u) << "tick " << tick;
        const BulkChange change = ReadBulkChange(sink->Calls()[0]);
        EXPECT_EQ(change.ids.size(), 500u) << "tick " << tick;
        for (size_t k = 0; k < change.ids.size(); ++k)
            perVariable[static_cast<size_t>(change.ids[k]) - 1] = change.values[k].dblVal;
    }
    // 110 ms of simulated time: the first half changed first at 0.02 to 10 ms,
    // six times since; the second half at 10.02 to 20 ms, five times.
    for (size_t n = 0; n < perVariable.size(); ++n) EXPECT_EQ(perVariable[n], n < 500 ? 6.0 : 5.0) << n;
    // 1000 current values on the first tick, plus 500 changes in each of the ten later ticks,
    // makes 6000.
    EXPECT_EQ(sim.ChangesFired(), 1000u + 10u * 500u);
    sink->ClearCalls();
    // Past stop_ms no event is fired at all, not even an empty one, and the counter stays at 6000.
    sim.Tick();  // 120 ms: past stop_ms
    EXPECT_EQ(sink->CallCount(), 0u);
    EXPECT_EQ(sim.ChangesFired(), 1000u + 10u * 500u);
}

// A later start keeps the project still after its first values, so what
// arrived by then can be counted apart from the changes.
TEST(TarvoSimulation, ChangesBeginAtTheStartTime) {
    tarvo::RuntimeConfig config;
    std::string error;
    ASSERT_TRUE(tarvo::ParseProjectJson(R"({"tick_ms": 10, "projects": [{"name": "Late", "variables": [
        {"name": "V{n}", "repeat": 1000, "rate": 50000, "generator": {"kind": "counter", "start_ms": 50}}]}]})",
                                        &config, &error))
        << error;
    tarvo::Runtime sim(config, {tarvo::Delivery::CallerThread, false});
    ASSERT_TRUE(sim.Start());
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    CComPtr<IDispatch> container = OpenContainer(Project(u"Late").Get(), u"Gw", NumberedNames(1000));
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    // The current values go out on the first tick even though the generators have not begun.
    sim.Tick();  // 10 ms: every current value
    ASSERT_EQ(sink->CallCount(), 1u);
    // Ticks at 20 to 50 ms add nothing: the count stays at 1 and ChangesFired at 1000.
    for (int tick = 2; tick <= 5; ++tick) sim.Tick();  // to 50 ms: still
    EXPECT_EQ(sink->CallCount(), 1u);
    EXPECT_EQ(sim.ChangesFired(), 1000u);
    // From 50.02 ms on the changes come at the rate, the first half at 60 ms.
    sim.Tick();
    ASSERT_EQ(sink->CallCount(), 2u);
    const BulkChange change = ReadBulkChange(sink->Calls()[1]);
    EXPECT_EQ(change.ids.size(), 500u);
    // Id 1 is among the first half and shows its first change, so its counter reads 1.
    EXPECT_EQ(change.ids.front(), 1);
    EXPECT_EQ(change.values.front().dblVal, 1.0);
    EXPECT_EQ(sim.ChangesFired(), 1500u);
}

TEST(TarvoSimulation, ChangesComeFromTheRuntimeThread) {
    // Built with the default options, the runtime ticks on its own, every 5 ms; the generator
    // changed here is given the same period.
    tarvo::RuntimeConfig config = SmallPlant();
    config.tickMs = 5;
    config.projects[0].variables[2].generator.periodMs = 5;
    tarvo::Runtime runtime(config);
    ASSERT_TRUE(runtime.Start());
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    CComPtr<IDispatch> container = OpenContainer(Project(u"Plant").Get(), u"Gw", {u"Count"});
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    // Stop comes before the calls are read, so none can be added while they are being checked.
    ASSERT_TRUE(sink->WaitForCalls(4)) << "the simulation sent nothing";
    runtime.Stop();
    const auto calls = sink->Calls();
    double last = -1;
    for (const auto& call : calls) {
        EXPECT_NE(call.thread, std::this_thread::get_id());
        const BulkChange change = ReadBulkChange(call);
        ASSERT_EQ(change.values.size(), 1u);
        // Strictly increasing across events: every delivery is a new change, never a repeat.
        EXPECT_GT(change.values[0].dblVal, last) << "a counter only goes up";
        last = change.values[0].dblVal;
    }
    // After Stop the runtime holds no reference to the sink.
    EXPECT_EQ(sink->RefCount(), 1u);
}

// A plant of still variables beside one random walk: after the first values
// only the walk fires, and its numbers are the sequence its seed and id have
// always given (a user's recorded runs stay reproducible).
TEST(TarvoSimulation, StillVariablesStayQuietAndRandomWalksKeepTheirSequence) {
    tarvo::RuntimeConfig config;
    tarvo::ProjectConfig project;
    project.name = u"Site";
    std::vector<std::u16string> names;
    for (int i = 0; i < 1000; ++i) {
        tarvo::VariableConfig still;
        // Two letters from i % 26 and i / 26 make each name unique. Example: i = 27 gives StillBB,
        // and i = 999 gives 'A' + 11 and 'A' + 38, which is StillLg.
        still.name = u"Still" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                     std::u16string(1, static_cast<char16_t>(u'A' + i / 26));
        project.variables.push_back(still);
    }
    tarvo::VariableConfig walk;
    walk.name = u"Walk";
    // Id 1001 puts the walk after the 1000 still variables, at index 1000 of the first event.
    walk.id = 1001;
    walk.number = 50;
    walk.generator.kind = tarvo::GeneratorKind::RandomWalk;
    walk.generator.periodMs = 100;
    walk.generator.step = 5;
    walk.generator.seed = 7;
    project.variables.push_back(walk);
    for (const auto& v : project.variables) names.push_back(v.name);
    config.projects = {project};
    tarvo::Runtime sim(config, {tarvo::Delivery::CallerThread, false});
    ASSERT_TRUE(sim.Start());
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    CComPtr<IDispatch> container = OpenContainer(Project(u"Site").Get(), u"Gw", names);
    ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    sim.Tick();
    ASSERT_EQ(sink->CallCount(), 1u);
    const BulkChange first = ReadBulkChange(sink->Calls()[0]);
    ASSERT_EQ(first.ids.size(), 1001u);
    // The walk has already moved away from its starting 50. The comparisons are exact, so the
    // sequence must repeat bit for bit.
    EXPECT_EQ(first.values[1000].dblVal, 54.105613477560695);
    // Each of these differs from the one before by less than the step of 5.
    const std::vector<double> expected{56.397292123976491, 57.973683033601034, 55.801757561078034, 59.002971876792387};
    for (double value : expected) {
        sink->ClearCalls();
        sim.Tick();
        ASSERT_EQ(sink->CallCount(), 1u);
        const BulkChange change = ReadBulkChange(sink->Calls()[0]);
        // Still variables never fire after their first values, so each later tick carries only the
        // walk.
        ASSERT_EQ(change.ids, std::vector<double>{1001});
        EXPECT_EQ(change.values[0].dblVal, value);
    }
}
