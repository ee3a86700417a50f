#include "control/registration/frames.h"

#include <algorithm>
#include <map>

#include "base/json_writer.h"
#include "runner/closedjson/closedjson.h"
#include "runner/wire/codec.h"

namespace quorvel::registration {

using base::Error;
using base::Result;
using closedjson::Shape;
using closedjson::Value;

bool Selected::valid() const {
  bool blank = Generation.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
  return !blank && Generation.size() <= 256 && NonZeroDigest(Manifest) && NonZeroDigest(Artifact) &&
         Descriptor == wire::DescriptorSHA256Hex();
}

namespace {

Shape IdentityShape() {
  return Shape::Record({{"pid", Shape::Uint32()},
                        {"uid", Shape::Uint32()},
                        {"start_ticks", Shape::Uint64()},
                        {"epoch", Shape::String()}});
}

Shape SelectedShape() {
  return Shape::Record({{"generation_id", Shape::String()},
                        {"generation_manifest_digest", Shape::String()},
                        {"artifact_sha256", Shape::String()},
                        {"descriptor_sha256", Shape::String()}});
}

const Shape& FrameShape(std::string_view type) {
  static const Shape kReady =
      Shape::Record({{"type", Shape::String()}, {"schema_version", Shape::Uint32()}});
  static const Shape kRevoke = Shape::Record({{"type", Shape::String()},
                                              {"schema_version", Shape::Uint32()},
                                              {"worker_id", Shape::String()},
                                              {"registration_revision", Shape::Uint64()},
                                              {"server_epoch", Shape::String()}});
  static const Shape kDegraded =
      Shape::Record({{"type", Shape::String()},
                     {"schema_version", Shape::Uint32()},
                     {"unavailable_workers", Shape::List(Shape::String())}});
  static const Shape kInstall =
      Shape::Record({{"type", Shape::String()},
                     {"schema_version", Shape::Uint32()},
                     {"registration", Shape::Record({{"role", Shape::String()},
                                                     {"worker_id", Shape::String()},
                                                     {"registration_revision", Shape::Uint64()},
                                                     {"socket", Shape::String()},
                                                     {"selected", SelectedShape()},
                                                     {"provider_recipe_sha256", Shape::String()},
                                                     {"lifetime_parent", IdentityShape()},
                                                     {"control", IdentityShape()},
                                                     {"go_role", IdentityShape()},
                                                     {"grant", Shape::String()},
                                                     {"provider_home", Shape::String()}})}});
  if (type == "install") return kInstall;
  if (type == "revoke") return kRevoke;
  if (type == "ready_degraded") return kDegraded;
  return kReady;
}

Identity ReadIdentity(const Value& v) {
  Identity id;
  id.PID = static_cast<uint32_t>(closedjson::AsUint(*v.Find("pid")));
  id.UID = static_cast<uint32_t>(closedjson::AsUint(*v.Find("uid")));
  id.Start = closedjson::AsUint(*v.Find("start_ticks"));
  id.Epoch = v.Find("epoch")->text;
  return id;
}

void WriteIdentity(base::json::Writer& w, const Identity& id) {
  // Ascending key order, as the Supervisor's map encoder writes them.
  w.BeginObject()
      .Key("epoch")
      .String(id.Epoch)
      .Key("pid")
      .Uint(id.PID)
      .Key("start_ticks")
      .Uint(id.Start)
      .Key("uid")
      .Uint(id.UID)
      .EndObject();
}

}  // namespace

Result<Frame> DecodeFrame(std::string_view packet) {
  // The type is read leniently first; it chooses the exact shape.
  auto lenient = closedjson::Parse(packet, kMaxFrame);
  if (!lenient.ok() || lenient->kind != Value::Kind::kObject) return Error(ErrRegistration);
  const Value* type = lenient->Find("type");
  if (type == nullptr || type->kind != Value::Kind::kString) return Error(ErrRegistration);
  Frame f;
  f.type = type->text;
  if (f.type != "install" && f.type != "revoke" && f.type != "ready" &&
      f.type != "ready_degraded") {
    return Error(ErrRegistration);
  }
  if (!closedjson::Check(*lenient, FrameShape(f.type)).ok()) return Error(ErrRegistration);
  const Value& v = *lenient;
  if (closedjson::AsUint(*v.Find("schema_version")) != 1) return Error(ErrRegistration);
  if (f.type == "revoke") {
    f.worker_id = v.Find("worker_id")->text;
    f.registration_revision = closedjson::AsUint(*v.Find("registration_revision"));
    f.server_epoch = v.Find("server_epoch")->text;
    if (!LowerHex(f.server_epoch, 32)) return Error(ErrRegistration);
  } else if (f.type == "ready_degraded") {
    const Value* list = v.Find("unavailable_workers");
    if (list->kind == Value::Kind::kNull) return Error(ErrRegistration);
    for (const Value& item : list->items) f.unavailable_workers.push_back(item.text);
  } else if (f.type == "install") {
    const Value& r = *v.Find("registration");
    Record& rec = f.registration;
    rec.Role = r.Find("role")->text;
    rec.Worker = r.Find("worker_id")->text;
    rec.Revision = closedjson::AsUint(*r.Find("registration_revision"));
    rec.Socket = r.Find("socket")->text;
    const Value& s = *r.Find("selected");
    rec.Selected.Generation = s.Find("generation_id")->text;
    rec.Selected.Manifest = s.Find("generation_manifest_digest")->text;
    rec.Selected.Artifact = s.Find("artifact_sha256")->text;
    rec.Selected.Descriptor = s.Find("descriptor_sha256")->text;
    rec.Recipe = r.Find("provider_recipe_sha256")->text;
    rec.Parent = ReadIdentity(*r.Find("lifetime_parent"));
    rec.Control = ReadIdentity(*r.Find("control"));
    rec.Server = ReadIdentity(*r.Find("go_role"));
    rec.Grant = r.Find("grant")->text;
    rec.Home = r.Find("provider_home")->text;
    if (rec.Role != "image" && rec.Role != "reasoning") return Error(ErrRegistration);
    for (const std::string* digest : {&rec.Selected.Manifest, &rec.Selected.Artifact,
                                      &rec.Selected.Descriptor, &rec.Recipe, &rec.Grant}) {
      if (!LowerHex(*digest, 64)) return Error(ErrRegistration);
    }
    for (const Identity* id : {&rec.Parent, &rec.Control, &rec.Server}) {
      if (!LowerHex(id->Epoch, 32)) return Error(ErrRegistration);
    }
  }
  return f;
}

std::string EncodeFrame(const Frame& f) {
  base::json::Writer w;
  w.BeginObject();
  if (f.type == "install") {
    const Record& r = f.registration;
    w.Key("registration").BeginObject();
    w.Key("control");
    WriteIdentity(w, r.Control);
    w.Key("go_role");
    WriteIdentity(w, r.Server);
    w.Key("grant").String(r.Grant);
    w.Key("lifetime_parent");
    WriteIdentity(w, r.Parent);
    w.Key("provider_home").String(r.Home);
    w.Key("provider_recipe_sha256").String(r.Recipe);
    w.Key("registration_revision").Uint(r.Revision);
    w.Key("role").String(r.Role);
    w.Key("selected")
        .BeginObject()
        .Key("artifact_sha256")
        .String(r.Selected.Artifact)
        .Key("descriptor_sha256")
        .String(r.Selected.Descriptor)
        .Key("generation_id")
        .String(r.Selected.Generation)
        .Key("generation_manifest_digest")
        .String(r.Selected.Manifest)
        .EndObject();
    w.Key("socket").String(r.Socket);
    w.Key("worker_id").String(r.Worker);
    w.EndObject();
  } else if (f.type == "revoke") {
    w.Key("registration_revision").Uint(f.registration_revision);
  }
  w.Key("schema_version").Uint(1);
  if (f.type == "revoke") w.Key("server_epoch").String(f.server_epoch);
  w.Key("type").String(f.type);
  if (f.type == "ready_degraded") {
    w.Key("unavailable_workers").BeginArray();
    for (const auto& worker : f.unavailable_workers) w.String(worker);
    w.EndArray();
  }
  if (f.type == "revoke") w.Key("worker_id").String(f.worker_id);
  w.EndObject();
  return w.Take();
}

}  // namespace quorvel::registration
