#pragma once
// Checks shared by the spool's store tests.

#include <gtest/gtest.h>

#include "spool/SpoolStore.h"

// The changes the stored rows stand for plus those sent and dropped equal
// everything committed (a conflated row stands for the changes folded into
// it), and the check's rows are the store's.
inline void ExpectAccounted(corvell::spool::SpoolStore& store) {
    const auto stats = store.Stats();
    const auto check = store.Verify();
    EXPECT_EQ(check.badGroups, 0u);
    EXPECT_EQ(check.changes + stats.sent + stats.droppedBudget + stats.droppedDamaged + stats.droppedRefused,
              stats.committed);
    EXPECT_EQ(check.rows, stats.rows);
}
