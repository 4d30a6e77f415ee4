/*
 * Validates MQTT topic filters, topic names and variable name templates, and matches topics
 * against filters. Filters, topics and matching all split their text into levels with Levels. A
 * wildcard subscription is expected to pass CheckTopicFilter, then CheckNameTemplate with the
 * filter's WildcardCount. Each arriving topic then goes through MatchTopic, whose captures (one
 * per wildcard, in order) fill the template in ExpandNameTemplate.
 */
#include "sources/mqtt/Topics.h"

#include <algorithm>

namespace tarvo::sources::mqtt {

namespace {

// Empty levels are kept: "a//b" gives {"a","","b"}, "a/" gives {"a",""}, and "" gives {""}.
std::vector<std::string> Levels(const std::string& text) {
    std::vector<std::string> levels;
    size_t start = 0;
    for (;;) {
        const size_t slash = text.find('/', start);
        levels.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return levels;
        start = slash + 1;
    }
}

bool CheckCommon(const std::string& text, std::string* reason) {
    if (text.empty()) {
        *reason = "empty";
        return false;
    }
    if (text.size() > 65535) {
        *reason = "longer than 65535 bytes";
        return false;
    }
    if (text.find('\0') != std::string::npos) {
        *reason = "holds a NUL character";
        return false;
    }
    return true;
}

// Reads "{N}" at text[at]; the position after it, or npos when it is not one.
size_t ReadPlaceholder(const std::string& text, size_t at, size_t* number) {
    // at points at the '{'. number is built digit by digit as the scan goes.
    size_t end = at + 1;
    *number = 0;
    // At most four digits are read, so "{12345}" stops on its fifth digit, which is not '}', and
    // gives npos. Example: "{12}" at 0 gives number 12 and returns 4.
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && end - at <= 4)
        *number = *number * 10 + static_cast<size_t>(text[end++] - '0');
    // Refuses "{}" (no digit) and a '{' whose digits run to the end of the text without a '}'.
    if (end == at + 1 || end >= text.size() || text[end] != '}') return std::string::npos;
    return end + 1;
}

}  // namespace

bool CheckTopicFilter(const std::string& filter, std::string* reason) {
    if (!CheckCommon(filter, reason)) return false;
    const std::vector<std::string> levels = Levels(filter);
    for (size_t i = 0; i < levels.size(); ++i) {
        const std::string& level = levels[i];
        // Examples: "a/+/b" and "a/#" pass; "a/b+" fails with the '+' reason and "#/a" with the
        // '#' reason.
        if (level.find_first_of("+#") == std::string::npos) continue;
        if (level == "+") continue;
        if (level == "#" && i + 1 == levels.size()) continue;
        *reason = level.find('#') != std::string::npos ? "'#' must be alone in the last level"
                                                       : "'+' must be alone in its level";
        return false;
    }
    return true;
}

bool CheckTopicName(const std::string& topic, std::string* reason) {
    if (!CheckCommon(topic, reason)) return false;
    if (HasWildcard(topic)) {
        *reason = "a topic holds no wildcard";
        return false;
    }
    return true;
}

bool HasWildcard(const std::string& filter) { return filter.find_first_of("+#") != std::string::npos; }

// Counts levels that are exactly "+" or "#". This equals the number of wildcards only for a filter
// that passed CheckTopicFilter: "a/b+" counts 0.
size_t WildcardCount(const std::string& filter) {
    const std::vector<std::string> levels = Levels(filter);
    return static_cast<size_t>(
        std::count_if(levels.begin(), levels.end(), [](const std::string& l) { return l == "+" || l == "#"; }));
}

bool MatchTopic(const std::string& filter, const std::string& topic, std::vector<std::string>* captures) {
    captures->clear();
    if (!topic.empty() && topic[0] == '$' && !filter.empty() && (filter[0] == '+' || filter[0] == '#')) return false;
    const std::vector<std::string> want = Levels(filter);
    const std::vector<std::string> have = Levels(topic);
    // Example: filter "site/+/temp/#" and topic "site/7/temp/a/b" give captures {"7", "a/b"}; the
    // '#' capture keeps its slashes.
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "#") {
            // Matches the parent level too ("a/#" matches "a"): then it captures nothing.
            std::string rest;
            for (size_t k = i; k < have.size(); ++k) rest += (k == i ? "" : "/") + have[k];
            captures->push_back(rest);
            return true;
        }
        // A topic shorter than the filter fails here unless the filter's next level is '#'.
        if (i >= have.size()) return false;
        if (want[i] == "+") captures->push_back(have[i]);
        else if (want[i] != have[i]) return false;
    }
    // Without a '#', extra topic levels fail: "a/+" does not match "a/b/c".
    return want.size() == have.size();
}

bool CheckNameTemplate(const std::string& nameTemplate, size_t count, std::string* reason) {
    if (nameTemplate.empty()) {
        *reason = "empty";
        return false;
    }
    bool usesCapture = false;
    for (size_t at = 0; at < nameTemplate.size();) {
        const char c = nameTemplate[at];
        // A '}' reached here belongs to no placeholder, because ReadPlaceholder steps past the
        // closing brace of each valid one.
        if (c == '}') {
            *reason = "a '}' without '{N'";
            return false;
        }
        if (c != '{') {
            ++at;
            continue;
        }
        size_t number = 0;
        const size_t next = ReadPlaceholder(nameTemplate, at, &number);
        if (next == std::string::npos) {
            *reason = "'{' must start a place holder such as {1}";
            return false;
        }
        // With count 2, "room-{1}-{2}" passes while "{0}" and "{3}" fail. A placeholder of five or
        // more digits has already failed in ReadPlaceholder.
        if (number < 1 || number > count) {
            *reason = "{" + std::to_string(number) + "} but the filter has " + std::to_string(count) + " wildcard" +
                      (count == 1 ? "" : "s");
            return false;
        }
        usesCapture = true;
        at = next;
    }
    // Without any placeholder, every matched topic would expand to the same name.
    if (!usesCapture) {
        *reason = "names no wildcard ({1}): every topic would give the same name";
        return false;
    }
    return true;
}

std::string ExpandNameTemplate(const std::string& nameTemplate, const std::vector<std::string>& captures) {
    std::string name;
    for (size_t at = 0; at < nameTemplate.size();) {
        size_t number = 0;
        const size_t next = nameTemplate[at] == '{' ? ReadPlaceholder(nameTemplate, at, &number) : std::string::npos;
        // A brace that does not form a placeholder within the captures is copied as it is, so even
        // an unchecked template still expands. Example: "room-{1}" with {"7"} gives "room-7".
        if (next == std::string::npos || number < 1 || number > captures.size()) {
            name += nameTemplate[at++];
            continue;
        }
        name += captures[number - 1];
        at = next;
    }
    return name;
}

}  // namespace tarvo::sources::mqtt
