#pragma once
// What the runtime's sources (devices and brokers it reads, named in the
// project file) report: the status bits they set on their variables, and the
// state shown by `tarvo-ctl sources`.

#include "automation/variant.h"
#include "platform/types.h"

#include <string>

namespace tarvo {

// Status bits a source sets on a variable, in the 64-bit status every change
// carries. A failing source keeps a variable's last value and sets the bit;
// the next good reading clears it. Other bits of the status are left alone.
constexpr ULONGLONG StatusNoCommunication = 1ull << 48;   // device or broker unreachable, read time-out
constexpr ULONGLONG StatusBadConfiguration = 1ull << 49;  // the device refuses the address or function
constexpr ULONGLONG StatusStale = 1ull << 50;             // no message for the configured time
constexpr ULONGLONG SourceStatusBits = StatusNoCommunication | StatusBadConfiguration | StatusStale;

enum class SourceState {
    Starting,   // not connected yet
    Connected,  // the last attempt succeeded
    Failing,    // unreachable or refusing since failingSince; retried with back-off
    Stopped,
};

const char* SourceStateName(SourceState state);  // "starting", "connected", "failing", "stopped"

struct SourceInfo {
    std::u16string name;
    std::string kind;
    SourceState state = SourceState::Starting;
    DATE failingSince = 0;   // OLE DATE (local time) of the first failure of this run of failures; 0: none
    std::string lastError;   // the last failure's message; kept after recovery
    ULONGLONG requests = 0;  // requests sent to the device (polling kinds)
    ULONGLONG errors = 0;    // failed requests, connections and malformed messages
    ULONGLONG messages = 0;  // messages received (subscribing kinds)
    size_t variables = 0;    // variables it sets
};

}  // namespace tarvo
