#pragma once
// `skyvane-gateway spool inspect DIR`: a summary and check of every spool
// database in a folder, read without changing anything.

#include <string>

// Appends the report to out; returns the exit status: 0 all sound, 1 a file
// or group is damaged (or damaged files are kept aside), 2 the folder cannot
// be read.
int InspectSpoolFolder(const std::string& folder, long long nowMs, std::string& out);
