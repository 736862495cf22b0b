#include "host/env.h"

#include <stdlib.h>

namespace lanefold {

std::optional<std::string> LookupEnv(const char* key) {
  const char* value = getenv(key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string GetEnvOrDefault(const char* key, const std::string& defaultValue) {
  const char* value = getenv(key);
  return value != nullptr ? std::string(value) : defaultValue;
}

}  // namespace lanefold
