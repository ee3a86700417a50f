#include "channel/telegram/origin.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "channel/telegram/client.h"
#include "channel/telegram/internal/origin_rule.h"

namespace quorvel::telegram {

namespace {

struct Setting {
  std::optional<std::string> value;  // the variable's value when set
  bool announced = false;            // the diagnostic line was written
};

std::mutex& SettingMutex() {
  static std::mutex mu;
  return mu;
}

// REQUIRES: SettingMutex held.
Setting& ProcessSetting() {
  static Setting setting = [] {
    Setting s;
    if (const char* v = std::getenv(kAPIOriginVariable)) s.value = v;
    return s;
  }();
  return setting;
}

}  // namespace

base::Result<std::string> APIOrigin(const base::Logger& logger) {
  std::lock_guard<std::mutex> lock(SettingMutex());
  Setting& s = ProcessSetting();
  if (!s.value) return std::string(kBotAPIOrigin);
  if (!OriginAllowed(*s.value)) return base::Error(ErrOrigin).Wrap(kAPIOriginVariable);
  if (!s.announced) {
    s.announced = true;
    logger.Info("Telegram Bot API origin overridden", {{"origin", *s.value}});
  }
  return *s.value;
}

}  // namespace quorvel::telegram
