// Injected faults: each makes exactly the chosen call fail, the way a client sees it.
#include "TarvoClient.h"

using namespace tarvo_test;

using TarvoFaults = RuntimeTest;

TEST_F(TarvoFaults, RefusedNameAndFailingStart) {
    CComPtr<IDispatch> container = OpenContainer(Project(u"Plant").Get(), u"Gw", {u"Level"}, false);
    // Only adding the name "State" is refused, and the refusal is a VARIANT_FALSE return value
    // rather than an automation error. Other names such as "Count" still go in. Passing false as
    // the second argument lifts the refusal again.
    runtime->SetRefusedName(u"State");
    EXPECT_EQ(CallMethodOrThrow(container.Get(), ContainerAdd, u"State").boolVal, VARIANT_FALSE);
    EXPECT_NE(CallMethodOrThrow(container.Get(), ContainerAdd, u"Count").boolVal, VARIANT_FALSE);
    runtime->SetRefusedName(u"State", false);
    EXPECT_NE(CallMethodOrThrow(container.Get(), ContainerAdd, u"State").boolVal, VARIANT_FALSE);

    // A refused start is also reported as a VT_BOOL false return, not as an exception. The
    // runtime's own record of the container must then still show it as not started.
    runtime->SetStartFails(true);
    const CComVariant refused = CallMethodOrThrow(container.Get(), ContainerStart);
    EXPECT_EQ(refused.vt, VT_BOOL);
    EXPECT_EQ(refused.boolVal, VARIANT_FALSE);
    EXPECT_FALSE(runtime->Containers(u"Plant")[0].started);
    // ClearFaults lifts every injected fault at once, so the next start succeeds.
    runtime->ClearFaults();
    EXPECT_NE(CallMethodOrThrow(container.Get(), ContainerStart).boolVal, VARIANT_FALSE);
}

TEST_F(TarvoFaults, FailingAdvise) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    CComPtr<IDispatch> container = OpenContainer(plant.Get(), u"Gw", {u"Level"});
    auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    auto projectSink = MakeComObject<RecordingSink>(DIID_IProjectEvents);
    // While advising fails, both connection points refuse with cookie 0 and
    // CONNECT_E_CANNOTCONNECT: the container's point for variable events and the project's point
    // for project events.
    runtime->SetAdviseFails(true);
    HRESULT status = S_OK;
    EXPECT_EQ(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get(), &status), 0u);
    EXPECT_EQ(status, CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(Advise(plant.Get(), DIID_IProjectEvents, projectSink.Get(), &status), 0u);
    EXPECT_EQ(status, CONNECT_E_CANNOTCONNECT);
    // A count of 1 means the failed Advise did not keep a reference to the sink. The one reference
    // left is the test's own.
    EXPECT_EQ(sink->RefCount(), 1u);
    runtime->SetAdviseFails(false);
    EXPECT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
    // A sink without the event interface cannot be advised at all.
    EXPECT_EQ(Advise(container.Get(), DIID_IOnlineVariableEvents, projectSink.Get(), &status), 0u);
    EXPECT_EQ(status, CONNECT_E_CANNOTCONNECT);
}

TEST_F(TarvoFaults, MemberRaisesAnError) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    runtime->SetRaiseError(tarvo::ObjectKind::Project, ProjectContainers);
    CComVariant result;
    EXCEPINFO info{0, nullptr, nullptr, 0};
    // An injected error arrives as DISP_E_EXCEPTION with EXCEPINFO filled in: scode E_FAIL and a
    // description containing "Injected". The result variant is left VT_EMPTY.
    EXPECT_EQ(InvokeMember(plant.Get(), ProjectContainers, DISPATCH_METHOD, nullptr, 0, &result, &info),
              DISP_E_EXCEPTION);
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(info.scode, E_FAIL);
    ASSERT_NE(info.bstrDescription, nullptr);
    EXPECT_NE(std::u16string(info.bstrDescription).find(u"Injected"), std::u16string::npos);
    // Frees the strings that Invoke put into EXCEPINFO before the variable goes out of scope.
    ClearExcepInfo(&info);
    // CallMethodOrThrow turns the same DISP_E_EXCEPTION into a CAutomationError.
    EXPECT_THROW(CallMethodOrThrow(plant.Get(), ProjectContainers), CAutomationError);

    // Only that member of that kind of object: the rest works.
    EXPECT_NO_THROW(CallMethodOrThrow(plant.Get(), ProjectVariables));
    EXPECT_EQ(AsText(GetPropertyOrThrow(plant.Get(), ProjectName)), u"Plant");
    runtime->SetRaiseError(tarvo::ObjectKind::Project, ProjectContainers, false);
    EXPECT_NO_THROW(CallMethodOrThrow(plant.Get(), ProjectContainers));

    // The Project helper itself fails under this fault, so it must reach the project through the
    // application's Projects member.
    runtime->SetRaiseError(tarvo::ObjectKind::Application, ApplicationProjects);
    EXPECT_THROW(Project(u"Plant"), CAutomationError);
}

TEST_F(TarvoFaults, ProjectLookupFails) {
    runtime->SetProjectLookupFails(true);
    // A failed lookup gives a null project rather than an error, both through the helper and
    // through Item(0) of the Projects collection.
    EXPECT_FALSE(Project(u"Plant"));
    const CComVariant projects = CallMethodOrThrow(ActiveApplication().Get(), ApplicationProjects);
    EXPECT_EQ(CallMethodOrThrow(projects.pdispVal, CollectionItem, 0).pdispVal, nullptr);
    runtime->ClearFaults();
    EXPECT_TRUE(Project(u"Plant"));
}

// A runtime may refuse containers in an inactive project; the stand-in does so
// only when told to, and only while the project is inactive.
TEST_F(TarvoFaults, InactiveProjectsRefuseContainersWhenSwitchedOn) {
    CComPtr<IDispatch> plant = Project(u"Plant");
    const CComVariant containers = CallMethodOrThrow(plant.Get(), ProjectContainers);
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", false));
    EXPECT_NO_THROW(CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"Before"));
    runtime->SetInactiveRefusesContainers(true);
    // Only the creation made after the switch is refused. "Before", made while the project was
    // already inactive, stays.
    EXPECT_THROW(CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"Inactive"), CAutomationError);
    ASSERT_TRUE(runtime->SetProjectActive(u"Plant", true));
    EXPECT_NO_THROW(CallMethodOrThrow(containers.pdispVal, ContainersCreate, u"Active"));
    // The two containers are "Before" and "Active". The refused "Inactive" was never added.
    EXPECT_EQ(runtime->Containers(u"Plant").size(), 2u);
}

// Clients advising, unadvising and releasing on several threads while the
// runtime fires from its own thread and from a caller's.
TEST(TarvoConcurrency, AdviseUnadviseAndReleaseWhileFiring) {
    tarvo::RuntimeConfig config = SmallPlant();
    // A 1 ms tick and a 1 ms generator period make the runtime's own thread fire as often as it
    // can during the client loops.
    config.tickMs = 1;
    config.projects[0].variables[2].generator.periodMs = 1;
    const long liveBefore = tarvo::Runtime::LiveObjects();
    tarvo::Runtime runtime(config);
    ASSERT_TRUE(runtime.Start());
    std::atomic<bool> done{false};
    // A second source of events: SetValue fires from this caller's thread instead of the
    // runtime's.
    std::thread setter([&] {
        while (!done) runtime.SetValue(u"Plant", u"Level", CComVariant(1.0));
    });
    // Each client thread uses its own container name. It repeats open, advise, unadvise and delete
    // 30 times, so the two threads overlap with each other and with both firing threads.
    auto client = [&](const char16_t* name) {
        for (int i = 0; i < 30; ++i) {
            auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
            CComPtr<IDispatch> plant = Project(u"Plant");
            CComPtr<IDispatch> container = OpenContainer(plant.Get(), name, {u"Level", u"Count"});
            const DWORD cookie = Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get());
            EXPECT_NE(cookie, 0u);
            std::this_thread::yield();
            EXPECT_EQ(Unadvise(container.Get(), DIID_IOnlineVariableEvents, cookie), S_OK);
            // Right after Unadvise the runtime must hold no reference to the sink, even though
            // events were firing on other threads.
            EXPECT_EQ(sink->RefCount(), 1u);
            const CComVariant containers = CallMethodOrThrow(plant.Get(), ProjectContainers);
            CallMethodOrThrow(containers.pdispVal, ContainersDelete, name);
        }
    };
    std::thread a(client, u"A");
    std::thread b(client, u"B");
    a.join();
    b.join();
    done = true;
    setter.join();
    runtime.Stop();
    // Every COM object the runtime created during the run has been destroyed again by the time it
    // is stopped.
    EXPECT_EQ(tarvo::Runtime::LiveObjects(), liveBefore);
}
