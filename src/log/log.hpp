// Structured logging: levels, targets, spans with fields, events.
//
// Nothing is recorded until a subscriber is installed (once per process, see
// install()). An event is one line: timestamp, level, the enclosing spans with
// their fields, the target, the message and the event's own fields.
//
// Spans belong to the task that entered them, not to the thread: a task spawned
// on the runtime carries its own span stack, which the runtime installs every
// time the task resumes, so two tasks that interleave on one thread each see
// only their own spans. Code outside any task uses its thread's stack.
//
// Fields are always named explicitly by the caller; nothing is captured
// implicitly, so a value such as a password or token reaches a line only when
// someone writes it as a field (which no caller may do).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace velmar::log {

// Ordered from most to least severe; a filter lets through every level up to
// and including its own.
enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4 };

// One named value. Strings are kept as given (display form); anything else is
// rendered with fmt. Use quote() for the debug form of a string.
struct Field {
  std::string name;
  std::string value;

  template <class V>
  Field(std::string_view field_name, V&& v) : name(field_name), value(render(std::forward<V>(v))) {}

 private:
  template <class V>
  static std::string render(V&& v) {
    using D = std::decay_t<V>;
    if constexpr (std::is_convertible_v<V, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (std::is_same_v<D, bool>) {
      return v ? "true" : "false";
    } else {
      return fmt::format("{}", std::forward<V>(v));
    }
  }
};

// The debug form of a string: in double quotes, with quotes, backslashes and
// control characters escaped.
std::string quote(std::string_view text);

struct SpanRecord {
  std::string name;
  std::vector<Field> fields;
};

// The spans entered and not yet left, outermost first.
class SpanStack {
 public:
  std::size_t depth() const { return spans_.size(); }
  const std::vector<SpanRecord>& spans() const { return spans_; }
  void push(SpanRecord span) { spans_.push_back(std::move(span)); }
  // Leaves every span at `depth` and above.
  void truncate(std::size_t depth) {
    if (depth < spans_.size()) spans_.resize(depth);
  }

 private:
  std::vector<SpanRecord> spans_;
};

// The stack that events and new spans use right now: the running task's, or
// the thread's own outside any task.
SpanStack& current_spans();

// Makes `stack` current on this thread until destroyed (the runtime wraps each
// resumption of a task in one). A null stack means the thread's own.
class SpanScope {
 public:
  explicit SpanScope(SpanStack* stack);
  ~SpanScope();
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

 private:
  SpanStack* previous_;
};

// Leaves its span when destroyed. It remembers the stack it entered, so a
// guard held in a coroutine frame across suspensions leaves the right one.
class [[nodiscard]] SpanGuard {
 public:
  SpanGuard() = default;
  SpanGuard(SpanStack* stack, std::size_t depth) : stack_(stack), depth_(depth) {}
  SpanGuard(SpanGuard&& other) noexcept
      : stack_(std::exchange(other.stack_, nullptr)), depth_(other.depth_) {}
  SpanGuard& operator=(SpanGuard&& other) noexcept;
  SpanGuard(const SpanGuard&) = delete;
  SpanGuard& operator=(const SpanGuard&) = delete;
  ~SpanGuard() { leave(); }

  void leave();

 private:
  SpanStack* stack_ = nullptr;
  std::size_t depth_ = 0;
};

// Enters a span on the current stack. A span whose level the filter rejects
// (or any span before a subscriber is installed) is not recorded.
SpanGuard span(Level level, std::string_view name, std::vector<Field> fields = {});

// The sink every formatted line goes to. write() receives one whole line,
// ending in a newline, and should hand it on with a single write. Calls are
// serialised by the subscriber, so a sink needs no lock of its own; for the
// same reason a sink must never log.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
  // Whether lines for this sink carry ANSI styling.
  virtual bool colour() const { return false; }
};

// Installs the process-wide subscriber. Returns false, dropping `sink`, when
// one is already installed; the first one stays for the life of the process.
bool install(std::unique_ptr<Sink> sink, Level max_level);

// The same with a sink that `make_sink` builds only while none is installed, under the
// lock that install() takes: a second set-up must not open (and so truncate) the file
// that the first one writes to. Returns false without calling `make_sink` when one is
// installed; an exception from `make_sink` propagates and installs nothing.
bool install_with(const std::function<std::unique_ptr<Sink>()>& make_sink, Level max_level);

// Whether the process-wide subscriber is installed.
bool installed();

// Whether an event of `level` would be written now.
bool enabled(Level level);

// Records one event with the current spans.
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});
void event(Level level, std::string_view target, std::string_view message,
           const std::vector<Field>& fields);

// Shorthands that format the message only when the level is enabled.
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error)) event(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn)) event(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info)) event(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug)) event(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace velmar::log
