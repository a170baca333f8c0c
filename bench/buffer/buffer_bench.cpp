// Buffer workers end to end in memory, the paths the end-to-end figures go through:
// - the automerge-paper trace sent one edit at a time by one editor and pulled, applied and
//   acknowledged by the other (edits per second);
// - one keystroke from one editor's send to the other editor's acknowledgement;
// - two editors typing random edits at once, each taking in the other's (time per edit);
// - the memory a worker holds once it has taken in the whole paper history as its author
//   sent it, one patch per edit.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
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
                                           "bench")
                           .controller;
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


// One keystroke from the sending editor's send to the reading editor's acknowledgement,
// on a buffer that already holds some text.
void BM_KeystrokeRoundTrip(benchmark::State& state) {
  auto run = [&]() -> asio::awaitable<void> {
    Ends author = start(1);
    Ends reader = start(2);
    sorvane::Rope shown;
    std::uint32_t pos = 0;
    for (auto _ : state) {
      if (!author.controller.send({pos, pos, "x"}).ok()) break;
      co_await settle();
      relay(author, reader);
      co_await settle();
      co_await pull_all(reader, shown);
      ++pos;
    }
    if (shown.len_chars() != pos) state.SkipWithError("the reading editor missed keystrokes");
  };
  runtime::spawn(run()).join();
}
BENCHMARK(BM_KeystrokeRoundTrip)->Unit(benchmark::kMicrosecond);

// One of two editors typing at once: its worker, the text it shows, and its own dice.
struct Typist {
  Ends ends;
  sorvane::Rope shown;
  std::mt19937_64 rng;

  TextChange random_edit() {
    std::uint64_t len = shown.len_chars();
    std::uniform_int_distribution<std::uint64_t> at(0, len);
    std::uint64_t pos = at(rng);
    if (len == 0 || pos == len || rng() % 3 != 0) {
      static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz ";
      std::string text(1 + rng() % 3, ' ');
      for (char& c : text) c = kLetters[rng() % kLetters.size()];
      return {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(pos), std::move(text)};
    }
    std::uint64_t end = std::min(len, pos + 1 + rng() % 3);
    return {static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(end), std::string()};
  }

  bool type(const TextChange& c) {
    if (c.start_idx < c.end_idx) shown.remove(c.start_idx, c.end_idx);
    if (!c.content.empty()) shown.insert(c.start_idx, c.content);
    return ends.controller.send(c).ok();
  }
};

// Two editors each type N random edits; every `burst` edits each side gets the patches the
// other has sent and pulls and acknowledges the updates, so each patch meets up to `burst`
// local edits its sender had not seen.
void BM_TwoEditorsTyping(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto burst = static_cast<std::size_t>(state.range(1));
  bool converged = true;
  auto run = [&]() -> asio::awaitable<void> {
    Typist a{start(1), {}, std::mt19937_64(1)};
    Typist b{start(2), {}, std::mt19937_64(2)};
    for (std::size_t i = 0; i < n; i += burst) {
      for (std::size_t k = 0; k < burst && i + k < n; ++k) {
        if (!a.type(a.random_edit()) || !b.type(b.random_edit())) co_return;
      }
      co_await settle();
      relay(a.ends, b.ends);
      relay(b.ends, a.ends);
      co_await settle();
      co_await pull_all(a.ends, a.shown);
      co_await pull_all(b.ends, b.shown);
    }
    for (int idle = 0; idle < 3;) {
      co_await settle();
      std::size_t moved = relay(a.ends, b.ends) + relay(b.ends, a.ends);
      co_await settle();
      moved += co_await pull_all(a.ends, a.shown);
      moved += co_await pull_all(b.ends, b.shown);
      idle = moved == 0 ? idle + 1 : 0;
    }
    converged = a.shown.to_string() == b.shown.to_string();
  };
  double seconds = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    runtime::spawn(run()).join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!converged) {
      state.SkipWithError("the two editors' texts differ");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 2 * n));
  state.counters["us_per_edit"] = seconds * 1e6 / static_cast<double>(state.iterations() * 2 * n);
}
BENCHMARK(BM_TwoEditorsTyping)
    ->ArgsProduct({{1000, 5000, 20000}, {1, 16, 256}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

std::size_t heap_in_use() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// The stream events of the paper history as its author's worker sent them, one per edit.
std::vector<std::string> paper_events(const testing::Trace& trace) {
  std::vector<std::string> events;
  auto run = [&]() -> asio::awaitable<void> {
    Ends author = start(1);
    auto take = [&] {
      std::size_t n = 0;
      for (auto got = author.sent.try_recv(); got.value; got = author.sent.try_recv(), ++n) {
        proto::BufferEvent event;
        *event.mutable_op() = std::move(*got.value);
        events.push_back(event.SerializeAsString());
      }
      return n;
    };
    std::size_t in_flight = 0;
    for (const testing::TraceTxn& txn : trace.txns) {
      for (const testing::TracePatch& p : txn.patches) {
        if (!author.controller.send({static_cast<std::uint32_t>(p.pos),
                                     static_cast<std::uint32_t>(p.pos + p.del), p.ins})
                 .ok()) {
          co_return;
        }
        if (++in_flight == 128) {
          co_await settle();
          take();
          in_flight = 0;
        }
      }
    }
    for (int idle = 0; idle < 3;) {
      co_await settle();
      idle = take() == 0 ? idle + 1 : 0;
    }
  };
  runtime::spawn(run()).join();
  return events;
}

// What a worker attached to the paper's buffer holds once the server has replayed the
// stored patches (one per edit, in at most 16 at a time as the stream's queue takes them)
// and the editor has asked for the content: its log, history, branch and any caches.
void BM_AttachPaperHistoryMemory(benchmark::State& state) {
  testing::Trace trace = testing::load_trace(testing::trace_path("automerge-paper"));
  std::vector<std::string> events = paper_events(trace);
  std::size_t event_bytes = 0;
  for (const auto& e : events) event_bytes += e.size();
  malloc_trim(0);
  double heap_added = 0, rss_added = 0;
  for (auto _ : state) {
    std::size_t heap0 = heap_in_use(), rss0 = resident_bytes();
    std::string text;
    std::optional<Ends> reader;
    auto run = [&]() -> asio::awaitable<void> {
      reader.emplace(start(2));
      for (std::size_t i = 0; i < events.size(); ++i) {
        reader->server.send(events[i]);
        if (i % 16 == 15) co_await settle();
      }
      // The worker serves the stream before content requests: this comes after every patch.
      auto got = co_await reader->controller.content();
      if (got.ok()) text = std::move(got.value());
    };
    runtime::spawn(run()).join();
    heap_added = static_cast<double>(heap_in_use() - heap0);
    rss_added = static_cast<double>(resident_bytes()) - static_cast<double>(rss0);
    if (text != trace.end_content) {
      std::fprintf(stderr, "%zu events, text %zu bytes, want %zu\n", events.size(), text.size(),
                   trace.end_content.size());
      state.SkipWithError("the attached buffer's text differs from the trace's end");
      break;
    }
    state.PauseTiming();
    text.clear();
    text.shrink_to_fit();
    runtime::spawn([&]() -> asio::awaitable<void> {
      reader.reset();
      co_await settle();
      co_await settle();
    }()).join();
    state.ResumeTiming();
  }
  state.counters["patches"] = static_cast<double>(events.size());
  state.counters["patch_bytes"] = static_cast<double>(event_bytes);
  state.counters["heap_added"] = heap_added;
  state.counters["rss_added"] = rss_added;
}
BENCHMARK(BM_AttachPaperHistoryMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace velmar

BENCHMARK_MAIN();
