#include "control/conversation/internal/values.h"

#include <algorithm>

#include "control/conversation/errors.h"
#include "control/conversation/internal/tables.h"

namespace quorvel::conversation::internal {

base::Result<std::string> jsonValue(const std::string& text) {
  return jsonValue(corestore::OwnedValue(text));
}

base::Result<std::string> jsonValue(const corestore::OwnedValue& value) {
  auto canonical = corestore::encodeOwnedValue(value);
  if (!canonical) return ErrPrompt;
  return std::move(*canonical);
}

std::string stringArray(const std::vector<std::string>& texts) {
  corestore::OwnedValue::List list(texts.begin(), texts.end());
  auto canonical = corestore::encodeOwnedValue(corestore::OwnedValue(std::move(list)));
  if (!canonical) Stop("validated prompt strings failed encoding");
  return std::move(*canonical);
}

std::vector<std::string> sortedUnique(const std::vector<std::string>& texts) {
  std::vector<std::string> out(texts);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace quorvel::conversation::internal
