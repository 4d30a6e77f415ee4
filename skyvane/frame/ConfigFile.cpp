#include "frame/ConfigFile.h"

#include "frame/ModuleLog.h"

#include "vxhelper/profile.h"

#include <algorithm>
#include <initializer_list>
#include <set>

namespace {

constexpr LPCWSTR kAzure = u"Azure";
constexpr LPCWSTR kVariables = u"VARIABLES";
constexpr LPCWSTR kConnections = u"CONNECTIONS";
constexpr LPCWSTR kProxyAllowBasic = u"PROXY_ALLOW_BASIC";
constexpr LPCWSTR kSpool = u"Spool";
constexpr int kDefaultSpoolBudgetMB = 1024;
constexpr int kDefaultSpoolSyncMs = 250;
constexpr DWORD kTextChars = 1024;  // text values are read into a buffer of this size
constexpr int kMaxConnections = 4096;

CString Key(LPCWSTR prefix, int index) { return CString::Formatted(u"%s%d", prefix, index); }

// The value of a text key, cut to the buffer the design reads it into; a
// value that does not fit is named in an error record, so that a cut name or
// connection string does not pass unnoticed.
CString ReadText(LPCWSTR section, const CString& key, const CString& path) {
    char16_t buffer[kTextChars];
    const DWORD copied = VX_GetPrivateProfileString(section, key, u"", buffer, kTextChars, path);
    // A value that filled the buffer (a cut keeps surrogate pairs whole, so
    // one less may mean full) is read once more with room to spare, to tell
    // a cut one from one that just fits.
    char16_t probe[kTextChars + 2];
    if (copied + 2 >= kTextChars &&
        VX_GetPrivateProfileString(section, key, u"", probe, kTextChars + 2, path) >= kTextChars)
        CModuleLog::LogError(CString::Formatted(
            u"Settings: the value of %s in section %s is longer than %d characters; only its first %d are used", key,
            section, static_cast<int>(kTextChars - 1), static_cast<int>(kTextChars - 1)));
    return CString(buffer);
}

// The entry number of a key "<prefix><number>" as the readers spell it
// (decimal, no leading zeros), or -1.
long long EntryNumber(const CString& key, LPCWSTR prefix) {
    const CString start(prefix);
    if (key.GetLength() <= start.GetLength() || key.Left(start.GetLength()).CompareNoCase(start) != 0) return -1;
    const CString digits = key.Mid(start.GetLength());
    if (digits.GetLength() > 10 || (digits.GetLength() > 1 && digits[0] == u'0')) return -1;
    long long number = 0;
    for (const char16_t c : digits.View()) {
        if (c < u'0' || c > u'9') return -1;
        number = number * 10 + (c - u'0');
    }
    return number;
}

// The entry numbers below COUNT that the section's keys name. The entries
// read are those up to the highest of them, gaps included; an entry without
// a key of its own is made of defaults only, so beyond the highest there is
// nothing to read. The readers visit the numbers present, so a COUNT of two
// billion with one stray high key does not make two billion items.
std::set<int> EntriesPresent(LPCWSTR section, std::initializer_list<LPCWSTR> prefixes, const CString& path) {
    const int count = VX_GetPrivateProfileInt(section, u"COUNT", 0, path);
    std::set<int> present;
    CStringArray keys;
    VX_GetPrivateProfileKeyNames(section, keys, path);
    for (const CString& key : keys)
        for (const LPCWSTR prefix : prefixes)
            if (const long long number = EntryNumber(key, prefix); number >= 0 && number < count)
                present.insert(static_cast<int>(number));
    return present;
}

// How many entries are read: up to the highest present.
int EntryCount(const std::set<int>& present) { return present.empty() ? 0 : *present.rbegin() + 1; }

// A relative spool folder counts from the settings file's folder; empty stays empty (off).
CString SpoolPath(const CString& folder, const CString& settingsPath) {
    if (folder.IsEmpty() || folder[0] == u'/') return folder;
    const int slash = settingsPath.ReverseFind(u'/');
    return slash < 0 ? folder : settingsPath.Left(slash + 1) + folder;
}

}  // namespace

void ReadConfig(const CString& path, CAzureConfig& config) {
    VX_CPrivateProfileSession session(path);  // the file is parsed once for all keys

    config.m_nIntegrityPeriod = VX_GetPrivateProfileInt(kAzure, u"INTEGRITYPERIOD", 5, path);
    config.m_strProxyDomain = ReadText(kAzure, u"PROXY_DOMAIN", path);
    config.m_strProxyUser = ReadText(kAzure, u"PROXY_USER", path);
    config.m_strProxyPassword = ReadText(kAzure, u"PROXY_PWD", path);
    config.m_bProxyAllowBasic = VX_GetPrivateProfileInt(kAzure, kProxyAllowBasic, 0, path) != 0;

    config.m_strSpoolFolder = ReadText(kSpool, u"FOLDER", path);
    config.m_strSpoolFolder.Trim();
    config.m_strSpoolPath = SpoolPath(config.m_strSpoolFolder, path);
    config.m_nSpoolBudgetMB = std::max(1, VX_GetPrivateProfileInt(kSpool, u"BUDGET_MB", kDefaultSpoolBudgetMB, path));
    config.m_nSpoolSyncMs =
        std::clamp(VX_GetPrivateProfileInt(kSpool, u"SYNC_MS", kDefaultSpoolSyncMs, path), 10, 10000);

    config.m_mapVariables.RemoveAll();
    const std::set<int> variables = EntriesPresent(kVariables, {u"NAME_"}, path);
    // Every entry without a key of its own has the empty name, and all of them make one item.
    if (static_cast<int>(variables.size()) < EntryCount(variables))
        config.m_mapVariables.SetAt(CString(), new CVarItem);
    for (const int i : variables) {
        auto* item = new CVarItem;
        item->m_strName = ReadText(kVariables, Key(u"NAME_", i), path);
        config.m_mapVariables.SetAt(item->m_strName, item);  // a repeated name replaces the older item
    }

    config.m_lstConnections.RemoveAll();
    // Each entry is a connection, gaps included; a list longer than any real
    // installation needs is refused whole.
    const int entries = EntryCount(EntriesPresent(kConnections, {u"CONN_", u"QUEUE_", u"MODE_", u"FORMAT_"}, path));
    if (entries > kMaxConnections) {
        CModuleLog::LogError(CString::Formatted(
            u"Settings: section CONNECTIONS names %d connections, more than the %d allowed; no connection is used",
            entries, kMaxConnections));
        return;
    }
    for (int i = 0; i < entries; ++i) {
        auto* connection = new CConnection;
        connection->m_strConnection = ReadText(kConnections, Key(u"CONN_", i), path);
        connection->m_strQueue = ReadText(kConnections, Key(u"QUEUE_", i), path);
        connection->m_bEventHub = VX_GetPrivateProfileInt(kConnections, Key(u"MODE_", i), 0, path) != 0;
        connection->m_nFormat = VX_GetPrivateProfileInt(kConnections, Key(u"FORMAT_", i), 0, path);
        config.m_lstConnections.AddTail(connection);
    }
}

bool WriteConfig(const CString& path, const CAzureConfig& config) {
    VX_CPrivateProfileSession session(path);  // all keys reach the file in one replacement
    bool ok = VX_WritePrivateProfileInt(kAzure, u"INTEGRITYPERIOD", config.m_nIntegrityPeriod, path);
    ok = VX_WritePrivateProfileString(kAzure, u"PROXY_DOMAIN", config.m_strProxyDomain, path) && ok;
    ok = VX_WritePrivateProfileString(kAzure, u"PROXY_USER", config.m_strProxyUser, path) && ok;
    ok = VX_WritePrivateProfileString(kAzure, u"PROXY_PWD", config.m_strProxyPassword, path) && ok;
    // Optional: a file without the key gets none while it stays off.
    if (config.m_bProxyAllowBasic || VX_GetPrivateProfileInt(kAzure, kProxyAllowBasic, 0, path) != 0)
        ok = VX_WritePrivateProfileInt(kAzure, kProxyAllowBasic, config.m_bProxyAllowBasic ? 1 : 0, path) && ok;

    // The section is written only when the spool is on; a file without it stays without it.
    if (!config.m_strSpoolFolder.IsEmpty()) {
        ok = VX_WritePrivateProfileString(kSpool, u"FOLDER", config.m_strSpoolFolder, path) && ok;
        ok = VX_WritePrivateProfileInt(kSpool, u"BUDGET_MB", config.m_nSpoolBudgetMB, path) && ok;
        ok = VX_WritePrivateProfileInt(kSpool, u"SYNC_MS", config.m_nSpoolSyncMs, path) && ok;
    }

    int written = 0;
    for (const auto& [key, item] : config.m_mapVariables)
        ok = VX_WritePrivateProfileString(kVariables, Key(u"NAME_", written++), item->m_strName, path) && ok;
    ok = VX_WritePrivateProfileInt(kVariables, u"COUNT", written, path) && ok;

    written = 0;
    for (const CConnection* connection : config.m_lstConnections) {
        ok = VX_WritePrivateProfileString(kConnections, Key(u"CONN_", written), connection->m_strConnection, path) &&
             ok;
        ok = VX_WritePrivateProfileString(kConnections, Key(u"QUEUE_", written), connection->m_strQueue, path) && ok;
        ok = VX_WritePrivateProfileInt(kConnections, Key(u"MODE_", written), connection->m_bEventHub ? 1 : 0, path) &&
             ok;
        ok = VX_WritePrivateProfileInt(kConnections, Key(u"FORMAT_", written), connection->m_nFormat, path) && ok;
        ++written;
    }
    ok = VX_WritePrivateProfileInt(kConnections, u"COUNT", written, path) && ok;

    // All or nothing: a file with some keys new and others stale would read as other settings.
    if (!ok) {
        session.Discard();
        return false;
    }
    return session.Commit();
}
