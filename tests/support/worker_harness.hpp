// Helpers for tests of workers in memory on the process-wide runtime: the captured log
// (at DEBUG) and the server's end of an in-memory reply stream; results and driving the
// runtime come with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/result.hpp"
#include "ext/errors.hpp"
#include "network/grpc_bridge.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "support/captured_log.hpp"
#include "support/coroutines.hpp"
#include "support/results.hpp"

namespace velmar::testing {

// Messages of the lines logged under `target`, in order.
inline std::vector<std::string> target_messages(std::string_view target) {
  std::vector<std::string> out;
  const std::string prefix = std::string(target) + ": ";
  for (const std::string& line : captured_log().lines()) {
    auto at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at + prefix.size());
    while (!msg.empty() && msg.back() == '\n') msg.pop_back();
    out.push_back(msg);
  }
  return out;
}

// The server's side of an in-memory stream: what it puts here reaches the worker as the
// stream's replies, through the same decoding as replies off the wire. The worker's
// dropping the stream closes this end, as cancelling the call would.
using ServerEnd = runtime::UnboundedSender<network::detail::RawItem>;

template <class Reply>
std::pair<ServerEnd, network::ReplyStream<Reply>> memory_reply_stream() {
  auto [tx, rx] = runtime::unbounded_channel<network::detail::RawItem>();
  return {std::move(tx), network::ReplyStream<Reply>(network::detail::RawStream{std::move(rx), nullptr})};
}

}  // namespace velmar::testing
