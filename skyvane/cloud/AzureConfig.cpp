/*
 * Copies one configuration into another: the variables and connections are duplicated item by item
 * as new objects, then the integrity, proxy and spool settings are copied over.
 */
#include "cloud/AzureConfig.h"

CAzureConfig& CAzureConfig::operator=(const CAzureConfig& other) {
    // Assigning to itself must stop here, because the RemoveAll calls would otherwise empty the
    // very lists that are about to be copied from.
    if (this == &other) return *this;
    m_mapVariables.RemoveAll();
    for (const auto& [key, item] : other.m_mapVariables) m_mapVariables.SetAt(key, new CVarItem(*item));
    m_lstConnections.RemoveAll();
    for (const CConnection* connection : other.m_lstConnections) m_lstConnections.AddTail(new CConnection(*connection));
    m_nIntegrityPeriod = other.m_nIntegrityPeriod;
    m_strProxyDomain = other.m_strProxyDomain;
    m_strProxyUser = other.m_strProxyUser;
    m_strProxyPassword = other.m_strProxyPassword;
    m_bProxyAllowBasic = other.m_bProxyAllowBasic;
    m_strSpoolFolder = other.m_strSpoolFolder;
    m_strSpoolPath = other.m_strSpoolPath;
    m_nSpoolBudgetMB = other.m_nSpoolBudgetMB;
    m_nSpoolSyncMs = other.m_nSpoolSyncMs;
    return *this;
}
