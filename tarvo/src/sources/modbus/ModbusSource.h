#pragma once
// The Modbus TCP source: polls one device (libmodbus) and sets the variables
// bound to its coils, discrete inputs, input and holding registers.

#include "sources/Source.h"

namespace tarvo::sources::modbus {

SourceKind Kind();

}  // namespace tarvo::sources::modbus
