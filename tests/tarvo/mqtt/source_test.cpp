// The MQTT source inside the runtime, against Debian's mosquitto broker: the
// project file's keys, values and time stamps taken from payloads, variables
// made by a wildcard subscription, malformed payloads counted and skipped,
// and the status bits of a lost broker and of a silent topic.
#include "sources/mqtt/Payload.h"

#include "../TarvoClient.h"
#include "MosquittoBroker.h"
#include "temp_folder.h"

#include <map>

using namespace tarvo_test;

namespace {

// Latest::high is compared to this with ==, so a check only holds while this bit is the only one
// set in the high half; 1 << 16 is 65536, and 32 + 16 gives the bit 48 named here.
constexpr double kNoCommunicationHigh = 1 << 16;  // bit 48 of the status, in its high 32 bits
// 1 << 18 is 262144, and 32 + 18 gives bit 50; it is also matched by exact equality, so it must be
// the only bit set in the high half.
constexpr double kStaleHigh = 1 << 18;            // bit 50

// One entry of a bulk change for one variable: its value, the high 32 bits of its status as a
// double, and its time in the same unit as EpochMsToLocalOleDate returns.
struct Latest {
    CComVariant value;
    double high = 0;
    double time = 0;
};

// Every change of the container's variables, by id, in order.
class Changes {
public:
    // The sink is shared with whoever advised it, so this object only reads calls that have
    // already been recorded.
    explicit Changes(CComPtr<RecordingSink> sink) : m_sink(std::move(sink)) {}

    // Waits until what arrived satisfies the condition (20 s at most).
    bool WaitFor(const std::function<bool(const std::map<int, std::vector<Latest>>&)>& condition) {
        // One deadline covers the whole wait, however many calls arrive before the condition
        // holds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // The condition is re-evaluated over every call recorded so far, not just the new
            // ones, so it always sees the full history per id.
            const auto calls = m_sink->Calls();
            if (condition(Read(calls))) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::milliseconds(0)) return false;
            // Waiting for one call more than the snapshot wakes the loop on the next event instead
            // of polling; the result is ignored because the loop rechecks the condition and the
            // deadline anyway.
            m_sink->WaitForCalls(calls.size() + 1, std::chrono::duration_cast<std::chrono::milliseconds>(left));
        }
    }
    // Decodes afresh on each call, so two calls may return different maps while events are still
    // arriving.
    std::map<int, std::vector<Latest>> All() const { return Read(m_sink->Calls()); }

private:
    // Groups each variable's changes by id in arrival order, so back() is the latest; args[1]
    // holds the ids as doubles, args[2] the VARIANT values, args[4] the status highs and args[5]
    // the times, and args[0] and args[3] are not read.
    static std::map<int, std::vector<Latest>> Read(const std::vector<RecordingSink::Call>& calls) {
        std::map<int, std::vector<Latest>> all;
        for (const auto& call : calls) {
            // Other events, and bulk changes with any other argument count, are skipped rather
            // than misread.
            if (call.member != EventVariableBulkChange || call.args.size() != 6) continue;
            const auto count = call.args[1].parray->cElements;
            for (ULONG k = 0; k < count; ++k) {
                const int id = static_cast<int>(static_cast<const double*>(call.args[1].parray->pvData)[k]);
                Latest latest;
                // CComVariant copies the VARIANT, so a text value stays valid in the entry after
                // the call record changes.
                latest.value = CComVariant(static_cast<const VARIANT*>(call.args[2].parray->pvData)[k]);
                latest.high = static_cast<const double*>(call.args[4].parray->pvData)[k];
                latest.time = static_cast<const double*>(call.args[5].parray->pvData)[k];
                all[id].push_back(latest);
            }
        }
        return all;
    }
    CComPtr<RecordingSink> m_sink;
};

// Anything but a double maps to -1e300, so comparing a text or empty value with an expected number
// fails instead of reading the wrong union member.
double Number(const Latest& l) { return l.value.vt == VT_R8 ? l.value.dblVal : -1e300; }

// A runtime with one MQTT source on the test's broker and a started container
// of every variable named.
class MqttSourceTest : public ::testing::Test {
protected:
    // sourceExtra is spliced in right after "client_id", so it must start with a comma;
    // Line{n}.Count with repeat 2 starting at id 4 gives Line1 id 4 and Line2 id 5, so the project
    // has five bound variables.
    void StartRuntime(const std::string& sourceExtra, const std::vector<std::u16string>& watched) {
        ASSERT_TRUE(broker.Start()) << broker.Log();
        // The broker's port is only known after Start, so the URL is built here rather than held
        // as a fixed string.
        const std::string json = R"({"tick_ms": 20, "sources": [{"name": "Broker", "kind": "mqtt",
            "url": "mqtt://127.0.0.1:)" +
                                 std::to_string(broker.Port()) + R"(", "client_id": "runtime-test")" + sourceExtra +
                                 R"(}],
          "projects": [{"name": "Plant", "variables": [
            {"name": "Tank1.Level", "id": 1, "source": "Broker", "bind": {"topic": "plant/tank1/level"}},
            {"name": "Tank1.Temperature", "id": 2, "source": "Broker",
             "bind": {"topic": "plant/tank1/climate", "payload": "json", "field": "data.temperature",
                      "time_field": "ts"}},
            {"name": "Pump1.State", "id": 3, "type": "text", "source": "Broker", "bind": {"topic": "plant/pump1/state"}},
            {"name": "Line{n}.Count", "id": 4, "repeat": 2, "source": "Broker", "bind": {"topic": "plant/line{n}/count"}}
          ]}]})";
        tarvo::RuntimeConfig config;
        std::string error;
        ASSERT_TRUE(tarvo::ParseProjectJson(json, &config, &error)) << error;
        runtime = std::make_unique<tarvo::Runtime>(config);
        ASSERT_TRUE(runtime->Start(&error)) << error;
        // Only the watched names reach the sink; variables left out of the list fire nothing in
        // this container.
        container = OpenContainer(Project(u"Plant").Get(), u"Gw", watched);
        // A cookie of zero means the sink was not attached and no change would ever be recorded.
        ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
        // plant/line2/count is the last bound topic in the list; waiting for it in the broker log
        // keeps the publishes that follow from going out before the runtime has subscribed.
        ASSERT_TRUE(broker.WaitForLog("plant/line2/count", 20000)) << "not subscribed: " << broker.Log();
    }
    // runtime is null when StartRuntime failed before creating it; the container is let go before
    // the runtime it came from is stopped.
    void TearDown() override {
        container.Release();
        if (runtime) runtime->Stop();
    }
    // Returned by value, so each call reads the source's current counters and state.
    tarvo::SourceInfo Source() const { return runtime->Sources().at(0); }

    // Members are built in declaration order: the folder before the broker that lives in it, and
    // the sink before changes, which keeps a reference to it.
    TempFolder folder;
    MosquittoBroker broker{folder.Path(), {}};
    std::unique_ptr<tarvo::Runtime> runtime;
    CComPtr<IDispatch> container;
    // Teardown runs in reverse order, so the broker is destroyed before the folder it uses is
    // removed.
    CComPtr<RecordingSink> sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    Changes changes{sink};
};

TEST_F(MqttSourceTest, PlainAndJsonPayloadsWithTheSendersTimeAndOnlyChangesFired) {
    // Line2.Count is watched, so its changes arrive under id 5, not 4.
    StartRuntime("", {u"Tank1.Level", u"Tank1.Temperature", u"Pump1.State", u"Line2.Count"});
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "42.5"));
    // "ts" is in epoch milliseconds, and "data.temperature" is a dotted path into the nested
    // object.
    ASSERT_TRUE(broker.Publish("plant/tank1/climate", R"({"data": {"temperature": 21.25}, "ts": 1796637600250})"));
    ASSERT_TRUE(broker.Publish("plant/pump1/state", "Running"));
    ASSERT_TRUE(broker.Publish("plant/line2/count", "7"));
    ASSERT_TRUE(changes.WaitFor([](const auto& all) {
        return all.count(1) && Number(all.at(1).back()) == 42.5 && all.count(2) && Number(all.at(2).back()) == 21.25 &&
               all.count(3) && all.at(3).back().value.vt == VT_BSTR && all.count(5) && Number(all.at(5).back()) == 7;
    })) << "the values did not arrive";
    auto all = changes.All();
    EXPECT_EQ(AsText(all.at(3).back().value), u"Running");
    // OLE dates count days, so 1e-3 / 86400 is a tolerance of one millisecond.
    EXPECT_NEAR(all.at(2).back().time, tarvo::sources::mqtt::EpochMsToLocalOleDate(1796637600250), 1e-3 / 86400)
        << "the sender's time stamp is the change's time";
    // A value that has just arrived carries no status bits in the high half.
    EXPECT_EQ(all.at(1).back().high, 0);

    // A malformed payload is counted and skipped; the same value again fires nothing.
    const auto errorsBefore = Source().errors;
    // Not a number, so one error.
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "forty-three"));
    // The field path is missing from this object, so a second error, and Tank1.Temperature keeps
    // 21.25.
    ASSERT_TRUE(broker.Publish("plant/tank1/climate", R"({"data": {}})"));
    // Equal to the held 42.5, so no change event is expected.
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "42.5"));
    // 44 acts as a marker: once it has arrived, the earlier publishes to this topic have been
    // handled.
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "44"));
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return Number(all.at(1).back()) == 44; }));
    all = changes.All();
    std::vector<double> levels;
    for (const Latest& l : all.at(1)) levels.push_back(Number(l));
    EXPECT_EQ(levels.back(), 44);
    EXPECT_EQ(std::count(levels.begin(), levels.end(), 42.5), 1) << "an unchanged value fired again";
    EXPECT_EQ(Number(all.at(2).back()), 21.25) << "a payload without the field kept the value";
    // Exactly two errors: "forty-three" and the JSON without the field.
    EXPECT_EQ(Source().errors, errorsBefore + 2);
    // Four messages in the first batch and four in the second give at least 8.
    EXPECT_GE(Source().messages, 8u);
    EXPECT_EQ(Source().state, tarvo::SourceState::Connected);
}

TEST_F(MqttSourceTest, AWildcardSubscriptionMakesAVariablePerTopic) {
    // {1} is replaced by the level matched by the first wildcard, so site/pump7/pressure becomes
    // pump7.Pressure; plant/# also matches the bound topics.
    StartRuntime(R"(, "subscriptions": [{"filter": "site/+/pressure", "project": "Plant", "name": "{1}.Pressure",
                    "payload": "json", "field": "value"}, {"filter": "plant/#", "project": "Plant", "name": "{1}"}])",
                 {u"Tank1.Level"});
    // The runtime has to subscribe to the filter before the publishes, or the new variables are
    // never made.
    ASSERT_TRUE(broker.WaitForLog("site/+/pressure", 20000));
    // Variables for a filter only exist once a matching message has arrived.
    EXPECT_FALSE(runtime->VariableId(u"Plant", u"pump7.Pressure"));
    ASSERT_TRUE(broker.Publish("site/pump7/pressure", R"({"value": 3.5})"));
    ASSERT_TRUE(broker.Publish("site/pump8/pressure", R"({"value": 4.5})"));
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "1"));  // after both, on the same connection
    // Waiting on the level value is enough, because it was published after both pressure messages.
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return all.count(1) && Number(all.at(1).back()) == 1; }));
    const auto seven = runtime->VariableId(u"Plant", u"pump7.Pressure");
    const auto eight = runtime->VariableId(u"Plant", u"pump8.Pressure");
    ASSERT_TRUE(seven && eight) << "no variables made";
    EXPECT_NE(*seven, *eight);
    // The project's own ids run from 1 to 5, so a made variable must get a higher one.
    EXPECT_GT(*seven, 5) << "a new id, not one of the project's";
    // plant/tank1/level matches plant/#, where {1} would be "tank1/level", but a topic already
    // bound to a variable makes nothing new.
    EXPECT_FALSE(runtime->VariableId(u"Plant", u"tank1/level")) << "a bound topic made a variable";
    // Three plain variables plus the two Line{n}.Count copies give 5; the two pressure variables
    // add 2.
    EXPECT_EQ(Source().variables, 5u + 2u) << "the bound variables and the two made";

    // A client that subscribes them now gets their values.
    auto late = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
    CComPtr<IDispatch> second = OpenContainer(Project(u"Plant").Get(), u"Late", {u"pump7.Pressure", u"pump8.Pressure"});
    ASSERT_NE(Advise(second.Get(), DIID_IOnlineVariableEvents, late.Get()), 0u);
    Changes lateChanges(late);
    // Nothing is published again, so these values come from what the runtime already holds when
    // the container opens.
    ASSERT_TRUE(lateChanges.WaitFor([&](const auto& all) { return all.count(*seven) && all.count(*eight); }));
    EXPECT_EQ(Number(lateChanges.All().at(*seven).back()), 3.5);
    EXPECT_EQ(Number(lateChanges.All().at(*eight).back()), 4.5);
}

TEST_F(MqttSourceTest, ABrokerGoneSetsNoCommunicationAndItsReturnClearsIt) {
    StartRuntime("", {u"Tank1.Level", u"Pump1.State"});
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "10"));
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return all.count(1) && Number(all.at(1).back()) == 10; }));
    // The value of 10 is confirmed first, so the status change that follows cannot be mistaken for
    // its first arrival.
    broker.Stop();
    // Pump1.State never got a value, yet it still gets a status row with the bit set.
    ASSERT_TRUE(changes.WaitFor([](const auto& all) {
        return all.at(1).back().high == kNoCommunicationHigh && all.count(3) &&
               all.at(3).back().high == kNoCommunicationHigh;
    })) << "no status row";
    EXPECT_EQ(Number(changes.All().at(1).back()), 10) << "the last value is kept";
    EXPECT_EQ(Source().state, tarvo::SourceState::Failing);
    // The error names the host and port that failed, not only the source.
    EXPECT_NE(Source().lastError.find("127.0.0.1:" + std::to_string(broker.Port())), std::string::npos)
        << Source().lastError;
    EXPECT_NE(Source().failingSince, 0);
    // Start reuses broker.Port(), so the runtime's unchanged URL reaches it again.
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return all.at(1).back().high == 0; })) << "the bit stayed";
    // After reconnecting the runtime has to subscribe again before a publish can reach it.
    ASSERT_TRUE(broker.WaitForLog("plant/tank1/level", 20000));
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "11"));
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return Number(all.at(1).back()) == 11; }));
    EXPECT_EQ(Source().state, tarvo::SourceState::Connected);
}

TEST_F(MqttSourceTest, ASilentTopicTurnsStaleAndItsNextMessageClearsIt) {
    // With stale_ms at 1000, one second without a message on the topic sets the bit, well inside
    // WaitFor's 20 s.
    StartRuntime(R"(, "stale_ms": 1000)", {u"Tank1.Level"});
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "5"));
    // The bit is set while the value stays 5, which the next line checks.
    ASSERT_TRUE(changes.WaitFor([](const auto& all) { return all.count(1) && all.at(1).back().high == kStaleHigh; }));
    EXPECT_EQ(Number(changes.All().at(1).back()), 5);
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "6"));
    ASSERT_TRUE(
        changes.WaitFor([](const auto& all) { return Number(all.at(1).back()) == 6 && all.at(1).back().high == 0; }));
}

TEST(MqttSourceConfig, BadKeysAreRefusedWithOneLineNamingTheVariableOrSourceAndKey) {
    TempFolder folder;
    // The file's contents must never appear in an error message, which the last check in the loop
    // tests for every case.
    const std::string password = folder.Write("password", "s3cret\n");
    // Left without its closing brace so each case can append more keys and then close it.
    const std::string source = R"({"name": "B", "kind": "mqtt", "url": "mqtt://127.0.0.1")";
    // Each case appends the bind object and the closing brace.
    const std::string bound = R"({"name": "V", "source": "B", "bind": )";
    struct Case {
        const char* what;
        std::string source, variable;
        const char* message;
    };
    // Each message is matched as a substring, so a case can check just the part that names the
    // fault; "CA without TLS" reuses the password file only as a path that exists.
    const Case cases[] = {
        {"no url", R"({"name": "B", "kind": "mqtt"})", R"({"name": "V"})", "source 'B': \"url\" is missing"},
        {"other scheme", R"({"name": "B", "kind": "mqtt", "url": "http://h"})", R"({"name": "V"})",
         "source 'B': \"url\" must start with mqtt:// or mqtts://"},
        {"QoS 2", source + R"(, "qos": 2})", R"({"name": "V"})", "\"qos\" must be a whole number from 0 to 1"},
        {"missing password file", source + R"(, "user": "u", "password_file": "/nonexistent/pw"})", R"({"name": "V"})",
         "source 'B': \"password_file\" '/nonexistent/pw' cannot be read"},
        {"password without user", source + R"(, "password_file": ")" + password + R"("})", R"({"name": "V"})",
         "\"password_file\" needs a \"user\""},
        {"CA without TLS", source + R"(, "ca_file": ")" + password + R"("})", R"({"name": "V"})",
         "need an mqtts:// \"url\""},
        {"persistent session without id", source + R"(, "clean_session": false})", R"({"name": "V"})",
         "needs a \"client_id\""},
        {"the password itself", source + R"(, "password": "x"})", R"({"name": "V"})", "unknown key \"password\""},
        {"malformed filter", source + R"(, "subscriptions": [{"filter": "a/b#", "project": "P", "name": "{1}"}]})",
         R"({"name": "V"})", "source 'B', subscriptions[0]: \"filter\" '#' must be alone in the last level"},
        {"template past the wildcards",
         source + R"(, "subscriptions": [{"filter": "a/+", "project": "P", "name": "{2}.X"}]})", R"({"name": "V"})",
         "subscriptions[0]: \"name\" {2} but the filter has 1 wildcard"},
        {"unknown project", source + R"(, "subscriptions": [{"filter": "a/+", "project": "Q", "name": "{1}"}]})",
         R"({"name": "V"})", "\"project\": no project named 'Q'"},
        {"wildcard in a bound topic", source + "}", bound + R"({"topic": "a/+"}})",
         "project 'P', variable 'V', \"bind\": \"topic\" a topic holds no wildcard"},
        {"no topic", source + "}", bound + R"({"payload": "value"}})", "variable 'V', \"bind\": \"topic\" is missing"},
        {"json without field", source + "}", bound + R"({"topic": "a", "payload": "json"}})",
         "variable 'V', \"bind\": \"field\" is missing"},
        {"bad field path", source + "}", bound + R"({"topic": "a", "payload": "json", "field": "a..b"}})",
         "\"field\" must be a path"},
        {"unknown payload", source + "}", bound + R"({"topic": "a", "payload": "xml"}})",
         "\"payload\" must be one of value, json"},
        {"field without json", source + "}", bound + R"({"topic": "a", "field": "v"}})", "need \"payload\": \"json\""},
    };
    for (const Case& c : cases) {
        tarvo::RuntimeConfig config;
        std::string error;
        // Every case sits in a project named P, which the bound-variable messages name.
        const std::string json = R"({"sources": [)" + c.source + R"(], "projects": [{"name": "P", "variables": [)" +
                                 c.variable + "]}]}";
        EXPECT_FALSE(tarvo::ParseProjectJson(json, &config, &error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
        // The message must be a single line, with no newline anywhere in it.
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.what << ": one line";
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << c.what;
    }
}

}  // namespace

namespace {

// The runtime's source with the password read from a file: the right one
// connects (a published value arrives); a wrong one sets "no communication"
// and leaves the broker's refusal in the source's last error, never the
// password.
TEST(MqttSourcePassword, ReadFromTheFileAndARefusalReported) {
    TempFolder folder;
    const std::string passwords = folder.Path("passwords");
    // -c creates the file and -b takes the password from the command line, giving the single user
    // "site".
    ASSERT_EQ(RunChild({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "site", "right-pass"}, true).exitCode, 0);
    BrokerOptions options;
    options.passwordFile = passwords;
    MosquittoBroker broker(folder.Path(), options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // Each pass builds its own runtime and container and stops them before the next, so the wrong
    // password's run does not reuse the right one's connection.
    for (const bool right : {true, false}) {
        // The right case has a trailing newline, so it only connects if that newline is not taken
        // as part of the password.
        const std::string file = folder.Write("broker.pass", right ? "right-pass\n" : "wrong-pass");
        tarvo::RuntimeConfig config;
        std::string error;
        ASSERT_TRUE(tarvo::ParseProjectJson(R"({"tick_ms": 20, "sources": [{"name": "B", "kind": "mqtt",
            "url": "mqtt://127.0.0.1:)" + std::to_string(broker.Port()) +
                                                R"(", "user": "site", "password_file": ")" + file + R"("}],
            "projects": [{"name": "P", "variables": [{"name": "V", "id": 1, "source": "B", "bind": {"topic": "t"}}]}]})",
                                            &config, &error))
            << error;
        tarvo::Runtime runtime(config);
        ASSERT_TRUE(runtime.Start(&error)) << error;
        auto sink = MakeComObject<RecordingSink>(DIID_IOnlineVariableEvents);
        CComPtr<IDispatch> container = OpenContainer(Project(u"P").Get(), u"Gw", {u"V"});
        ASSERT_NE(Advise(container.Get(), DIID_IOnlineVariableEvents, sink.Get()), 0u);
        Changes changes(sink);
        if (right) {
            // " t\n" matches the topic t at the end of a log line, so it is not mistaken for a
            // longer topic that contains t.
            ASSERT_TRUE(broker.WaitForLog(" t\n", 20000)) << "not subscribed: " << broker.Log();
            // The publisher has to log in as well, because the broker uses the password file.
            ASSERT_TRUE(broker.Publish("t", "1", {"-u", "site", "-P", "right-pass"}));
            ASSERT_TRUE(changes.WaitFor([](const auto& all) { return all.count(1) && Number(all.at(1).back()) == 1; }));
            EXPECT_EQ(runtime.Sources().at(0).state, tarvo::SourceState::Connected);
        } else {
            ASSERT_TRUE(changes.WaitFor(
                [](const auto& all) { return all.count(1) && all.at(1).back().high == kNoCommunicationHigh; }));
            const tarvo::SourceInfo info = runtime.Sources().at(0);
            EXPECT_EQ(info.state, tarvo::SourceState::Failing);
            // "not authorised" is the broker's refusal, carried into the source's last error.
            EXPECT_NE(info.lastError.find("not authorised"), std::string::npos) << info.lastError;
            EXPECT_EQ(info.lastError.find("wrong-pass"), std::string::npos);
        }
        // Released before Stop, in the same order as the fixture's TearDown.
        container.Release();
        runtime.Stop();
    }
}

}  // namespace
