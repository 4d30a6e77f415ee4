/*
 * Lists a folder once and splits its entries into spool databases and damaged files kept aside,
 * then writes one report line per file in sorted order. Each database is opened through
 * SpoolStore::Inspect, which supplies an integrity check and statistics. The results are folded
 * into the exit status: any unreadable or damaged file raises it to 1, and only a failed directory
 * read returns 2.
 */
#include "SpoolInspect.h"

#include "spool/SpoolStore.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

int InspectSpoolFolder(const std::string& folder, long long nowMs, std::string& out) {
    std::error_code error;
    std::vector<fs::path> spools, aside;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // Damaged copies are recognised by the marker anywhere in the name, and names that also
        // contain -wal are left out of the aside list.
        if (name.find(".damaged-") != std::string::npos) {
            if (name.find("-wal") == std::string::npos) aside.push_back(entry.path());
        } else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".db") == 0) {
            spools.push_back(entry.path());
        }
    }
    // The error is checked only after the loop, because a failed open leaves the iterator at its
    // end and the loop body never runs.
    if (error) {
        out += "spool inspect: cannot read '" + folder + "': " + error.message() + "\n";
        return 2;
    }
    // Sorting makes the report order independent of the order in which the directory yields
    // entries.
    std::sort(spools.begin(), spools.end());
    std::sort(aside.begin(), aside.end());
    int status = 0;
    for (const auto& path : spools) {
        const auto found = corvell::spool::SpoolStore::Inspect(path.string());
        out += path.filename().string() + ": ";
        if (!found.opened) {
            out += "cannot be read: " + found.error + "\n";
            status = 1;
            continue;
        }
        const auto& c = found.check;
        const auto& s = found.stats;
        // The age is in whole seconds and clamped at zero when the oldest timestamp lies ahead of
        // nowMs; for example, nowMs 10500 and oldestMs 4000 give 6 s. An oldestMs of zero gives 0.
        const long long age = s.oldestMs ? std::max(0LL, nowMs - s.oldestMs) / 1000 : 0;
        out += std::to_string(c.rows) + " rows (" + std::to_string(c.changes) + " changes) in " +
               std::to_string(c.groups) + " groups, " + std::to_string(s.bytes) + " bytes";
        if (c.rows > 0)
            out += ", sequences " + std::to_string(c.firstSequence) + ".." + std::to_string(c.lastSequence) +
                   ", oldest " + std::to_string(age) + " s";
        // The epoch is shown as the MessageId built with zero for the other two fields, cut to its
        // first 16 characters.
        out += "; epoch " + corvell::spool::SpoolStore::MessageId(s.epoch, 0, 0).substr(0, 16);
        if (found.claim)
            out += "; message " + found.claim->messageId + " awaits its answer (" +
                   std::to_string(found.claim->attempts) + " attempts)";
        out += "; check: " + c.integrity;
        if (c.badGroups > 0) out += ", " + std::to_string(c.badGroups) + " groups fail their checksum";
        out += "\n";
        // An integrity result other than ok, or any bad group, marks the run as damaged, but the
        // remaining files are still reported.
        if (c.integrity != "ok" || c.badGroups > 0) status = 1;
    }
    if (spools.empty()) out += "no spool in '" + folder + "'\n";
    for (const auto& path : aside) {
        out += path.filename().string() + ": damaged, kept aside (" + std::to_string(fs::file_size(path, error)) +
               " bytes)\n";
        status = 1;
    }
    return status;
}
