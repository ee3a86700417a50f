#include "control/runtimeownership/update_records.h"

#include "base/json_writer.h"

namespace quorvel::runtimeownership {

using base::Error;
using base::Result;
using base::Status;

namespace {

void Quote(std::string* out, std::string_view text) { base::json::AppendQuoted(out, text); }

bool ValidGeneration(std::string_view g) {
  if (g.empty() || g.size() > 128 || g == "." || g == "..") return false;
  for (char c : g) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<std::optional<std::string>> StringOrNull(std::string_view raw) {
  if (recordNull(raw)) return std::optional<std::string>();
  QUORVEL_ASSIGN_OR_RETURN(std::string s, recordString(raw));
  return std::optional<std::string>(std::move(s));
}

void WriteSelection(std::string* out, const updateSelection& s) {
  *out += "{\"generation\":";
  Quote(out, s.generation);
  *out += ",\"manifest\":";
  Quote(out, s.manifest);
  *out += ",\"binary\":";
  Quote(out, s.binary);
  *out += ",\"archive\":";
  if (s.archive) {
    Quote(out, *s.archive);
  } else {
    *out += "null";
  }
  *out += "}";
}

void WriteTransition(std::string* out, const updateTransition& t) {
  *out += "{\"operation\":";
  Quote(out, t.operation);
  *out += ",\"source_epoch\":" + std::to_string(t.source_epoch) + ",\"source\":";
  WriteSelection(out, t.source);
  *out += ",\"target\":";
  WriteSelection(out, t.target);
  *out += ",\"plan\":";
  Quote(out, t.plan);
  *out += ",\"compatibility\":";
  Quote(out, t.compatibility);
  *out += "}";
}

Status WriteAuthority(std::string* out, const updateAuthority& a) {
  *out += "{\"state\":";
  Quote(out, a.state);
  if (a.state == "allowed") {
  } else if (a.state == "fenced") {
    *out += ",\"operation\":";
    Quote(out, a.operation);
  } else if (a.state == "draining" || a.state == "selected") {
    if (!a.transition) return Error(ErrRecovery);
    *out += ",\"transition\":";
    WriteTransition(out, *a.transition);
    if (a.state == "selected") {
      *out += ",\"data_compatibility\":";
      Quote(out, a.data_compatibility);
    }
  } else {
    return Error(ErrRecovery);
  }
  *out += "}";
  return Status();
}

}  // namespace

Status updateSelection::validate() const {
  if (!ValidGeneration(generation) || !lowerHexDigest(manifest) || !lowerHexDigest(binary)) {
    return Error(ErrRecovery);
  }
  if (archive && !lowerHexDigest(*archive)) return Error(ErrRecovery);
  return Status();
}

Status updateTransition::validate() const {
  if (!nonNilUUID("\"" + operation + "\"").ok()) return Error(ErrRecovery);
  if (source_epoch == 0 || !target.archive) return Error(ErrRecovery);
  QUORVEL_RETURN_IF_ERROR(source.validate());
  QUORVEL_RETURN_IF_ERROR(target.validate());
  if (!lowerHexDigest(plan) || !lowerHexDigest(compatibility)) return Error(ErrRecovery);
  return Status();
}

Result<std::string> EncodeSelection(const updateSelection& s) {
  std::string out;
  WriteSelection(&out, s);
  return out;
}

Result<std::string> EncodeTransition(const updateTransition& t) {
  std::string out;
  WriteTransition(&out, t);
  return out;
}

Result<std::string> EncodeAuthority(const updateAuthority& a) {
  std::string out;
  QUORVEL_RETURN_IF_ERROR(WriteAuthority(&out, a));
  return out;
}

Result<std::string> EncodeUpdateRecord(const updateRecord& r) {
  std::string out = "{\"schema\":" + std::to_string(r.schema) + ",\"home_id\":";
  Quote(&out, r.home_id);
  out += ",\"epoch\":" + std::to_string(r.epoch) + ",\"previous\":";
  if (r.previous) {
    Quote(&out, *r.previous);
  } else {
    out += "null";
  }
  out += ",\"authority\":";
  QUORVEL_RETURN_IF_ERROR(WriteAuthority(&out, r.authority));
  out += "}";
  return out;
}

Result<std::string> EncodeGuardIntent(const updateGuardIntent& g) {
  std::string out = "{\"schema\":" + std::to_string(g.schema) + ",\"transition\":";
  WriteTransition(&out, g.transition);
  out += ",\"original\":";
  internal::WriteIdentity(&out, g.original);
  out += ",\"authority\":";
  Quote(&out, g.authority);
  out += ",\"source_compatibility\":";
  Quote(&out, g.source_compatibility);
  out += ",\"retained\":";
  Quote(&out, g.retained);
  out += ",\"retained_parent\":";
  internal::WriteFileID(&out, g.retained_parent);
  out += ",\"guard\":";
  internal::WriteFileID(&out, g.guard);
  out += "}";
  return out;
}

Result<std::string> EncodeDecision(const updateDecision& d) {
  std::string out = "{\"decision\":";
  Quote(&out, d.decision);
  if (d.decision == "commit") {
    out += ",\"data_compatibility\":";
    Quote(&out, d.data_compatibility);
  } else if (d.decision == "abort") {
    out += ",\"reason\":";
    Quote(&out, d.reason);
  } else {
    return Error(ErrRecovery);
  }
  out += "}";
  return out;
}

Result<updateSelection> DecodeSelection(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(RawMembers m,
                           exactObject(raw, {"generation", "manifest", "binary", "archive"}));
  if (m.size() != 4) return Error(ErrRecovery);
  updateSelection s;
  QUORVEL_ASSIGN_OR_RETURN(s.generation, recordString(m["generation"]));
  QUORVEL_ASSIGN_OR_RETURN(s.manifest, recordString(m["manifest"]));
  QUORVEL_ASSIGN_OR_RETURN(s.binary, recordString(m["binary"]));
  QUORVEL_ASSIGN_OR_RETURN(s.archive, StringOrNull(m["archive"]));
  return s;
}

Result<updateTransition> DecodeTransition(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(RawMembers m, exactObject(raw, {"operation", "source_epoch", "source",
                                                           "target", "plan", "compatibility"}));
  if (m.size() != 6) return Error(ErrRecovery);
  updateTransition t;
  QUORVEL_ASSIGN_OR_RETURN(t.operation, recordString(m["operation"]));
  QUORVEL_ASSIGN_OR_RETURN(t.source_epoch, recordUint(m["source_epoch"]));
  QUORVEL_ASSIGN_OR_RETURN(t.source, DecodeSelection(m["source"]));
  QUORVEL_ASSIGN_OR_RETURN(t.target, DecodeSelection(m["target"]));
  QUORVEL_ASSIGN_OR_RETURN(t.plan, recordString(m["plan"]));
  QUORVEL_ASSIGN_OR_RETURN(t.compatibility, recordString(m["compatibility"]));
  return t;
}

Result<updateAuthority> DecodeAuthority(std::string_view raw) {
  QUORVEL_ASSIGN_OR_RETURN(
      RawMembers m, exactObject(raw, {"state", "operation", "transition", "data_compatibility"}));
  auto state = m.find("state");
  if (state == m.end()) return Error(ErrRecovery);
  updateAuthority a;
  QUORVEL_ASSIGN_OR_RETURN(a.state, recordString(state->second));
  if (a.state == "allowed") {
    if (m.size() != 1) return Error(ErrRecovery);
  } else if (a.state == "fenced") {
    if (m.size() != 2 || m.count("operation") == 0) return Error(ErrRecovery);
    QUORVEL_ASSIGN_OR_RETURN(a.operation, recordString(m["operation"]));
    if (!nonNilUUID(m["operation"]).ok()) return Error(ErrRecovery);
  } else if (a.state == "draining" || a.state == "selected") {
    size_t want = a.state == "draining" ? 2 : 3;
    if (m.size() != want || m.count("transition") == 0) return Error(ErrRecovery);
    QUORVEL_ASSIGN_OR_RETURN(updateTransition t, DecodeTransition(m["transition"]));
    QUORVEL_RETURN_IF_ERROR(t.validate());
    a.transition = std::move(t);
    if (a.state == "selected") {
      if (m.count("data_compatibility") == 0) return Error(ErrRecovery);
      QUORVEL_ASSIGN_OR_RETURN(a.data_compatibility, recordString(m["data_compatibility"]));
      if (!lowerHexDigest(a.data_compatibility)) return Error(ErrRecovery);
    }
  } else {
    return Error(ErrRecovery);
  }
  return a;
}

Result<updateRecord> DecodeUpdateRecord(std::string_view bytes) {
  auto decode = [](std::string_view raw) -> Result<updateRecord> {
    QUORVEL_ASSIGN_OR_RETURN(
        RawMembers m, exactObject(raw, {"schema", "home_id", "epoch", "previous", "authority"}));
    if (m.size() != 5) return Error(ErrRecovery);
    updateRecord r;
    QUORVEL_ASSIGN_OR_RETURN(r.schema, recordUint(m["schema"], UINT16_MAX));
    QUORVEL_ASSIGN_OR_RETURN(r.home_id, recordString(m["home_id"]));
    QUORVEL_ASSIGN_OR_RETURN(r.epoch, recordUint(m["epoch"]));
    QUORVEL_ASSIGN_OR_RETURN(r.previous, StringOrNull(m["previous"]));
    QUORVEL_ASSIGN_OR_RETURN(r.authority, DecodeAuthority(m["authority"]));
    return r;
  };
  return installDecode<updateRecord>(bytes, decode, EncodeUpdateRecord);
}

Result<updateGuardIntent> DecodeGuardIntent(std::string_view bytes) {
  auto decode = [](std::string_view raw) -> Result<updateGuardIntent> {
    QUORVEL_ASSIGN_OR_RETURN(
        RawMembers m,
        exactObject(raw, {"schema", "transition", "original", "authority", "source_compatibility",
                          "retained", "retained_parent", "guard"}));
    if (m.size() != 8) return Error(ErrRecovery);
    updateGuardIntent g;
    QUORVEL_ASSIGN_OR_RETURN(g.schema, recordUint(m["schema"], UINT16_MAX));
    QUORVEL_ASSIGN_OR_RETURN(g.transition, DecodeTransition(m["transition"]));
    QUORVEL_ASSIGN_OR_RETURN(g.original, internal::ReadIdentity(m["original"]));
    QUORVEL_ASSIGN_OR_RETURN(g.authority, recordString(m["authority"]));
    QUORVEL_ASSIGN_OR_RETURN(g.source_compatibility, recordString(m["source_compatibility"]));
    QUORVEL_ASSIGN_OR_RETURN(g.retained, recordString(m["retained"]));
    QUORVEL_ASSIGN_OR_RETURN(g.retained_parent, internal::ReadFileID(m["retained_parent"]));
    QUORVEL_ASSIGN_OR_RETURN(g.guard, internal::ReadFileID(m["guard"]));
    return g;
  };
  return installDecode<updateGuardIntent>(bytes, decode, EncodeGuardIntent);
}

Result<updateDecision> DecodeDecision(std::string_view bytes) {
  auto decode = [](std::string_view raw) -> Result<updateDecision> {
    QUORVEL_ASSIGN_OR_RETURN(RawMembers m,
                             exactObject(raw, {"decision", "data_compatibility", "reason"}));
    if (m.size() != 2 || m.count("decision") == 0) return Error(ErrRecovery);
    updateDecision d;
    QUORVEL_ASSIGN_OR_RETURN(d.decision, recordString(m["decision"]));
    if (d.decision == "commit") {
      if (m.count("data_compatibility") == 0) return Error(ErrRecovery);
      QUORVEL_ASSIGN_OR_RETURN(d.data_compatibility, recordString(m["data_compatibility"]));
      if (!lowerHexDigest(d.data_compatibility)) return Error(ErrRecovery);
    } else if (d.decision == "abort") {
      if (m.count("reason") == 0) return Error(ErrRecovery);
      QUORVEL_ASSIGN_OR_RETURN(d.reason, recordString(m["reason"]));
      if (d.reason.empty() || d.reason.size() > 96) return Error(ErrRecovery);
      for (char c : d.reason) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) {
          return Error(ErrRecovery);
        }
      }
    } else {
      return Error(ErrRecovery);
    }
    return d;
  };
  return installDecode<updateDecision>(bytes, decode, EncodeDecision);
}

updateRecord ImplicitUpdateRecord(std::string home_id) {
  updateRecord r;
  r.home_id = std::move(home_id);
  r.authority.state = "allowed";
  return r;
}

Result<AuthorityRead> portableUpdateRecord(int ownership_dir, const std::string& home_id) {
  QUORVEL_ASSIGN_OR_RETURN(bool there, present(ownership_dir, "transaction.json"));
  if (!there) {
    AuthorityRead out;
    out.record = ImplicitUpdateRecord(home_id);
    QUORVEL_ASSIGN_OR_RETURN(std::string bytes, EncodeUpdateRecord(out.record));
    out.digest = installDigest(bytes);
    return out;
  }
  auto bytes = readRecord(ownership_dir, "transaction.json", 0600);
  if (!bytes.ok()) return Error(ErrRecovery);
  QUORVEL_ASSIGN_OR_RETURN(updateRecord r, DecodeUpdateRecord(*bytes));
  if (r.schema != 1 || r.home_id != home_id || r.epoch == 0 || r.authority.state == "allowed") {
    return Error(ErrRecovery);
  }
  return AuthorityRead{std::move(r), installDigest(*bytes)};
}

}  // namespace quorvel::runtimeownership
