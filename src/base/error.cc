#include "base/error.h"

#include <cstdlib>

namespace quorvel::base {

struct Error::Node {
  const Sentinel* sentinel = nullptr;  // root sentinel, or null
  std::string text;                    // own message (root text or wrapping context)
  std::shared_ptr<const Node> cause;   // wrapped error
  std::vector<Error> joined;           // joined errors (a join node has no text or cause)
  std::shared_ptr<const void> detail;  // typed detail
  std::type_index detail_type = typeid(void);
  bool opaque = false;  // `joined` are causes that the message does not show
};

Error::Error(const Sentinel& sentinel) {
  auto node = std::make_shared<Node>();
  node->sentinel = &sentinel;
  node->text = sentinel.text();
  node_ = std::move(node);
}

Error Error::Message(std::string message) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Opaque(std::string message, std::vector<Error> causes) {
  auto node = std::make_shared<Node>();
  node->text = std::move(message);
  node->joined = std::move(causes);
  node->opaque = true;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Join(std::vector<Error> errors) {
  if (errors.empty()) std::abort();  // a broken invariant of the caller
  if (errors.size() == 1) return std::move(errors.front());
  auto node = std::make_shared<Node>();
  node->joined = std::move(errors);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::AttachDetail(std::shared_ptr<const void> detail, std::type_index type,
                          std::string message) {
  auto node = std::make_shared<Node>(*node_);
  node->detail = std::move(detail);
  node->detail_type = type;
  if (!message.empty()) node->text = std::move(message);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Wrap(std::string_view context) const& {
  auto node = std::make_shared<Node>();
  node->text = std::string(context);
  node->cause = node_;
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

Error Error::Wrap(std::string_view context) && {
  auto node = std::make_shared<Node>();
  node->text = std::string(context);
  node->cause = std::move(node_);
  return Error(std::shared_ptr<const Node>(std::move(node)));
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    for (const Sentinel* s = n->sentinel; s != nullptr; s = s->parent()) {
      if (s == &sentinel) return true;
    }
    for (const Error& e : n->joined) {
      if (e.Is(sentinel)) return true;
    }
  }
  return false;
}

const Sentinel* Error::sentinel() const {
  const Node* n = node_.get();
  while (n->cause) n = n->cause.get();
  return n->sentinel;
}

const void* Error::FindDetail(std::type_index type) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->detail && n->detail_type == type) return n->detail.get();
    for (const Error& e : n->joined) {
      if (const void* d = e.FindDetail(type)) return d;
    }
  }
  return nullptr;
}

std::string Error::message() const {
  std::string out;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->opaque) {
      out += n->text;
      break;
    }
    if (!n->joined.empty()) {
      for (size_t i = 0; i < n->joined.size(); ++i) {
        if (i > 0) out += "; ";
        out += n->joined[i].message();
      }
      continue;
    }
    out += n->text;
    if (n->cause) out += ": ";
  }
  return out;
}

Status JoinStatus(std::vector<Status> statuses) {
  std::vector<Error> errors;
  for (Status& s : statuses) {
    if (!s.ok()) errors.push_back(std::move(s).error());
  }
  if (errors.empty()) return Status();
  return Error::Join(std::move(errors));
}

}  // namespace quorvel::base
