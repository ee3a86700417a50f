// The managed tool manifest ("manifest.yaml" of a managed Codex package), read strictly:
// one document of one mapping with exactly the known keys, no aliases, no repeated keys.
#include <yaml.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "control/runtimeownership/native_assets.h"

namespace quorvel::runtimeownership {

using base::Error;
using base::Result;

namespace {

struct Node {
  enum class Kind { kScalar, kMapping, kSequence } kind = Kind::kScalar;
  std::string text;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;
  std::vector<std::unique_ptr<Node>> items;
};

constexpr int kMaxDepth = 16;
constexpr size_t kMaxNodes = 65536;

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }

  Result<std::unique_ptr<Node>> Document() {
    yaml_event_t event;
    if (!Next(&event) || event.type != YAML_STREAM_START_EVENT) return Fail(&event);
    yaml_event_delete(&event);
    if (!Next(&event) || event.type != YAML_DOCUMENT_START_EVENT) return Fail(&event);
    yaml_event_delete(&event);
    if (!Next(&event)) return Fail(&event);
    auto root = Value(&event, 0);
    if (!root.ok()) return root;
    if (!Next(&event) || event.type != YAML_DOCUMENT_END_EVENT) return Fail(&event);
    yaml_event_delete(&event);
    if (!Next(&event) || event.type != YAML_STREAM_END_EVENT) return Fail(&event);
    yaml_event_delete(&event);
    return root;
  }

 private:
  bool Next(yaml_event_t* event) {
    if (!yaml_parser_parse(&parser_, event)) {
      event->type = YAML_NO_EVENT;
      return false;
    }
    return true;
  }
  Error Fail(yaml_event_t* event) {
    yaml_event_delete(event);
    return Error(ErrManagedToolManifest);
  }

  // Takes ownership of `event`.
  Result<std::unique_ptr<Node>> Value(yaml_event_t* event, int depth) {
    if (depth > kMaxDepth || ++nodes_ > kMaxNodes) return Fail(event);
    auto node = std::make_unique<Node>();
    switch (event->type) {
      case YAML_SCALAR_EVENT:
        if (event->data.scalar.anchor != nullptr) return Fail(event);
        node->text.assign(reinterpret_cast<const char*>(event->data.scalar.value),
                          event->data.scalar.length);
        yaml_event_delete(event);
        return node;
      case YAML_MAPPING_START_EVENT: {
        if (event->data.mapping_start.anchor != nullptr) return Fail(event);
        yaml_event_delete(event);
        node->kind = Node::Kind::kMapping;
        std::set<std::string> keys;
        for (;;) {
          yaml_event_t key;
          if (!Next(&key)) return Fail(&key);
          if (key.type == YAML_MAPPING_END_EVENT) {
            yaml_event_delete(&key);
            return node;
          }
          if (key.type != YAML_SCALAR_EVENT || key.data.scalar.anchor != nullptr) {
            return Fail(&key);
          }
          std::string name(reinterpret_cast<const char*>(key.data.scalar.value),
                           key.data.scalar.length);
          yaml_event_delete(&key);
          if (!keys.insert(name).second) return Error(ErrManagedToolManifest);
          yaml_event_t value;
          if (!Next(&value)) return Fail(&value);
          QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Node> child, Value(&value, depth + 1));
          node->members.emplace_back(std::move(name), std::move(child));
        }
      }
      case YAML_SEQUENCE_START_EVENT: {
        if (event->data.sequence_start.anchor != nullptr) return Fail(event);
        yaml_event_delete(event);
        node->kind = Node::Kind::kSequence;
        for (;;) {
          yaml_event_t item;
          if (!Next(&item)) return Fail(&item);
          if (item.type == YAML_SEQUENCE_END_EVENT) {
            yaml_event_delete(&item);
            return node;
          }
          QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Node> child, Value(&item, depth + 1));
          node->items.push_back(std::move(child));
        }
      }
      default:
        return Fail(event);  // aliases and anything unexpected
    }
  }

  yaml_parser_t parser_;
  size_t nodes_ = 0;
};

Result<std::string> Scalar(const Node& n) {
  if (n.kind != Node::Kind::kScalar) return Error(ErrManagedToolManifest);
  return n.text;
}

}  // namespace

Result<ManagedToolManifest> DecodeManagedToolManifest(std::string_view yaml) {
  if (yaml.size() > kManagedManifestLimit) return Error(ErrManagedToolManifest);
  Parser parser(yaml);
  QUORVEL_ASSIGN_OR_RETURN(std::unique_ptr<Node> root, parser.Document());
  if (root->kind != Node::Kind::kMapping) return Error(ErrManagedToolManifest);
  static const std::set<std::string> kKeys = {"schema_version", "version", "platform", "source",
                                              "sha256",         "files",   "license",  "health"};
  std::map<std::string, const Node*> by_name;
  for (const auto& [name, node] : root->members) {
    if (kKeys.count(name) == 0) return Error(ErrManagedToolManifest);
    by_name[name] = node.get();
  }
  if (by_name.size() != kKeys.size()) return Error(ErrManagedToolManifest);
  ManagedToolManifest out;
  QUORVEL_ASSIGN_OR_RETURN(std::string schema, Scalar(*by_name["schema_version"]));
  if (schema.empty() || schema.size() > 9) return Error(ErrManagedToolManifest);
  for (char c : schema) {
    if (c < '0' || c > '9') return Error(ErrManagedToolManifest);
  }
  out.schema_version = std::stoull(schema);
  QUORVEL_ASSIGN_OR_RETURN(out.version, Scalar(*by_name["version"]));
  QUORVEL_ASSIGN_OR_RETURN(out.platform, Scalar(*by_name["platform"]));
  QUORVEL_ASSIGN_OR_RETURN(out.sha256, Scalar(*by_name["sha256"]));
  // "source", "license" and "health" are required but not judged here; their scalar text is
  // kept when they are scalars.
  for (const char* key : {"source", "license", "health"}) {
    const Node* n = by_name[key];
    std::string* slot = std::string_view(key) == "source"    ? &out.source
                        : std::string_view(key) == "license" ? &out.license
                                                             : &out.health;
    if (n->kind == Node::Kind::kScalar) *slot = n->text;
  }
  const Node* files = by_name["files"];
  if (files->kind != Node::Kind::kMapping) return Error(ErrManagedToolManifest);
  for (const auto& [name, node] : files->members) {
    QUORVEL_ASSIGN_OR_RETURN(std::string digest, Scalar(*node));
    out.files[name] = digest;
  }
  return out;
}

}  // namespace quorvel::runtimeownership
