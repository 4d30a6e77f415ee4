#pragma once
// skyvane-gateway check: reads a settings file the way the module reads it and
// names every problem it finds, one line each, without starting an export.
// No line ever quotes a key, a signature or a password.

#include "tarvo/Config.h"

#include <map>
#include <set>
#include <string>
#include <vector>

// Project name -> the names of its variables, as a runtime knows them.
using KnownVariables = std::map<std::u16string, std::set<std::u16string>>;

// The text the example settings file holds where a key belongs; check names it.
inline constexpr char kPlaceholderKey[] = "PUT-THE-KEY-HERE";

// The variables of a project file (for --simulate).
KnownVariables KnownVariablesOf(const tarvo::RuntimeConfig& project);
// The variables of the runtime the running-object table offers. False with the
// reason when no runtime answers.
bool KnownVariablesOfRuntime(KnownVariables& known, std::string& error);

// Every finding about the settings file at path; empty when it is clean.
// known: the runtime's variables, or null to leave them unchecked.
std::vector<std::string> CheckSettings(const std::string& path, const KnownVariables* known);

// Whether users other than the gateway's can read a settings file that holds
// keys: "" when not, else the line to say. Others' read permission always
// counts; the group's only when the file's group is none of this process's
// groups (a service's own group may read its settings).
std::string SettingsExposure(const std::string& path);
// SettingsExposure for a file that holds keys (a placeholder is none), else "".
std::string ExposedKeys(const std::string& path);
