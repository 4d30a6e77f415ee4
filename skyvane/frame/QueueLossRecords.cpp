/*
 * Lost counts every loss and gives a variable's first loss each minute its own record while the
 * second's budget lasts; other losses go into a sum that Flush writes when the second ends or when
 * forced.
 */
#include "frame/QueueLossRecords.h"

#include "platform/ticks.h"

void CQueueLossRecords::Lost(const CString& strName) {
    ++m_nTotal;
    Flush();
    const ULONGLONG now = GetTickCount64();
    if (now - m_listedSince >= kListedPeriodMs) {
        m_listed.clear();
        m_listedSince = now;
    }
    // The insert runs only while budget remains, so a variable refused by the per-second cap stays
    // unmarked and can still get its own record later in the minute.
    if (m_nListedThisSecond < kListedPerSecond && m_listed.insert(strName.Str()).second) {
        ++m_nListedThisSecond;
        m_writer(CString::Formatted(u"Value change queue full: Value change for %s is lost!", strName));
        return;
    }
    ++m_nUnlisted;
}

void CQueueLossRecords::Flush(bool bForce) {
    const ULONGLONG now = GetTickCount64();
    if (!bForce && now - m_secondSince < kSummaryMs) return;
    if (m_nUnlisted > 0) {
        m_writer(
            CString::Formatted(u"Value change queue full: ... and %d more value changes lost because the queue is full",
                               m_nUnlisted));
    }
    m_nUnlisted = 0;
    m_nListedThisSecond = 0;
    m_secondSince = now;
}
