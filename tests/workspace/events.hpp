// Reading a joined workspace in tests: its events as short texts, its participants and
// its file tree.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <asio.hpp>

#include "support/coroutines.hpp"
#include "workspace/inner.hpp"

namespace velmar::testing {

// "file a.txt", "join bob", "leave bob".
inline std::string show(const Event& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Event::FileTreeUpdated>) return "file " + v.path;
        if constexpr (std::is_same_v<V, Event::UserJoin>) return "join " + v.name;
        if constexpr (std::is_same_v<V, Event::UserLeave>) return "leave " + v.name;
      },
      e.value);
}

// Takes queued events until `count` have come (or the deadline passed).
inline asio::awaitable<std::vector<std::string>> take_events(const Workspace& ws, std::size_t count) {
  std::vector<std::string> out;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < count && std::chrono::steady_clock::now() < until) {
    auto next = co_await ws.try_recv();
    if (!next.ok()) break;
    if (*next) {
      out.push_back(show(**next));
    } else {
      co_await sleep_for(std::chrono::milliseconds(5));
    }
  }
  co_return out;
}

inline bool has_user(const Workspace& ws, const std::string& name) {
  auto users = ws.user_list();
  return std::any_of(users.begin(), users.end(), [&](const User& u) { return u.name == name; });
}

inline bool in_tree(const Workspace& ws, const std::string& path) {
  auto paths = ws.inner()->filetree.snapshot();
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace velmar::testing
