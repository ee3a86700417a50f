// Configuration explanation: the value at a JSON pointer of the composed configuration,
// with the authored values of the source files that state it.
#include "base/sha256.h"
#include "control/configuration/compose.h"
#include "control/configuration/errors.h"
#include "control/configuration/export.h"
#include "control/configuration/internal/embedded.h"
#include "control/configuration/yaml.h"

namespace quorvel::configuration {

const Value* ConfigurationJSONPointer(const Value& value, std::string_view pointer) {
  if (pointer.empty()) return &value;
  if (pointer[0] != '/') return nullptr;
  const Value* cur = &value;
  std::string_view rest = pointer.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view raw = rest.substr(0, slash);
    std::string segment;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        segment.push_back(raw[i]);
        continue;
      }
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return nullptr;
      segment.push_back(raw[i + 1] == '1' ? '/' : '~');
      ++i;
    }
    if (cur->is_map()) {
      cur = cur->Find(segment);
      if (cur == nullptr) return nullptr;
    } else if (cur->is_list()) {
      if (segment.empty() || segment.size() > 19 ||
          segment.find_first_not_of("0123456789") != std::string::npos ||
          (segment.size() > 1 && segment[0] == '0')) {
        return nullptr;
      }
      size_t index = std::stoull(segment);
      if (index >= cur->list().size()) return nullptr;
      cur = &cur->list()[index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    rest = rest.substr(slash + 1);
  }
}

Value HarnessProjection(const Value& configuration) {
  Value out = Value::NewMap();
  for (const char* key : {"listen", "supervision", "scheduler", "control", "conversation",
                          "notifications", "cockpit", "search_runtime", "lifecycle",
                          "semantic_index", "workspace", "stickers"}) {
    const Value* v = configuration.is_map() ? configuration.Find(key) : nullptr;
    out.Set(key, v != nullptr ? *v : Value::Null());
  }
  out.Set("mcp_timeout", Value::String("1m"));
  out.Set("hook_fuel", Value::Number("10000000"));
  out.Set("agent_link_timeout", Value::String("90s"));
  return out;
}

base::Result<Value> ExplainSourceBundle(const base::Context& ctx, const SourceBundle& bundle,
                                        const Value& effective, std::string_view pointer,
                                        std::string_view listen) {
  if (pointer.empty() || pointer[0] != '/') {
    return base::Error::Message("configuration path must begin with /");
  }
  QUORVEL_ASSIGN_OR_RETURN(std::string composed, ComposeSourceFiles(ctx, bundle, listen));
  QUORVEL_ASSIGN_OR_RETURN(Value doc, DecodeFirstJSONValue(composed));
  const bool harness = pointer.substr(0, 8) == "/harness";
  Value harness_doc;
  const Value* found = nullptr;
  if (harness) {
    harness_doc = Value::NewMap();
    harness_doc.Set("harness", HarnessProjection(effective));
    found = ConfigurationJSONPointer(harness_doc, pointer);
  } else {
    found = ConfigurationJSONPointer(doc, pointer);
  }
  if (found == nullptr) {
    return base::Error::Message("configuration path does not exist: " + std::string(pointer));
  }
  Value sources = Value::NewList();
  if (!harness) {
    auto add = [&](const std::string& path, std::string_view sub) -> base::Status {
      auto file = bundle.Files.find(path);
      if (file == bundle.Files.end()) return base::Status();
      QUORVEL_ASSIGN_OR_RETURN(std::string json, ParseSourceYAML(ctx, file->second, path));
      QUORVEL_ASSIGN_OR_RETURN(Value value, DecodeFirstJSONValue(json));
      if (const Value* at = ConfigurationJSONPointer(value, sub)) {
        Value entry = Value::NewMap();
        entry.Set("file", Value::String(path));
        entry.Set("value", *at);
        sources.list().push_back(std::move(entry));
      }
      return base::Status();
    };
    QUORVEL_RETURN_IF_ERROR(add("quorvel.yaml", pointer));
    for (const std::string& path : composePaths(bundle.Files, "config.d/")) {
      QUORVEL_RETURN_IF_ERROR(add(path, pointer));
    }
    std::vector<std::string_view> parts;
    for (size_t start = 0;;) {
      size_t slash = pointer.find('/', start);
      parts.push_back(pointer.substr(start, slash == std::string_view::npos ? slash : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (parts.size() >= 3 && parts[1] == "agents") {
      std::string rest;
      for (size_t i = 3; i < parts.size(); ++i) {
        rest += "/";
        rest += parts[i];
      }
      QUORVEL_RETURN_IF_ERROR(add("agents.d/" + std::string(parts[2]) + ".yaml", rest));
    }
  }
  Value out = Value::NewMap();
  out.Set("pointer", Value::String(std::string(pointer)));
  out.Set("effective", *found);
  out.Set("sources", std::move(sources));
  return out;
}

std::string ExplanationImplementationDigest() {
  return base::Sha256Hex(internal::ExplanationImplementation());
}

}  // namespace quorvel::configuration
