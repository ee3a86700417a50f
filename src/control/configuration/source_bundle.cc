#include "control/configuration/source_bundle.h"

#include <array>

#include "base/json_reader.h"
#include "base/sha256.h"
#include "control/configuration/errors.h"
#include "control/configuration/types.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::configuration {

namespace {

constexpr std::array<std::string_view, 4> kRoots = {"quorvel.yaml", "owners.yaml",
                                                     "channels.yaml", "retention.yaml"};
constexpr std::array<std::string_view, 6> kManagedDirs = {"config.d",      "agents.d",
                                                          "addons.d",      "automations.d",
                                                          "mcp.d",         "hooks.d"};

}  // namespace

bool validSourcePath(std::string_view path) {
  if (!base::json::ValidUTF8(path) || path.find('\0') != std::string_view::npos) return false;
  for (std::string_view root : kRoots) {
    if (path == root) return true;
  }
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view dir = path.substr(0, slash);
  std::string_view name = path.substr(slash + 1);
  bool managed = false;
  for (std::string_view d : kManagedDirs) managed = managed || dir == d;
  if (!managed || name.find('/') != std::string_view::npos) return false;
  constexpr std::string_view kSuffix = ".yaml";
  return !name.empty() && name[0] != '.' && name.size() >= kSuffix.size() &&
         name.substr(name.size() - kSuffix.size()) == kSuffix;
}

base::Result<std::string> sourceDigest(const SourceFiles& files) {
  // The canonical JSON of path -> text: the map is already in bytewise key order.
  std::string doc = "{";
  for (const auto& [path, text] : files) {
    if (!validSourcePath(path) || text.size() > kMaxSourceFileBytes) return ErrSourceBundle;
    if (doc.size() > 1) doc.push_back(',');
    corestore::sourceString(path, &doc);
    doc.push_back(':');
    if (!corestore::sourceString(text, &doc)) return ErrSourceBundle;
  }
  doc.push_back('}');
  if (doc.size() > kMaxBundleJSONBytes) return ErrSourceBundle;
  return base::Sha256Hex(doc);
}

base::Result<std::string> sourceValue(const Value& v) {
  std::optional<std::string> canonical = CanonicalValueJSON(v);
  if (!canonical) return ErrSourceBundle;
  return std::move(*canonical);
}

base::Result<SourceBundle> NewSourceBundle(uint16_t version, const SourceFiles& files) {
  if (version != 1 && version != 2) return ErrSourceBundle;
  SourceBundle b;
  b.SchemaVersion = version;
  b.Files = files;
  QUORVEL_ASSIGN_OR_RETURN(b.SHA256, sourceDigest(b.Files));
  return b;
}

base::Result<SourceBundle> DecodeSourceBundle(std::string_view json) {
  using base::json::Token;
  if (json.empty() || json.size() > kMaxBundleJSONBytes || !corestore::sourceJSONValid(json)) {
    return ErrSourceBundle;
  }
  base::json::Reader r(json);
  if (r.Next() != Token::kBeginObject) return ErrSourceBundle;
  bool have_version = false, have_files = false, have_sha = false;
  int members = 0;
  SourceBundle b;
  for (;;) {
    Token t = r.Next();
    if (t == Token::kEndObject) break;
    if (t != Token::kKey) return ErrSourceBundle;
    std::string key = base::json::Unescape(r.text());
    ++members;
    Token v = r.Next();
    if (key == "schema_version") {
      if (have_version || v != Token::kNumber) return ErrSourceBundle;
      have_version = true;
      std::optional<uint64_t> n = ParseUint64(r.text());
      if (!n || (*n != 1 && *n != 2)) return ErrSourceBundle;
      b.SchemaVersion = static_cast<uint16_t>(*n);
    } else if (key == "sha256") {
      if (have_sha || v != Token::kString) return ErrSourceBundle;
      have_sha = true;
      b.SHA256 = base::json::Unescape(r.text());
    } else if (key == "files") {
      if (have_files || v != Token::kBeginObject) return ErrSourceBundle;
      have_files = true;
      for (;;) {
        Token f = r.Next();
        if (f == Token::kEndObject) break;
        if (f != Token::kKey) return ErrSourceBundle;
        std::string path = base::json::Unescape(r.text());
        if (r.Next() != Token::kString) return ErrSourceBundle;
        b.Files[std::move(path)] = base::json::Unescape(r.text());
      }
    } else {
      std::string_view raw;
      if (!r.SkipValue(v, &raw)) return ErrSourceBundle;
    }
  }
  if (!have_version || !have_files || !have_sha || members != 3) return ErrSourceBundle;
  QUORVEL_ASSIGN_OR_RETURN(std::string digest, sourceDigest(b.Files));
  if (digest != b.SHA256) return ErrSourceBundle;
  return b;
}

base::Result<std::string> EncodeSourceBundle(const SourceBundle& bundle) {
  Value files = Value::NewMap();
  for (const auto& [path, text] : bundle.Files) files.Set(path, Value::String(text));
  Value v = Value::NewMap();
  v.Set("files", std::move(files));
  v.Set("schema_version", Value::Number(std::to_string(bundle.SchemaVersion)));
  v.Set("sha256", Value::String(bundle.SHA256));
  return sourceValue(v);
}

base::Result<std::string> PreparedSource::BundleJSON() const {
  if (!effective || effective->JSON().empty() || bundle.SHA256.size() != 64) {
    return ErrSourceBundle;
  }
  return EncodeSourceBundle(bundle);
}

bool CanonicalLayout(uint16_t schema, const SourceFiles& files) {
  if (schema == 20) return true;
  return schema >= 12 && schema <= 19 && files.count("owners.yaml") != 0 &&
         files.count("channels.yaml") != 0 && files.count("retention.yaml") != 0;
}

base::Result<PreparedSource> PrepareSource(const base::Context& ctx, SourceCompiler* compiler,
                                           const SourceBundle& bundle) {
  if (compiler == nullptr) return ErrSourceBundle;
  SourceFiles files = bundle.Files;
  auto digest = sourceDigest(files);
  if (!digest.ok() || *digest != bundle.SHA256 ||
      (bundle.SchemaVersion != 1 && bundle.SchemaVersion != 2) ||
      files.count("quorvel.yaml") == 0) {
    return ErrSourceBundle;
  }
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  SourceBundle copy{bundle.SchemaVersion, files, bundle.SHA256};
  QUORVEL_RETURN_IF_ERROR(compiler->InspectSource(ctx, copy));
  QUORVEL_ASSIGN_OR_RETURN(uint16_t schema, compiler->SourceSchema(ctx, files["quorvel.yaml"]));
  const bool canonical = CanonicalLayout(schema, files);
  if ((bundle.SchemaVersion == 2) != canonical) return ErrSourceBundle;
  if (canonical) {
    for (std::string_view root : kRoots) {
      if (files.count(std::string(root)) == 0) return ErrSourceBundle;
    }
  }
  for (const auto& [path, text] : files) {
    if (canonical) {
      if (path.rfind("config.d/", 0) == 0) return ErrSourceBundle;
    } else if (path != "quorvel.yaml" && path.rfind("config.d/", 0) != 0 &&
               path.rfind("agents.d/", 0) != 0) {
      return ErrSourceBundle;
    }
  }
  SourceBundle compile_copy{bundle.SchemaVersion, files, bundle.SHA256};
  QUORVEL_ASSIGN_OR_RETURN(std::string compiled, compiler->CompileSource(ctx, compile_copy));
  QUORVEL_ASSIGN_OR_RETURN(Running effective, Running::New(compiled, std::nullopt));
  QUORVEL_RETURN_IF_ERROR(ctx.Err());
  PreparedSource p;
  p.bundle = SourceBundle{bundle.SchemaVersion, std::move(files), bundle.SHA256};
  p.effective = std::move(effective);
  p.canonical = canonical;
  return p;
}

base::Result<std::string> sourceSnapshot(std::string_view configuration_json) {
  std::optional<std::string> canonical = corestore::CanonicalStoredJSON(configuration_json);
  if (!canonical || canonical->empty() || (*canonical)[0] != '{') {
    return ErrPreparedConfiguration;
  }
  // Indent the canonical text: it holds no white space outside strings.
  const std::string& s = *canonical;
  std::string out;
  out.reserve(s.size() * 2);
  int depth = 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t j = i + 1;
      while (s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      out.append(s, i, j - i + 1);
      i = j;
    } else if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      if (i + 1 < s.size() && s[i + 1] == close) {
        out.push_back(c);
        out.push_back(close);
        ++i;
      } else {
        out.push_back(c);
        newline(++depth);
      }
    } else if (c == '}' || c == ']') {
      newline(--depth);
      out.push_back(c);
    } else if (c == ',') {
      out.push_back(',');
      newline(depth);
    } else if (c == ':') {
      out.append(": ");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

}  // namespace quorvel::configuration
