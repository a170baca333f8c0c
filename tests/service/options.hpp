// The command line of velmar-test-server.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "server.hpp"

namespace velmar::testserver {

// The accounts a server without --user offers, for the demo.
const std::vector<Account>& demo_accounts();

std::string help_text();

// What the command line asks for. Throws UsageError on a bad command line.
struct Options {
  ServerConfig config;
  bool help = false;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Options parse_options(const std::vector<std::string>& args);

}  // namespace velmar::testserver
