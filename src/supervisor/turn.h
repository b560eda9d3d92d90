// The fixed causes a turn of an inbox message can end with.
#pragma once

#include "base/error.h"

namespace truvel::supervisor {

// The cause of a turn's signal when the manifest's turn_timeout passed:
// "turn_timeout passed".
extern const Error ErrTurnTimeout;

}  // namespace truvel::supervisor
