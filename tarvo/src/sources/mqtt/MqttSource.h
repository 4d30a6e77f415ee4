#pragma once
// The MQTT source: one broker connection (libmosquitto), variables bound to
// topics, and wildcard subscriptions that create a variable for each new
// topic they match.

#include "sources/Source.h"

namespace tarvo::sources::mqtt {

SourceKind Kind();

}  // namespace tarvo::sources::mqtt
