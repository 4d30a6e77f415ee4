#pragma once
// How a variable's value is taken from an MQTT message's payload: the whole
// payload as a number or a text, or a field of a JSON object, with an
// optional field holding the sender's own time stamp.

#include "automation/variant.h"

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::sources::mqtt {

enum class PayloadForm {
    Whole,  // the payload itself: a number (decimal text) or, for text variables, the text
    Json,   // a field of a JSON object
};

struct PayloadRule {
    PayloadForm form = PayloadForm::Whole;
    bool isText = false;                 // the variable's type
    std::vector<std::string> field;      // Json: the path, "data.temperature" as {"data", "temperature"}
    std::vector<std::string> timeField;  // empty: the change's time is the arrival time
};

// Splits "a.b.c" into its parts; false for an empty part ("a..b", ".a", "").
bool SplitFieldPath(const std::string& path, std::vector<std::string>* parts);

struct PayloadValue {
    bool isText = false;
    double number = 0;
    std::u16string text;
    DATE time = 0;  // OLE DATE, local time; 0: none given
};

// Reads one payload by its rule; false with a short reason ("not a number",
// "not a JSON object", "no field 'data.temperature'", "bad time stamp") when
// the payload does not fit. A number variable takes a JSON number or true/false
// (1/0); a text variable takes a JSON text, or a number written as text.
bool ReadPayload(const PayloadRule& rule, std::string_view payload, PayloadValue* value, std::string* reason);

// A time stamp as senders write it: ISO 8601 text (a zone or Z, or local time
// without one) or milliseconds since 1970 as a number. The OLE DATE in local
// time; false when it is neither.
bool ReadTimeStamp(std::string_view text, bool isNumber, double number, DATE* time);

// Milliseconds since 1970 (UTC) as an OLE DATE in local time.
DATE EpochMsToLocalOleDate(double epochMs);

}  // namespace tarvo::sources::mqtt
