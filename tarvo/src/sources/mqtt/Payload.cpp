/*
 * Turns an MQTT payload into a variable's number or text according to its PayloadRule. In the
 * whole-payload form the payload is read as decimal text or taken as UTF-8 text. In the JSON form
 * the payload is parsed once, the field path from SplitFieldPath is followed by Find, and the
 * field is converted by the variable's type. When a time field is set, ReadTimeStamp brings both
 * ISO text and epoch milliseconds to a local OLE DATE through EpochMsToLocalOleDate. Each failure
 * returns false with a short reason meant for the log.
 */
#include "sources/mqtt/Payload.h"

#include "platform/text.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

#include <charconv>
#include <cmath>
#include <ctime>

namespace tarvo::sources::mqtt {

namespace {

std::string_view Trimmed(std::string_view text) {
    // Text that is only blanks, tabs and line breaks trims to an empty view, which ParseNumber
    // then refuses.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

bool ParseNumber(std::string_view text, double* number) {
    text = Trimmed(text);
    // The leading '+' is stripped by hand because std::from_chars does not accept one. Trailing
    // text such as "12abc" fails the end check, and infinities or NaN, which from_chars does
    // parse, are refused by isfinite.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *number);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(*number);
}

std::string Joined(const std::vector<std::string>& path) {
    std::string text;
    for (const std::string& part : path) text += (text.empty() ? "" : ".") + part;
    return text;
}

// The value at path inside object; undefined when a part is missing or a
// step is not an object.
QJsonValue Find(const QJsonObject& object, const std::vector<std::string>& path) {
    // An empty path yields the object itself, which ReadPayload then refuses because it is an
    // object.
    QJsonValue value = object;
    for (const std::string& part : path) {
        if (!value.isObject()) return QJsonValue(QJsonValue::Undefined);
        value = value.toObject().value(QString::fromStdString(part));
    }
    return value;
}

}  // namespace

bool SplitFieldPath(const std::string& path, std::vector<std::string>* parts) {
    // Example: "a.b" gives {"a","b"}, while "a." fails on its empty last part. parts is cleared
    // first, and on failure it still holds the parts read before the empty one.
    parts->clear();
    size_t start = 0;
    for (;;) {
        const size_t dot = path.find('.', start);
        const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (part.empty()) return false;
        parts->push_back(part);
        if (dot == std::string::npos) return true;
        start = dot + 1;
    }
}

DATE EpochMsToLocalOleDate(double epochMs) {
    // floor keeps the fraction of a second non-negative even before 1970. tm_gmtoff is the offset
    // at that very moment, so daylight saving follows the date. 25569 is the OLE day count of
    // 1970-01-01. Example at offset 0: 43200000 ms is 43200 s, giving 25569 + 0.5 = 25569.5.
    const double seconds = std::floor(epochMs / 1000);
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm local{};
    localtime_r(&whole, &local);
    // The local offset of that moment, then days since 1899-12-30.
    const double localSeconds = seconds + static_cast<double>(local.tm_gmtoff) + (epochMs / 1000 - seconds);
    return 25569.0 + localSeconds / 86400.0;
}

bool ReadTimeStamp(std::string_view text, bool isNumber, double number, DATE* time) {
    if (isNumber) {
        // A number stamp must be finite and not negative; text goes to Qt's ISO reader with
        // milliseconds.
        if (!std::isfinite(number) || number < 0) return false;
        *time = EpochMsToLocalOleDate(number);
        return true;
    }
    const QDateTime parsed =
        QDateTime::fromString(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
    if (!parsed.isValid()) return false;
    *time = EpochMsToLocalOleDate(static_cast<double>(parsed.toMSecsSinceEpoch()));
    return true;
}

bool ReadPayload(const PayloadRule& rule, std::string_view payload, PayloadValue* value, std::string* reason) {
    // isText and time are written before any check, so they change even when the payload is
    // refused. time stays 0 when the rule has no time field.
    value->isText = rule.isText;
    value->time = 0;
    if (rule.form == PayloadForm::Whole) {
        if (rule.isText) {
            value->text = Utf8ToUtf16(std::string(payload));
            return true;
        }
        if (ParseNumber(payload, &value->number)) return true;
        *reason = "not a number";
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument document =
        QJsonDocument::fromJson(QByteArray::fromRawData(payload.data(), static_cast<qsizetype>(payload.size())),
                                &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *reason = "not a JSON object";
        return false;
    }
    const QJsonObject object = document.object();
    const QJsonValue field = Find(object, rule.field);
    if (field.isUndefined() || field.isNull() || field.isObject() || field.isArray()) {
        *reason = "no field '" + Joined(rule.field) + "'";
        return false;
    }
    // A text variable takes any scalar. A number is written with 17 significant digits so it reads
    // back exactly, so 0.1 becomes "0.10000000000000001". A bool becomes "true" or "false".
    if (rule.isText) {
        if (field.isString()) value->text = field.toString().toStdU16String();
        else if (field.isDouble()) value->text = QString::number(field.toDouble(), 'g', 17).toStdU16String();
        else value->text = field.toBool() ? u"true" : u"false";
    } else if (field.isDouble()) {
        value->number = field.toDouble();
    } else if (field.isBool()) {
        value->number = field.toBool() ? 1 : 0;
    } else {
        *reason = "field '" + Joined(rule.field) + "' is not a number";
        return false;
    }
    if (!rule.timeField.empty()) {
        const QJsonValue stamp = Find(object, rule.timeField);
        const QByteArray text = stamp.toString().toUtf8();
        if (!(stamp.isString() || stamp.isDouble()) ||
            !ReadTimeStamp(std::string_view(text.data(), static_cast<size_t>(text.size())), stamp.isDouble(),
                           stamp.toDouble(), &value->time)) {
            *reason = "bad time stamp in '" + Joined(rule.timeField) + "'";
            return false;
        }
    }
    return true;
}

}  // namespace tarvo::sources::mqtt
