/*
 * Builds an error from a kind and a list of phrases kept outermost first: the constructor stores
 * the root message, context() puts a phrase in front of it, and chain() joins them for display.
 */
#include "pagewick_core/error.h"

namespace pagewick_core {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal: return "internal";
    case ErrorKind::invalid: return "invalid";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::storage: return "storage";
    case ErrorKind::io: return "io";
    case ErrorKind::network: return "network";
    case ErrorKind::busy: return "busy";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "internal";
}

Error::Error(ErrorKind kind, std::string message) : kind_(kind) {
  chain_.push_back(std::move(message));
}

std::string Error::chain() const {
  std::string out;
  for (const auto& phrase : chain_) {
    if (phrase.empty()) continue;
    if (!out.empty()) out += ": ";
    out += phrase;
  }
  return out;
}

Error& Error::context(std::string phrase) & {
  // Adding "b" to an error made with "a" gives {"b", "a"}, which chain() prints as "b: a".
  if (!phrase.empty()) chain_.insert(chain_.begin(), std::move(phrase));
  return *this;
}

Error&& Error::context(std::string phrase) && {
  context(std::move(phrase));
  return std::move(*this);
}

}  // namespace pagewick_core
