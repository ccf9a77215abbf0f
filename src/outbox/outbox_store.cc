/*
 * Gives each entry state its lower-case name, and "unknown" for a value that is none of the four.
 */
#include "outbox/outbox_store.h"

namespace hollowmere {

std::string_view StateName(EntryState state) {
  switch (state) {
    case EntryState::kQueued: return "queued";
    case EntryState::kHeld: return "held";
    case EntryState::kDead: return "dead";
    case EntryState::kQuarantined: return "quarantined";
  }
  return "unknown";
}

}  // namespace hollowmere
