/*
 * Sends log events from any thread to one process-wide subscriber and tracks the spans around
 * them. Both span and event check an atomic pointer and the level first, and record nothing if
 * either rules them out. Otherwise span pushes onto the current stack and returns a guard that
 * truncates it again, while event formats a line from that stack and writes it under the
 * subscriber's lock.
 */
#include "log/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

#include "log/format.hpp"

namespace velmar::log {
namespace {

// Apart from write_mu, the members are set before the pointer is published and not reassigned
// afterwards, so max_level and colour are read without a lock.
struct Subscriber {
  std::unique_ptr<Sink> sink;
  Level max_level;
  bool colour;
  std::mutex write_mu;  // whole lines, one after another
};

// Installed once and never freed: events may still arrive from other threads
// while the process exits.
std::atomic<Subscriber*> g_subscriber{nullptr};
// Makes the check for an existing subscriber and the store of a new one a single step.
std::mutex g_install_mu;

thread_local SpanStack t_thread_stack;
thread_local SpanStack* t_current = nullptr;

void write_event(Subscriber& sub, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields) {
  // Formatted before the lock is taken, so threads wait only for the write itself; lines may
  // therefore land slightly out of timestamp order.
  std::string line = format_line(std::chrono::system_clock::now(), level, current_spans().spans(),
                                 target, message, fields, sub.colour);
  std::lock_guard lock(sub.write_mu);
  sub.sink->write(line);
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass a plain test
    // against 0x20. Unsigned, it is copied unchanged.
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Kept out of line on purpose: a coroutine may resume on another thread, and
// the thread-local must be looked up afresh each time, never cached.
SpanStack& current_spans() { return t_current != nullptr ? *t_current : t_thread_stack; }

// Scopes nest by restoring the previous pointer, so they must end in reverse order and on the
// thread that made them.
SpanScope::SpanScope(SpanStack* stack) : previous_(t_current) { t_current = stack; }
SpanScope::~SpanScope() { t_current = previous_; }

SpanGuard& SpanGuard::operator=(SpanGuard&& other) noexcept {
  if (this != &other) {
    leave();
    stack_ = std::exchange(other.stack_, nullptr);
    depth_ = other.depth_;
  }
  return *this;
}

void SpanGuard::leave() {
  if (stack_ != nullptr) {
    // Also drops spans entered later and still open: with depth_ 2 and four spans, two remain.
    // Clearing stack_ makes a second call do nothing.
    stack_->truncate(depth_);
    stack_ = nullptr;
  }
}

SpanGuard span(Level level, std::string_view name, std::vector<Field> fields) {
  if (!enabled(level)) return {};
  SpanStack& stack = current_spans();
  // Taken before the push, so it is the new span's own index and truncating to it removes that
  // span.
  std::size_t depth = stack.depth();
  stack.push(SpanRecord{std::string(name), std::move(fields)});
  return SpanGuard(&stack, depth);
}

namespace {

// Needs g_install_mu held.
bool install_locked(std::unique_ptr<Sink> sink, Level max_level) {
  // install has already checked, but make_sink may return null in install_with.
  if (!sink) return false;
  auto* sub = new Subscriber{};
  // Must precede the move, which leaves sink null.
  sub->colour = sink->colour();
  sub->sink = std::move(sink);
  sub->max_level = max_level;
  // Published last: the release store pairs with the acquire loads, so a thread that sees the
  // pointer also sees the filled members.
  g_subscriber.store(sub, std::memory_order_release);
  return true;
}

}  // namespace

bool install(std::unique_ptr<Sink> sink, Level max_level) {
  if (!sink) return false;
  std::lock_guard lock(g_install_mu);
  if (installed()) return false;
  return install_locked(std::move(sink), max_level);
}

// make_sink runs with g_install_mu held, so it must not call install or install_with: std::mutex
// is not recursive.
bool install_with(const std::function<std::unique_ptr<Sink>()>& make_sink, Level max_level) {
  std::lock_guard lock(g_install_mu);
  if (installed()) return false;
  return install_locked(make_sink(), max_level);
}

bool installed() { return g_subscriber.load(std::memory_order_acquire) != nullptr; }

bool enabled(Level level) {
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  // Lower numbers are more severe: with max_level Info (3), Warn (2) passes and Debug (4) does
  // not.
  return sub != nullptr && level <= sub->max_level;
}

void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr || level > sub->max_level) return;
  // The span only borrows the list's elements, which outlive this call; the line is complete
  // before it returns.
  write_event(*sub, level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void event(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields) {
  Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
  if (sub == nullptr || level > sub->max_level) return;
  write_event(*sub, level, target, message, fields);
}

}  // namespace velmar::log
