// The transports' health reports and outbound marks.
#include <nlohmann/json.hpp>

#include "control/operator/auth.h"
#include "control/operator/internal/json_body.h"
#include "control/operator/internal/request_body.h"
#include "control/operator/local_chat_decode.h"
#include "control/operator/transport_ingress.h"
#include "storage/corestore/ingress/transport_values.h"
#include "storage/corestore/stored_json.h"

namespace quorvel::operator_ {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr auto kStateBudget = std::chrono::seconds(2);
constexpr char kAuthorityUnavailable[] = R"({"error":"Control authority unavailable"})";
constexpr char kStorageFailed[] = R"({"error":"transport health storage failed"})";

}  // namespace

Result<std::shared_ptr<const TransportState>> TransportState::New(
    std::shared_ptr<corestore::Store> store, std::shared_ptr<const configuration::Runtime> runtime,
    std::shared_ptr<const base::Secret> token, std::function<Status(const base::Context&)> check) {
  if (!store || !runtime || !check || !token || token->empty()) return Error(ErrUnavailable);
  std::shared_ptr<TransportState> s(new TransportState());
  s->store_ = std::move(store);
  s->runtime_ = std::move(runtime);
  s->bearer_ = std::make_shared<const base::Secret>("Bearer " + std::string(token->Reveal()),
                                                    "[redacted transport bearer]");
  s->check_ = std::move(check);
  return std::shared_ptr<const TransportState>(std::move(s));
}

Status TransportState::Register(httpserver::Router& router) const {
  auto self = this;
  QUORVEL_RETURN_IF_ERROR(router.Handle(
      "POST /api/v1/transport/state",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->Put(r, w); }));
  QUORVEL_RETURN_IF_ERROR(router.Handle(
      "GET /api/v1/transport/state/{account_id}",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->Get(r, w); }));
  return router.Handle(
      "POST /api/v1/transport/outbound",
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->MarkOutbound(r, w); });
}

bool TransportState::authorized(const httpserver::Request& request,
                                httpserver::ResponseWriter& w) const {
  std::optional<std::string> header = headerValue(request, "Authorization");
  if (!header || !base::ConstantTimeEqual(*header, bearer_->Reveal())) {
    credentialJSONText(w, 401, R"({"error":"unauthorized"})");
    return false;
  }
  if (!check_(request.context).ok()) {
    credentialJSONText(w, 503, kAuthorityUnavailable);
    return false;
  }
  return true;
}

void TransportState::Put(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!authorized(request, w)) return;
  if (!JSONContentType(request)) return w.Write(415, "");
  if (request.body.size() > kTransportBodyMax) return w.Write(413, "");
  if (request.body.empty() || !corestore::sourceJSONValid(request.body)) return w.Write(400, "");
  auto report = corestore::DecodeTransportHealth(request.body);
  if (!report.ok()) return w.Write(422, "");
  base::CancelScope ctx = base::WithTimeout(request.context, kStateBudget);
  std::optional<configuration::Running> snapshot = runtime_->Snapshot();
  constexpr char kNoConfiguration[] = R"({"error":"configuration unavailable"})";
  if (!snapshot || !snapshot->available()) return credentialJSONText(w, 503, kNoConfiguration);
  nlohmann::json doc = nlohmann::json::parse(snapshot->JSON(), nullptr, false);
  auto accounts = doc.is_object() ? doc.find("accounts") : doc.end();
  if (doc.is_discarded() || !doc.is_object() || accounts == doc.end() || !accounts->is_object()) {
    return credentialJSONText(w, 503, kNoConfiguration);
  }
  if (!accounts->contains(report->AccountID)) {
    return credentialJSONText(w, 400, R"({"error":"unknown account"})");
  }
  if (!check_(ctx).ok()) return credentialJSONText(w, 503, kAuthorityUnavailable);
  if (!store_->PutTransportHealth(ctx, *report).ok()) {
    return credentialJSONText(w, 500, kStorageFailed);
  }
  credentialJSONText(w, 200, R"({"ok":true})");
}

void TransportState::Get(httpserver::Request& request, httpserver::ResponseWriter& w) const {
  if (!authorized(request, w)) return;
  base::CancelScope ctx = base::WithTimeout(request.context, kStateBudget);
  auto record = store_->TransportHealth(ctx, request.Param("account_id"));
  if (!record.ok()) return credentialJSONText(w, 500, kStorageFailed);
  if (!*record) return credentialJSONText(w, 404, R"({"error":"transport health is unavailable"})");
  auto state = (*record)->SourceJSON();
  if (!state.ok()) return credentialJSONText(w, 500, kStorageFailed);
  credentialJSONText(w, 200, "{\"health\":" + *state + "}");
}

void TransportState::MarkOutbound(httpserver::Request& request,
                                  httpserver::ResponseWriter& w) const {
  std::optional<std::string> header = headerValue(request, "Authorization");
  if (!header || !base::ConstantTimeEqual(*header, bearer_->Reveal())) {
    return credentialJSONText(w, 401, R"({"error":"unauthorized"})");
  }
  if (!check_(request.context).ok()) return credentialJSONText(w, 503, kAuthorityUnavailable);
  if (!JSONContentType(request)) return w.Write(415, "");
  if (request.body.size() > kTransportBodyMax) return w.Write(413, "");
  if (!SyntacticJSON(request.body)) return w.Write(400, "");
  auto members = localObject(request.body, {"account_id", "transport_id"});
  if (!members.ok()) return w.Write(422, "");
  std::string account, transport;
  if (!localRequiredString(*members, "account_id", &account).ok() ||
      !localRequiredString(*members, "transport_id", &transport).ok()) {
    return w.Write(422, "");
  }
  base::CancelScope ctx = base::WithTimeout(request.context, kStateBudget);
  if (!check_(ctx).ok()) return w.Write(503, "");
  if (!store_->MarkOutbound(ctx, account, transport,
                            base::Time::FromWall(std::chrono::system_clock::now()))
           .ok()) {
    return w.Write(500, "");
  }
  w.Write(204, "");
}

}  // namespace quorvel::operator_
