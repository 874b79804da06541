// Errors are values.
//
// An Error is either empty (success) or holds a message and, optionally, the
// error it wraps. Functions return Error, or Result<T> when they also yield
// a value; exceptions are kept for programming faults (they are caught at the
// request edge and answered 500, see http/).
//
// Sentinels: a fixed error made once with Error::Sentinel(kind, text) and
// compared by identity through any wrapping with Is(). Two sentinels with the
// same text are still different errors.
//
// Kinds: every sentinel is made with its ErrorKind, what sort of failure it
// is (not found, conflict, invalid...), so a caller that only needs the sort
// (the request edge choosing a status) asks kind() instead of listing
// errors. An error made with New, or a sentinel made without a kind, has no
// kind (kUnknown).
//
// Wrapping: Wrap(cause, "context") gives the text "context: cause text" and
// keeps the cause recognisable to Is() and its kind. Wrapped(text, cause)
// sets the whole text for formats that place the cause elsewhere.
//
// Error is cheap to copy (one shared pointer) and safe to share between
// threads once made.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corv {

// What sort of failure an error is. The request edge answers each with its
// status (http/deps.h, Deps::Respond).
enum class ErrorKind {
  kUnknown,       // not foreseen by the caller: a fault of the system
  kInvalid,       // the request breaks a rule; asking again as it is fails again
  kNotFound,      // what the request names does not exist
  kConflict,      // the request clashes with what is already recorded
  kForbidden,     // the caller may not do this
  kUnauthorized,  // the caller's credentials are wrong
  kTooMany,       // too many attempts; allowed again after a wait
  kTooLarge,      // the input is larger than allowed
  kNoSpace,       // the data's disk has no room left; allowed again once space is freed
};

class Error {
 public:
  // The empty error: success.
  Error() = default;

  // A new error with this message (not a sentinel: no other error is Is() it
  // except copies of itself and wrappers of those).
  static Error New(std::string message);
  // A fixed error value of this kind, to be kept in a global and compared
  // with Is().
  static Error Sentinel(ErrorKind kind, std::string message);
  // A fixed error of no kind (kUnknown): a fault no caller answers by its
  // sort, such as a closed database or a cancelled request.
  static Error Sentinel(std::string message) { return Sentinel(ErrorKind::kUnknown, std::move(message)); }
  // "context: cause" keeping cause recognisable. An empty cause stays empty.
  static Error Wrap(const Error& cause, std::string_view context);
  // Full text given; cause kept recognisable. An empty cause stays empty.
  static Error Wrapped(std::string text, const Error& cause);

  // True when this holds an error (Go's err != nil).
  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole text; empty for success.
  const std::string& message() const;

  // True when target is this error or any error this one wraps.
  bool Is(const Error& target) const;

  // The innermost cause (itself when it wraps nothing).
  Error Root() const;

  // The kind of the sentinel this error is or wraps (the outermost one when
  // it wraps several); kUnknown for success and for errors made with New.
  ErrorKind kind() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    ErrorKind kind = ErrorKind::kUnknown;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

// Result<T>: a value or an error. ok() tells which; value() on an error and
// error() on a value are programming faults (they throw std::logic_error).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {   // NOLINT
    if (!std::get<1>(v_)) std::get<1>(v_) = Error::New("empty error used as a failure");
  }

  bool ok() const { return v_.index() == 0; }
  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value on a temporary, so `for (auto& x : *f())` does not outlive it.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace corv

// Returns from the enclosing function when expr gives an error.
#define CORV_RETURN_IF_ERROR(expr)              \
  do {                                          \
    ::corv::Error corv_err_ = (expr);           \
    if (corv_err_) return corv_err_;            \
  } while (0)

#define CORV_CONCAT_INNER_(a, b) a##b
#define CORV_CONCAT_(a, b) CORV_CONCAT_INNER_(a, b)
// CORV_ASSIGN_OR_RETURN(auto x, f()); declares x from a Result or returns
// its error.
#define CORV_ASSIGN_OR_RETURN(decl, expr)                                   \
  auto CORV_CONCAT_(corv_res_, __LINE__) = (expr);                          \
  if (!CORV_CONCAT_(corv_res_, __LINE__).ok())                              \
    return CORV_CONCAT_(corv_res_, __LINE__).error();                       \
  decl = std::move(CORV_CONCAT_(corv_res_, __LINE__)).value()
