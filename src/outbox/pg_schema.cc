/*
 * Sorts a found schema version into create (0), use (up to kPgSchemaVersion) or refuse (anything
 * above it); only a refusal writes `error`.
 */
#include "outbox/pg_schema.h"

namespace hollowmere {

SchemaPlan PlanSchema(int found, std::string* error) {
  if (found == 0) return SchemaPlan::kCreate;
  if (found <= kPgSchemaVersion) return SchemaPlan::kCurrent;
  *error = "the outbox database has schema version " + std::to_string(found) +
           ", newer than this server's " + std::to_string(kPgSchemaVersion) +
           "; a newer server made it: upgrade this one";
  return SchemaPlan::kTooNew;
}

}  // namespace hollowmere
