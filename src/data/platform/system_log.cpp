#include "data/platform/system_log.h"

#include <ctime>

#include "data/platform/codec.h"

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
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return Time::FromTimePoint(now, static_cast<int32_t>(local.tm_gmtoff)).String();
}

}  // namespace tavix::model
