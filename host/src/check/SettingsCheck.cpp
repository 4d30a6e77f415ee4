/*
 * Validates a settings file against the bounds the module applies, collecting one finding string
 * per problem rather than stopping at the first. CheckSettings runs the section checks in a fixed
 * order (Azure, Spool, VARIABLES, then each connection), all through one CReader whose profile
 * session parses the file once. The variable check can be given a map from project name to
 * variable names, built from a project configuration or by asking a running SCADA runtime over
 * automation; without it, names are checked only for form. The file's permissions are checked
 * last, and only when it holds real keys.
 */
#include "check/SettingsCheck.h"

#include "private/ConnectionString.h"

#include "automation/comptr.h"
#include "automation/dispatch_call.h"
#include "automation/rot.h"
#include "tarvo/TarvoIds.h"
#include "vxhelper/profile.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr LPCWSTR kAzure = u"Azure";
constexpr LPCWSTR kVariables = u"VARIABLES";
constexpr LPCWSTR kConnections = u"CONNECTIONS";
constexpr LPCWSTR kSpool = u"Spool";
constexpr int kLongestIntegrity = 3600;  // the settings dialog's range: 1 to 3600 s
constexpr int kMostEntries = 100000;     // entries read per section at most: COUNT may be any number

std::string Where(LPCWSTR section, const std::string& key) { return "[" + CString(section).ToUtf8() + "] " + key; }

class CReader {
public:
    explicit CReader(const std::string& path) : m_path(CString::FromUtf8(path)), m_session(m_path) {}
    std::string Text(LPCWSTR section, const std::string& key) const {
        char16_t buffer[1024];  // the module's buffer: longer values are cut as it cuts them
        VX_GetPrivateProfileString(section, CString::FromUtf8(key), u"", buffer, 1024, m_path);
        return CString(buffer).ToUtf8();
    }
    bool Has(LPCWSTR section, const std::string& key) const {
        CStringArray keys;
        VX_GetPrivateProfileKeyNames(section, keys, m_path);
        for (const CString& name : keys)
            if (name.CompareNoCase(CString::FromUtf8(key)) == 0) return true;
        return false;
    }
    // A negative COUNT is treated as zero, so loops over the entries do not run.
    int Count(LPCWSTR section) const { return std::max(VX_GetPrivateProfileInt(section, u"COUNT", 0, m_path), 0); }
    // The numbered keys "<prefix><n>" of a section as the module spells them
    // (decimal, no leading zeros): key name -> n.
    std::map<std::string, long long> Numbered(LPCWSTR section, const std::vector<std::string>& prefixes) const {
        std::map<std::string, long long> numbered;
        CStringArray keys;
        VX_GetPrivateProfileKeyNames(section, keys, m_path);
        for (const CString& key : keys) {
            const std::string name = key.ToUtf8();
            for (const std::string& prefix : prefixes) {
                // A name must be longer than its prefix and carry at most 10 characters after it,
                // which keeps the digits within long long range; the prefix is compared without
                // regard to case.
                if (name.size() <= prefix.size() || name.size() > prefix.size() + 10 ||
                    CString::FromUtf8(name.substr(0, prefix.size())).CompareNoCase(CString::FromUtf8(prefix)) != 0)
                    continue;
                const std::string digits = name.substr(prefix.size());
                long long number = 0;
                const auto [end, code] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
                // Leading zeros are rejected, so NAME_01 is not taken as entry 1, while NAME_0 is
                // kept.
                if (code == std::errc() && end == digits.data() + digits.size() && number >= 0 &&
                    (digits.size() == 1 || digits[0] != '0'))
                    numbered[name] = number;
            }
        }
        return numbered;
    }
    // The entries the module reads: COUNT, but no further than the highest
    // numbered key (beyond it every entry would be defaults only). Keys
    // numbered at or beyond COUNT are never read: each is named.
    int Entries(LPCWSTR section, const std::vector<std::string>& prefixes, std::vector<std::string>& findings) const {
        const int count = Count(section);
        long long highest = -1;
        for (const auto& [key, number] : Numbered(section, prefixes)) {
            highest = std::max(highest, number);
            if (number >= count)
                findings.push_back(Where(section, key) + ": beyond COUNT=" + std::to_string(count) +
                                   ", so the module does not read it");
        }
        // For example, COUNT=5 with NAME_0..NAME_2 gives 3, and COUNT=5 with NAME_7 gives 5 and
        // reports NAME_7 as beyond COUNT. With no numbered key the result is 0, whatever COUNT
        // says.
        return static_cast<int>(std::min<long long>({count, highest + 1, kMostEntries}));
    }

private:
    // m_path is declared before m_session, so it is built first and the session's constructor
    // receives a constructed path.
    CString m_path;
    VX_CPrivateProfileSession m_session;  // the file is parsed once for all keys
};

std::string Entry(const char* prefix, int index) { return prefix + std::to_string(index); }

// A whole decimal number within first..last; what the module would read otherwise is named.
bool InRange(const std::string& text, int first, int last, int& value) {
    // from_chars accepts no leading blanks and no plus sign, so ' 5' and '+5' fail, and a value
    // beyond int range fails with result_out_of_range.
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    return code == std::errc() && end == text.data() + text.size() && value >= first && value <= last;
}

void CheckAzure(const CReader& file, std::vector<std::string>& findings) {
    const std::string period = file.Text(kAzure, "INTEGRITYPERIOD");
    int seconds = 0;
    // Only a present key is checked: an absent INTEGRITYPERIOD leaves the module's default, while
    // a present but empty one is reported.
    if (file.Has(kAzure, "INTEGRITYPERIOD") && !InRange(period, 1, kLongestIntegrity, seconds))
        findings.push_back(Where(kAzure, "INTEGRITYPERIOD") + ": '" + period +
                           "' is not a number of seconds from 1 to " + std::to_string(kLongestIntegrity));

    const std::string basic = file.Text(kAzure, "PROXY_ALLOW_BASIC");
    int allowed = 0;
    // Unlike INTEGRITYPERIOD, an empty value here counts as unset.
    if (!basic.empty() && !InRange(basic, 0, 1, allowed))
        findings.push_back(Where(kAzure, "PROXY_ALLOW_BASIC") + ": '" + basic +
                           "' is not 0 (Basic only to an https:// proxy) or 1 (to a plain one too)");

    const char* const proxyKeys[] = {"PROXY_DOMAIN", "PROXY_USER", "PROXY_PWD"};
    std::string set, missing;
    // Each key's name goes to one list or the other by whether its value is empty; for example,
    // only PROXY_USER set gives set ' PROXY_USER' and empty ' PROXY_DOMAIN PROXY_PWD'.
    for (const char* key : proxyKeys) (file.Text(kAzure, key).empty() ? missing : set) += std::string(" ") + key;
    if (!set.empty() && !missing.empty())
        findings.push_back(Where(kAzure, "PROXY_*") + ": the proxy is given only in part (set:" + set +
                           "; empty:" + missing + "); the module uses it only with all three");
}

// The optional spool: its numbers as the module bounds them, and a folder this
// user can write or make (a relative one counts from the settings file's).
void CheckSpool(const CReader& file, const std::string& path, std::vector<std::string>& findings) {
    std::string folder = file.Text(kSpool, "FOLDER");
    // The value is trimmed at both ends, so a FOLDER of blanks counts as empty and the spool as
    // off.
    folder.erase(0, folder.find_first_not_of(" \t"));
    folder.erase(folder.find_last_not_of(" \t") + 1);
    if (folder.empty()) return;  // off
    int number = 0;
    const std::string budget = file.Text(kSpool, "BUDGET_MB");
    if (file.Has(kSpool, "BUDGET_MB") && !InRange(budget, 1, INT_MAX, number))
        findings.push_back(Where(kSpool, "BUDGET_MB") + ": '" + budget +
                           "' is not a whole number of MiB of at least 1");
    const std::string sync = file.Text(kSpool, "SYNC_MS");
    if (file.Has(kSpool, "SYNC_MS") && !InRange(sync, 10, 10000, number))
        findings.push_back(Where(kSpool, "SYNC_MS") + ": '" + sync +
                           "' is not a number of milliseconds from 10 to 10000; the module keeps it within");

    namespace fs = std::filesystem;
    const fs::path where = fs::path(path).parent_path() / folder;  // an absolute folder replaces the base
    std::error_code error;
    // With the error-code overloads, exists and is_directory return false instead of throwing on a
    // path that cannot be examined.
    if (fs::exists(where, error)) {
        if (!fs::is_directory(where, error))
            findings.push_back(Where(kSpool, "FOLDER") + ": '" + where.string() + "' is not a folder");
        else if (::access(where.c_str(), W_OK | X_OK) != 0)
            findings.push_back(Where(kSpool, "FOLDER") + ": '" + where.string() + "' cannot be written by this user");
        return;
    }
    // A missing folder is judged by its nearest existing ancestor, where it would have to be
    // created; for /srv/a/b with only /srv present, /srv is tested. The walk stops at the root,
    // whose parent is itself.
    fs::path parent = where.parent_path();
    while (!parent.empty() && !fs::exists(parent, error) && parent != parent.parent_path())
        parent = parent.parent_path();
    if (!fs::is_directory(parent, error) || ::access(parent.c_str(), W_OK | X_OK) != 0)
        findings.push_back(Where(kSpool, "FOLDER") + ": '" + where.string() +
                           "' does not exist and this user cannot make it");
}

void CheckVariables(const CReader& file, const KnownVariables* known, std::vector<std::string>& findings) {
    // Entries both bounds the loop and reports NAME_ keys beyond COUNT into the same findings.
    const int count = file.Entries(kVariables, {"NAME_"}, findings);
    if (count == 0) findings.push_back(Where(kVariables, "COUNT") + ": no variable is exported");
    // Duplicates compare by exact text, so names that differ only in case are both kept.
    std::map<std::string, std::string> seen;  // name -> the key that listed it first
    for (int i = 0; i < count; ++i) {
        const std::string key = Entry("NAME_", i);
        const std::string name = file.Text(kVariables, key);
        const std::string where = Where(kVariables, key);
        if (name.empty()) {
            findings.push_back(where + ": no variable name");
            continue;
        }
        if (const auto [first, inserted] = seen.emplace(name, key); !inserted) {
            findings.push_back(where + ": '" + name + "' is listed before, as " + first->second);
            continue;
        }
        const size_t hash = name.find('#');
        // For example, Plant#Level passes, while #Level and Level are reported.
        if (hash == std::string::npos || hash == 0) {
            findings.push_back(where + ": '" + name + "' names no project (Project#Variable)");
            continue;
        }
        // Without a known map, the check stops at the form of the name.
        if (!known) continue;
        // The name is split at its first '#', so A#B#C looks for variable B#C in project A; both
        // parts are converted to UTF-16 to match the map's keys.
        const auto project = known->find(Utf8ToUtf16(name.substr(0, hash)));
        if (project == known->end())
            findings.push_back(where + ": the runtime has no project '" + name.substr(0, hash) + "'");
        else if (!project->second.count(Utf8ToUtf16(name.substr(hash + 1))))
            findings.push_back(where + ": project '" + name.substr(0, hash) + "' has no variable '" +
                               name.substr(hash + 1) + "'");
    }
}

void CheckConnection(const CReader& file, int i, std::vector<std::string>& findings) {
    const std::string connKey = Entry("CONN_", i), queueKey = Entry("QUEUE_", i);
    int number = 0;
    const std::string mode = file.Text(kConnections, Entry("MODE_", i));
    // Missing or empty: the module's default, 0.
    if (!mode.empty() && !InRange(mode, 0, 1, number))
        findings.push_back(Where(kConnections, Entry("MODE_", i)) + ": '" + mode +
                           "' is not 0 (Service Bus queue) or 1 (Event Hub)");
    const std::string format = file.Text(kConnections, Entry("FORMAT_", i));
    if (!format.empty() && !InRange(format, 0, 2, number))
        findings.push_back(Where(kConnections, Entry("FORMAT_", i)) + ": '" + format +
                           "' is not 0 (XML), 1 (JSON) or 2 (BOND)");

    const std::string queue = file.Text(kConnections, queueKey);
    if (!queue.empty() && !corvell::IsValidEntityName(queue))
        findings.push_back(Where(kConnections, queueKey) + ": '" + queue + "' is not a valid queue or Event Hub name");

    std::string reason;
    // A connection string that fails to parse ends this entry's checks, because the key and
    // EntityPath tests need the parsed parts; the reason text comes from the parser.
    const auto parsed = corvell::ParseConnectionString(file.Text(kConnections, connKey), reason);
    if (!parsed) {
        findings.push_back(Where(kConnections, connKey) + ": " + reason);
        return;
    }
    if (parsed->key == kPlaceholderKey)
        findings.push_back(Where(kConnections, connKey) + ": SharedAccessKey is still the placeholder " +
                           kPlaceholderKey);
    // The name may come from either place, the QUEUE_ key or the connection string's EntityPath,
    // and a finding results only when both are empty.
    if (queue.empty() && parsed->entityPath.empty())
        findings.push_back(Where(kConnections, queueKey) + ": no queue or Event Hub name, and " + connKey +
                           " has no EntityPath");
}

// Whether the file holds a secret worth protecting (a placeholder is none).
bool HoldsKeys(const CReader& file) {
    if (!file.Text(kAzure, "PROXY_PWD").empty()) return true;
    std::vector<std::string> ignored;
    // The bound comes from Entries with all four prefixes, so a key under any of them can raise
    // the highest entry. Its beyond-COUNT findings are discarded because CheckSettings already
    // reports them.
    for (int i = 0; i < file.Entries(kConnections, {"CONN_", "QUEUE_", "MODE_", "FORMAT_"}, ignored); ++i) {
        std::string reason;
        const auto parsed = corvell::ParseConnectionString(file.Text(kConnections, Entry("CONN_", i)), reason);
        if (!parsed) continue;
        // A shared access signature, or any key other than the placeholder, counts as a secret; an
        // unparseable string does not.
        if (!parsed->sharedSignature.empty() || (!parsed->key.empty() && parsed->key != kPlaceholderKey)) return true;
    }
    return false;
}

// The effective group is tested first; when getgroups returns -1, the count is clamped to zero and
// only that first test can succeed.
bool InOurGroups(gid_t group) {
    if (group == getegid()) return true;
    gid_t groups[256];
    const int count = getgroups(256, groups);
    return std::find(groups, groups + std::max(count, 0), group) != groups + std::max(count, 0);
}

}  // namespace

// Projects are added again in a second pass, so one without variables still appears with an empty
// set, and its variables are then reported as missing rather than the project.
KnownVariables KnownVariablesOf(const tarvo::RuntimeConfig& project) {
    KnownVariables known;
    for (const tarvo::ProjectConfig& p : project.projects)
        for (const tarvo::VariableConfig& v : p.variables) known[p.name].insert(v.name);
    for (const tarvo::ProjectConfig& p : project.projects) known[p.name];  // a project without variables
    return known;
}

bool KnownVariablesOfRuntime(KnownVariables& known, std::string& error) {
    using namespace tarvo::dispid;
    // The runtime is looked up in the running-object table by its class id and then asked for its
    // application interface; any failure here means no runtime.
    CComPtr<IUnknown> unknown;
    CComPtr<IDispatch> application;
    if (FAILED(GetActiveObject(CLSID_TarvoApplication, unknown.Receive())) ||
        FAILED(unknown.QueryInterface(IID_ITarvoApplication, application)) || !application) {
        error = "no SCADA runtime is reachable";
        return false;
    }
    // Results that are not strings, or are null, become empty names rather than errors.
    auto text = [](const CComVariant& v) { return v.vt == VT_BSTR && v.bstrVal ? std::u16string(v.bstrVal) : u""; };
    auto count = [](IDispatch* collection) {
        const CComVariant n = GetPropertyOrThrow(collection, CollectionCount);
        // A count that is not a 32-bit integer is treated as zero, so that collection is skipped.
        return n.vt == VT_I4 ? n.lVal : 0;
    };
    try {
        const CComVariant projects = CallMethodOrThrow(application.Get(), ApplicationProjects);
        if (projects.vt != VT_DISPATCH || !projects.pdispVal) throw CAutomationError(E_FAIL, u"no project list");
        // count is evaluated on every pass, so the collection's current size bounds the loop.
        for (LONG p = 0; p < count(projects.pdispVal); ++p) {
            const CComVariant project = CallMethodOrThrow(projects.pdispVal, CollectionItem, static_cast<int>(p));
            // Items that are not objects are skipped, and a project is recorded by name even when
            // its variable list is missing.
            if (project.vt != VT_DISPATCH || !project.pdispVal) continue;
            auto& names = known[text(GetPropertyOrThrow(project.pdispVal, ProjectName))];
            const CComVariant variables = CallMethodOrThrow(project.pdispVal, ProjectVariables);
            if (variables.vt != VT_DISPATCH || !variables.pdispVal) continue;
            for (LONG v = 0; v < count(variables.pdispVal); ++v) {
                const CComVariant variable = CallMethodOrThrow(variables.pdispVal, CollectionItem, static_cast<int>(v));
                if (variable.vt == VT_DISPATCH && variable.pdispVal)
                    names.insert(text(GetPropertyOrThrow(variable.pdispVal, VariableName)));
            }
        }
    } catch (const CAutomationError& failure) {
        // Any automation failure fails the whole listing, although known may already hold what was
        // read before it.
        error = std::string("the runtime did not list its variables: ") + failure.what();
        return false;
    }
    return true;
}

std::vector<std::string> CheckSettings(const std::string& path, const KnownVariables* known) {
    std::vector<std::string> findings;
    const CReader file(path);
    CheckAzure(file, findings);
    CheckSpool(file, path, findings);
    CheckVariables(file, known, findings);
    // The connection count is computed once here, with its beyond-COUNT findings, and reused for
    // the per-entry checks.
    const int connections = file.Entries(kConnections, {"CONN_", "QUEUE_", "MODE_", "FORMAT_"}, findings);
    if (connections == 0) findings.push_back(Where(kConnections, "COUNT") + ": no target is configured");
    for (int i = 0; i < connections; ++i) CheckConnection(file, i, findings);
    // Permissions produce a finding only when a real secret is present, so a file that holds only
    // the placeholder key may be readable by others without complaint.
    if (HoldsKeys(file))
        if (std::string exposure = SettingsExposure(path); !exposure.empty()) findings.push_back(std::move(exposure));
    return findings;
}

// This builds its own reader, so it can be called without a prior CheckSettings.
std::string ExposedKeys(const std::string& path) { return HoldsKeys(CReader(path)) ? SettingsExposure(path) : ""; }

std::string SettingsExposure(const std::string& path) {
    struct stat info = {};
    // A file that cannot be stat'ed yields no finding here.
    if (stat(path.c_str(), &info) != 0) return {};
    const bool others = info.st_mode & S_IROTH;
    // Group read counts only for a foreign group: mode 0640 with one of this process's groups
    // gives nothing, while mode 0644 is reported as readable by every user.
    const bool group = (info.st_mode & S_IRGRP) && !InOurGroups(info.st_gid);
    if (!others && !group) return {};
    char mode[8];
    // Only the permission bits are printed, as four octal digits such as 0644.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("the file holds keys and its mode ") + mode + " lets " + (others ? "every user" : "its group") +
           " read it (chmod 600, or 640 with the service's group)";
}
