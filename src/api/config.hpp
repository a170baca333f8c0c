// Where the collaboration server is and who logs in. A plain value: copied into the
// client at connect and handed on to every workspace join. Only absence of an optional
// field triggers its default; an empty host or a port of 0 is used as given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmar {

struct Config {
  // The service's public host, used when no host is given.
  static constexpr const char* kDefaultHost = "api.velmar.dev";
  static constexpr std::uint16_t kDefaultPort = 50053;

  std::string username;
  std::string password;  // sent once, in the login request; never printed
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<bool> tls;

  // "https://host:port", or "http://host:port" when tls is explicitly false. The address
  // is not validated here: opening a connection to it is what rejects a bad one.
  std::string endpoint() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Config { username: alice, password: ********, host: None, port: None, tls: Some(false) }
// The password is always eight asterisks, whatever it is.
std::string debug_text(const Config& config);

}  // namespace velmar
