// The prediction of a run by the caller: what a default and a -d run
// would do with what the inventory found, the warnings that say what the
// kernel would refuse or what cannot be known, whether the report is
// complete, and the exit status. It runs after the inventory is taken.
#pragma once

#include "status_inventory.h"

namespace status {

// Predicts a default and a -d run by the caller, explains their refusals
// and unknowns, and sets complete and would_clean.
void predict(Inventory &inventory);

// Whether a warning of kind says that something a run would act on could
// not be inspected, or that an outcome cannot be known. Such a warning, and
// only such a warning, makes the report incomplete; zizirive-status also
// prints it on standard error.
bool leaves_gap(Warning kind);

// The exit status: 2 when an anchor that is there or a list of
// /proc/sysvipc cannot be used; else 1 when a default run would remove or
// free leftovers (a running daemon's fixed resources are its own, not
// leftovers); else 2 when something else could not be inspected or
// predicted; else 3 when leftovers stay that no default run removes
// (stranded queues, refusals); else 0. No anchor at all is 0.
inline constexpr int kNothingToDo = 0;
inline constexpr int kRunWouldClean = 1;
inline constexpr int kCannotInspect = 2;
inline constexpr int kLeftForHands = 3;
int exit_status(const Inventory &inventory);

}  // namespace status
