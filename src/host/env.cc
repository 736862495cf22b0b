/*
 * Reads the process environment on each call and returns copies as std::string, so no result
 * points into storage that a later setenv or unsetenv could change.
 */
#include "host/env.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace lanefold {

std::optional<std::string> LookupEnv(const char* key) {
  const char* value = getenv(key);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> EnvNames() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An entry without an equals sign counts whole as a name.
    const char* eq = strchr(*e, '=');
    names.emplace_back(*e, eq != nullptr ? eq - *e : strlen(*e));
  }
  return names;
}

std::string GetEnvOrDefault(const char* key, const std::string& defaultValue) {
  const char* value = getenv(key);
  return value != nullptr ? std::string(value) : defaultValue;
}

}  // namespace lanefold
