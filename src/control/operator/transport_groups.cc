// Albums and media groups: the transport buffers their members in the core store and asks
// which groups are ready.
#include "control/operator/transport_ingress.h"

namespace quorvel::operator_ {

void TransportIngress::GroupMember(httpserver::Request&, httpserver::ResponseWriter& w) const {
  w.Write(503, "");
}
void TransportIngress::GroupExpectation(httpserver::Request&, httpserver::ResponseWriter& w) const {
  w.Write(503, "");
}
void TransportIngress::GroupsReady(httpserver::Request&, httpserver::ResponseWriter& w) const {
  w.Write(503, "");
}
void TransportIngress::GroupDelivered(httpserver::Request&, httpserver::ResponseWriter& w) const {
  w.Write(503, "");
}

}  // namespace quorvel::operator_
