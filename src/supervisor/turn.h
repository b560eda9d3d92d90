// What the turns of a seat share outside it: the fixed causes a turn can
// end with, and the outcome a "turn.finished" event carries.
#pragma once

#include "base/error.h"
#include "drivers/driver.h"
#include "supervisor/hub.h"

namespace truvel::supervisor {

// The cause of a turn's signal when the manifest's turn_timeout passed:
// "turn_timeout passed".
extern const Error ErrTurnTimeout;

// A failed turn's "turn.finished": the error's text, clipped.
void finishedWith(hubEvent& e, const Error& err);
// A finished turn's: the result's text, kind, reason and resume id.
void finishedWith(hubEvent& e, const drivers::Result& r);

}  // namespace truvel::supervisor
