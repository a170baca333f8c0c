/*
 * Turns the program's arguments into an Options and builds the help text. parse_options goes
 * through the arguments once, checking each value as it meets it, and leaves what depends on the
 * whole command line (the TLS pair, reading its files, the fallback accounts) until after the
 * loop. Bad input is reported by throwing UsageError, which main turns into exit status 2. The
 * help text and the fallback both take the demo accounts from demo_accounts(), so they agree.
 */
#include "options.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

namespace velmar::testserver {
namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Account parse_account(const std::string& text) {
  // Splits at the first colon, so a password may itself hold colons: "zoe:a:b:c" gives the name
  // "zoe" and the password "a:b:c". An empty name is refused, an empty password is not.
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0)
    throw UsageError("--user wants NAME:PASSWORD, got '" + text + "'");
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

const std::vector<Account>& demo_accounts() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::vector<Account> accounts{
      {"alice", "alice-password"},
      {"bob", "bob-password"},
  };
  return accounts;
}

std::string help_text() {
  std::string text =
      "usage: velmar-test-server [--host HOST] [--port PORT] [--tls-cert FILE --tls-key FILE]\n"
      "                          [--user NAME:PASSWORD ...] [--hook HOOK ...] [--max-receive BYTES]\n"
      "\n"
      "An in-memory collaboration server for tests and the demo. Nothing is written to disk.\n"
      "Prints 'listening on HOST:PORT' once it accepts calls; ends on SIGTERM or when its\n"
      "standard input closes (to run it in the background, give it an input that stays\n"
      "open: sleep infinity | velmar-test-server).\n"
      "\n"
      "  --host HOST       address to listen on (default 127.0.0.1)\n"
      "  --port PORT       port to listen on; 0 picks a free one (default 0)\n"
      "  --tls-cert FILE   PEM certificate chain: serve TLS instead of plain HTTP/2\n"
      "  --tls-key FILE    PEM private key of that certificate\n"
      "  --user NAME:PASSWORD   an account (repeatable); without any, the demo accounts:\n";
  for (const auto& account : demo_accounts())
    text += "                      " + account.name + ":" + account.password + "\n";
  text +=
      "  --hook HOOK       a fault for the calls to come, as the 'hook' line below\n"
      "  --max-receive BYTES  the largest message it takes (default 67108864); a larger one\n"
      "                    fails its call, or its whole stream, with RESOURCE_EXHAUSTED.\n"
      "                    4194304 is gRPC's default, which most services keep\n"
      "\n"
      "Control lines on standard input, each answered by one line on standard output\n"
      "('ok', 'ok N' or 'error: ...'):\n"
      "  hook [COUNT] METHOD ACTION [ARGS]  the next COUNT calls of METHOD (default 1, '*' all)\n"
      "  now METHOD ACTION [ARGS]           every stream of METHOD open now\n"
      "  release                            let every held call go on\n"
      "  held                               how many calls are held\n"
      "  clear                              drop the hooks not yet used\n"
      "  rename WORKSPACE BEFORE AFTER      rename a buffer and announce it\n"
      "  streams [METHOD]                   how many streams are open (of METHOD)\n"
      "  last METHOD                        the latest request body of METHOD, in hex\n"
      "  tokens                             every token made so far, in order\n"
      "METHOD: Login, Refresh, ListWorkspaces, ..., or Service/Method (Workspace/Attach,\n"
      "Buffer/Attach, Cursor/Attach) or the full path.\n"
      "ACTION: reject CODE [MESSAGE] | fail CODE [MESSAGE] | end | hold | garbage | empty |\n"
      "        bad-patch (buffer stream only) | token TEXT (AccessBuffer only, \\xNN escapes).\n"
      "CODE: a status name or number.\n";
  return text;
}

Options parse_options(const std::vector<std::string>& args) {
  Options options;
  std::string cert_file, key_file;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Tested before the value check below because it takes no value. Parsing goes on afterwards,
    // so a bad option later in the line still throws instead of showing the help.
    if (arg == "--help" || arg == "-h") {
      options.help = true;
      continue;
    }
    // Every option from here on takes one value, so this is checked before the name is known: a
    // trailing "--bogus" is refused here, while "--bogus x" reaches the last branch. The value is
    // taken as it stands, even if it looks like an option.
    if (i + 1 >= args.size()) throw UsageError("unknown option or missing value: " + arg);
    const std::string& value = args[++i];
    if (arg == "--host") {
      if (value.empty()) throw UsageError("--host wants a host");
      options.config.host = value;
    } else if (arg == "--port") {
      int port = -1;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that is not part of a number and still reports
      // success, so the end must be compared too: "80x" parses as 80 with "x" left over. An empty
      // value sets err.
      if (err != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535)
        throw UsageError("--port wants a number from 0 to 65535, got '" + value + "'");
      options.config.port = port;
    } else if (arg == "--tls-cert") {
      cert_file = value;
    } else if (arg == "--tls-key") {
      key_file = value;
    } else if (arg == "--user") {
      Account account = parse_account(value);
      // Names are compared exactly, against the accounts given earlier on the line.
      for (const auto& known : options.config.accounts)
        if (known.name == account.name) throw UsageError("user '" + account.name + "' given twice");
      options.config.accounts.push_back(std::move(account));
    } else if (arg == "--max-receive") {
      int bytes = 0;
      auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), bytes);
      // A value too large for an int, such as 9999999999, sets err; "4MiB" parses as 4 but fails
      // the comparison with the end.
      if (err != std::errc() || end != value.data() + value.size() || bytes < 1)
        throw UsageError("--max-receive wants a number of bytes from 1 to 2147483647, got '" + value + "'");
      options.config.max_receive_bytes = bytes;
    } else if (arg == "--hook") {
      // HookError is not a UsageError, and main catches only the latter around parse_options, so
      // it has to be converted here.
      try {
        options.config.hooks.push_back(parse_hook(value));
      } catch (const HookError& e) {
        throw UsageError("--hook '" + value + "': " + e.what());
      }
    } else {
      throw UsageError("unknown option: " + arg);
    }
  }
  // Returns before the checks below, so --help works beside a lone --tls-cert and reads no file.
  if (options.help) return options;
  if (cert_file.empty() != key_file.empty()) throw UsageError("--tls-cert and --tls-key go together");
  // Without a certificate both PEM strings stay empty, which makes Server::start listen without
  // TLS.
  if (!cert_file.empty()) {
    options.config.tls_cert_pem = read_file(cert_file);
    options.config.tls_key_pem = read_file(key_file);
  }
  // A single --user is enough to leave the demo accounts out; they are never added to given ones.
  if (options.config.accounts.empty()) options.config.accounts = demo_accounts();
  return options;
}

}  // namespace velmar::testserver
