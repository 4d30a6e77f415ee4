// The module's four exports, the optional spool counters, and its one module object.
#include "frame/ConfigData.h"
#include "frame/MainSkyvane.h"
#include "frame/ModuleLog.h"
#include "res/StringTable.h"

#include "vxhelper/logwriter.h"

#include <algorithm>

#define SKYVANE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void WriteErrorRecord(const CString& text) { CModuleLog::LogError(text); }
void WriteInfoRecord(const CString& text) { CModuleLog::LogInfo(text); }

// While the module is loaded, the helper library's records (message boxes of
// a headless host, a settings file changing its encoding) go to its log.
struct HelperLibraryLog {
    HelperLibraryLog() { VXHelper_SetLogWriters(&WriteErrorRecord, &WriteInfoRecord); }
    ~HelperLibraryLog() { VXHelper_SetLogWriters(nullptr, nullptr); }
};

// In this order: the string table and the log writer exist before the
// module object and go after it.
CStringTableRegistration g_strings(kModuleStrings, kModuleStringCount);
HelperLibraryLog g_helperLibraryLog;
CMainSkyvane g_module;

}  // namespace

SKYVANE_EXPORT int init(CConfigData* context) { return g_module.Init(context); }

SKYVANE_EXPORT int konfig(CConfigData* context) { return g_module.Konfig(context); }

SKYVANE_EXPORT int exec_action(CConfigData* context) { return g_module.ExecAction(context); }

SKYVANE_EXPORT int dll_exit(int unused) { return g_module.DllExit(unused); }

// The counters of the index-th connection's spool and its entity name (cut to
// nameChars - 1, null-ended): 1, or 0 past the last one, with the spool off or
// while the export is stopped. Any thread.
SKYVANE_EXPORT int spool_counters(int index, corvell::SpoolCounters* counters, char16_t* name, int nameChars) {
    if (!counters) return 0;
    CString entity;
    if (!g_module.SpoolCounters(index, *counters, entity)) return 0;
    if (name && nameChars > 0) {
        const int n = std::min(entity.GetLength(), nameChars - 1);
        std::copy(entity.GetString(), entity.GetString() + n, name);
        name[n] = u'\0';
    }
    return 1;
}
