// The source kinds this runtime knows: one line per kind.
#include "sources/Source.h"
#include "sources/modbus/ModbusSource.h"
#include "sources/mqtt/MqttSource.h"

namespace tarvo::sources {

const std::vector<SourceKind>& Kinds() {
    static const std::vector<SourceKind> kinds = {
        modbus::Kind(),
        mqtt::Kind(),
    };
    return kinds;
}

}  // namespace tarvo::sources
