// The automerge-paper trace end to end in memory: one editor sends every edit through its
// controller, its worker applies it and sends a patch; a second worker merges each patch,
// and its editor pulls, applies and acknowledges every update. Reported as edits per
// second over the whole trace.
#include <benchmark/benchmark.h>

#include <stdexcept>

#include "buffer/worker.hpp"
#include "rope/rope.hpp"
#include "runtime/task.hpp"
#include "support/traces.hpp"

namespace velmar {
namespace {

asio::awaitable<void> settle() {
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

struct Ends {
  BufferController controller;
  runtime::Receiver<proto::Operation> sent;
  runtime::UnboundedSender<network::detail::RawItem> server;
};

Ends start(std::uint64_t id) {
  auto [out_tx, out_rx] = runtime::channel<proto::Operation>(256);
  // The server's side of the stream, fed in memory with encoded replies.
  auto [srv_tx, srv_rx] = runtime::unbounded_channel<network::detail::RawItem>();
  BufferController c = spawn_buffer_worker(Uuid::from_halves(0, id), "paper.tex", std::move(out_tx),
                                           BufferIncoming(network::detail::RawStream{std::move(srv_rx), nullptr}),
                                           "bench");
  return Ends{std::move(c), std::move(out_rx), std::move(srv_tx)};
}

// Moves every patch the author has sent to the reader's server side; returns how many.
std::size_t relay(Ends& author, Ends& reader) {
  std::size_t n = 0;
  for (auto got = author.sent.try_recv(); got.value; got = author.sent.try_recv(), ++n) {
    proto::BufferEvent event;
    *event.mutable_op() = std::move(*got.value);
    reader.server.send(event.SerializeAsString());
  }
  return n;
}

asio::awaitable<std::size_t> pull_all(Ends& reader, sorvane::Rope& text) {
  std::size_t n = 0;
  for (;;) {
    auto got = co_await reader.controller.try_recv();
    if (!got.ok() || !got.value()) co_return n;
    const TextChange& c = got.value()->change;
    if (c.start_idx < c.end_idx) text.remove(c.start_idx, c.end_idx);
    if (!c.content.empty()) text.insert(c.start_idx, c.content);
    reader.controller.ack(got.value()->version);
    ++n;
  }
}

asio::awaitable<std::string> replay(const testing::Trace& trace) {
  Ends author = start(1);
  Ends reader = start(2);
  sorvane::Rope shown;
  std::size_t in_flight = 0;
  for (const testing::TraceTxn& txn : trace.txns) {
    for (const testing::TracePatch& p : txn.patches) {
      auto sent = author.controller.send({static_cast<std::uint32_t>(p.pos),
                                          static_cast<std::uint32_t>(p.pos + p.del), p.ins});
      if (!sent.ok()) co_return std::string();  // the worker stopped: the text check reports it
      // Keep well below the outgoing queue's capacity.
      if (++in_flight == 128) {
        co_await settle();
        relay(author, reader);
        co_await settle();
        co_await pull_all(reader, shown);
        in_flight = 0;
      }
    }
  }
  for (int idle = 0; idle < 3;) {
    co_await settle();
    std::size_t moved = relay(author, reader);
    co_await settle();
    moved += co_await pull_all(reader, shown);
    idle = moved == 0 ? idle + 1 : 0;
  }
  co_return shown.to_string();
}

void BM_PaperThroughTwoReplicas(benchmark::State& state) {
  testing::Trace trace = testing::load_trace(testing::trace_path("automerge-paper"));
  std::size_t edits = 0;
  for (const auto& txn : trace.txns) edits += txn.patches.size();
  for (auto _ : state) {
    std::string text = runtime::spawn(replay(trace)).join();
    if (text != trace.end_content) {
      state.SkipWithError("the reading editor's text differs from the trace's end");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * edits));
  state.counters["edits"] = static_cast<double>(edits);
}
BENCHMARK(BM_PaperThroughTwoReplicas)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
