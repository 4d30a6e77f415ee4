// `spool inspect`: what a folder of spools holds, read without changing it,
// and an exit status that tells sound from damaged from unreadable.
#include "SpoolInspect.h"

#include "spool/SpoolStore.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using corvell::spool::SpoolStore;

constexpr long long kNow = 1'700'000'100'000;

// A spool of three rows committed 100 s before kNow, with rows 1..2 claimed.
void MakeSpool(const std::string& path) {
    corvell::Log log(nullptr);
    corvell::spool::SpoolOptions options;
    options.path = path;
    options.nowMs = [] { return kNow - 100'000; };
    auto store = SpoolStore::Open(options, log);
    ASSERT_TRUE(store);
    std::vector<corvell::Row> rows(3);
    for (auto& row : rows) row.project = u"P", row.variable = u"V";
    ASSERT_TRUE(store->Append(rows));
    ASSERT_TRUE(store->ClaimRange(1, 2));
}

TEST(SpoolInspect, SummarisesSoundSpoolsAndFlagsDamage) {
    struct Case {
        const char* name;
        bool garbage;  // a .db that is not a database
        bool aside;    // a damaged file kept aside
        int status;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"sound",
         false,
         false,
         0,
         {"spool-values.db: 3 rows (3 changes) in 1 groups", "sequences 1..3, oldest 100 s", "-1-2 awaits its answer",
          "check: ok"}},
        {"a file that is not a database", true, false, 1, {"spool-values.db: 3 rows", "broken.db: cannot be read"}},
        {"a damaged file kept aside", false, true, 1, {"spool-values.db.damaged-17: damaged, kept aside (7 bytes)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        MakeSpool(dir.Path("spool-values.db"));
        if (c.garbage) dir.Write("broken.db", std::string(8192, 'x'));
        if (c.aside) dir.Write("spool-values.db.damaged-17", "garbage");
        const auto before = std::filesystem::last_write_time(dir.Path("spool-values.db"));
        std::string out;
        EXPECT_EQ(InspectSpoolFolder(dir.Path(), kNow, out), c.status) << out;
        for (const auto& line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << " in\n" << out;
        EXPECT_EQ(std::filesystem::last_write_time(dir.Path("spool-values.db")), before) << "read only";
        EXPECT_EQ(std::filesystem::exists(dir.Path("broken.db")), c.garbage) << "nothing moved aside";
    }
    std::string out;
    EXPECT_EQ(InspectSpoolFolder("/nonexistent/spool", kNow, out), 2);
    EXPECT_NE(out.find("cannot read"), std::string::npos) << out;
}

}  // namespace
