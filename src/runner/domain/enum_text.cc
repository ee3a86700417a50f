#include "runner/domain/enum_text.h"

#include <google/protobuf/descriptor.h>

#include <cctype>
#include <string>
#include <unordered_set>
#include <vector>

#include "quorvel/experiment/runner/v1/runner.pb.h"

namespace quorvel::domain {
namespace {

// Enumerations that never appear in canonical JSON.
bool HasTexts(const std::string& name) {
  static const std::unordered_set<std::string> kNoText = {
      "GrokOperation", "GrokCallbackKind", "GrokFailureReason",     "Profile",
      "Feature",       "ControlKind",      "ToolResultDisposition", "LegacyExecutionFeature",
      "NativeObservationKind"};
  return kNoText.count(name) == 0;
}

// Per enumeration of the schema (by index), the text of each value number.
const std::vector<std::vector<std::string>>& Table() {
  static const auto* table = [] {
    auto* t = new std::vector<std::vector<std::string>>;
    const auto* file = experiment::runner::v1::Authority::descriptor()->file();
    for (int i = 0; i < file->enum_type_count(); ++i) {
      const auto* e = file->enum_type(i);
      std::vector<std::string> texts;
      if (HasTexts(e->name())) {
        // The prefix is the name of value 0 without "UNSPECIFIED".
        std::string zero = e->FindValueByNumber(0)->name();
        std::string prefix = zero.substr(0, zero.size() - std::string("UNSPECIFIED").size());
        for (int v = 0; v < e->value_count(); ++v) {
          int number = e->value(v)->number();
          if (number <= 0) continue;
          if (texts.size() <= static_cast<size_t>(number)) texts.resize(static_cast<size_t>(number) + 1);
          std::string text = e->value(v)->name().substr(prefix.size());
          for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          texts[static_cast<size_t>(number)] = text;
        }
      }
      t->push_back(std::move(texts));
    }
    return t;
  }();
  return *table;
}

const std::vector<std::string>* TextsOf(const google::protobuf::EnumDescriptor* type) {
  if (type == nullptr || type->file() != experiment::runner::v1::Authority::descriptor()->file()) {
    return nullptr;
  }
  return &Table()[static_cast<size_t>(type->index())];
}

}  // namespace

std::string_view EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  const auto* texts = TextsOf(type);
  if (texts == nullptr || value <= 0 || static_cast<size_t>(value) >= texts->size()) return {};
  return (*texts)[static_cast<size_t>(value)];
}

int EnumFromText(const google::protobuf::EnumDescriptor* type, std::string_view text) {
  const auto* texts = TextsOf(type);
  if (texts == nullptr || text.empty()) return 0;
  for (size_t i = 1; i < texts->size(); ++i) {
    if ((*texts)[i] == text) return static_cast<int>(i);
  }
  return 0;
}

}  // namespace quorvel::domain
