/*
 * Turns a service error into JSON holding its code and its message.
 */
#include "pagewick_service/error.h"

namespace pagewick_service::error {

nlohmann::ordered_json AppError::to_json() const {
  nlohmann::ordered_json j;
  j["code"] = std::string(code);
  j["message"] = message;
  return j;
}

}  // namespace pagewick_service::error
