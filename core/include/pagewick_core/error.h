#pragma once
// Errors are values. An Error has a kind and a chain of phrases, outermost
// first; each layer adds what it was doing, and chain() shows them joined by
// ": " ("creating crawl file: storage writer failed: disk I/O error").
// Result<T> holds a value or an Error. Nothing here throws.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pagewick_core {

enum class ErrorKind {
  internal,   // a bug or an impossible state
  invalid,    // the caller's input was refused
  not_found,  // a named thing does not exist
  storage,    // the crawl database failed
  io,         // the file system or a process failed
  network,    // a connection, a time-out, a protocol failure
  busy,       // a single resource is already in use
  cancelled,  // the operation was cancelled
};

std::string_view to_string(ErrorKind kind);

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string message);

  static Error internal(std::string m) { return {ErrorKind::internal, std::move(m)}; }
  static Error invalid(std::string m) { return {ErrorKind::invalid, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorKind::not_found, std::move(m)}; }
  static Error storage(std::string m) { return {ErrorKind::storage, std::move(m)}; }
  static Error io(std::string m) { return {ErrorKind::io, std::move(m)}; }
  static Error network(std::string m) { return {ErrorKind::network, std::move(m)}; }
  static Error busy(std::string m) { return {ErrorKind::busy, std::move(m)}; }
  static Error cancelled(std::string m) { return {ErrorKind::cancelled, std::move(m)}; }

  ErrorKind kind() const { return kind_; }
  // The innermost cause, without context.
  const std::string& root_message() const { return chain_.back(); }
  // Every phrase, outermost first.
  const std::vector<std::string>& phrases() const { return chain_; }
  // The whole chain as one text, causes after colons.
  std::string chain() const;

  // Adds what the caller was doing. An empty phrase adds nothing.
  Error&& context(std::string phrase) &&;
  Error& context(std::string phrase) &;

 private:
  ErrorKind kind_;
  std::vector<std::string> chain_;  // outermost first, never empty
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Adds context to an error; a value passes through.
  Result&& context(std::string phrase) && {
    if (!has_value()) std::get<1>(v_).context(std::move(phrase));
    return std::move(*this);
  }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return !error_.has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& { assert(!has_value()); return *error_; }
  Error&& error() && { assert(!has_value()); return std::move(*error_); }

  Result&& context(std::string phrase) && {
    if (error_) error_->context(std::move(phrase));
    return std::move(*this);
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status ok() { return {}; }

}  // namespace pagewick_core

#define PW_CONCAT_INNER(a, b) a##b
#define PW_CONCAT(a, b) PW_CONCAT_INNER(a, b)

// PW_TRY(auto x, expr, "doing y"): evaluates expr (a Result); on an error,
// returns it from the enclosing function with "doing y" added; otherwise
// moves the value into the declaration.
#define PW_TRY(decl, expr, phrase) PW_TRY_IMPL(PW_CONCAT(pw_try_, __LINE__), decl, expr, phrase)
#define PW_TRY_IMPL(tmp, decl, expr, phrase)                       \
  auto tmp = (expr);                                               \
  if (!tmp.has_value()) return std::move(tmp).error().context(phrase); \
  decl = std::move(tmp).value()

// PW_TRY_VOID(expr, "doing y"): the same for a Result whose value is unused.
#define PW_TRY_VOID(expr, phrase)                                          \
  do {                                                                     \
    auto pw_try_void_ = (expr);                                            \
    if (!pw_try_void_.has_value()) return std::move(pw_try_void_).error().context(phrase); \
  } while (0)
