/*
 * Turns a Config into two strings: the server address with defaults filled in, and a debug line
 * with the password masked.
 */
#include "api/config.hpp"

#include <fmt/format.h>

#include "api/types.hpp"

namespace velmar {

std::string Config::endpoint() const {
  const bool secure = tls.value_or(true);
  return fmt::format("{}://{}:{}", secure ? "https" : "http", host ? *host : std::string(kDefaultHost),
                     port.value_or(kDefaultPort));
}

std::string debug_text(const Config& config) {
  // Set fields print inside Some(...), so a port of 0 reads Some(0) and cannot be mistaken for an
  // unset one.
  const std::string host = config.host ? fmt::format("Some({})", debug_quoted(*config.host)) : "None";
  const std::string port = config.port ? fmt::format("Some({})", *config.port) : "None";
  const std::string tls = config.tls ? fmt::format("Some({})", *config.tls) : "None";
  return fmt::format("Config {{ username: {}, password: ********, host: {}, port: {}, tls: {} }}",
                     config.username, host, port, tls);
}

}  // namespace velmar
