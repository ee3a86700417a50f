// Failures as values.
//
// A `Sentinel` is a fixed error with its fixed sentence, declared `extern const` in a
// package's header and defined once in its .cc; errors are compared with it by identity.
// An `Error` is an immutable chain: a sentinel or a plain message, optionally wrapped with
// context ("lease job: invalid Core stored value"), optionally carrying a typed detail, or
// joining several errors (the close path of something that owns several resources).
// `Is` and `As` look through wrapping and joining.
//
// `Status` is ok or an `Error`; `Result<T>` is a value or an `Error`. Both must be used.
// All types here are immutable after construction and safe to share between threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel::base {

// A fixed error value. Two sentinels are the same error only when they are the same object.
class Sentinel {
 public:
  constexpr explicit Sentinel(const char* text) : text_(text) {}
  // A sentinel that is a refinement of `parent`: an error that is this sentinel also `Is`
  // the parent (its text usually begins with the parent's text).
  constexpr Sentinel(const char* text, const Sentinel& parent) : text_(text), parent_(&parent) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  const char* text() const { return text_; }
  const Sentinel* parent() const { return parent_; }

 private:
  const char* text_;
  const Sentinel* parent_ = nullptr;
};

class Error {
 public:
  // An error that is exactly `sentinel`.
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): sentinels convert
  // A plain error with its own message, equal to no sentinel.
  static Error Message(std::string message);
  // An error of `sentinel` carrying a typed detail, read back with `As<T>()`. The message
  // is the sentinel's text, or `message` when given.
  template <typename T>
  static Error WithDetail(const Sentinel& sentinel, T detail, std::string message = {}) {
    Error e(sentinel);
    return e.AttachDetail(std::make_shared<const T>(std::move(detail)), typeid(T),
                          std::move(message));
  }
  // A plain error (no sentinel) carrying a typed detail.
  template <typename T>
  static Error Typed(T detail, std::string message) {
    Error e = Message(std::move(message));
    return e.AttachDetail(std::make_shared<const T>(std::move(detail)), typeid(T), {});
  }
  // An error that reads as `message` alone and still matches (`Is`, `As`) every error of
  // `causes`: an operation's own failure sentence over the causes it carries.
  static Error Opaque(std::string message, std::vector<Error> causes);
  // As `Opaque`, carrying a typed detail read back with `As<T>()`.
  template <typename T>
  static Error OpaqueTyped(T detail, std::string message, std::vector<Error> causes) {
    Error e = Opaque(std::move(message), std::move(causes));
    return e.AttachDetail(std::make_shared<const T>(std::move(detail)), typeid(T), {});
  }
  // All of `errors` at once; `Is` and `As` match any of them. An empty list is not allowed;
  // a single error is returned unchanged.
  static Error Join(std::vector<Error> errors);

  // This error, with the same message and sentinels, also carrying a typed detail read back
  // with `As<T>()`.
  template <typename T>
  [[nodiscard]] Error Attach(T detail) const {
    Error e = *this;
    return e.AttachDetail(std::make_shared<const T>(std::move(detail)), typeid(T), {});
  }

  // This error with `context` put in front of its message; still `Is` the same sentinels.
  [[nodiscard]] Error Wrap(std::string_view context) const&;
  [[nodiscard]] Error Wrap(std::string_view context) &&;

  // True when this error, or anything it wraps or joins, is `sentinel`.
  bool Is(const Sentinel& sentinel) const;
  // The first typed detail of type T in the chain, or null.
  template <typename T>
  const T* As() const {
    return static_cast<const T*>(FindDetail(typeid(T)));
  }
  // The full message: wrapping contexts, then the innermost text; joined errors by "; ".
  std::string message() const;
  // The sentinel at the root of the chain, or null for a plain or joined error.
  const Sentinel* sentinel() const;

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  Error AttachDetail(std::shared_ptr<const void> detail, std::type_index type,
                     std::string message);
  const void* FindDetail(std::type_index type) const;

  std::shared_ptr<const Node> node_;
};

// Ok, or one error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}             // NOLINT
  Status(const Sentinel& sentinel) : error_(Error(sentinel)) {}  // NOLINT
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Precondition: !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }
  bool Is(const Sentinel& sentinel) const { return error_ && error_->Is(sentinel); }
  std::string message() const { return error_ ? error_->message() : std::string("ok"); }
  // Ok stays ok; an error is wrapped with `context`.
  Status Wrap(std::string_view context) const {
    return ok() ? Status() : Status(error_->Wrap(context));
  }
  // Marks a status as deliberately ignored (destructor paths).
  void IgnoreError() const {}

 private:
  std::optional<Error> error_;
};

// A value of T, or one error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}   // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const Sentinel& sentinel) : v_(std::in_place_index<1>, Error(sentinel)) {}  // NOLINT
  // Precondition: !status.ok().
  Result(Status status) : v_(std::in_place_index<1>, std::move(status).error()) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Preconditions: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // Precondition: !ok().
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }
  Status status() const { return ok() ? Status() : Status(error()); }
  bool Is(const Sentinel& sentinel) const { return !ok() && error().Is(sentinel); }

 private:
  std::variant<T, Error> v_;
};

// Joins the errors of a close path: ok statuses are dropped; ok when none failed.
Status JoinStatus(std::vector<Status> statuses);

}  // namespace quorvel::base

// Returns the status of `expr` from the enclosing function when it is an error.
#define QUORVEL_RETURN_IF_ERROR(expr)                          \
  do {                                                         \
    ::quorvel::base::Status quorvel_status_ = (expr);          \
    if (!quorvel_status_.ok()) return quorvel_status_.error(); \
  } while (0)

#define QUORVEL_CONCAT_INNER(a, b) a##b
#define QUORVEL_CONCAT(a, b) QUORVEL_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a Result, or returns its error.
#define QUORVEL_ASSIGN_OR_RETURN(lhs, expr) \
  QUORVEL_ASSIGN_OR_RETURN_IMPL(QUORVEL_CONCAT(quorvel_result_, __LINE__), lhs, expr)
#define QUORVEL_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return std::move(tmp).error();       \
  lhs = std::move(tmp).value()
