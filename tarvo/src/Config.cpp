// Checking a configuration, and reading one from a project file (JSON).
#include "tarvo/Config.h"

#include "platform/text.h"
#include "sources/Source.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <set>

namespace tarvo {

namespace {

// Names are UTF-16, but error messages are built as UTF-8 std::string, so every name that goes
// into a message passes through here.
std::string Utf8(const std::u16string& text) { return Utf16ToUtf8(text); }

// The message is stored only when the caller gave a place for it, since error may be null. The
// result is always false, so a check can end with `return Fail(...)`.
bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Checks one variable's generator settings against the variable's type. The first failure is
// reported with its location in `where`.
bool ValidateGenerator(const VariableConfig& v, const std::string& where, std::string* error) {
    const GeneratorConfig& g = v.generator;
    // The negated comparison also rejects NaN, because every comparison with NaN is false.
    if (!(g.periodMs > 0) || !std::isfinite(g.periodMs)) return Fail(error, where + ": period_ms must be above 0");
    if (g.cycleMs == 0) return Fail(error, where + ": cycle_ms must be at least 1");
    // The variable's own starting number is checked here too, not only the generator's numbers.
    for (double d : {g.amplitude, g.offset, g.step, g.minimum, g.maximum, v.number}) {
        if (!std::isfinite(d)) return Fail(error, where + ": numbers must be finite");
    }
    // Constant and StatusFlip are missing from this list, so they are allowed on number and text
    // variables alike. TextCycle is checked on its own below.
    const bool forNumbers = g.kind == GeneratorKind::Sine || g.kind == GeneratorKind::Ramp ||
                            g.kind == GeneratorKind::RandomWalk || g.kind == GeneratorKind::Counter;
    if (forNumbers && v.isText) return Fail(error, where + ": this generator needs a number variable");
    if (g.kind == GeneratorKind::TextCycle) {
        if (!v.isText) return Fail(error, where + ": text_cycle needs a text variable");
        if (g.texts.empty()) return Fail(error, where + ": text_cycle needs at least one text");
    }
    // Only the two generators that stay within a range check it. A minimum equal to the maximum is
    // accepted.
    if ((g.kind == GeneratorKind::Ramp || g.kind == GeneratorKind::RandomWalk) && g.minimum > g.maximum)
        return Fail(error, where + ": min must not exceed max");
    return true;
}

// Takes the project by non-const reference because it fills in missing ids. The first pass checks
// names and collects every explicit id. Only then does the second pass hand out free ids, so an
// assigned id can never collide with an explicit id that appears later in the list.
bool ValidateProject(ProjectConfig& p, std::string* error) {
    const std::string where = "project '" + Utf8(p.name) + "'";
    std::set<std::u16string> names;
    std::set<LONG> ids;
    for (const VariableConfig& v : p.variables) {
        const std::string at = where + ", variable '" + Utf8(v.name) + "'";
        // Names must be non-empty and unique within the project. The same name may appear in two
        // different projects.
        if (v.name.empty()) return Fail(error, where + ": a variable has no name");
        if (!names.insert(v.name).second) return Fail(error, at + ": the name is used twice");
        // JSON reading never yields a negative id, since Unsigned rejects it. A configuration
        // built in code can, and ValidateConfig reaches this check for both.
        if (v.id < 0) return Fail(error, at + ": ids are positive");
        // An id of 0 means none was given, so it is left out of the duplicate check and assigned
        // in the second pass.
        if (v.id != 0 && !ids.insert(v.id).second) return Fail(error, at + ": the id is used twice");
        if (!ValidateGenerator(v, at, error)) return false;
        // A variable fed by a source may keep only the constant generator.
        if (!v.source.empty() && v.generator.kind != GeneratorKind::Constant)
            return Fail(error, at + ": give a \"generator\" or a \"source\", not both");
    }
    // next only moves forward and skips ids already taken. Example: explicit ids 1 and 3, then two
    // variables without ids: they get 2 and 4.
    LONG next = 1;
    for (VariableConfig& v : p.variables) {
        if (v.id != 0) continue;
        while (ids.count(next)) ++next;
        v.id = next;
        ids.insert(next);
    }
    return true;
}

// ---- JSON ------------------------------------------------------------------

class JsonReader {
public:
    // Each reader method stops at the first problem and writes it through m_error, which may be
    // null.
    explicit JsonReader(std::string* error) : m_error(error) {}

    // tick_ms and sources are optional, and tick_ms keeps the config's existing value when absent.
    // projects is required, because a missing key reads as undefined and fails the array test.
    bool Read(const QJsonObject& root, RuntimeConfig* config) {
        // Any key outside the list fails, so a misspelt key is reported instead of being silently
        // ignored.
        if (!Keys(root, "the file", {"tick_ms", "projects", "sources"})) return false;
        if (!Unsigned(root, "tick_ms", "the file", &config->tickMs)) return false;
        if (!root.value("projects").isArray()) return Fail(m_error, "the file: \"projects\" must be an array");
        const QJsonArray projects = root.value("projects").toArray();
        // The index goes into the location text, for example "projects[2].variables[0]".
        for (qsizetype i = 0; i < projects.size(); ++i) {
            ProjectConfig project;
            if (!ReadProject(projects[i], "projects[" + std::to_string(i) + "]", &project)) return false;
            config->projects.push_back(std::move(project));
        }
        if (root.contains("sources") && !ReadSources(root.value("sources"), &config->sources)) return false;
        return true;
    }

private:
    // Each key of the object is compared with every allowed name, and the first key not in the
    // list is reported.
    bool Keys(const QJsonObject& object, const std::string& where, std::initializer_list<const char*> allowed) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool known = false;
            for (const char* key : allowed) known = known || it.key() == QLatin1String(key);
            if (!known) return Fail(m_error, where + ": unknown key \"" + it.key().toStdString() + "\"");
        }
        return true;
    }

    // When the key is absent, *out is left untouched and the call succeeds. A present key of the
    // wrong JSON type fails.
    bool Text(const QJsonObject& o, const char* key, const std::string& where, std::u16string* out) {
        if (!o.contains(key)) return true;
        if (!o.value(key).isString()) return Fail(m_error, where + ": \"" + key + "\" must be a text");
        *out = o.value(key).toString().toStdU16String();
        return true;
    }

    // Qt reports every JSON number, integer or not, as a double, so one test covers both.
    bool Number(const QJsonObject& o, const char* key, const std::string& where, double* out) {
        if (!o.contains(key)) return true;
        if (!o.value(key).isDouble()) return Fail(m_error, where + ": \"" + key + "\" must be a number");
        *out = o.value(key).toDouble();
        return true;
    }

    // Accepts whole numbers from 0 to 2^31-1 and casts them to T, so the result also fits in a
    // signed 32-bit id. Example: 2.5, -1 and 3000000000 all fail.
    template <typename T>
    bool Unsigned(const QJsonObject& o, const char* key, const std::string& where, T* out) {
        double d = 0;
        if (!o.contains(key)) return true;
        if (!Number(o, key, where, &d)) return false;
        if (d < 0 || d != std::floor(d) || d > 2147483647.0)
            return Fail(m_error, where + ": \"" + key + "\" must be a whole number from 0 to 2147483647");
        *out = static_cast<T>(d);
        return true;
    }

    // A 64-bit status: a whole number, or a text in decimal or 0x-hexadecimal.
    bool Status(const QJsonObject& o, const char* key, const std::string& where, ULONGLONG* out) {
        // Numbers are accepted only up to 2^53. Above that a double cannot hold every integer, so
        // larger statuses must be given as text.
        if (!o.contains(key)) return true;
        const QJsonValue value = o.value(key);
        // The "0x" prefix is matched in any letter case. An overflowing text or an empty hex part
        // leaves ok false and falls through to the error.
        if (value.isString()) {
            bool ok = false;
            const QString text = value.toString();
            *out = text.startsWith("0x", Qt::CaseInsensitive) ? text.mid(2).toULongLong(&ok, 16)
                                                              : text.toULongLong(&ok, 10);
            if (ok) return true;
        } else if (value.isDouble()) {
            const double d = value.toDouble();
            if (d >= 0 && d == std::floor(d) && d <= 9007199254740992.0) {
                *out = static_cast<ULONGLONG>(d);
                return true;
            }
        }
        return Fail(m_error,
                    where + ": \"" + key + "\" must be a whole number, or a text such as \"0x8000000000000001\"");
    }

    // name and variables are required, and active is optional. Each entry of variables may expand
    // into several variables.
    bool ReadProject(const QJsonValue& value, const std::string& where, ProjectConfig* project) {
        if (!value.isObject()) return Fail(m_error, where + ": must be an object");
        const QJsonObject o = value.toObject();
        if (!Keys(o, where, {"name", "active", "variables"})) return false;
        if (!o.value("name").isString()) return Fail(m_error, where + ": \"name\" must be a text");
        project->name = o.value("name").toString().toStdU16String();
        if (o.contains("active")) {
            if (!o.value("active").isBool()) return Fail(m_error, where + ": \"active\" must be true or false");
            project->active = o.value("active").toBool();
        }
        if (!o.value("variables").isArray()) return Fail(m_error, where + ": \"variables\" must be an array");
        const QJsonArray variables = o.value("variables").toArray();
        for (qsizetype i = 0; i < variables.size(); ++i) {
            if (!ReadVariables(variables[i], where + ".variables[" + std::to_string(i) + "]", &project->variables))
                return false;
        }
        return true;
    }

    // Devices and brokers: a name, a kind, and the kind's keys (read by the kind).
    bool ReadSources(const QJsonValue& value, std::vector<SourceConfig>* out) {
        // Unknown keys are not checked here, because every key other than name and kind belongs to
        // the source's kind.
        if (!value.isArray()) return Fail(m_error, "the file: \"sources\" must be an array");
        const QJsonArray sources = value.toArray();
        for (qsizetype i = 0; i < sources.size(); ++i) {
            const std::string where = "sources[" + std::to_string(i) + "]";
            if (!sources[i].isObject()) return Fail(m_error, where + ": must be an object");
            // A mutable copy, so that take() can remove name and kind. settings then holds only
            // the kind's own keys, as compact JSON text for the kind to parse when the config is
            // validated.
            QJsonObject o = sources[i].toObject();
            if (!o.value("name").isString()) return Fail(m_error, where + ": \"name\" must be a text");
            if (!o.value("kind").isString()) return Fail(m_error, where + ": \"kind\" must be a text");
            SourceConfig source;
            source.name = o.take("name").toString().toStdU16String();
            source.kind = o.take("kind").toString().toStdString();
            source.settings = QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
            out->push_back(std::move(source));
        }
        return true;
    }

    // One entry: one variable, or several with "repeat" ("{n}" in the name counts 1..repeat).
    bool ReadVariables(const QJsonValue& value, const std::string& where, std::vector<VariableConfig>* out) {
        // Reads one entry into a template variable, then pushes `repeat` copies that differ in
        // name, id, first change time and repeatIndex.
        if (!value.isObject()) return Fail(m_error, where + ": must be an object");
        const QJsonObject o = value.toObject();
        if (!Keys(o, where, {"name", "id", "type", "value", "status", "generator", "repeat", "rate", "source", "bind"}))
            return false;
        VariableConfig v;
        if (!o.value("name").isString()) return Fail(m_error, where + ": \"name\" must be a text");
        v.name = o.value("name").toString().toStdU16String();
        // An absent id leaves v.id as it is. ValidateProject treats 0 as "assign one".
        if (!Unsigned(o, "id", where, &v.id)) return false;
        // The type defaults to "number" when absent, and it decides whether "value" must be a JSON
        // text or a number.
        const QString type = o.value("type").toString("number");
        if (type != "number" && type != "text")
            return Fail(m_error, where + ": \"type\" must be \"number\" or \"text\"");
        v.isText = type == "text";
        if (!(v.isText ? Text(o, "value", where, &v.text) : Number(o, "value", where, &v.number))) return false;
        if (!Status(o, "status", where, &v.status)) return false;
        // The generator is read before ReadRate runs, because ReadRate checks the generator's
        // kind.
        if (o.contains("generator") && !ReadGenerator(o.value("generator"), where + ".generator", &v.generator))
            return false;
        if (!Text(o, "source", where, &v.source)) return false;
        if (o.contains("source") != o.contains("bind"))
            return Fail(m_error, where + ": \"source\" and \"bind\" go together");
        if (o.contains("bind")) {
            if (!o.value("bind").isObject()) return Fail(m_error, where + ": \"bind\" must be an object");
            // The binding is kept as compact JSON text; the source kind named by "source"
            // interprets it.
            v.binding = QJsonDocument(o.value("bind").toObject()).toJson(QJsonDocument::Compact).toStdString();
        }
        // With no "repeat" key the entry yields exactly one variable.
        DWORD repeat = 1;
        if (!Unsigned(o, "repeat", where, &repeat)) return false;
        if (repeat == 0 || repeat > 1000000) return Fail(m_error, where + ": \"repeat\" must be from 1 to 1000000");
        const std::u16string counter = u"{n}";
        const size_t at = v.name.find(counter);
        // A name with "{n}" and no repeat still has it replaced: "T{n}" becomes "T1".
        if (repeat > 1 && at == std::u16string::npos) return Fail(m_error, where + ": a repeated name needs \"{n}\"");
        // The sum is computed in double so that it cannot overflow LONG. Example: id 2147483640
        // with repeat 10 would end at 2147483649 and fails.
        if (v.id != 0 && static_cast<double>(v.id) + repeat - 1 > 2147483647.0)
            return Fail(m_error, where + ": the repeated ids go past 2147483647");
        double rate = 0;
        // When present, the rate sets one period shared by every copy.
        if (!ReadRate(o, where, repeat, &v.generator, &rate)) return false;
        for (DWORD n = 1; n <= repeat; ++n) {
            // Example: rate 4 with repeat 2 gives a period of 500 ms, and the copies first change
            // at 250 ms and 500 ms.
            VariableConfig copy = v;
            // Spread over one period: every tick carries its share of the rate.
            if (rate > 0) copy.generator.firstChangeMs = n * 1000.0 / rate;
            // Only the first "{n}" is replaced, with the 1-based copy number.
            if (at != std::u16string::npos) copy.name.replace(at, counter.size(), Utf8ToUtf16(std::to_string(n)));
            // Explicit ids run consecutively from the given id. An id of 0 stays 0 so that
            // ValidateProject assigns one later.
            if (v.id != 0) copy.id = v.id + static_cast<LONG>(n - 1);
            copy.repeatIndex = n - 1;
            out->push_back(std::move(copy));
        }
        return true;
    }

    // "rate": changes per second of all variables of the entry together; it
    // sets their period and spreads their changes evenly over it.
    bool ReadRate(const QJsonObject& o, const std::string& where, DWORD repeat, GeneratorConfig* g, double* rate) {
        // Without "rate" the generator keeps its own period.
        if (!o.contains("rate")) return true;
        if (!Number(o, "rate", where, rate)) return false;
        if (!(*rate > 0) || !std::isfinite(*rate)) return Fail(m_error, where + ": \"rate\" must be above 0");
        if (g->kind == GeneratorKind::Constant)
            return Fail(m_error, where + ": \"rate\" needs a generator that changes");
        // The raw JSON is checked rather than g->periodMs, because an unset period cannot be told
        // apart from one that was given.
        if (o.value("generator").toObject().contains("period_ms"))
            return Fail(m_error, where + ": give \"rate\" or the generator's \"period_ms\", not both");
        // Each variable changes once per period, so the copies together make `rate` changes per
        // second. Example: repeat 10 at rate 5 gives 2000 ms.
        g->periodMs = repeat * 1000.0 / *rate;
        return true;
    }

    // kind is required: a missing or non-text kind reads as an empty string, matches no table
    // entry and is reported as unknown.
    bool ReadGenerator(const QJsonValue& value, const std::string& where, GeneratorConfig* g) {
        if (!value.isObject()) return Fail(m_error, where + ": must be an object");
        const QJsonObject o = value.toObject();
        if (!Keys(o, where,
                  {"kind", "period_ms", "amplitude", "offset", "cycle_ms", "step", "min", "max", "texts", "alt_status",
                   "seed", "start_ms", "stop_ms"}))
            return false;
        static const std::pair<const char*, GeneratorKind> kinds[] = {
            {"constant", GeneratorKind::Constant},
            {"sine", GeneratorKind::Sine},
            {"ramp", GeneratorKind::Ramp},
            {"random_walk", GeneratorKind::RandomWalk},
            {"counter", GeneratorKind::Counter},
            {"text_cycle", GeneratorKind::TextCycle},
            {"status_flip", GeneratorKind::StatusFlip},
        };
        const QString kind = o.value("kind").toString();
        bool known = false;
        for (const auto& [name, k] : kinds) {
            if (kind == QLatin1String(name)) {
                g->kind = k;
                known = true;
            }
        }
        if (!known) return Fail(m_error, where + ": unknown \"kind\" \"" + kind.toStdString() + "\"");
        // The chain stops at the first failing field. Absent fields keep the values already in g.
        if (!Unsigned(o, "period_ms", where, &g->periodMs) || !Unsigned(o, "cycle_ms", where, &g->cycleMs) ||
            !Unsigned(o, "seed", where, &g->seed) || !Unsigned(o, "start_ms", where, &g->startMs) ||
            !Unsigned(o, "stop_ms", where, &g->stopMs) || !Number(o, "amplitude", where, &g->amplitude) ||
            !Number(o, "offset", where, &g->offset) || !Number(o, "step", where, &g->step) ||
            !Number(o, "min", where, &g->minimum) || !Number(o, "max", where, &g->maximum) ||
            !Status(o, "alt_status", where, &g->alternateStatus))
            return false;
        // Texts are appended in file order to whatever g->texts already holds.
        if (o.contains("texts")) {
            if (!o.value("texts").isArray()) return Fail(m_error, where + ": \"texts\" must be an array of texts");
            for (const QJsonValue& t : o.value("texts").toArray()) {
                if (!t.isString()) return Fail(m_error, where + ": \"texts\" must be an array of texts");
                g->texts.push_back(t.toString().toStdU16String());
            }
        }
        return true;
    }

    std::string* m_error;
};

}  // namespace

// Takes the config by non-const reference because ValidateProject assigns missing variable ids.
// Project names must be unique across the file.
bool ValidateConfig(RuntimeConfig& config, std::string* error) {
    // The tick length is limited to the range 1 to 60000 ms.
    if (config.tickMs == 0 || config.tickMs > 60000) return Fail(error, "tick_ms must be from 1 to 60000");
    std::set<std::u16string> names;
    for (ProjectConfig& project : config.projects) {
        if (project.name.empty()) return Fail(error, "a project has no name");
        if (!names.insert(project.name).second)
            return Fail(error, "project '" + Utf8(project.name) + "': the name is used twice");
        if (!ValidateProject(project, error)) return false;
    }
    // Each source kind reads its own keys and its variables' bindings.
    return sources::CreateSources(config, nullptr, nullptr, error);
}

// Reads into a local config and moves it into *config only after reading and validation both
// succeed, so *config is unchanged on any failure.
bool ParseProjectJson(std::string_view json, RuntimeConfig* config, std::string* error) {
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())), &parseError);
    // A syntax error is reported with the byte offset that Qt gives.
    if (parseError.error != QJsonParseError::NoError)
        return Fail(error, "not valid JSON at offset " + std::to_string(parseError.offset) + ": " +
                               parseError.errorString().toStdString());
    // A top-level array or other value is rejected; only an object is accepted.
    if (!document.isObject()) return Fail(error, "the file must hold one JSON object");
    RuntimeConfig read;
    if (!JsonReader(error).Read(document.object(), &read) || !ValidateConfig(read, error)) return false;
    *config = std::move(read);
    return true;
}

// Reads the whole file at once. Every error, from opening or from parsing, is prefixed with the
// path.
bool LoadProjectFile(const std::string& path, RuntimeConfig* config, std::string* error) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) return Fail(error, path + ": " + file.errorString().toStdString());
    const QByteArray content = file.readAll();
    if (!ParseProjectJson(std::string_view(content.constData(), static_cast<size_t>(content.size())), config, error)) {
        // This rewrites the message that ParseProjectJson has just stored, when there is one.
        if (error) *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace tarvo
