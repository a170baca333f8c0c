/*
 * Turns one-line fault descriptions into Hook values and queues them until a call of the matching
 * method takes one. A line is first cut into words with their offsets; parse_hook reads an
 * optional count and parse_now none, and both leave the method, action and arguments to
 * parse_body. A bad line throws HookError before a Hook is returned, so nothing half-parsed can
 * reach the table. The HookTable holds the shared state, and its mutex covers adding, taking and
 * clearing.
 */
#include "hooks.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <utility>
#include <vector>

namespace velmar::testserver {
namespace {

struct CodeName {
  std::string_view name;  // lower case, no separators
  grpc::StatusCode code;
};

constexpr std::array<CodeName, 17> kCodes{{
    {"ok", grpc::StatusCode::OK},
    {"cancelled", grpc::StatusCode::CANCELLED},
    {"unknown", grpc::StatusCode::UNKNOWN},
    {"invalidargument", grpc::StatusCode::INVALID_ARGUMENT},
    {"deadlineexceeded", grpc::StatusCode::DEADLINE_EXCEEDED},
    {"notfound", grpc::StatusCode::NOT_FOUND},
    {"alreadyexists", grpc::StatusCode::ALREADY_EXISTS},
    {"permissiondenied", grpc::StatusCode::PERMISSION_DENIED},
    {"resourceexhausted", grpc::StatusCode::RESOURCE_EXHAUSTED},
    {"failedprecondition", grpc::StatusCode::FAILED_PRECONDITION},
    {"aborted", grpc::StatusCode::ABORTED},
    {"outofrange", grpc::StatusCode::OUT_OF_RANGE},
    {"unimplemented", grpc::StatusCode::UNIMPLEMENTED},
    {"internal", grpc::StatusCode::INTERNAL},
    {"unavailable", grpc::StatusCode::UNAVAILABLE},
    {"dataloss", grpc::StatusCode::DATA_LOSS},
    {"unauthenticated", grpc::StatusCode::UNAUTHENTICATED},
}};

// The views point into the line given to split, so that text must outlive this. Both vectors run
// in step: "  a bc" gives the words "a", "bc" and the starts 2, 4.
struct Words {
  std::vector<std::string_view> words;
  // Where each word starts in the line, so that a message keeps its inner spaces.
  std::vector<size_t> starts;
};

Words split(std::string_view line) {
  Words out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // Trailing spaces end here; without this check they would add an empty word.
    if (i == line.size()) break;
    size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    out.words.push_back(line.substr(start, i - start));
    out.starts.push_back(start);
  }
  return out;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// "\xNN" is the byte NN; everything else stands for itself.
std::string unescape(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size(); ++i) {
    // Two hex digits must follow, so "\x41" becomes "A" while a cut-off "\x4" is copied as it
    // stands. The check also keeps stoi from throwing.
    if (word[i] == '\\' && i + 3 < word.size() && word[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(word[i + 2])) && std::isxdigit(static_cast<unsigned char>(word[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(word.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(word[i]);
    }
  }
  return out;
}

std::optional<Action> action_from_name(std::string_view name) {
  if (name == "reject") return Action::Reject;
  if (name == "fail") return Action::Fail;
  if (name == "end") return Action::End;
  if (name == "hold") return Action::Hold;
  if (name == "garbage") return Action::Garbage;
  if (name == "empty") return Action::Empty;
  if (name == "bad-patch") return Action::BadPatch;
  if (name == "token") return Action::Token;
  return std::nullopt;
}

// Parses "METHOD ACTION [ARGUMENTS]" starting at word `first`.
Hook parse_body(std::string_view line, const Words& w, size_t first) {
  if (w.words.size() < first + 2) throw HookError("expected a method and an action");
  Hook hook;
  auto method = method_from_name(w.words[first]);
  if (!method) throw HookError("unknown or ambiguous method '" + std::string(w.words[first]) + "'");
  hook.method = *method;
  auto action = action_from_name(w.words[first + 1]);
  if (!action) throw HookError("unknown action '" + std::string(w.words[first + 1]) + "'");
  hook.action = *action;

  size_t rest = first + 2;
  if (hook.action == Action::Reject || hook.action == Action::Fail) {
    if (w.words.size() <= rest) throw HookError("this action needs a status code");
    auto code = status_code_from_name(w.words[rest]);
    if (!code) throw HookError("unknown status code '" + std::string(w.words[rest]) + "'");
    if (*code == grpc::StatusCode::OK) throw HookError("a status of OK is no failure: use 'end'");
    hook.code = *code;
    // Cut from the line, not joined from the words, so runs of inner spaces survive; only the end
    // is trimmed.
    if (w.words.size() > rest + 1) hook.message = std::string(trim_end(line.substr(w.starts[rest + 1])));
  } else if (hook.action == Action::Token) {
    // A space inside the token has to be written as \x20, since a second word is refused.
    if (w.words.size() != rest + 1) throw HookError("token takes one word, the token");
    hook.text = unescape(w.words[rest]);
  } else if (w.words.size() > rest) {
    throw HookError("unexpected words after the action");
  }
  if (hook.action == Action::Token && hook.method != Method::AccessBuffer)
    throw HookError("token applies to AccessBuffer only");
  if (hook.action == Action::BadPatch && hook.method != Method::BufferAttach)
    throw HookError("bad-patch applies to the buffer stream only");
  return hook;
}

}  // namespace

std::optional<grpc::StatusCode> status_code_from_name(std::string_view name) {
  int number = 0;
  auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), number);
  // A number counts only if it uses up the whole word: "14" is UNAVAILABLE, while "14x" or a value
  // too big for an int falls through to the names and matches none.
  if (err == std::errc() && end == name.data() + name.size()) {
    if (number < 0 || number > 16) return std::nullopt;
    return static_cast<grpc::StatusCode>(number);
  }
  std::string key;
  for (char c : name) {
    // "NOT_FOUND", "NotFound" and "not-found" all become "notfound", the form kCodes holds.
    if (c == '_' || c == '-') continue;
    key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  for (const auto& entry : kCodes)
    if (entry.name == key) return entry.code;
  return std::nullopt;
}

Hook parse_hook(std::string_view line) {
  Words w = split(line);
  if (w.words.empty()) throw HookError("empty hook");
  size_t first = 0;
  int count = 1;
  std::string_view lead = w.words[0];
  if (lead == "*") {
    count = -1;
    first = 1;
  } else if (!lead.empty() && std::isdigit(static_cast<unsigned char>(lead[0]))) {
    // The checks below refuse "0", "2x" and numbers too big for an int. "-1" does not get here: it
    // starts with no digit and is looked up as a method.
    auto [end, err] = std::from_chars(lead.data(), lead.data() + lead.size(), count);
    if (err != std::errc() || end != lead.data() + lead.size() || count < 1)
      throw HookError("the count must be a positive number or '*'");
    first = 1;
  }
  Hook hook = parse_body(line, w, first);
  hook.remaining = count;
  return hook;
}

Hook parse_now(std::string_view line) {
  Words w = split(line);
  // Starting at word 0 means that a leading count is looked up as a method name.
  Hook hook = parse_body(line, w, 0);
  if (!is_stream(hook.method)) throw HookError("only streams can be changed once open");
  if (hook.action == Action::Reject || hook.action == Action::Hold || hook.action == Action::Token)
    throw HookError("reject, hold and token apply to calls still to come");
  return hook;
}

void HookTable::add(Hook hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

std::optional<Hook> HookTable::take(Method method) {
  std::lock_guard lock(mu_);
  for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
    if (it->method != method) continue;
    Hook hook = *it;
    // A count of 2 drops to 1 and stays, then to 0 and is erased. -1 is not decremented, so a "*"
    // hook keeps later hooks of its method waiting until clear(). The iterator is dead after the
    // erase, hence the copy made above.
    if (it->remaining > 0 && --it->remaining == 0) hooks_.erase(it);
    return hook;
  }
  return std::nullopt;
}

void HookTable::clear() {
  std::lock_guard lock(mu_);
  hooks_.clear();
}

}  // namespace velmar::testserver
