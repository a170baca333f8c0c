#include "network/grpc_bridge.hpp"

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpc/slice.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "api/types.hpp"
#include "network/io_queue.hpp"
#include "network/transport_log.hpp"
#include "runtime/task.hpp"

// grpc's own test for a call that the server answered with its status alone, the one
// its callback reactors use for their headers; its declaration is not among grpc's
// public headers.
bool grpc_call_is_trailers_only(const grpc_call* call);

namespace velmar::network {

namespace {

// Awaits one completion that arrives as a callback on any thread. `start` receives the
// completion function and begins the operation; the result is posted to the awaiting
// task's executor. When the task is aborted, `cancel` runs (on the runtime) and the task
// still waits for the completion, which then reports the cancellation itself: grpc owns
// buffers of ours until it has answered.
template <class T, class Start, class Cancel>
asio::awaitable<T> await_completion(Start&& start, Cancel&& cancel) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [&start, &cancel](auto handler) {
        using Handler = decltype(handler);
        struct Pending {
          std::mutex mu;
          std::optional<Handler> handler;
          asio::cancellation_slot slot;
        };
        auto pending = std::make_shared<Pending>();
        {
          // Published under the mutex that the completing thread takes.
          std::lock_guard lock(pending->mu);
          pending->slot = asio::get_associated_cancellation_slot(handler);
          pending->handler.emplace(std::move(handler));
          if (pending->slot.is_connected()) {
            pending->slot.assign([cancel](asio::cancellation_type) mutable { cancel(); });
          }
        }
        start(std::function<void(T)>([pending](T value) {
          std::optional<Handler> h;
          asio::cancellation_slot slot;
          {
            std::lock_guard lock(pending->mu);
            if (pending->handler) {
              h.emplace(std::move(*pending->handler));
              pending->handler.reset();
              slot = pending->slot;
            }
          }
          if (!h) return;
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h = std::move(*h), slot, value = std::move(value)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(h)(std::move(value));
          });
        }));
      },
      asio::use_awaitable);
}

std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::string out;
  std::vector<grpc::Slice> slices;
  if (!buffer.Valid() || !buffer.Dump(&slices).ok()) return out;
  std::size_t total = 0;
  for (const auto& s : slices) total += s.size();
  out.reserve(total);
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

// grpc aborts the process on a header it cannot send. A value it cannot carry (a token
// with a tab or a byte of 128 or more passes our own check) is left out, as an invalid
// one is: the request still goes and the server decides. A key is ours, so a bad one is
// a fault of the caller and refuses the call; the status names the key only.
grpc::Status add_metadata(grpc::ClientContext& ctx, const Metadata& metadata) {
  std::vector<bool> carried;
  carried.reserve(metadata.size());
  for (const auto& [key, value] : metadata) {
    grpc_slice k = grpc_slice_from_copied_buffer(key.data(), key.size());
    grpc_slice v = grpc_slice_from_copied_buffer(value.data(), value.size());
    const bool key_legal = !key.empty() && grpc_header_key_is_legal(k);
    const bool value_legal = grpc_is_binary_header(k) || grpc_header_nonbin_value_is_legal(v);
    grpc_slice_unref(k);
    grpc_slice_unref(v);
    if (!key_legal) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          fmt::format("request metadata {} cannot be sent: not a valid header", debug_quoted(key)));
    }
    carried.push_back(value_legal);
  }
  for (std::size_t i = 0; i < metadata.size(); ++i) {
    if (carried[i]) ctx.AddMetadata(metadata[i].first, metadata[i].second);
  }
  return grpc::Status::OK;
}

// One wait for a channel's state to change, reported through the process's queue.
struct StateChange final : IoOp {
  std::function<void(bool)> done;
  void complete(bool ok) override {
    std::function<void(bool)> f = std::move(done);
    delete this;
    f(ok);
  }
};

// One unary call with grpc: the request, and the reply and status that grpc fills in
// before it reports the call's end. grpc holds the call through `keep` until then.
struct UnaryCall final : IoOp {
  grpc::ClientContext ctx;
  grpc::ByteBuffer request;
  grpc::ByteBuffer reply;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<grpc::ByteBuffer>> reader;
  std::function<void(grpc::Status)> done;
  std::shared_ptr<UnaryCall> keep;

  void complete(bool) override {
    std::shared_ptr<UnaryCall> self = std::move(keep);
    std::function<void(grpc::Status)> f = std::move(done);
    f(status);
  }
};

// Runs `call` on `channel` until its end, which is reported to the awaiting task. An
// aborted task cancels the call and still waits for grpc's answer: until then grpc owns
// the call's buffers.
asio::awaitable<grpc::Status> run_unary(std::shared_ptr<UnaryCall> call, const std::shared_ptr<grpc::Channel>& channel,
                                        const std::string& method) {
  grpc::GenericStub stub(channel);
  // Callables are named, never temporaries of the co_await: g++ 12 may destroy such a
  // temporary twice, and this one owns a reference to the call.
  auto cancel = [call] { call->ctx.TryCancel(); };
  auto start = [&](std::function<void(grpc::Status)> done) {
    call->done = std::move(done);
    call->keep = call;
    call->reader = stub.PrepareUnaryCall(&call->ctx, method, call->request, IoQueue::instance().queue());
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, IoQueue::tag(call.get()));
  };
  co_return co_await await_completion<grpc::Status>(start, cancel);
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

bool ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

struct Target {
  std::string authority;  // host:port as grpc wants it, IPv6 in brackets
  bool tls = true;
};

Result<Target, TransportError> parse_endpoint(std::string_view endpoint) {
  auto invalid = [&](const char* why) {
    return Err{TransportError{TransportError::Kind::InvalidUri, std::string(why)}};
  };
  Target t;
  std::string_view rest;
  if (endpoint.substr(0, 8) == "https://") {
    t.tls = true;
    rest = endpoint.substr(8);
  } else if (endpoint.substr(0, 7) == "http://") {
    t.tls = false;
    rest = endpoint.substr(7);
  } else {
    return invalid("scheme must be http or https");
  }
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (end != std::string_view::npos && rest.substr(end) != "/") return invalid("address has a path");

  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unterminated IPv6 literal");
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!ipv6_char(c)) return invalid("invalid character in IPv6 literal");
    }
    if (host.size() == 2) return invalid("empty host");
    if (authority.size() < close + 2 || authority[close + 1] != ':') return invalid("missing port");
    port = authority.substr(close + 2);
  } else {
    const std::size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return invalid("missing port");
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (host.empty()) return invalid("empty host");
    for (char c : host) {
      if (!host_char(c)) return invalid("invalid character in host");
    }
  }
  if (port.empty() || port.size() > 5) return invalid("invalid port");
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return invalid("invalid port");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return invalid("invalid port");
  t.authority = fmt::format("{}:{}", host, value);
  return t;
}

}  // namespace

Result<Channel, TransportError> Channel::describe(std::string_view endpoint, bool own_connection) {
  route_transport_logs();
  auto target = parse_endpoint(endpoint);
  if (!target.ok()) return Err{std::move(target).error()};
  grpc::ChannelArguments args;
  // A call is never retried, not even transparently.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // Nothing is compressed, and no compression is announced as accepted: identity only.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1u << GRPC_COMPRESS_NONE);
  if (own_connection) args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // No receive limit of our own: a service replays a buffer's history and lists a
  // workspace as it stored them, and one message refused here would end that stream for
  // good, on every attempt. What we send stays within the limit a service keeps.
  args.SetMaxReceiveMessageSize(-1);
  // TLS always verifies the chain against the system roots and the host name against
  // the address; there is deliberately no way to turn either off.
  std::shared_ptr<grpc::ChannelCredentials> creds =
      target->tls ? grpc::SslCredentials(grpc::SslCredentialsOptions()) : grpc::InsecureChannelCredentials();
  auto channel = grpc::CreateCustomChannel("dns:///" + target->authority, creds, args);
  if (!channel) return Err{TransportError{TransportError::Kind::InvalidUri, "channel could not be created"}};
  return Channel(std::move(channel), target->authority, target->tls);
}

asio::awaitable<Result<Channel, TransportError>> Channel::open(std::string endpoint, bool own_connection) {
  auto channel = describe(endpoint, own_connection);
  if (!channel.ok()) co_return channel;
  auto connected = co_await channel->connect();
  if (!connected.ok()) co_return Err{std::move(connected).error()};
  co_return channel;
}

namespace {

// Why a channel in transient failure could not connect. Its state carries no reason, but
// a call that does not wait for the channel fails at once with grpc's explanation (a TLS
// handshake that failed, say); the call reaches no server. A closed port gets no reason:
// "could not connect" already says all there is.
asio::awaitable<std::optional<std::string>> connect_failure_reason(std::shared_ptr<grpc::Channel> channel) {
  auto probe = std::make_shared<UnaryCall>();
  probe->request = buffer_of("");
  probe->ctx.set_wait_for_ready(false);
  grpc::Status status = co_await run_unary(probe, channel, "/velmar.Connect/Probe");
  const std::string& reason = status.error_message();
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE || reason.empty() ||
      reason.find("Connection refused") != std::string::npos) {
    co_return std::nullopt;
  }
  co_return reason;
}

// Runs after connect() has returned, so it keeps its own copies of what it needs.
asio::awaitable<Result<void, TransportError>> wait_connected(std::shared_ptr<grpc::Channel> channel,
                                                             std::string target) {
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) co_return Result<void, TransportError>();
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      std::string text = fmt::format("could not connect to {}", target);
      std::optional<std::string> reason = co_await connect_failure_reason(channel);
      if (reason) text += ": " + *reason;
      co_return Err{TransportError{TransportError::Kind::Connect, std::move(text)}};
    }
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      co_return Err{TransportError{TransportError::Kind::Connect, "channel shut down"}};
    }
    co_await await_completion<bool>(
        [&](std::function<void(bool)> done) {
          auto* change = new StateChange();
          change->done = std::move(done);
          channel->NotifyOnStateChange(state, std::chrono::system_clock::now() + std::chrono::hours(1),
                                       IoQueue::instance().queue(), IoQueue::tag(change));
        },
        [] {});
  }
}

}  // namespace

asio::awaitable<Result<void, TransportError>> Channel::connect() const {
  return wait_connected(channel_, target_);
}

asio::awaitable<Result<void, grpc::Status>> Channel::ready() const {
  auto connected = co_await wait_connected(channel_, target_);
  if (connected.ok()) co_return Result<void, grpc::Status>();
  const auto& source = connected.error().source;
  co_return Err{grpc::Status(grpc::StatusCode::UNKNOWN,
                             fmt::format("channel not ready: {}", source.value_or("connection failed")))};
}

std::string Channel::debug() const {
  return fmt::format("Channel {{ target: {}, tls: {} }}", debug_quoted(target_), tls_);
}

asio::awaitable<Result<std::string, grpc::Status>> unary_bytes(const Channel& channel, const std::string& method,
                                                              Metadata metadata, std::string request) {
  auto call = std::make_shared<UnaryCall>();
  if (grpc::Status refused = add_metadata(call->ctx, metadata); !refused.ok()) co_return Err{std::move(refused)};
  call->request = buffer_of(request);
  grpc::Status status = co_await run_unary(call, channel.raw(), method);
  if (!status.ok()) co_return Err{std::move(status)};
  // The generic call lets a server end OK without a reply; that is no reply of defaults.
  if (!call->reply.Valid()) {
    co_return Err{grpc::Status(grpc::StatusCode::INTERNAL, "No message returned for unary request")};
  }
  co_return bytes_of(call->reply);
}

namespace detail {

struct StreamCall final : std::enable_shared_from_this<StreamCall> {
  // One kind of operation with grpc, which holds the call until grpc has answered it.
  // Each is out at most once at a time.
  struct Op final : IoOp {
    StreamCall* call;
    void (StreamCall::*on)(bool);
    std::shared_ptr<StreamCall> keep;
    Op(StreamCall* c, void (StreamCall::*f)(bool)) : call(c), on(f) {}
    void complete(bool ok) override {
      std::shared_ptr<StreamCall> held = std::move(keep);
      (call->*on)(ok);
      // The call holds its context's channel and the runtime's notifications: when this
      // looks like the last reference, it goes on the runtime. (A pump may drop its own
      // meanwhile, and then the call goes here; nothing of grpc runs on this thread now,
      // so that is safe too.)
      if (held.use_count() == 1) runtime::runtime().post([last = std::move(held)] {});
    }
  };
  void* start(Op& op) {
    op.keep = shared_from_this();
    return IoQueue::tag(&op);
  }

  grpc::ClientContext ctx;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream;
  Op started_op{this, &StreamCall::OnStarted};
  Op metadata_op{this, &StreamCall::OnReadInitialMetadataDone};
  Op read_op{this, &StreamCall::OnReadDone};
  Op write_op{this, &StreamCall::OnWriteDone};
  Op writes_done_op{this, &StreamCall::OnWritesDoneDone};
  Op finish_op{this, &StreamCall::OnDone};
  grpc::Status status;  // filled in by grpc before finish_op's end; read once `finished`

  std::function<void(bool)> on_metadata;
  std::function<void(bool)> on_writes_done;
  grpc::ByteBuffer read_buffer;
  grpc::ByteBuffer write_buffer;

  // Reading. The thread that takes a read's completion from the queue takes the reply out
  // of the call, puts it in the replies' channel itself when no reply waits before it, and
  // asks for the next one. A reply thus reaches the worker without a turn of a pump. The
  // write grpc makes with every read asked for (it gives the sender its window back) waits
  // until that thread has handed the reply on (IoQueue::after_reply), so it is not on the
  // way of the reply to the editor. While the channel is full, replies wait in
  // `arrived` for the reader pump, which sends them in order; beyond kReadAhead of them
  // reading stops until the pump has taken one. After the last read (one that fails) the
  // pump sends the call's failure, if any, and closes the channel.
  static constexpr std::size_t kReadAhead = 4;
  std::optional<runtime::Sender<RawItem>> replies;  // guarded by mu; the pump's sends read it
  std::deque<std::string> arrived;          // guarded by mu
  bool pump_sends = false;                  // guarded by mu: the pump sends one it took
  bool reading = false;                     // guarded by mu: a read is with grpc
  bool reads_over = false;                  // guarded by mu
  std::function<void(bool)> on_arrival;     // guarded by mu: the pump waits

  std::mutex mu;
  bool finished = false;  // guarded by mu
  std::function<void(grpc::Status)> on_finish;
  std::atomic<bool> done{false};  // the call is over: the writer stops
  runtime::Notify writer_wake;

  // The write with grpc. Its end wakes the writer only when the writer has the next
  // request (or the half-close) waiting for it, or when the write failed: a write that
  // nothing follows ends where it is taken from the queue, without a turn of the runtime.
  bool writing = false;        // guarded by mu
  bool write_failed = false;   // guarded by mu
  bool writer_waits = false;   // guarded by mu

  // The writer's progress, for written(); touched on the runtime only.
  OutgoingSource* source = nullptr;  // while the writer runs
  bool holds_request = false;        // taken from the source, not yet handed to grpc
  bool writer_over = false;
  runtime::Notify write_done;

  bool write_in_flight() {
    std::lock_guard lock(mu);
    return writing;
  }

  // The completion slots are armed on the runtime and fired on the thread that takes the
  // completion; the mutex makes that hand-over visible without relying on grpc's ordering.
  void arm(std::function<void(bool)>& slot, std::function<void(bool)> f) {
    std::lock_guard lock(mu);
    slot = std::move(f);
  }
  void fire(std::function<void(bool)>& slot, bool ok) {
    std::function<void(bool)> f;
    {
      std::lock_guard lock(mu);
      f = std::move(slot);
      slot = nullptr;
    }
    if (f) f(ok);
  }

  // The call's start sends its headers with the operation a write uses: until it is
  // done, the writer waits as it waits for a write.
  void OnStarted(bool ok) { OnWriteDone(ok); }
  // A call the server ends before any headers of its own ("trailers only") has its
  // initial metadata reported as read, empty: that is no stream.
  void OnReadInitialMetadataDone(bool ok) { fire(on_metadata, ok && !grpc_call_is_trailers_only(ctx.c_call())); }

  // Asks grpc for the call's status, once: after the last read (one that failed), or
  // when the call ended before its headers.
  bool finish_asked = false;  // guarded by mu
  void ask_finish() {
    {
      std::lock_guard lock(mu);
      if (finish_asked) return;
      finish_asked = true;
    }
    stream->Finish(&status, start(finish_op));
  }

  void StartRead() { stream->Read(&read_buffer, start(read_op)); }
  void StartWrite() { stream->Write(write_buffer, start(write_op)); }
  void StartWritesDone() { stream->WritesDone(start(writes_done_op)); }
  // From the pump, before the first read: where the replies go.
  void start_replies(runtime::Sender<RawItem> tx) {
    std::lock_guard lock(mu);
    replies.emplace(std::move(tx));
  }
  // From the pump, at its end: closes the replies' channel.
  void end_replies() {
    std::optional<runtime::Sender<RawItem>> last;
    {
      std::lock_guard lock(mu);
      last = std::move(replies);
      replies.reset();
    }
  }

  // From the runtime: asks grpc for the next reply unless a read is out, the replies
  // are over or enough wait already.
  void read_on() {
    {
      std::lock_guard lock(mu);
      if (reading || reads_over || arrived.size() >= kReadAhead) return;
      reading = true;
    }
    StartRead();
  }

  void OnReadDone(bool ok) {
    std::string bytes;
    if (ok) {
      bytes = bytes_of(read_buffer);
      read_buffer.Clear();
    }
    std::function<void(bool)> wake;
    bool next = false;
    bool unread = false;  // nobody reads the replies any more
    {
      std::lock_guard lock(mu);
      reading = false;
      if (!ok) {
        reads_over = true;
      } else if (arrived.empty() && !pump_sends && replies) {
        RawItem item(std::move(bytes));
        const runtime::TrySend sent = replies->try_send(item);
        if (sent == runtime::TrySend::Full) arrived.push_back(std::move(item).value());
        unread = sent == runtime::TrySend::Closed;
      } else {
        arrived.push_back(std::move(bytes));
      }
      next = ok && arrived.size() < kReadAhead;
      if (next) reading = true;
      if (!ok || !arrived.empty()) {
        wake = std::move(on_arrival);
        on_arrival = nullptr;
      }
    }
    // The reply is on its way first. Asking for the next read makes grpc write the
    // sender's window back at once: when the thread that took this reply goes on to hand
    // it to the editor, that waits until it is done (IoQueue::after_reply).
    if (wake) wake(true);
    if (unread) ctx.TryCancel();
    if (next) IoQueue::instance().after_reply([self = shared_from_this()] { self->StartRead(); });
    if (!ok) ask_finish();
  }

  // The next reply that waits for the pump, or nullopt once the replies are over;
  // nullopt with `over` false: none yet. The pump sends what it takes, then calls
  // sent_one(): until then, completions leave later replies to it, in order.
  std::optional<std::string> take_arrival(bool& over) {
    std::lock_guard lock(mu);
    over = reads_over && arrived.empty();
    if (arrived.empty()) return std::nullopt;
    std::string bytes = std::move(arrived.front());
    arrived.pop_front();
    pump_sends = true;
    return bytes;
  }
  void sent_one() {
    std::lock_guard lock(mu);
    pump_sends = false;
  }

  // Waits until a reply has been read or the replies are over.
  asio::awaitable<void> arrival() {
    (void)co_await await_completion<bool>(
        [this](std::function<void(bool)> f) {
          {
            std::lock_guard lock(mu);
            if (arrived.empty() && !reads_over) {
              on_arrival = std::move(f);
              return;
            }
          }
          f(true);
        },
        [] {});
  }
  void OnWriteDone(bool ok) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      writing = false;
      if (!ok) write_failed = true;
      wake = !ok || writer_waits;
      writer_waits = false;
    }
    if (wake) writer_wake.notify_one();
    write_done.notify_one();
  }
  void OnWritesDoneDone(bool ok) { fire(on_writes_done, ok); }

  void OnDone(bool) {
    std::function<void(grpc::Status)> f;
    grpc::Status s;
    {
      std::lock_guard lock(mu);
      finished = true;
      s = status;
      f = std::move(on_finish);
    }
    done.store(true, std::memory_order_release);
    writer_wake.notify_one();
    if (f) f(s);
  }

  // The call's final status, once grpc has reported it.
  asio::awaitable<grpc::Status> final_status() {
    co_return co_await await_completion<grpc::Status>(
        [this](std::function<void(grpc::Status)> f) {
          grpc::Status ready;
          {
            std::lock_guard lock(mu);
            if (!finished) {
              on_finish = std::move(f);
              return;
            }
            ready = status;
          }
          f(ready);
        },
        [] {});
  }
};

CallGuard::~CallGuard() {
  if (call_) call_->ctx.TryCancel();
}

asio::awaitable<void> written(std::shared_ptr<StreamCall> call) {
  if (!call) co_return;
  while (!call->writer_over && !call->done.load(std::memory_order_acquire) &&
         (call->holds_request || call->write_in_flight() ||
          (call->source != nullptr && call->source->queued() > 0))) {
    co_await call->write_done.notified();
  }
}

namespace {

// Closes the replies' channel when the pump ends, however it ends.
struct EndReplies {
  StreamCall* call;
  ~EndReplies() { call->end_replies(); }
};

asio::awaitable<void> reader_pump(std::shared_ptr<StreamCall> call, runtime::Sender<RawItem> tx) {
  call->start_replies(std::move(tx));
  EndReplies ending{call.get()};
  for (;;) {
    call->read_on();
    bool over = false;
    std::optional<std::string> bytes = call->take_arrival(over);
    if (!bytes && !over) {
      co_await call->arrival();
      continue;
    }
    if (!bytes) {
      // No more replies means the call is over (finished, failed or cancelled): the
      // writer must let go too, or it would wait on its source for good and keep the
      // call, and with it the channel.
      call->done.store(true, std::memory_order_release);
      call->writer_wake.notify_one();
      break;
    }
    // Named, not a temporary: g++ 12 mishandles class temporaries inside co_await.
    RawItem item(std::move(*bytes));
    const bool sent = co_await call->replies->send(std::move(item));
    call->sent_one();
    if (!sent) {
      // Nobody reads the replies any more.
      call->ctx.TryCancel();
    }
  }
  grpc::Status status = co_await call->final_status();
  if (!status.ok()) {
    RawItem failure(Err{std::move(status)});
    co_await call->replies->send(std::move(failure));
  }
}

asio::awaitable<void> writer_pump(std::shared_ptr<StreamCall> call, std::unique_ptr<OutgoingSource> source) {
  source->watch(&call->writer_wake);
  call->source = source.get();
  bool half_close = false;
  std::optional<std::string> request;  // waits for the write before it
  bool closing = false;                // the source is closed and drained
  while (!call->done.load(std::memory_order_acquire)) {
    if (!request && !closing) {
      auto next = source->try_next();
      if (next.value) {
        request = std::move(next.value);
      } else if (next.closed) {
        closing = true;
      }
      call->holds_request = request.has_value();
    }
    bool in_flight = false;
    {
      std::lock_guard lock(call->mu);
      if (call->write_failed) break;
      in_flight = call->writing;
      call->writer_waits = in_flight && (request || closing);
      if (!in_flight && request) call->writing = true;
    }
    if (!in_flight && request) {
      call->write_buffer = buffer_of(*request);
      request.reset();
      call->holds_request = false;
      call->StartWrite();
      continue;
    }
    if (!in_flight && closing) {
      half_close = true;
      break;
    }
    co_await call->writer_wake.notified();
  }
  source->watch(nullptr);
  call->source = nullptr;
  call->writer_over = true;
  call->write_done.notify_one();
  // Dropping the receiver makes every later send on the request stream fail.
  source.reset();
  if (half_close) {
    co_await await_completion<bool>(
        [&](std::function<void(bool)> done) {
          call->arm(call->on_writes_done, std::move(done));
          call->StartWritesDone();
        },
        [] {});
  }
}

}  // namespace

asio::awaitable<Result<RawStream, grpc::Status>> open_stream(const Channel& channel, const std::string& method,
                                                             Metadata metadata, std::unique_ptr<OutgoingSource> out) {
  auto call = std::make_shared<StreamCall>();
  if (grpc::Status refused = add_metadata(call->ctx, metadata); !refused.ok()) co_return Err{std::move(refused)};
  grpc::GenericStub stub(channel.raw());
  call->stream = stub.PrepareCall(&call->ctx, method, IoQueue::instance().queue());
  // Started before the writer can write, and its start counts as the write in flight.
  call->writing = true;
  call->stream->StartCall(call->start(call->started_op));
  auto cancel = [call] { call->ctx.TryCancel(); };
  auto start = [&](std::function<void(bool)> done) {
    call->arm(call->on_metadata, std::move(done));
    call->stream->ReadInitialMetadata(call->start(call->metadata_op));
  };
  // The writer runs before the headers are in: many servers answer a server-streaming
  // call only once they have its one request, so waiting for the headers first would
  // wait forever.
  // Set before the writer first runs, so that written() never misses what is queued.
  call->source = out.get();
  runtime::spawn(writer_pump(call, std::move(out)));
  const bool headers = co_await await_completion<bool>(start, cancel);
  if (!headers) {
    // The call is over: the writer stops, and grpc tells why.
    call->done.store(true, std::memory_order_release);
    call->writer_wake.notify_one();
    call->ask_finish();
    grpc::Status status = co_await call->final_status();
    if (status.ok()) status = grpc::Status(grpc::StatusCode::INTERNAL, "stream ended before its response headers");
    co_return Err{std::move(status)};
  }
  auto [tx, rx] = runtime::channel<RawItem>(16);
  runtime::spawn(reader_pump(call, std::move(tx)));
  co_return RawStream{std::move(rx), std::make_shared<CallGuard>(call)};
}

}  // namespace detail

}  // namespace velmar::network
