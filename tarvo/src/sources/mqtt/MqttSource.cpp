// Subscribes to a broker and sets the variables bound to its topics: a
// message's payload read by the variable's rule becomes its value (and its
// time, when the payload carries one); a lost broker marks every variable
// "no communication", a topic silent for stale_ms marks its variables stale.
#include "sources/mqtt/MqttSource.h"

#include "platform/text.h"
#include "sources/mqtt/Client.h"
#include "sources/mqtt/Notes.h"
#include "sources/mqtt/Payload.h"
#include "sources/mqtt/Topics.h"

#include <QJsonArray>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

namespace tarvo::sources::mqtt {

namespace {

// A variable the source sets: bound in the project file or made by a wildcard subscription.
struct Target {
    // Index into the runtime's projects.
    size_t project = 0;
    size_t variable = 0;
    // How this variable's payload is read; for a made variable, its subscription's rule.
    PayloadRule rule;
    // Time of the last payload read without error, or of the last connection; the stale check
    // measures from it.
    Clock::time_point lastMessage;
    // Set once StatusStale has been sent, so it is sent once per silence and cleared by the next
    // good payload or connection.
    bool stale = false;
};

// A wildcard subscription: a filter, the project and the name template of
// the variables it makes, and how their payloads are read.
struct Subscription {
    std::string filter;
    // Index into the runtime's projects, found by name in Create.
    size_t project = 0;
    std::string nameTemplate;
    PayloadRule rule;
};

struct Settings {
    BrokerSettings broker;
    // Bounded to 0 to 86400000 by Create.
    long long staleMs = 0;  // 0: never stale
    std::vector<Subscription> subscriptions;
};

// The payload keys of a binding or a subscription: "payload" ("value" or
// "json"), "field" and "time_field".
bool ReadRule(KeyReader& keys, const QJsonObject& object, bool isText, PayloadRule* rule) {
    // The position in {"value", "json"}: 0 reads the whole payload, 1 reads a JSON field.
    size_t form = 0;
    std::string field, timeField;
    keys.Choice("payload", {"value", "json"}, &form).Text("field", &field).Text("time_field", &timeField);
    if (!keys.Ok()) return false;
    rule->isText = isText;
    rule->form = form == 1 ? PayloadForm::Json : PayloadForm::Whole;
    if (rule->form == PayloadForm::Whole) {
        // Field paths make no sense for a whole payload, so setting them is an error instead of
        // being ignored.
        if (object.contains("field") || object.contains("time_field"))
            keys.Fail("\"field\" and \"time_field\" need \"payload\": \"json\"");
        return keys.Ok();
    }
    // With "json", field is required; time_field is optional and is checked only when present.
    if (!object.contains("field")) return keys.Fail("\"field\" is missing (\"payload\": \"json\")").Ok();
    if (!SplitFieldPath(field, &rule->field)) keys.Fail("\"field\" must be a path such as value or data.temperature");
    if (keys.Ok() && object.contains("time_field") && !SplitFieldPath(timeField, &rule->timeField))
        keys.Fail("\"time_field\" must be a path such as ts or meta.time");
    return keys.Ok();
}

bool ReadPassword(const std::string& path, std::string* password, std::string* reason) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *reason = "cannot be read";
        return false;
    }
    std::stringstream text;
    text << file.rdbuf();
    *password = text.str();
    // One line: the line end an editor adds is not part of it.
    while (!password->empty() && (password->back() == '\n' || password->back() == '\r')) password->pop_back();
    if (password->empty()) {
        *reason = "is empty";
        return false;
    }
    return true;
}

// Puts repeatIndex + 1 in place of every "{n}": "room/{n}/temp" with repeatIndex 2 becomes
// "room/3/temp".
std::string ReplaceCount(std::string text, DWORD repeatIndex) {
    const std::string count = std::to_string(repeatIndex + 1);
    // The search resumes after the inserted number, so the number's digits are never searched
    // again.
    for (size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + count.size()))
        text.replace(at, 3, count);
    return text;
}

class MqttSource final : public Source {
public:
    MqttSource(const SourceConfig& config, Settings settings, std::vector<Target> targets,
               std::multimap<std::string, size_t> byTopic, std::vector<Binding> bindings, Sink* sink)
        : Source(config, std::move(bindings), sink), m_settings(std::move(settings)), m_targets(std::move(targets)),
          m_byTopic(std::move(byTopic)), m_name(Utf16ToUtf8(config.name)) {}
    // Stop() runs while m_client and the other members that Run reaches still exist, since members
    // are destroyed only after the destructor body.
    ~MqttSource() override { Stop(); }

private:
    void Run() override {
        std::vector<std::string> filters;
        // The multimap keeps equal topics adjacent and sorted, so comparing with the last one is
        // enough to subscribe each bound topic once.
        for (const auto& [topic, target] : m_byTopic) {
            if (filters.empty() || filters.back() != topic) filters.push_back(topic);
        }
        // Wildcard filters are appended as they are, after the bound topics.
        for (const Subscription& s : m_settings.subscriptions) filters.push_back(s.filter);
        ClientEvents events;
        events.connected = [this] { OnConnected(); };
        events.failed = [this](const std::string& error) { OnFailed(error); };
        events.message = [this](const std::string& topic, std::string_view payload) { OnMessage(topic, payload); };
        events.idle = [this] { OnIdle(); };
        {
            // Built under the lock, so Interrupt sees either no client or a complete one.
            std::lock_guard lock(m_clientLock);
            m_client = std::make_unique<Client>(m_settings.broker, filters, std::move(events));
        }
        std::string error;
        if (!m_client->Run([this] { return Stopping(); }, [this](std::chrono::milliseconds d) { return WaitFor(d); },
                           &error))
            OnFailed(error);
        // Reset under the lock so that an Interrupt running now finishes before the client is
        // destroyed.
        std::lock_guard lock(m_clientLock);
        m_client.reset();
    }

    void Interrupt() override {
        // Ends the connection so that Run sees Stopping at once. The call is
        // made under the lock by design: it keeps Run from destroying the
        // client meanwhile, and the library calls nothing back from it.
        std::lock_guard lock(m_clientLock);
        // Null before Run has built the client and after it has destroyed it; the interrupt is
        // then skipped.
        if (m_client) m_client->Interrupt();
    }

    // Used only in failure messages, e.g. "broker:1883".
    std::string Where() const { return m_settings.broker.host + ":" + std::to_string(m_settings.broker.port); }

    void OnConnected() {
        Stats().Connected();
        // Reachable again: every variable loses "no communication", and the
        // stale clocks start afresh.
        const auto now = Clock::now();
        for (Target& t : m_targets) {
            t.lastMessage = now;
            t.stale = false;
            // A reading with no value and status 0 for every bound and made variable.
            m_pending.push_back(Reading{t.project, t.variable, std::nullopt, 0, 0});
        }
        Flush();
    }

    // Called on every failed attempt, including each failed reconnection, so the "no
    // communication" readings are sent again each time.
    void OnFailed(const std::string& error) {
        Stats().CountErrors();
        Stats().Failed(Where() + ": " + error);
        for (const Target& t : m_targets)
            m_pending.push_back(Reading{t.project, t.variable, std::nullopt, StatusNoCommunication, 0});
        Flush();
    }

    void OnMessage(const std::string& topic, std::string_view payload) {
        Stats().CountMessages();
        const auto now = Clock::now();
        bool bound = false;
        // Several variables may bind the same topic; each reads the payload by its own rule.
        for (auto [it, end] = m_byTopic.equal_range(topic); it != end; ++it) {
            Take(it->second, topic, payload, now);
            bound = true;
        }
        // A bound topic sets only its bound variables; subscriptions make none for it.
        if (bound || m_settings.subscriptions.empty()) return;
        std::vector<std::string> captures;
        // Every matching subscription is served, so one topic may make or set a variable in each
        // of several projects.
        for (const Subscription& s : m_settings.subscriptions) {
            if (!MatchTopic(s.filter, topic, &captures)) continue;
            const std::string name = ExpandNameTemplate(s.nameTemplate, captures);
            const auto key = std::make_pair(s.project, name);
            // m_made keeps a made variable's target, so AddVariable is called once per project and
            // name.
            auto found = m_made.find(key);
            if (found == m_made.end()) {
                const auto variable = Output().AddVariable(s.project, Utf8ToUtf16(name), s.rule.isText);
                // A name that could not be made is not remembered, so the next message on the
                // topic tries again; m_notes decides whether the note is logged each time.
                if (!variable) {
                    Note("topic '" + topic + "': no variable '" + name + "' could be made");
                    continue;
                }
                // lastMessage starts at now, so a new variable is not stale at once.
                m_targets.push_back(Target{s.project, *variable, s.rule, now, false});
                Stats().CountMadeVariables();
                found = m_made.emplace(key, m_targets.size() - 1).first;
            }
            Take(found->second, topic, payload, now);
        }
    }

    void Take(size_t index, const std::string& topic, std::string_view payload, Clock::time_point now) {
        Target& t = m_targets[index];
        PayloadValue value;
        std::string reason;
        // A bad payload leaves lastMessage alone, so a topic that sends only unreadable payloads
        // still goes stale.
        if (!ReadPayload(t.rule, payload, &value, &reason)) {
            Stats().CountErrors();
            Note("topic '" + topic + "': " + reason + "; the value is kept");
            return;
        }
        t.lastMessage = now;
        t.stale = false;
        m_pending.push_back(
            Reading{t.project, t.variable,
                    value.isText ? CComVariant(std::u16string_view(value.text)) : CComVariant(value.number), 0,
                    value.time});
        // Caps the readings held between idle calls during a burst of messages.
        if (m_pending.size() >= 1000) Flush();
    }

    void OnIdle() {
        const auto now = Clock::now();
        // The stale check walks every variable: ten times per stale period at most.
        if (m_settings.staleMs > 0 && now >= m_nextStaleCheck) {
            // staleMs / 10, at least 1 ms: with stale_ms 5000 the targets are walked every 500 ms,
            // so a silent variable is marked between 5 and about 5.5 s after its last message,
            // plus the spacing of idle calls.
            m_nextStaleCheck = now + std::chrono::milliseconds(std::max<long long>(m_settings.staleMs / 10, 1));
            const auto limit = std::chrono::milliseconds(m_settings.staleMs);
            for (Target& t : m_targets) {
                if (t.stale || now - t.lastMessage < limit) continue;
                t.stale = true;
                m_pending.push_back(Reading{t.project, t.variable, std::nullopt, StatusStale, 0});
            }
        }
        // Flushes every idle call, so the readings of one network wait go out together.
        Flush();
    }

    void Flush() {
        if (m_pending.empty()) return;
        Output().Apply(m_pending);
        m_pending.clear();
    }

    void Note(const std::string& text) {
        // m_notes decides whether the line is logged; an empty result logs nothing.
        if (const auto line = m_notes.Take("source '" + m_name + "': " + text)) Output().Log(*line);
    }

    // Set at construction; then used by Run's thread only.
    Settings m_settings;
    // Bound targets first, in binding order, then those made by subscriptions; m_byTopic and
    // m_made hold positions in it.
    std::vector<Target> m_targets;
    std::multimap<std::string, size_t> m_byTopic;             // exact topic -> target
    std::map<std::pair<size_t, std::string>, size_t> m_made;  // (project, name) made by a subscription -> target
    // Readings gathered since the last Flush.
    std::vector<Reading> m_pending;
    std::string m_name;
    NoteLimiter m_notes;
    // Unset at first, so the first idle call with a stale period walks the targets.
    Clock::time_point m_nextStaleCheck;

    std::mutex m_clientLock;  // guards m_client, which Interrupt reaches from the controlling thread
    std::unique_ptr<Client> m_client;
};

std::unique_ptr<Source> Create(const RuntimeConfig& runtime, const SourceConfig& config, const QJsonObject& object,
                               std::vector<Binding> bindings, Sink* sink, std::string* error) {
    // The prefix of every error message from the source's own keys.
    const std::string where = "source '" + Utf16ToUtf8(config.name) + "'";
    Settings settings;
    std::string url, passwordFile;
    long long keepAlive = 30, qos = 0;
    KeyReader keys(object, where, error);
    keys.Allowed({"name", "kind", "url", "client_id", "keep_alive_s", "qos", "clean_session", "user", "password_file",
                  "ca_file", "cert_file", "key_file", "stale_ms", "subscriptions"})
        .Required("url")
        .Text("url", &url)
        .Text("client_id", &settings.broker.clientId)
        .Whole("keep_alive_s", 5, 65535, &keepAlive)
        .Whole("qos", 0, 1, &qos)
        .Flag("clean_session", &settings.broker.cleanSession)
        .Text("user", &settings.broker.user)
        .Text("password_file", &passwordFile)
        .Text("ca_file", &settings.broker.caFile)
        .Text("cert_file", &settings.broker.certFile)
        .Text("key_file", &settings.broker.keyFile)
        .Whole("stale_ms", 0, 86400000, &settings.staleMs);
    // The ranges checked here make the int casts below lossless.
    if (!keys.Ok()) return nullptr;
    std::string reason;
    if (!ParseBrokerUrl(url, &settings.broker, &reason)) {
        keys.Fail("\"url\" " + reason);
        return nullptr;
    }
    settings.broker.keepAliveS = static_cast<int>(keepAlive);
    settings.broker.qos = static_cast<int>(qos);
    // Checked here as well as in Client, so the mistake is reported when the project is loaded
    // with the key's name.
    if (!settings.broker.cleanSession && settings.broker.clientId.empty()) {
        keys.Fail("\"clean_session\": false needs a \"client_id\" (the broker keeps the session under it)");
        return nullptr;
    }
    if (!passwordFile.empty() && settings.broker.user.empty()) {
        keys.Fail("\"password_file\" needs a \"user\"");
        return nullptr;
    }
    // The password is read once, when the source is made; a changed file takes effect only when it
    // is made again.
    if (!passwordFile.empty() && !ReadPassword(passwordFile, &settings.broker.password, &reason)) {
        keys.Fail("\"password_file\" '" + passwordFile + "' " + reason);
        return nullptr;
    }
    // key_file is left out here: a key file with no cert file is caught by the check below.
    if (!settings.broker.tls && (!settings.broker.caFile.empty() || !settings.broker.certFile.empty())) {
        keys.Fail("\"ca_file\" and \"cert_file\" need an mqtts:// \"url\"");
        return nullptr;
    }
    if (settings.broker.certFile.empty() != settings.broker.keyFile.empty()) {
        keys.Fail("\"cert_file\" and \"key_file\" go together");
        return nullptr;
    }
    // Only that each file opens is checked here; TLS reads them again when the client is made.
    for (const auto* file : {&settings.broker.caFile, &settings.broker.certFile, &settings.broker.keyFile}) {
        if (!file->empty() && !std::ifstream(*file)) {
            keys.Fail("'" + *file + "' cannot be read");
            return nullptr;
        }
    }

    // Wildcard subscriptions: "subscriptions": [{ "filter", "project", "name", "type", payload keys }].
    if (object.contains("subscriptions") && !object.value("subscriptions").isArray()) {
        keys.Fail("\"subscriptions\" must be an array");
        return nullptr;
    }
    const QJsonArray subscriptions = object.value("subscriptions").toArray();
    for (qsizetype i = 0; i < subscriptions.size(); ++i) {
        const std::string at = where + ", subscriptions[" + std::to_string(i) + "]";
        if (!subscriptions[i].isObject()) {
            // Written directly, since no KeyReader exists for a value that is not an object; error
            // may be null.
            if (error) *error = at + ": must be an object";
            return nullptr;
        }
        const QJsonObject s = subscriptions[i].toObject();
        Subscription subscription;
        std::string project;
        size_t type = 0;
        KeyReader sub(s, at, error);
        sub.Allowed({"filter", "project", "name", "type", "payload", "field", "time_field"})
            .Required("filter")
            .Required("project")
            .Required("name")
            .Text("filter", &subscription.filter)
            .Text("project", &project)
            .Text("name", &subscription.nameTemplate)
            .Choice("type", {"number", "text"}, &type);
        // type index 1 is "text"; the default 0 is "number".
        if (!sub.Ok() || !ReadRule(sub, s, type == 1, &subscription.rule)) return nullptr;
        if (!CheckTopicFilter(subscription.filter, &reason)) {
            sub.Fail("\"filter\" " + reason);
            return nullptr;
        }
        // The name template is checked against the number of wildcards in the filter.
        if (!CheckNameTemplate(subscription.nameTemplate, WildcardCount(subscription.filter), &reason)) {
            sub.Fail("\"name\" " + reason);
            return nullptr;
        }
        const auto named = std::find_if(runtime.projects.begin(), runtime.projects.end(),
                                        [&](const ProjectConfig& p) { return p.name == Utf8ToUtf16(project); });
        if (named == runtime.projects.end()) {
            sub.Fail("\"project\": no project named '" + project + "'");
            return nullptr;
        }
        // Stored as a position in runtime.projects, which AddVariable receives as the project.
        subscription.project = static_cast<size_t>(named - runtime.projects.begin());
        settings.subscriptions.push_back(std::move(subscription));
    }

    std::vector<Target> targets;
    std::multimap<std::string, size_t> byTopic;
    for (const Binding& b : bindings) {
        KeyReader bind(b.keys, b.where + ", \"bind\"", error);
        std::string topic;
        bind.Allowed({"topic", "payload", "field", "time_field"}).Required("topic").Text("topic", &topic);
        // Each binding becomes one target; its position in targets is the value byTopic maps to.
        Target target{b.project, b.variable, {}, {}, false};
        if (!bind.Ok() || !ReadRule(bind, b.keys, b.isText, &target.rule)) return nullptr;
        // A repeated binding gets its count put into the topic before the topic is checked.
        topic = ReplaceCount(topic, b.repeatIndex);
        if (!CheckTopicName(topic, &reason)) {
            bind.Fail("\"topic\" " + reason);
            return nullptr;
        }
        byTopic.emplace(topic, targets.size());
        targets.push_back(std::move(target));
    }
    return std::make_unique<MqttSource>(config, std::move(settings), std::move(targets), std::move(byTopic),
                                        std::move(bindings), sink);
}

}  // namespace

// Registers Create under the source kind "mqtt".
SourceKind Kind() { return SourceKind{"mqtt", &Create}; }

}  // namespace tarvo::sources::mqtt
