#include "supervisor/protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/fs.h"
#include "base/json_reader.h"
#include "storage/corestore/stored_json.h"
#include "supervisor/errors.h"
#include "supervisorproto/frame.h"

namespace quorvel::supervisor {

namespace json = base::json;

base::Result<std::map<std::string, std::string>> fields(std::string_view raw,
                                                        const FieldSpec& spec) {
  if (raw.empty() || raw.size() > kMaxObjectBytes || !corestore::sourceJSONValid(raw)) {
    return ErrProtocol;
  }
  size_t first = raw.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || raw[first] != '{') return ErrProtocol;
  json::Reader r(raw, 128);
  if (r.Next() != json::Token::kBeginObject) return ErrProtocol;
  std::map<std::string, std::string> out;
  for (;;) {
    json::Token t = r.Next();
    if (t == json::Token::kEndObject) break;
    if (t != json::Token::kKey) return ErrProtocol;
    std::string name = json::Unescape(r.text());
    std::string_view value;
    if (!r.SkipValue(r.Next(), &value)) return ErrProtocol;
    if (!spec.contains(name)) continue;
    if (!out.emplace(name, std::string(value)).second) return ErrProtocol;
  }
  for (const auto& [name, required] : spec) {
    if (required && !out.contains(name)) return ErrProtocol;
  }
  return out;
}

bool IsLocalWorkKind(std::string_view kind) {
  for (const char* k : {"browser", "embedding", "segmentation", "transcription", "speech_synthesis",
                        "resident_embedding", "background_embedding"}) {
    if (kind == k) return true;
  }
  return false;
}

base::Result<std::string> DecodeString(std::string_view raw) {
  json::Reader r(raw);
  if (r.Next() != json::Token::kString) return ErrProtocol;
  std::string out = json::Unescape(r.text());
  if (r.Next() != json::Token::kEnd) return ErrProtocol;
  return out;
}

namespace {

// An integer literal without fraction or exponent, in range of T.
template <typename T>
base::Result<T> DecodeInteger(std::string_view raw) {
  json::Reader r(raw);
  if (r.Next() != json::Token::kNumber) return ErrProtocol;
  std::string_view lit = r.text();
  if (r.Next() != json::Token::kEnd) return ErrProtocol;
  if (lit.find_first_of(".eE") != std::string_view::npos) return ErrProtocol;
  T v{};
  auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
  if (ec != std::errc() || end != lit.data() + lit.size()) return ErrProtocol;
  return v;
}

bool IsNull(std::string_view raw) { return raw == "null"; }

}  // namespace

base::Result<request> decodeRequest(std::string_view body) {
  QUORVEL_ASSIGN_OR_RETURN(auto top, fields(body, {{"method", true}, {"params", false}}));
  request req;
  QUORVEL_ASSIGN_OR_RETURN(req.method, DecodeString(top["method"]));
  const std::string params = top.contains("params") ? top["params"] : std::string();
  if (req.method == "status" || req.method == "shutdown" || req.method == "local_work_status") {
    return req;
  }
  if (req.method == "reconcile") {
    QUORVEL_ASSIGN_OR_RETURN(auto p, fields(params, {{"revision", true}, {"config", true}}));
    if (IsNull(p["revision"])) return ErrProtocol;
    QUORVEL_ASSIGN_OR_RETURN(req.revision, DecodeInteger<int64_t>(p["revision"]));
    req.config = p["config"];
    return req;
  }
  if (req.method == "restart_role") {
    QUORVEL_ASSIGN_OR_RETURN(auto p, fields(params, {{"role", true}}));
    if (IsNull(p["role"])) return ErrProtocol;
    QUORVEL_ASSIGN_OR_RETURN(req.role, DecodeString(p["role"]));
    return req;
  }
  if (req.method == "acquire_local_work") {
    QUORVEL_ASSIGN_OR_RETURN(auto p,
                             fields(params, {{"kind", true}, {"additional_memory_bytes", true}}));
    if (IsNull(p["kind"]) || IsNull(p["additional_memory_bytes"])) return ErrProtocol;
    QUORVEL_ASSIGN_OR_RETURN(req.kind, DecodeString(p["kind"]));
    if (!IsLocalWorkKind(req.kind)) return ErrProtocol;
    QUORVEL_ASSIGN_OR_RETURN(req.additional, DecodeInteger<uint64_t>(p["additional_memory_bytes"]));
    return req;
  }
  return ErrProtocol;
}

base::Status verifyPeer(int fd) {
  base::Status s = supervisorproto::VerifyPeerUID(fd, base::fs::ProcessUser());
  if (!s.ok()) return ErrProtocol;
  return base::Status();
}

base::Status requesterPresent(int fd) {
  char byte;
  ssize_t n;
  do {
    n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Status();
    return base::fs::SystemError("Supervisor requester check", errno);
  }
  return ErrProtocol;  // a byte waiting, or the end of the stream
}

std::string ReplyBody(std::string_view status, const json::Value& data) {
  json::Value reply = json::Value::Object();
  reply.members.emplace_back("status", json::Value::String(std::string(status)));
  reply.members.emplace_back("data", data);
  return json::Encode(reply);
}

base::Status writeReply(int fd, std::string_view status, const json::Value& data) {
  return supervisorproto::WriteFrame(fd, ReplyBody(status, data));
}

}  // namespace quorvel::supervisor
