#pragma once
// The records of value changes lost to a full value queue. A stalled target
// can make the queue turn away thousands of changes a second; a record each
// would flood the log's bounded queue and push out the records that say why.
// So the first loss of each variable within a minute gets the usual record
// of its own (at most kListedPerSecond of them a second), and the other
// losses are summed in one record a second. The count stays exact.
//
// Threads: the window thread only.

#include "platform/text.h"
#include "platform/types.h"

#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

class CQueueLossRecords {
public:
    static constexpr ULONGLONG kSummaryMs = 1000;
    static constexpr ULONGLONG kListedPeriodMs = 60000;
    static constexpr int kListedPerSecond = 100;
    using Writer = std::function<void(const CString& text)>;

    explicit CQueueLossRecords(Writer writer) : m_writer(std::move(writer)) {}

    // One change of the variable was lost.
    void Lost(const CString& strName);
    // Writes the summary of the losses not written one by one once their
    // second is over; bForce: at once (the export stops).
    void Flush(bool bForce = false);
    LONGLONG GetTotal() const { return m_nTotal; }

private:
    Writer m_writer;
    std::unordered_set<std::u16string> m_listed;  // variables with a record of their own in this period
    ULONGLONG m_listedSince = 0;                  // start of the period of m_listed
    ULONGLONG m_secondSince = 0;                  // start of the second of m_nUnlisted
    int m_nListedThisSecond = 0;
    int m_nUnlisted = 0;  // losses of this second not written one by one
    LONGLONG m_nTotal = 0;
};
