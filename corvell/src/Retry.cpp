/*
 * Turns an HTTP answer, or the lack of one, into a retry decision, reads any wait the service
 * asked for, cuts a service's error body down to one printable line, and computes jittered
 * exponential back-off delays. Classify decides whether a response is accepted, worth retrying,
 * unauthorized, too large or final. RetryAfter and Backoff::Delay then supply the wait before the
 * next attempt. ServiceErrorText prefers the text inside a Detail element and undoes its XML
 * entities.
 */
#include "private/Retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvell {

namespace {

std::string Lower(std::string s) {
    // Passing each byte as unsigned char keeps tolower defined for bytes above 0x7F.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The longest wait a service may ask for: a day.
constexpr double kLongestWaitMs = 86400.0 * 1000;

std::optional<double> ParseNumber(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Trailing text, infinities, NaN and negatives all give no value, so "1.5s" and "-2" both
    // yield nullopt.
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < 0) return std::nullopt;
    return value;
}

// The five predefined entities; the error document uses no others.
std::string XmlUnescape(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& [entity, c] : kEntities) {
                if (text.compare(i, std::strlen(entity), entity) == 0) {
                    out.push_back(c);
                    // The loop's own ++i then steps past the entity's last character: "&lt;" found
                    // at i=3 leaves i=6, and the next read is at 7.
                    i += std::strlen(entity) - 1;
                    replaced = true;
                    break;
                }
            }
        }
        // An ampersand that starts no known entity is copied as it is.
        if (!replaced) out.push_back(text[i]);
    }
    return out;
}

}  // namespace

Outcome Classify(const HttpResponse& response) {
    // Status 0 means no HTTP answer. A TLS refusal is final before the libcurl code is even looked
    // at; resolve, connect, timeout, send, receive and HTTP/2 errors are transient.
    if (response.status == 0) {
        if (response.tlsFailure) return Outcome::Permanent;
        switch (static_cast<CURLcode>(response.curlCode)) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM: return Outcome::Transient;
        default: return Outcome::Permanent;
        }
    }
    const long status = response.status;
    if (status >= 200 && status < 300) return Outcome::Accepted;
    if (status == 401) return Outcome::Unauthorized;
    if (status == 413) return Outcome::TooLarge;
    if (status == 403) {
        // 403 covers both a full entity or quota and an oversized message; only
        // the latter is cured by splitting.
        const std::string body = Lower(response.body);
        const bool oversized = body.find("too large") != std::string::npos ||
                               body.find("message size") != std::string::npos ||
                               body.find("size limit") != std::string::npos;
        const bool quota = body.find("quota") != std::string::npos || body.find("entity size") != std::string::npos;
        // A body that mentions both a size limit and a quota counts as permanent, e.g. "message
        // size exceeds quota".
        return oversized && !quota ? Outcome::TooLarge : Outcome::Permanent;
    }
    switch (status) {
    case 408:
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return Outcome::Transient;
    default: return Outcome::Permanent;
    }
}

std::optional<std::chrono::milliseconds> RetryAfter(const HttpResponse& response) {
    // The millisecond headers are checked before retry-after. If one does not parse, the next name
    // is tried.
    for (const char* name : {"retry-after-ms", "x-ms-retry-after-ms"}) {
        const auto it = response.headers.find(name);
        if (it == response.headers.end()) continue;
        // Clamped while still a double: a huge value converted as it is would not fit.
        if (const auto ms = ParseNumber(it->second))
            return std::chrono::milliseconds(static_cast<long long>(std::min(*ms, kLongestWaitMs)));
    }
    const auto it = response.headers.find("retry-after");
    if (it != response.headers.end()) {
        // Seconds; an HTTP date is not used by the service and falls back to back-off.
        if (const auto seconds = ParseNumber(it->second))
            return std::chrono::milliseconds(static_cast<long long>(std::min(*seconds * 1000, kLongestWaitMs)));
    }
    return std::nullopt;
}

std::string ServiceErrorText(const HttpResponse& response) {
    std::string text = response.body;
    const auto open = text.find("<Detail>");
    const auto close = text.find("</Detail>");
    if (open != std::string::npos && close != std::string::npos && close > open)
        text = XmlUnescape(text.substr(open + 8, close - open - 8));
    std::string line;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // A run of control characters such as line breaks or tabs becomes a single space, and none
        // is added at the start.
        if (u < 0x20 || u == 0x7F) {
            if (!line.empty() && line.back() != ' ') line.push_back(' ');
        } else {
            line.push_back(c);
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::chrono::milliseconds Backoff::Delay(int attempt) {
    std::uniform_real_distribution<double> jitter(0.8, 1.3);
    // The exponent stops at 30 so the power stays bounded. With m_first at 800 ms and attempt 2,
    // base is 3200, and the jitter gives 2560 to 4160 before m_cap applies.
    const double base = static_cast<double>(m_first.count()) * std::pow(2.0, std::min(attempt, 30));
    const double delay = std::min(base * jitter(m_random), static_cast<double>(m_cap.count()));
    return std::chrono::milliseconds(static_cast<long long>(delay));
}

}  // namespace corvell
