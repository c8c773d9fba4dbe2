/*
 * Renders log entities as text and clock readings as timestamps.
 */
#include "data/platform/system_log.h"

#include "data/platform/codec.h"
#include "lib/timefmt/civil_time.h"

namespace tavix::model {

std::string Entity::String() const { return DisplayName + "(" + Type + ")"; }

std::string SystemLog::String() const {
  std::string out = Tag + ", ";
  if (Actor) out += Actor->String() + ", ";
  if (Event) out += Event->DisplayMessage + ", ";
  if (Target) {
    for (const auto& t : *Target) out += t.String() + ", ";
  }
  return out;
}

std::string Timestamp(const clock::Clock& clock) {
  // Flooring drops fractions, so 08:30:00.9 gives 08:30:00; the offset is then taken for that same
  // instant, keeping both consistent across daylight-saving changes.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  return Time::FromTimePoint(now, timefmt::LocalOffset(now)).String();
}

}  // namespace tavix::model
