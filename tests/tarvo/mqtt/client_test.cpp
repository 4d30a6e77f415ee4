// The MQTT connection against Debian's mosquitto broker, and the topic and
// payload rules it is configured with.
#include "sources/mqtt/Client.h"
#include "sources/mqtt/Notes.h"
#include "sources/mqtt/Payload.h"
#include "sources/mqtt/Topics.h"

#include "MosquittoBroker.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

using namespace tarvo::sources::mqtt;

namespace {

// ---- topics and payloads ---------------------------------------------------

TEST(MqttTopics, FiltersMatchesAndNames) {
    struct Case {
        const char* filter;
        const char* topic;
        bool matches;
        std::vector<std::string> captures;
    };
    // Each + captures one level and # captures the rest, even when nothing is left ("plant/#" on
    // "plant" captures ""). A wildcard in the first level does not match topics that begin with $.
    const Case cases[] = {
        {"plant/+/temperature", "plant/tank1/temperature", true, {"tank1"}},
        {"plant/+/temperature", "plant/tank1/pressure", false, {}},
        {"plant/+/temperature", "plant/a/b/temperature", false, {}},
        {"plant/#", "plant/a/b", true, {"a/b"}},
        {"plant/#", "plant", true, {""}},
        {"+/+", "a/b", true, {"a", "b"}},
        {"+/x", "$SYS/x", false, {}},
        {"#", "$SYS/broker", false, {}},
        {"a/b", "a/b", true, {}},
        {"a/b", "a/b/c", false, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> captures;
        EXPECT_EQ(MatchTopic(c.filter, c.topic, &captures), c.matches) << c.filter << " " << c.topic;
        if (c.matches) {
            EXPECT_EQ(captures, c.captures) << c.filter << " " << c.topic;
        }
    }
    // A wildcard must fill a whole level, and # may only be the last level. An empty filter is
    // refused.
    const std::pair<const char*, bool> filters[] = {
        {"a/+/b", true},  {"a/#", true}, {"#", true}, {"a/b+", false},
        {"a/#/b", false}, {"a#", false}, {"", false}, {"+/+/#", true},
    };
    for (const auto& [filter, ok] : filters) {
        std::string reason;
        EXPECT_EQ(CheckTopicFilter(filter, &reason), ok) << filter << ": " << reason;
    }
    std::string reason;
    // Topic names, unlike filters, may not contain wildcards.
    EXPECT_FALSE(CheckTopicName("a/+", &reason));
    // {n} is replaced by the n-th capture, counting from 1.
    EXPECT_EQ(ExpandNameTemplate("{1}.Temperature", {"tank1"}), "tank1.Temperature");
    EXPECT_EQ(ExpandNameTemplate("{2}_{1}", {"a", "b"}), "b_a");
    // With one capture, {2} is out of range and {0} is invalid. A template with no reference at
    // all is refused, and so are unbalanced braces.
    const std::pair<const char*, bool> templates[] = {
        {"{1}.T", true}, {"{2}.T", false}, {"{0}", false}, {"T", false}, {"{1", false}, {"a}{1}", false},
    };
    for (const auto& [text, ok] : templates) EXPECT_EQ(CheckNameTemplate(text, 1, &reason), ok) << text;
}

// Sets TZ for one test and puts it back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        // The old value is kept only if TZ was set. An empty saved value makes the destructor
        // unset TZ.
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (m_old.empty()) ::unsetenv("TZ");
        else ::setenv("TZ", m_old.c_str(), 1);
        ::tzset();
    }

private:
    std::string m_old;
};

TEST(MqttPayload, ValuesFieldsAndTimeStamps) {
    TimeZone berlin("Europe/Berlin");  // one hour ahead of UTC in December
    // 2026-12-07 10:00:00.250 UTC is 11:00:00.250 in Berlin: 46363 days after 1899-12-30.
    const double berlinDate = 46363 + (11 * 3600 + 0.25) / 86400.0;
    struct Case {
        PayloadForm form;
        bool isText;
        const char* field;
        const char* timeField;
        const char* payload;
        bool ok;
        double number;
        const char16_t* text;
        double time;
    };
    // Whole payloads may carry surrounding whitespace, but trailing text, "nan" and an empty
    // payload are refused. In Json form the field is a dotted path. A JSON true reads as 1, and a
    // quoted number is refused for a numeric variable.
    const Case cases[] = {
        {PayloadForm::Whole, false, "", "", " 21.5\n", true, 21.5, u"", 0},
        {PayloadForm::Whole, false, "", "", "-3e2", true, -300, u"", 0},
        {PayloadForm::Whole, false, "", "", "21.5 C", false, 0, u"", 0},
        {PayloadForm::Whole, false, "", "", "nan", false, 0, u"", 0},
        {PayloadForm::Whole, false, "", "", "", false, 0, u"", 0},
        {PayloadForm::Whole, true, "", "", "Running", true, 0, u"Running", 0},
        {PayloadForm::Json, false, "value", "", R"({"value": 7})", true, 7, u"", 0},
        {PayloadForm::Json, false, "data.temperature", "", R"({"data": {"temperature": -4.25}})", true, -4.25, u"", 0},
        {PayloadForm::Json, false, "on", "", R"({"on": true})", true, 1, u"", 0},
        {PayloadForm::Json, false, "value", "", R"({"value": "7"})", false, 0, u"", 0},
        {PayloadForm::Json, false, "data.temperature", "", R"({"data": 5})", false, 0, u"", 0},
        {PayloadForm::Json, false, "value", "", R"({"other": 1})", false, 0, u"", 0},
        {PayloadForm::Json, false, "value", "", "[1, 2]", false, 0, u"", 0},
        {PayloadForm::Json, false, "value", "", "{not json", false, 0, u"", 0},
        {PayloadForm::Json, true, "state", "", R"({"state": "Stopped"})", true, 0, u"Stopped", 0},
        {PayloadForm::Json, false, "v", "ts", R"({"v": 1, "ts": "2026-12-07T10:00:00.250Z"})", true, 1, u"",
         berlinDate},
        {PayloadForm::Json, false, "v", "ts", R"({"v": 1, "ts": "2026-12-07T12:00:00.250+02:00"})", true, 1, u"",
         berlinDate},
        {PayloadForm::Json, false, "v", "ts", R"({"v": 1, "ts": 1796637600250})", true, 1, u"", berlinDate},
        {PayloadForm::Json, false, "v", "ts", R"({"v": 1, "ts": "yesterday"})", false, 0, u"", 0},
        {PayloadForm::Json, false, "v", "ts", R"({"v": 1})", false, 0, u"", 0},
    };
    for (const Case& c : cases) {
        PayloadRule rule;
        rule.form = c.form;
        rule.isText = c.isText;
        if (*c.field) {
            ASSERT_TRUE(SplitFieldPath(c.field, &rule.field));
        }
        if (*c.timeField) {
            ASSERT_TRUE(SplitFieldPath(c.timeField, &rule.timeField));
        }
        PayloadValue value;
        std::string reason;
        ASSERT_EQ(ReadPayload(rule, c.payload, &value, &reason), c.ok) << c.payload << ": " << reason;
        if (!c.ok) {
            EXPECT_FALSE(reason.empty());
            continue;
        }
        if (c.isText) EXPECT_EQ(value.text, c.text) << c.payload;
        else EXPECT_EQ(value.number, c.number) << c.payload;
        // A tolerance of 1e-3 / 86400 days is one millisecond. Cases without a time field expect
        // 0.
        EXPECT_NEAR(value.time, c.time, 1e-3 / 86400) << c.payload;
    }
    std::vector<std::string> parts;
    // Empty field paths, and paths with an empty part, are refused.
    for (const char* bad : {"", "a..b", ".a", "a."}) EXPECT_FALSE(SplitFieldPath(bad, &parts)) << bad;
}

TEST(MqttNotes, AtMostOnePerPeriodAndTheLeftOutCounted) {
    NoteLimiter::Clock::time_point now{};
    // The clock is injected, so the test decides what "now" is at each step. The period is 10 s.
    NoteLimiter notes(std::chrono::seconds(10), [&] { return now; });
    struct Step {
        int atMs;
        const char* text;
        const char* logged;  // null: left out
    };
    // Traced: "a" at 0 is logged. "b" and "c" come within 10 s of it and are left out. "d" at
    // 10,000 ms is logged with the count 2. "e" is left out, so "f" at 30,000 ms reports 1. "g"
    // comes 15 s after "f" with nothing left out in between, so it is logged plain.
    const Step steps[] = {
        {0, "a", "a"},         {1, "b", nullptr},
        {9999, "c", nullptr},  {10000, "d", "d (2 more since the last note)"},
        {10001, "e", nullptr}, {30000, "f", "f (1 more since the last note)"},
        {45000, "g", "g"},
    };
    for (const Step& step : steps) {
        now = NoteLimiter::Clock::time_point{} + std::chrono::milliseconds(step.atMs);
        const auto line = notes.Take(step.text);
        if (step.logged) {
            ASSERT_TRUE(line) << step.atMs;
            EXPECT_EQ(*line, step.logged);
        } else {
            EXPECT_FALSE(line) << step.atMs;
        }
    }
}

TEST(MqttUrl, SchemesHostsAndPorts) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int port;
        bool tls;
    };
    // The default ports are 1883 for mqtt and 8883 for mqtts. The brackets around an IPv6 host are
    // dropped. A lone trailing slash is accepted, but a path, user information, an empty port,
    // port 0 or a port above 65535 is refused.
    const Case cases[] = {
        {"mqtt://127.0.0.1", true, "127.0.0.1", 1883, false},
        {"mqtts://broker.site:9000", true, "broker.site", 9000, true},
        {"mqtts://broker.site/", true, "broker.site", 8883, true},
        {"mqtt://[::1]:1884", true, "::1", 1884, false},
        {"tcp://host", false, "", 0, false},
        {"mqtt://", false, "", 0, false},
        {"mqtt://host:0", false, "", 0, false},
        {"mqtt://host:70000", false, "", 0, false},
        {"mqtt://host:", false, "", 0, false},
        {"mqtt://user@host", false, "", 0, false},
        {"mqtt://host/path", false, "", 0, false},
    };
    for (const Case& c : cases) {
        BrokerSettings settings;
        std::string reason;
        ASSERT_EQ(ParseBrokerUrl(c.url, &settings, &reason), c.ok) << c.url;
        if (!c.ok) continue;
        EXPECT_EQ(settings.host, c.host);
        EXPECT_EQ(settings.port, c.port);
        EXPECT_EQ(settings.tls, c.tls);
    }
}

// ---- against the broker ----------------------------------------------------

// A client on a thread of its own, recording what it reports.
class RunningClient {
public:
    RunningClient(BrokerSettings settings, std::vector<std::string> filters) {
        ClientEvents events;
        // Each event is recorded under m_lock through Note, so WaitFor sees it and wakes up.
        events.connected = [this] { Note([&] { ++m_connections; }); };
        events.failed = [this](const std::string& error) { Note([&] { m_failures.push_back(error); }); };
        events.message = [this](const std::string& topic, std::string_view payload) {
            Note([&] { m_messages.push_back(topic + "=" + std::string(payload)); });
        };
        m_client = std::make_unique<Client>(std::move(settings), std::move(filters), std::move(events));
        m_thread = std::thread([this] {
            std::string error;
            // The first function tells Run to stop. The second waits for the delay and returns
            // true only if the full delay passed without a stop, so an early stop cuts the wait
            // short.
            if (!m_client->Run([this] { return m_stop.load(); },
                               [this](std::chrono::milliseconds delay) {
                                   std::unique_lock lock(m_lock);
                                   return !m_changed.wait_for(lock, delay, [&] { return m_stop.load(); });
                               },
                               &error))
                Note([&] { m_failures.push_back("not run: " + error); });
        });
    }
    // The thread's lambdas capture this, so the thread is joined before any member is destroyed.
    ~RunningClient() { Stop(); }

    void Stop() {
        // Once the thread has been joined it is no longer joinable, so a second Stop, such as the
        // one from the destructor, does nothing.
        if (!m_thread.joinable()) return;
        {
            std::lock_guard lock(m_lock);
            // The flag is set under m_lock so that a wait already checking it cannot miss the
            // notify that follows.
            m_stop = true;
        }
        m_changed.notify_all();
        // The client is interrupted before the join so that Run can return.
        m_client->Interrupt();
        m_thread.join();
    }
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs = 20000) {
        std::unique_lock lock(m_lock);
        // The condition runs under m_lock, where the records it reads are guarded.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
    }
    bool WaitForConnections(int n) {
        return WaitFor([&] { return m_connections >= n; });
    }
    bool WaitForMessages(size_t n) {
        return WaitFor([&] { return m_messages.size() >= n; });
    }
    bool WaitForFailures(size_t n, int timeoutMs = 20000) {
        return WaitFor([&] { return m_failures.size() >= n; }, timeoutMs);
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(m_lock);
        return m_messages;
    }
    std::vector<std::string> Failures() {
        std::lock_guard lock(m_lock);
        return m_failures;
    }

private:
    template <typename F>
    void Note(F change) {
        {
            std::lock_guard lock(m_lock);
            // The change is made under the lock, and the notify comes after the lock is released.
            change();
        }
        m_changed.notify_all();
    }

    std::unique_ptr<Client> m_client;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards the three records below
    std::condition_variable m_changed;
    int m_connections = 0;
    std::vector<std::string> m_failures;
    std::vector<std::string> m_messages;
};

BrokerSettings Loopback(int port) {
    BrokerSettings settings;
    settings.host = "127.0.0.1";
    settings.port = port;
    return settings;
}

TEST(MqttClient, ReceivesExactAndWildcardTopicsAndResubscribesAfterABrokerRestart) {
    TempFolder folder;
    MosquittoBroker broker(folder.Path(), {});
    ASSERT_TRUE(broker.Start()) << broker.Log();
    RunningClient client(Loopback(broker.Port()), {"plant/tank1/level", "plant/+/temperature"});
    ASSERT_TRUE(client.WaitForConnections(1));
    // Waiting for the broker to log the subscription keeps the messages from being published
    // before the client is subscribed.
    ASSERT_TRUE(broker.WaitForLog("plant/+/temperature", 20000)) << "no subscription";
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "50"));
    ASSERT_TRUE(broker.Publish("plant/tank2/temperature", "21.5"));
    ASSERT_TRUE(broker.Publish("plant/tank1/pressure", "3"));  // subscribed by nobody
    ASSERT_TRUE(broker.Publish("plant/tank1/level", "51"));
    ASSERT_TRUE(client.WaitForMessages(3));
    // The pressure message matches neither filter. The other three arrive in the order they were
    // published.
    EXPECT_EQ(client.Messages(), (std::vector<std::string>{"plant/tank1/level=50", "plant/tank2/temperature=21.5",
                                                           "plant/tank1/level=51"}));

    // A broker without persistence forgets the subscriptions: the client makes them again.
    broker.Stop();
    // The lost connection is reported as a failure before the client reconnects.
    ASSERT_TRUE(client.WaitForFailures(1));
    ASSERT_TRUE(broker.Start()) << broker.Log();
    ASSERT_TRUE(client.WaitForConnections(2));
    ASSERT_TRUE(broker.WaitForLog("plant/+/temperature", 20000)) << "not subscribed again";
    ASSERT_TRUE(broker.Publish("plant/tank3/temperature", "19"));
    ASSERT_TRUE(client.WaitForMessages(4));
    EXPECT_EQ(client.Messages().back(), "plant/tank3/temperature=19");
}

TEST(MqttClient, QosOneMessagesWaitInAPersistentSessionAcrossABrokerRestart) {
    TempFolder folder;
    BrokerOptions options;
    options.persistence = true;
    MosquittoBroker broker(folder.Path(), options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    BrokerSettings settings = Loopback(broker.Port());
    // A fixed client id and cleanSession false make the broker keep this client's session and
    // subscriptions after it disconnects.
    settings.clientId = "site-runtime";
    settings.cleanSession = false;
    settings.qos = 1;
    {
        // Leaving this scope disconnects the client, so the publishes below find only its session.
        RunningClient client(settings, {"plant/#"});
        ASSERT_TRUE(client.WaitForConnections(1));
        ASSERT_TRUE(broker.WaitForLog("plant/#", 20000));
    }
    // The runtime is away; messages for it wait in its session, which the
    // broker writes to its persistence file when it stops.
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(broker.Publish("plant/line/count", std::to_string(i), {"-q", "1"}));
    broker.Stop();
    ASSERT_TRUE(broker.Start()) << broker.Log();
    // The new client has the same id and settings, so it resumes the stored session and receives
    // the three messages in order.
    RunningClient client(settings, {"plant/#"});
    ASSERT_TRUE(client.WaitForMessages(3));
    EXPECT_EQ(client.Messages(),
              (std::vector<std::string>{"plant/line/count=1", "plant/line/count=2", "plant/line/count=3"}));
}

TEST(MqttClient, AWrongPasswordIsReportedAndRetriedWithBackOff) {
    TempFolder folder;
    const std::string passwords = folder.Path("passwords");
    // -c creates the file, and -b takes the password from the command line. The file holds this
    // one user.
    ASSERT_EQ(RunChild({"/usr/bin/mosquitto_passwd", "-b", "-c", passwords, "site", "s3cret-pass"}, true).exitCode, 0);
    BrokerOptions options;
    options.passwordFile = passwords;
    MosquittoBroker broker(folder.Path(), options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    BrokerSettings good = Loopback(broker.Port());
    good.user = "site";
    good.password = "s3cret-pass";
    {
        // This first client shows that the right credentials connect, so later failures come from
        // the password alone.
        RunningClient client(good, {"a"});
        ASSERT_TRUE(client.WaitForConnections(1)) << broker.Log();
    }
    BrokerSettings wrong = good;
    wrong.password = "guess";
    RunningClient client(wrong, {"a"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.WaitForFailures(3));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    client.Stop();
    for (const std::string& failure : client.Failures()) {
        EXPECT_NE(failure.find("not authorised"), std::string::npos) << failure;
        // No failure message may contain the wrong password.
        EXPECT_EQ(failure.find("guess"), std::string::npos) << "the password in a message";
    }
    // Three attempts with 1 s and 2 s between them: never a tight loop.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
}

// A certificate authority and a broker certificate for 127.0.0.1, made with openssl.
bool MakeAuthority(const TempFolder& folder, const std::string& name) {
    const std::string key = folder.Path(name + ".key"), cert = folder.Path(name + ".crt");
    // Makes a self-signed certificate and an unencrypted key (-nodes), both valid for two days,
    // named after the authority.
    return RunChild({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=" + name, "-keyout", key, "-out", cert},
                    true)
               .exitCode == 0;
}

bool MakeBrokerCertificate(const TempFolder& folder, const std::string& authority) {
    const std::string ext = folder.Write("san.ext", "subjectAltName=IP:127.0.0.1\n");
    // First a key and a signing request, then the request signed by the named authority. Both
    // steps must succeed.
    return RunChild({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout",
                     folder.Path("broker.key"), "-out", folder.Path("broker.csr")},
                    true)
                   .exitCode == 0 &&
           RunChild({"/usr/bin/openssl", "x509", "-req", "-in", folder.Path("broker.csr"), "-CA",
                     folder.Path(authority + ".crt"), "-CAkey", folder.Path(authority + ".key"), "-CAcreateserial",
                     "-days", "2", "-extfile", ext, "-out", folder.Path("broker.crt")},
                    true)
                   .exitCode == 0;
}

TEST(MqttClient, TlsWithATrustedAuthorityAndRefusedWithAnother) {
    TempFolder folder;
    ASSERT_TRUE(MakeAuthority(folder, "site-ca"));
    ASSERT_TRUE(MakeAuthority(folder, "other-ca"));
    ASSERT_TRUE(MakeBrokerCertificate(folder, "site-ca"));
    BrokerOptions options;
    options.caFile = folder.Path("site-ca.crt");
    options.certFile = folder.Path("broker.crt");
    options.keyFile = folder.Path("broker.key");
    MosquittoBroker broker(folder.Path(), options);
    ASSERT_TRUE(broker.Start()) << broker.Log();
    BrokerSettings settings = Loopback(broker.Port());
    settings.tls = true;
    settings.caFile = folder.Path("site-ca.crt");
    {
        RunningClient client(settings, {"secure/#"});
        ASSERT_TRUE(client.WaitForConnections(1)) << broker.Log();
        ASSERT_TRUE(broker.WaitForLog("secure/#", 20000));
        // The publishing tool also needs the site authority to trust the broker.
        ASSERT_TRUE(broker.Publish("secure/x", "1", {"--cafile", folder.Path("site-ca.crt")}));
        ASSERT_TRUE(client.WaitForMessages(1));
    }
    settings.caFile = folder.Path("other-ca.crt");
    RunningClient client(settings, {"secure/#"});
    // The broker's certificate is not signed by other-ca, so verification fails and no message
    // arrives.
    ASSERT_TRUE(client.WaitForFailures(1));
    client.Stop();
    EXPECT_NE(client.Failures()[0].find("certificate verify failed"), std::string::npos) << client.Failures()[0];
    EXPECT_TRUE(client.Messages().empty());
}

}  // namespace
