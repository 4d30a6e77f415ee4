#pragma once
// The module's one contact with the Azure client library libCorvell.so: loads
// it at run time, creates its instance with the proxy settings, forwards the
// row operations, and is the logger through which the library writes into the
// module's log. Used by the worker thread only, except CancelSends and
// SpoolCounters, which any thread may call; the logger operations may be
// called from any thread and touch no field.

#include "corvell/AzureInstance.h"
#include "platform/library.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/types.h"

#include <string>

class CAzureComm : public corvell::ILogger {
public:
    // The library is looked for in wrapperDir (ending in "/"); empty means the
    // directory this module was loaded from.
    explicit CAzureComm(const CString& wrapperDir = CString());
    virtual ~CAzureComm();
    CAzureComm(const CAzureComm&) = delete;
    CAzureComm& operator=(const CAzureComm&) = delete;

    // Loads the library (once) and creates the instance (once). The password
    // is the stored, enciphered hexadecimal form; it is deciphered only for
    // the creating call. bProxyAllowBasic lets a plain http:// proxy have them
    // by Basic authentication; a library without that choice keeps it off,
    // and the log says so. True when an instance exists afterwards.
    bool Init(const CString& strProxyDomain, const CString& strProxyUser, const CString& strProxyPassword,
              bool bProxyAllowBasic = false);
    // Turns the library's spool on for the instance Init creates (call it
    // before Init). An empty folder leaves it off. A library without the
    // spool, or a folder it cannot use, leaves it off with a record; rows are
    // then sent directly as without the setting.
    void SetSpool(const CString& strFolder, ULONGLONG budgetBytes, DWORD syncMs);
    // Destroys the instance and unloads the library; harmless when repeated.
    void Exit();

    // One connection's spool counters: false past the last one, or with the
    // spool off or unknown to the library. Any thread, while the instance lives.
    bool SpoolCounters(int index, corvell::SpoolCounters& counters, CString& strEntity);

    // Without an instance these return false and call nothing.
    bool BeginOnlineRows(const CString& strConnection, const CString& strQueue, bool bEventHub, int nFormat);
    // strKey is the variable key "project#variable"; time is seconds since
    // 1970-01-01 UTC and must fit the library's unsigned 32 bits.
    bool AddOnlineRow(const CString& strKey, double dValue, const CString& strValue, bool bIsString, LONGLONG time,
                      WORD wMilliseconds, DWORD dwStatusLow, DWORD dwStatusHigh);
    bool SendOnlineRows();
    // The rows of the last SendOnlineRows the service accepted; -1 when the
    // library cannot tell (an older one).
    LONGLONG DeliveredRows();
    // Any thread: aborts the library's request in flight and makes every
    // later send fail at once, also of an instance created after the call.
    // Without the library's cancel entry point the request runs to its bound.
    void CancelSends();

    // corvell::ILogger: records of the module's log.
    void LogError(const char16_t* pszText) override;
    void LogInfo(const char16_t* pszText) override;
    bool IsInfoEnabled() override;

private:
    corvell::IAzureInstance* CreateInstance(const CString& strProxyDomain, const CString& strProxyUser,
                                            const CString& strProxyPassword);

    PFN_CreateAzureInstance m_pfnCreate = nullptr;
    PFN_DestroyAzureInstance m_pfnDestroy = nullptr;
    PFN_CorvellCancelSends m_pfnCancel = nullptr;           // optional
    PFN_CorvellDeliveredRows m_pfnDelivered = nullptr;      // optional
    PFN_CorvellAllowBasicProxy m_pfnAllowBasic = nullptr;   // optional
    PFN_CorvellSpoolCounters m_pfnSpoolCounters = nullptr;  // optional; null: the spool is off or unknown
    CString m_strSpoolFolder;                               // empty: the spool is off
    ULONGLONG m_spoolBudget = 0;
    DWORD m_spoolSyncMs = 250;
    HMODULE m_hWrapper = nullptr;
    // Written on the worker thread under m_csInstance, read there without it.
    corvell::IAzureInstance* m_pInstance = nullptr;
    // guards m_pInstance's creation and destruction against CancelSends and
    // SpoolCounters, m_pfnSpoolCounters, and m_bCancelled
    CCriticalSection m_csInstance;
    bool m_bCancelled = false;
    CString m_strWrapperDir;   // empty: this module's directory
    std::u16string m_project;  // the project part of the row being added
};
