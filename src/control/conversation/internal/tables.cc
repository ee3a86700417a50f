#include "control/conversation/internal/tables.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "base/json_value.h"
#include "control/policy/identity.h"

extern "C" const char quorvel_conversation_prompt_data_start[];
extern "C" const char quorvel_conversation_prompt_data_end[];
extern "C" const char quorvel_conversation_debug_data_start[];
extern "C" const char quorvel_conversation_debug_data_end[];

namespace quorvel::conversation::internal {
namespace {

// The member named `key` (lower case) without regard to ASCII case; a later member wins, as
// a repeated key overwrites an earlier one when the document is read into a record.
const base::json::Value* Member(const base::json::Value& object, std::string_view key) {
  const base::json::Value* found = nullptr;
  for (const auto& [name, value] : object.members) {
    if (policy::asciiLower(name) == key) found = &value;
  }
  return found;
}

constexpr std::array<std::string_view, 4> kGroupNames = {
    "compose_inner", "append_participant_mute_guidance", "capability_family_line",
    "capability_navigator"};

using Literals = std::array<std::vector<std::string>, kGroupNames.size()>;

const Literals& PromptLiterals() {
  static const Literals* literals = [] {
    auto doc = base::json::Parse(
        std::string_view(quorvel_conversation_prompt_data_start,
                         static_cast<size_t>(quorvel_conversation_prompt_data_end -
                                             quorvel_conversation_prompt_data_start)));
    if (!doc.ok() || !doc->is_object()) Stop("invalid owned prompt literals");
    const base::json::Value* groups = Member(*doc, "literals");
    if (groups == nullptr || !groups->is_object()) Stop("invalid owned prompt literals");
    auto* out = new Literals();
    for (size_t g = 0; g < kGroupNames.size(); ++g) {
      const base::json::Value* list = Member(*groups, kGroupNames[g]);
      if (list == nullptr) continue;  // reading a missing entry stops the process instead
      if (!list->is_array()) Stop("invalid owned prompt literals");
      for (const auto& item : list->items) {
        if (!item.is_string()) Stop("invalid owned prompt literals");
        (*out)[g].push_back(item.text);
      }
    }
    return out;
  }();
  return *literals;
}

std::optional<uint32_t> CodePoint(const base::json::Value& v) {
  if (v.kind != base::json::Value::Kind::kNumber) return std::nullopt;
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(v.text.data(), v.text.data() + v.text.size(), cp);
  if (ec != std::errc() || end != v.text.data() + v.text.size() || cp > 0x10FFFF) {
    return std::nullopt;
  }
  return cp;
}

}  // namespace

void Stop(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
  std::abort();
}

const std::vector<CodePointRange>& DebugRanges() {
  static const std::vector<CodePointRange>* ranges = [] {
    auto doc = base::json::Parse(
        std::string_view(quorvel_conversation_debug_data_start,
                         static_cast<size_t>(quorvel_conversation_debug_data_end -
                                             quorvel_conversation_debug_data_start)));
    if (!doc.ok() || !doc->is_object()) Stop("invalid source debug ranges");
    const base::json::Value* list = Member(*doc, "ranges");
    if (list == nullptr || !list->is_array() || list->items.empty()) {
      Stop("invalid source debug ranges");
    }
    auto* out = new std::vector<CodePointRange>();
    for (const auto& pair : list->items) {
      if (!pair.is_array() || pair.items.size() != 2) Stop("invalid source debug ranges");
      auto first = CodePoint(pair.items[0]);
      auto last = CodePoint(pair.items[1]);
      if (!first || !last || *last < *first || (!out->empty() && *first <= out->back().last)) {
        Stop("invalid source debug ranges");
      }
      out->push_back({*first, *last});
    }
    return out;
  }();
  return *ranges;
}

bool InDebugRanges(uint32_t cp) {
  const auto& ranges = DebugRanges();
  auto it = std::lower_bound(ranges.begin(), ranges.end(), cp,
                             [](const CodePointRange& r, uint32_t c) { return r.last < c; });
  return it != ranges.end() && it->first <= cp;
}

const std::string& Literal(Group group, size_t index) {
  DebugRanges();  // the start-up order: the code-point table first
  const auto& list = PromptLiterals()[static_cast<size_t>(group)];
  if (index >= list.size()) Stop("invalid owned prompt literals");
  return list[index];
}

std::string Text(Piece piece) {
  std::string out;
  for (size_t i = 0; i < piece.count; ++i) {
    if (i > 0) out.push_back(' ');
    out += Literal(piece.group, piece.first + i);
  }
  return out;
}

}  // namespace quorvel::conversation::internal
