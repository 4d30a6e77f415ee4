#pragma once
// The settings file: sections "Azure", "VARIABLES" and "CONNECTIONS", and
// the optional "Spool".

#include "cloud/AzureConfig.h"

// Replaces the whole content of config with the file's. Missing keys give
// their defaults; a missing or unreadable file gives the default settings.
// A text value longer than 1023 characters is cut there, and an error record
// names its key. Connections are read up to the highest entry present below
// COUNT, gaps as default connections; more than 4096 of them are refused
// (none is read, and an error record says so).
void ReadConfig(const CString& path, CAzureConfig& config);

// Writes the whole of config to the file in one atomic replacement; keys it
// does not write (comments, unknown keys, entries beyond a COUNT) stay as
// they are. False, and the file unchanged, when it cannot be written or a
// value cannot be stored in it (a text with a line break).
bool WriteConfig(const CString& path, const CAzureConfig& config);
