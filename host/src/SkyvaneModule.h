#pragma once
// libSkyvane.so loaded at run time, as a host loads a protocol module: by
// path, its four exports looked up by name (and the optional spool counters).

#include "platform/library.h"
#include "platform/text.h"

#include "corvell/AzureInstance.h"

#include <string>

class CConfigData;

class CSkyvaneModule {
public:
    CSkyvaneModule() = default;
    ~CSkyvaneModule() { Unload(); }
    CSkyvaneModule(const CSkyvaneModule&) = delete;
    CSkyvaneModule& operator=(const CSkyvaneModule&) = delete;

    // Loads the library and finds init, konfig, exec_action and dll_exit.
    // False with one line naming the file and the cause.
    bool Load(const CString& path, CString& error);
    void Unload();
    bool IsLoaded() const { return m_hModule != nullptr; }

    int Init(CConfigData* context) const { return m_pfnInit(context); }
    int Konfig(CConfigData* context) const { return m_pfnKonfig(context); }
    int ExecAction(CConfigData* context) const { return m_pfnExecAction(context); }
    int DllExit(int unused) const { return m_pfnDllExit(unused); }
    // The optional spool_counters export: false past the last connection,
    // with the spool off, or from a module without it.
    bool SpoolCounters(int index, corvell::SpoolCounters& counters, std::string& entity) const;

private:
    using ContextFn = int (*)(CConfigData*);
    using ExitFn = int (*)(int);

    HMODULE m_hModule = nullptr;
    ContextFn m_pfnInit = nullptr;
    ContextFn m_pfnKonfig = nullptr;
    ContextFn m_pfnExecAction = nullptr;
    ExitFn m_pfnDllExit = nullptr;
    using SpoolCountersFn = int (*)(int, corvell::SpoolCounters*, char16_t*, int);
    SpoolCountersFn m_pfnSpoolCounters = nullptr;  // optional
};
