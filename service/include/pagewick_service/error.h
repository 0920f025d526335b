#pragma once
// AppError: the one error that leaves the application service. Library errors
// become AppErrors once, at the command boundary.

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "pagewick_core/error.h"

namespace pagewick_service::error {

struct AppError {
  std::string_view code;  // one of the static codes below
  std::string message;

  static constexpr std::string_view kInternal = "internal";
  static constexpr std::string_view kNotFound = "not_found";
  static constexpr std::string_view kBusy = "busy";
  static constexpr std::string_view kInvalid = "invalid";
  static constexpr std::string_view kStorage = "storage";
  static constexpr std::string_view kIo = "io";

  static AppError internal(std::string m) { return {kInternal, std::move(m)}; }
  static AppError not_found(std::string m) { return {kNotFound, std::move(m)}; }
  static AppError busy(std::string m) { return {kBusy, std::move(m)}; }
  static AppError invalid(std::string m) { return {kInvalid, std::move(m)}; }
  static AppError storage(std::string m) { return {kStorage, std::move(m)}; }
  static AppError io(std::string m) { return {kIo, std::move(m)}; }

  // A library error that reaches a command unhandled keeps a caller's
  // mistake as one ("not_found", "invalid"), and a resource in use as
  // "busy" (a crawl file another run writes); anything else is "internal".
  // The whole chain is its message. Callers that know better build the code.
  static AppError from(pagewick_core::Error&& e) {
    switch (e.kind()) {
      case pagewick_core::ErrorKind::not_found: return not_found(e.chain());
      case pagewick_core::ErrorKind::invalid: return invalid(e.chain());
      case pagewick_core::ErrorKind::busy: return busy(e.chain());
      default: return internal(e.chain());
    }
  }

  // {"code", "message"}, in that order.
  nlohmann::ordered_json to_json() const;
};

// A value or the AppError that took its place, checked with has_value().
template <typename T>
class [[nodiscard]] AppResult {
 public:
  AppResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  AppResult(AppError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const AppError& error() const& { assert(!has_value()); return std::get<1>(v_); }
  AppError&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, AppError> v_;
};

// Nothing, or the AppError that took its place.
template <>
class [[nodiscard]] AppResult<void> {
 public:
  AppResult() = default;
  AppResult(AppError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool has_value() const { return !error_.has_value(); }
  const AppError& error() const& { assert(!has_value()); return *error_; }
  AppError&& error() && { assert(!has_value()); return std::move(*error_); }

 private:
  std::optional<AppError> error_;
};

using AppStatus = AppResult<void>;

}  // namespace pagewick_service::error
