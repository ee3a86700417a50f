#include "storage/corestore/schema_registry.h"

#include <mutex>

#include "storage/corestore/internal/embedded.h"
#include "storage/corestore/internal/lenient_json.h"

namespace quorvel::corestore {
namespace {

using internal::Json;
using internal::lenientMember;

const char kInvalid[] = "invalid generated Core registry";
const char kUnsupported[] = "unsupported generated Core registry";

bool Text(const Json* value, std::string* out) {
  if (value == nullptr) return true;
  if (!value->is_string()) return false;
  *out = value->get<std::string>();
  return true;
}

bool Int(const Json* value, int64_t* out) {
  return value == nullptr || internal::asInt64(*value, out);
}

bool Texts(const Json* value, std::vector<std::string>* out) {
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  for (const Json& item : *value) {
    if (!item.is_string()) return false;
    out->push_back(item.get<std::string>());
  }
  return true;
}

bool Decode(const Json& doc, registry* r) {
  if (!doc.is_object()) return false;
  if (!Int(lenientMember(doc, "format"), &r->Format)) return false;
  if (const Json* ledger = lenientMember(doc, "ledger")) {
    if (!ledger->is_array()) return false;
    for (const Json& entry : *ledger) {
      if (!entry.is_object()) return false;
      migration m;
      if (!Int(lenientMember(entry, "number"), &m.Number) ||
          !Text(lenientMember(entry, "name"), &m.Name) ||
          !Text(lenientMember(entry, "checksum"), &m.Checksum)) {
        return false;
      }
      r->Ledger.push_back(std::move(m));
    }
  }
  if (const Json* fresh = lenientMember(doc, "fresh")) {
    if (!fresh->is_object()) return false;
    if (!Texts(lenientMember(*fresh, "statements"), &r->Fresh.Statements)) return false;
    if (const Json* objects = lenientMember(*fresh, "objects")) {
      if (!objects->is_array()) return false;
      for (const Json& o : *objects) {
        if (!o.is_object()) return false;
        registryObject obj;
        if (!Text(lenientMember(o, "type"), &obj.Type) ||
            !Text(lenientMember(o, "name"), &obj.Name) ||
            !Text(lenientMember(o, "table"), &obj.Table) ||
            !Text(lenientMember(o, "sql"), &obj.SQL)) {
          return false;
        }
        r->Fresh.Objects.push_back(std::move(obj));
      }
    }
  }
  if (const Json* upgrade = lenientMember(doc, "upgrade")) {
    if (!upgrade->is_object()) return false;
    if (!Int(lenientMember(*upgrade, "from"), &r->Upgrade.From) ||
        !Int(lenientMember(*upgrade, "to"), &r->Upgrade.To) ||
        !Texts(lenientMember(*upgrade, "statements"), &r->Upgrade.Statements) ||
        !Texts(lenientMember(*upgrade, "indexes"), &r->Upgrade.Indexes)) {
      return false;
    }
  }
  return true;
}

std::mutex g_seam_mu;
std::string* g_seam_document = nullptr;  // guarded by g_seam_mu
bool g_loaded = false;                   // guarded by g_seam_mu

}  // namespace

base::Result<registry> decodeRegistry(std::string_view document) {
  std::optional<Json> doc = internal::parseDocument(document);
  registry r;
  if (!doc || !Decode(*doc, &r)) return base::Error::Message(kInvalid);
  if (r.Format != 1 || r.Ledger.size() != static_cast<size_t>(kLedgerTip) ||
      r.Upgrade.From != kLedgerTip - 1 || r.Upgrade.To != kLedgerTip ||
      r.Upgrade.Statements.size() != 8 || r.Upgrade.Indexes.size() != 8 ||
      r.Fresh.Statements.size() < 100) {
    return base::Error::Message(kUnsupported);
  }
  return r;
}

const registry& compiledRegistry() {
  static const registry* loaded = [] {
    std::string document;
    {
      std::lock_guard<std::mutex> lock(g_seam_mu);
      g_loaded = true;
      document = g_seam_document != nullptr ? *g_seam_document
                                            : std::string(internal::embeddedDocument("registry"));
    }
    base::Result<registry> r = decodeRegistry(document);
    if (!r.ok()) internal::stop(r.error().message());
    return new registry(std::move(r).value());
  }();
  return *loaded;
}

bool UseRegistryDocumentForTesting(std::string document) {
  std::lock_guard<std::mutex> lock(g_seam_mu);
  if (g_loaded) return false;
  delete g_seam_document;
  g_seam_document = new std::string(std::move(document));
  return true;
}

}  // namespace quorvel::corestore
