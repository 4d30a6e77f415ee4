#pragma once
// Topic filters and the names a wildcard subscription gives the variables it
// finds: "{1}" in a name template is what the filter's first wildcard ("+" or
// "#") matched in the topic, "{2}" the second, and so on.

#include <string>
#include <vector>

namespace tarvo::sources::mqtt {

// A filter as brokers accept it: levels split by '/', "+" alone in a level,
// "#" alone in the last level, no NUL, at most 65535 bytes. False with the
// reason.
bool CheckTopicFilter(const std::string& filter, std::string* reason);
// A topic a client may publish to: no wildcard.
bool CheckTopicName(const std::string& topic, std::string* reason);
bool HasWildcard(const std::string& filter);

// The parts of topic that the wildcards of filter matched, in order; false
// when the topic does not match. A topic starting with '$' matches no filter
// starting with a wildcard.
bool MatchTopic(const std::string& filter, const std::string& topic, std::vector<std::string>* captures);

// Checks a template against a filter with count wildcards: every "{N}" within
// 1..count, and braces only in such places. False with the reason.
bool CheckNameTemplate(const std::string& nameTemplate, size_t count, std::string* reason);
// The name for these captures (a checked template).
std::string ExpandNameTemplate(const std::string& nameTemplate, const std::vector<std::string>& captures);

size_t WildcardCount(const std::string& filter);

}  // namespace tarvo::sources::mqtt
