/*
 * Pins the endpoint and the debug text of Config to literal strings. One test runs a table of
 * present and absent fields through endpoint(); the other fixes the debug format, then varies the
 * password to see that it stays out of the text.
 */
#include "api/config.hpp"

#include <gtest/gtest.h>

namespace velmar {
namespace {

// Name and password are fixed, as only the other three fields vary in the endpoint table.
Config make(std::optional<std::string> host, std::optional<std::uint16_t> port, std::optional<bool> tls) {
  return Config{"alice", "secret", std::move(host), port, tls};
}

TEST(ConfigEndpoint, OnlyAbsenceTriggersDefaults) {
  struct Case {
    Config config;
    std::string endpoint;
  };
  const std::string def = Config::kDefaultHost;
  const Case cases[] = {
      {make(std::nullopt, std::nullopt, std::nullopt), "https://" + def + ":50053"},
      {make(std::nullopt, std::nullopt, true), "https://" + def + ":50053"},
      {make(std::nullopt, std::nullopt, false), "http://" + def + ":50053"},
      {make("example.org", 443, true), "https://example.org:443"},
      {make("127.0.0.1", 0, false), "http://127.0.0.1:0"},
      {make("", std::nullopt, std::nullopt), "https://:50053"},
      {make("::1", 7, false), "http://::1:7"},
      {make("a host/with?odd chars", 65535, std::nullopt), "https://a host/with?odd chars:65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.endpoint(), c.endpoint) << debug_text(c.config);
  }
}

TEST(ConfigDebugText, MasksPasswordAndShowsOptionals) {
  Config plain{"alice", "hunter2", std::nullopt, std::nullopt, false};
  EXPECT_EQ(debug_text(plain),
            "Config { username: alice, password: ********, host: None, port: None, tls: Some(false) }");

  Config full{"bob \"b\"", "", "ex\"ample", 0, true};
  EXPECT_EQ(debug_text(full),
            "Config { username: bob \"b\", password: ********, host: Some(\"ex\\\"ample\"), port: Some(0), "
            "tls: Some(true) }");

  for (std::string password : {"", "x", "a much longer password than eight characters", "********"}) {
    Config c{"u", password, "h", 1, std::nullopt};
    const std::string text = debug_text(c);
    EXPECT_NE(text.find("password: ********,"), std::string::npos);
    // An empty password is found in any text, a single letter could occur by chance, and eight
    // stars are the mask itself, so the search proves something only for the long one.
    if (password.size() > 1 && password != "********") {
      EXPECT_EQ(text.find(password), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace velmar
