/*
 * Binds a shared library's entry points to member function pointers, which the class's thin
 * wrappers then call. Load first drops any earlier library, then resolves the four required
 * exports by name; the spool counters export is optional. Unload clears every pointer together
 * with the handle, so a failed Load leaves no pointer set.
 */
#include "SkyvaneModule.h"

bool CSkyvaneModule::Load(const CString& path, CString& error) {
    // Unloading first lets Load be called again on the same object without keeping the earlier
    // handle open.
    Unload();
    // A name without a slash would make the loader search the library path.
    const CString file = path.Find(u'/') < 0 ? u"./" + path : path;
    m_hModule = LoadLibrary(file);
    if (!m_hModule) {
        error = u"cannot load the module '" + path + u"': " + GetLoaderError();
        return false;
    }
    struct Export {
        const char* name;
        void** slot;
    };
    const Export exports[] = {{"init", reinterpret_cast<void**>(&m_pfnInit)},
                              {"konfig", reinterpret_cast<void**>(&m_pfnKonfig)},
                              {"exec_action", reinterpret_cast<void**>(&m_pfnExecAction)},
                              {"dll_exit", reinterpret_cast<void**>(&m_pfnDllExit)}};
    for (const Export& entry : exports) {
        *entry.slot = GetProcAddress(m_hModule, entry.name);
        // Any missing required export unloads the library again, so no pointer from a partial bind
        // stays set.
        if (!*entry.slot) {
            error = u"the module '" + path + u"' lacks the export '" + CString::FromUtf8(entry.name) + u"'";
            Unload();
            return false;
        }
    }
    // A null result here is no error; SpoolCounters then reports false.
    m_pfnSpoolCounters = reinterpret_cast<SpoolCountersFn>(GetProcAddress(m_hModule, "spool_counters"));
    return true;
}

bool CSkyvaneModule::SpoolCounters(int index, corvell::SpoolCounters& counters, std::string& entity) const {
    if (!m_pfnSpoolCounters) return false;
    // The buffer is zero-filled so the name ends in a terminator even if the export writes
    // nothing, and the capacity passed matches the array.
    char16_t name[261] = {};
    if (!m_pfnSpoolCounters(index, &counters, name, 261)) return false;
    entity = CString(name).ToUtf8();
    return true;
}

void CSkyvaneModule::Unload() {
    if (m_hModule) FreeLibrary(m_hModule);
    m_hModule = nullptr;
    m_pfnInit = m_pfnKonfig = m_pfnExecAction = nullptr;
    m_pfnDllExit = nullptr;
    m_pfnSpoolCounters = nullptr;
}
