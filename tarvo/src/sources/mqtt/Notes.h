#pragma once
// Notes about bad messages for the runtime's log, at most one per period: a
// broker that sends a malformed payload many times a second must not flood
// the log. The notes left out are counted in the next one.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tarvo::sources::mqtt {

class NoteLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit NoteLimiter(std::chrono::milliseconds period = std::chrono::seconds(10),
                         std::function<Clock::time_point()> now = Clock::now)
        : m_period(period), m_now(std::move(now)) {}

    // The line to log for this note, or none when it is left out.
    std::optional<std::string> Take(const std::string& text) {
        const auto now = m_now();
        if (m_noted && now - m_last < m_period) {
            ++m_leftOut;
            return std::nullopt;
        }
        std::string line = text;
        if (m_leftOut) line += " (" + std::to_string(m_leftOut) + " more since the last note)";
        m_noted = true;
        m_last = now;
        m_leftOut = 0;
        return line;
    }

private:
    std::chrono::milliseconds m_period;
    std::function<Clock::time_point()> m_now;
    bool m_noted = false;
    Clock::time_point m_last;
    unsigned long long m_leftOut = 0;
};

}  // namespace tarvo::sources::mqtt
