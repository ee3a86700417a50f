#include "control/policy/identity.h"

namespace quorvel::policy {
namespace {

constexpr std::string_view kUserServer = "@s.whatsapp.net";
constexpr std::string_view kLegacyUserServer = "@c.us";
constexpr std::string_view kLIDServer = "@lid";

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The user part: lower-cased, cut at the first "@", then at the first ":", leading "+"
// removed.
std::string User(std::string_view value) {
  std::string v = asciiLower(value);
  if (size_t at = v.find('@'); at != std::string::npos) v.resize(at);
  if (size_t colon = v.find(':'); colon != std::string::npos) v.resize(colon);
  size_t plus = 0;
  while (plus < v.size() && v[plus] == '+') ++plus;
  return v.substr(plus);
}

}  // namespace

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> NormalizeWhatsAppCaller(std::string_view value) {
  std::string_view v = Trim(value);
  if (EndsWith(v, kLIDServer)) return std::nullopt;
  if (EndsWith(v, kUserServer)) {
    v.remove_suffix(kUserServer.size());
  } else if (EndsWith(v, kLegacyUserServer)) {
    v.remove_suffix(kLegacyUserServer.size());
  }
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.size() < 7 || v.size() > 15) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return "+" + std::string(v);
}

bool BindingChatMatches(std::string_view binding, std::string_view provider_chat) {
  if (binding == provider_chat) return true;
  auto a = NormalizeWhatsAppCaller(binding);
  auto b = NormalizeWhatsAppCaller(provider_chat);
  return a && b && *a == *b;
}

bool SameWhatsAppIdentity(std::string_view a, std::string_view b) {
  std::string_view ta = Trim(a);
  std::string_view tb = Trim(b);
  if (asciiLower(ta) == asciiLower(tb)) return true;
  std::string ua = User(ta);
  return !ua.empty() && ua == User(tb);
}

}  // namespace quorvel::policy
