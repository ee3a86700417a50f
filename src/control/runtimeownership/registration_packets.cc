#include "control/runtimeownership/registration_packets.h"

#include <chrono>
#include <string>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "control/registration/seqpacket.h"
#include "runner/closedjson/closedjson.h"

namespace quorvel::runtimeownership {

using base::Error;
using base::Result;
using base::Status;
using closedjson::Shape;
using closedjson::Value;
using registration::ErrRegistration;

namespace {

constexpr auto kWriteDeadline = std::chrono::seconds(2);

Shape IdentityShape() {
  return Shape::Record({{"PID", Shape::Int32()},
                        {"UID", Shape::Uint32()},
                        {"StartTicks", Shape::Uint64()},
                        {"Epoch", Shape::Fixed(16, Shape::Uint32())}});
}

Shape SelectionShape() {
  return Shape::Record({{"generation_id", Shape::String()},
                        {"generation_manifest_digest", Shape::String()},
                        {"supervisor_artifact_sha256", Shape::String()},
                        {"control_artifact_sha256", Shape::String()},
                        {"descriptor_sha256", Shape::String()},
                        {"configuration_sha256", Shape::String()}});
}

Result<ControlProcessIdentity> ReadIdentity(const Value& v) {
  ControlProcessIdentity id;
  id.PID = static_cast<int32_t>(closedjson::AsInt(*v.Find("PID")));
  id.UID = static_cast<uint32_t>(closedjson::AsUint(*v.Find("UID")));
  id.StartTicks = closedjson::AsUint(*v.Find("StartTicks"));
  const Value& epoch = *v.Find("Epoch");
  for (size_t i = 0; i < 16; ++i) {
    uint64_t b = closedjson::AsUint(epoch.items[i]);
    if (b > 255) return Error(ErrRegistration);
    id.Epoch[i] = static_cast<uint8_t>(b);
  }
  return id;
}

ControlSelection ReadSelection(const Value& v) {
  ControlSelection s;
  s.generation_id = v.Find("generation_id")->text;
  s.generation_manifest_digest = v.Find("generation_manifest_digest")->text;
  s.supervisor_artifact_sha256 = v.Find("supervisor_artifact_sha256")->text;
  s.control_artifact_sha256 = v.Find("control_artifact_sha256")->text;
  s.descriptor_sha256 = v.Find("descriptor_sha256")->text;
  s.configuration_sha256 = v.Find("configuration_sha256")->text;
  return s;
}

void WriteIdentity(base::json::Writer& w, const ControlProcessIdentity& id) {
  w.BeginObject().Key("PID").Int(id.PID).Key("UID").Uint(id.UID);
  w.Key("StartTicks").Uint(id.StartTicks).Key("Epoch").BeginArray();
  for (uint8_t b : id.Epoch) w.Uint(b);
  w.EndArray().EndObject();
}

void WriteSelection(base::json::Writer& w, const ControlSelection& s) {
  w.BeginObject()
      .Key("generation_id")
      .String(s.generation_id)
      .Key("generation_manifest_digest")
      .String(s.generation_manifest_digest)
      .Key("supervisor_artifact_sha256")
      .String(s.supervisor_artifact_sha256)
      .Key("control_artifact_sha256")
      .String(s.control_artifact_sha256)
      .Key("descriptor_sha256")
      .String(s.descriptor_sha256)
      .Key("configuration_sha256")
      .String(s.configuration_sha256)
      .EndObject();
}

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ControlProcessIdentity controlUpperIdentity(const registration::Identity& identity) {
  ControlProcessIdentity out;
  out.PID = static_cast<int32_t>(identity.PID);
  out.UID = identity.UID;
  out.StartTicks = identity.Start;
  const std::string& hex = identity.Epoch;
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
    int hi = HexNibble(hex[2 * i]);
    int lo = HexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    out.Epoch[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

Result<std::string> EncodeControlPacket(uint32_t schema, std::string_view kind,
                                        std::string_view body_json) {
  base::json::Writer w;
  w.BeginObject().Key("schema").Uint(schema).Key("kind").String(kind);
  w.Key("body").Raw(body_json).EndObject();
  std::string out = w.Take();
  if (out.size() > kMaxControlPacket) return Error(ErrRegistration);
  return out;
}

Result<ControlPacket> DecodeControlPacket(std::string_view packet) {
  // The body's own shape depends on the kind and schema; here it only has to be an object.
  auto v = closedjson::Parse(packet, kMaxControlPacket);
  if (!v.ok() || v->kind != Value::Kind::kObject || v->members.size() != 3) {
    return Error(ErrRegistration);
  }
  const Value* schema = v->Find("schema");
  const Value* kind = v->Find("kind");
  const Value* body = v->Find("body");
  if (schema == nullptr || kind == nullptr || body == nullptr) return Error(ErrRegistration);
  if (!closedjson::Check(*schema, Shape::Uint32()).ok() || kind->kind != Value::Kind::kString ||
      body->kind != Value::Kind::kObject) {
    return Error(ErrRegistration);
  }
  // The body's text is re-cut from the packet so its bytes stay exactly as sent.
  ControlPacket out;
  out.schema = static_cast<uint32_t>(closedjson::AsUint(*schema));
  out.kind = kind->text;
  base::json::Reader reader(packet, closedjson::kMaxDepth + 2);
  for (base::json::Token t = reader.Next(); t != base::json::Token::kEnd; t = reader.Next()) {
    if (t == base::json::Token::kError) return Error(ErrRegistration);
    if (t == base::json::Token::kKey && reader.depth() == 1 && reader.text() == "body") {
      std::string_view raw;
      if (!reader.SkipValue(reader.Next(), &raw)) return Error(ErrRegistration);
      out.body = std::string(raw);
    } else if (t == base::json::Token::kKey && reader.depth() == 1) {
      std::string_view raw;
      if (!reader.SkipValue(reader.Next(), &raw)) return Error(ErrRegistration);
    }
  }
  return out;
}

std::string EncodeOwnerBody(const OwnerBody& body) {
  base::json::Writer w;
  w.BeginObject().Key("identity");
  WriteIdentity(w, body.identity);
  if (body.selected) {
    w.Key("selected");
    WriteSelection(w, *body.selected);
  } else {
    w.Key("artifact").String(body.artifact.value_or(""));
  }
  w.EndObject();
  return w.Take();
}

std::string EncodeControlReadyBody(const ControlReadyBody& body) {
  base::json::Writer w;
  w.BeginObject().Key("identity");
  WriteIdentity(w, body.identity);
  if (body.selected) {
    w.Key("selected");
    WriteSelection(w, *body.selected);
  }
  w.Key("expected_workers").BeginArray();
  for (const auto& worker : body.expected_workers) w.String(worker);
  w.EndArray().Key("optional_native").Bool(body.optional_native).EndObject();
  return w.Take();
}

Result<OwnerBody> DecodeOwnerBody(uint32_t schema, std::string_view body_json) {
  static const Shape k4 =
      Shape::Record({{"identity", IdentityShape()}, {"selected", SelectionShape()}});
  static const Shape k3 =
      Shape::Record({{"identity", IdentityShape()}, {"artifact", Shape::String()}});
  if (schema != kControlPacketSchema && schema != kLegacyControlPacketSchema) {
    return Error(ErrRegistration);
  }
  auto v =
      closedjson::Decode(body_json, schema == kControlPacketSchema ? k4 : k3, kMaxControlPacket);
  if (!v.ok()) return Error(ErrRegistration);
  OwnerBody out;
  QUORVEL_ASSIGN_OR_RETURN(out.identity, ReadIdentity(*v->Find("identity")));
  if (schema == kControlPacketSchema) {
    out.selected = ReadSelection(*v->Find("selected"));
  } else {
    out.artifact = v->Find("artifact")->text;
  }
  return out;
}

Result<ControlReadyBody> DecodeControlReadyBody(uint32_t schema, std::string_view body_json) {
  static const Shape k4 = Shape::Record({{"identity", IdentityShape()},
                                         {"selected", SelectionShape()},
                                         {"expected_workers", Shape::List(Shape::String())},
                                         {"optional_native", Shape::Bool()}});
  static const Shape k3 = Shape::Record({{"identity", IdentityShape()},
                                         {"expected_workers", Shape::List(Shape::String())},
                                         {"optional_native", Shape::Bool()}});
  if (schema != kControlPacketSchema && schema != kLegacyControlPacketSchema) {
    return Error(ErrRegistration);
  }
  auto v =
      closedjson::Decode(body_json, schema == kControlPacketSchema ? k4 : k3, kMaxControlPacket);
  if (!v.ok()) return Error(ErrRegistration);
  ControlReadyBody out;
  QUORVEL_ASSIGN_OR_RETURN(out.identity, ReadIdentity(*v->Find("identity")));
  if (schema == kControlPacketSchema) out.selected = ReadSelection(*v->Find("selected"));
  for (const Value& item : v->Find("expected_workers")->items) {
    out.expected_workers.push_back(item.text);
  }
  out.optional_native = v->Find("optional_native")->boolean;
  return out;
}

std::array<uint8_t, 16> IssuerEpoch(uint32_t pid, uint32_t uid, uint64_t start_ticks,
                                    std::string_view artifact_sha256) {
  std::string text = "quorvel-go-issuer-v1:" + std::to_string(pid) + ":" + std::to_string(uid) +
                     ":" + std::to_string(start_ticks) + ":" + std::string(artifact_sha256);
  base::Digest256 d = base::Sha256(text);
  std::array<uint8_t, 16> out{};
  std::copy_n(d.begin(), 16, out.begin());
  return out;
}

std::string IssuerEpochHex(uint32_t pid, uint32_t uid, uint64_t start_ticks,
                           std::string_view artifact_sha256) {
  auto e = IssuerEpoch(pid, uid, start_ticks, artifact_sha256);
  return base::HexLower(e.data(), e.size());
}

Status sendControlPacket(int fd, uint32_t schema, std::string_view kind,
                         std::string_view body_json) {
  QUORVEL_ASSIGN_OR_RETURN(std::string packet, EncodeControlPacket(schema, kind, body_json));
  return registration::SendDatagram(fd, packet, kWriteDeadline);
}

Result<std::string> receiveSupervisorControlPacket(const base::Context& ctx, int fd) {
  return registration::ReceiveDatagram(ctx, fd, kMaxControlPacket);
}

Result<ControlChannel> openControlChannel(base::fs::Fd file) {
  auto peer = registration::CheckSeqPacketPeer(file.get());
  if (!peer.ok()) return Error(ErrRegistration);
  ControlChannel out;
  out.fd = std::move(file);
  out.peer_pid = peer->pid;
  out.peer_uid = peer->uid;
  return out;
}

Status receiveControlOwner(const base::Context& ctx, int fd, std::string_view artifact_sha256,
                           const std::optional<ControlSelection>& selection,
                           const ControlProcessIdentity& issuer) {
  QUORVEL_ASSIGN_OR_RETURN(std::string packet,
                           registration::ReceiveDatagram(ctx, fd, kMaxControlPacket));
  auto envelope = DecodeControlPacket(packet);
  if (!envelope.ok()) return Error(ErrRegistration);
  uint32_t want = selection ? kControlPacketSchema : kLegacyControlPacketSchema;
  if (envelope->schema != want || envelope->kind != kOwnerKind) return Error(ErrRegistration);
  auto body = DecodeOwnerBody(envelope->schema, envelope->body);
  if (!body.ok() || !(body->identity == issuer)) return Error(ErrRegistration);
  if (selection) {
    if (!body->selected || !(*body->selected == *selection)) return Error(ErrRegistration);
  } else if (!body->artifact || *body->artifact != artifact_sha256) {
    return Error(ErrRegistration);
  }
  return Status();
}

Status sendControlHello(int fd, uint32_t schema, const ControlReadyBody& body) {
  Status s = sendControlPacket(fd, schema, kControlReadyKind, EncodeControlReadyBody(body));
  if (s.Is(registration::ErrShortWrite)) return Error(ErrRegistration);
  return s;
}

}  // namespace quorvel::runtimeownership
