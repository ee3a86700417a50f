#include "runner/capability/capability.h"

#include "base/json_reader.h"
#include "base/secret.h"
#include "base/sha256.h"

namespace quorvel::capability {

const base::Sentinel ErrInvalidUUID("invalid UUID");
const base::Sentinel ErrFieldBounds("field outside synthetic harness bounds");

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<std::string> canonicalUUID(std::string_view text) {
  std::string_view body;
  switch (text.size()) {
    case 36:
      body = text;
      break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return ErrInvalidUUID;
      body = text.substr(1, 36);
      break;
    case 45:
      if (text.substr(0, 9) != "urn:uuid:") return ErrInvalidUUID;
      body = text.substr(9);
      break;
    case 32:
      body = text;
      break;
    default:
      return ErrInvalidUUID;
  }
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < body.size(); ++i) {
    bool dash_here = body.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23);
    if (dash_here) {
      if (body[i] != '-') return ErrInvalidUUID;
      continue;
    }
    int v = Hex(body[i]);
    if (v < 0) return ErrInvalidUUID;
    hex.push_back("0123456789abcdef"[v]);
  }
  if (hex.size() != 32) return ErrInvalidUUID;
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

base::Result<std::string> Digest(std::string_view nonce, const Identity& identity) {
  QUORVEL_ASSIGN_OR_RETURN(std::string run_id, canonicalUUID(identity.RunID));
  std::string epoch = std::to_string(identity.Epoch);
  const std::string empty;
  const std::string_view fields[] = {
      kTag,
      nonce,
      run_id,
      epoch,
      identity.Account,
      identity.Chat,
      identity.Agent,
      identity.DelegationTarget ? std::string_view(*identity.DelegationTarget) : empty,
      identity.Worker,
  };
  for (std::string_view f : fields) {
    if (f.size() > kMaxFieldBytes || !base::json::ValidUTF8(f)) return ErrFieldBounds;
  }
  base::Sha256Hasher h;
  for (std::string_view f : fields) {
    h.UpdateBigEndian64(f.size());
    h.Update(f);
  }
  return base::HexLower(h.Finish());
}

bool Matches(std::string_view token, const Identity& identity) {
  if (token.size() > kMaxTokenBytes || !base::json::ValidUTF8(token)) return false;
  size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  if (token.find('.', second + 1) != std::string_view::npos) return false;
  std::string_view tag = token.substr(0, first);
  std::string_view nonce = token.substr(first + 1, second - first - 1);
  std::string_view digest = token.substr(second + 1);
  if (tag != kTag) return false;
  if (!canonicalUUID(nonce).ok()) return false;
  auto want = Digest(nonce, identity);
  if (!want.ok()) return false;
  return base::ConstantTimeEqual(digest, *want);
}

}  // namespace quorvel::capability
