// The records of changes lost to a full value queue: one of its own for each
// variable's first loss, one summary a second for the rest, the count exact.
#include "frame/QueueLossRecords.h"

#include "ManualTicks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Written {
    std::vector<std::string> listed;  // names of the records of their own
    std::vector<int> summed;          // counts of the summaries
    long long Total() const {
        long long total = static_cast<long long>(listed.size());
        for (int n : summed) total += n;
        return total;
    }
};

Written Collect(const std::vector<std::string>& texts) {
    Written written;
    for (const std::string& text : texts) {
        int count = 0;
        char name[64] = {};
        if (std::sscanf(text.c_str(),
                        "Value change queue full: ... and %d more value changes lost because the queue "
                        "is full",
                        &count) == 1)
            written.summed.push_back(count);
        else if (std::sscanf(text.c_str(), "Value change queue full: Value change for %63s is lost!", name) == 1)
            written.listed.push_back(name);
        else ADD_FAILURE() << "unexpected record: " << text;
    }
    return written;
}

TEST(QueueLossRecords, FirstLossesAreListedTheRestSummedEachSecondAndTheCountIsExact) {
    const struct {
        const char* name;
        int variables;            // distinct variables losing changes
        int lossesEach;           // losses of each within the first second
        ULONGLONG pauseMs;        // then the clock moves on ...
        int lossesAfter;          // ... and each loses this many more
        size_t listed;            // records of their own in all
        std::vector<int> summed;  // the summaries in order
    } cases[] = {
        {"a few variables, one second", 3, 5, 1000, 0, 3, {12}},
        {"more variables than listed a second", 150, 1, 1000, 0, 100, {50}},
        {"within the minute: no second record of its own", 2, 1, 30000, 2, 2, {4}},
        {"a minute later: a record of its own again", 2, 1, 60000, 2, 4, {2}},
    };
    for (const auto& c : cases) {
        CManualTicks ticks;
        std::vector<std::string> texts;
        CQueueLossRecords records([&](const CString& text) { texts.push_back(text.ToUtf8()); });
        const auto loseRound = [&](int times) {
            for (int n = 0; n < times; ++n)
                for (int v = 0; v < c.variables; ++v) records.Lost(CString::Formatted(u"Plant#V%d", v));
        };
        loseRound(c.lossesEach);
        records.Flush();  // the second is not over: nothing summed yet
        ticks.Advance(c.pauseMs);
        loseRound(c.lossesAfter);
        ticks.Advance(CQueueLossRecords::kSummaryMs);
        records.Flush();
        records.Flush(true);  // nothing left to sum
        const Written written = Collect(texts);
        EXPECT_EQ(written.listed.size(), c.listed) << c.name;
        EXPECT_EQ(written.summed, c.summed) << c.name;
        const long long total = static_cast<long long>(c.variables) * (c.lossesEach + c.lossesAfter);
        EXPECT_EQ(records.GetTotal(), total) << c.name;
        EXPECT_EQ(written.Total(), total) << c.name;
    }
}

TEST(QueueLossRecords, AForcedFlushWritesTheSummaryAtOnce) {
    CManualTicks ticks;
    std::vector<std::string> texts;
    CQueueLossRecords records([&](const CString& text) { texts.push_back(text.ToUtf8()); });
    for (int n = 0; n < 4; ++n) records.Lost(u"Plant#Level");
    records.Flush(true);
    EXPECT_EQ(Collect(texts).summed, std::vector<int>{3});
}

}  // namespace
