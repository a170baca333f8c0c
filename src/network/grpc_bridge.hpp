// The gRPC client as awaitable operations on our runtime.
//
// A Channel is a cheap handle on one grpc channel to an endpoint ("https://host:port"
// over TLS with the system roots and the host name checked, or "http://host:port" as
// plain HTTP/2). Calls are made by method path on raw bytes; the typed helpers encode
// requests and decode replies (see decode.hpp for what a bad reply becomes).
//
// Every operation with grpc reports to the process's one completion queue (io_queue.hpp),
// on whichever thread waits in it: most often the editor's own, blocked on the reply.
//
// Streams: replies go into a bounded channel that the ReplyStream reads, put there by
// the thread that takes each from the queue, or by the call's reader pump while the
// channel is full;
// the pump also ends the replies (a failed call ends with one error item; a clean end
// closes the channel). One writer pump drains the caller's outgoing channel into the call
// and half-closes once every sender of it is gone. Dropping the ReplyStream cancels the
// call; the writer then stops and drops the outgoing receiver, so later sends fail.
//
// Every completion, and every wake of a reader of a reply channel, is posted to the
// awaiting task's executor, so caller code only ever runs on the runtime.
#pragma once

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "api/result.hpp"
#include "ext/errors.hpp"
#include "network/decode.hpp"
#include "runtime/channel.hpp"
#include "runtime/notify.hpp"

namespace velmar::network {

// Request metadata of one call, in order: key and ASCII text value.
using Metadata = std::vector<std::pair<std::string, std::string>>;

class Channel {
 public:
  // Describes a channel to `endpoint` without connecting. An address that is not
  // "http://" or "https://", a host, ":" and a decimal port is InvalidUri.
  // With `own_connection`, the channel never shares its connection with another.
  static Result<Channel, TransportError> describe(std::string_view endpoint, bool own_connection);

  // describe() and connect(): the connection is made now, not on first use. Takes its
  // own copy of the address: the task may start after the caller's text is gone.
  static asio::awaitable<Result<Channel, TransportError>> open(std::string endpoint, bool own_connection);

  // Connects and waits until the connection stands (Ok) or its first attempt fails
  // (name resolution, TCP, TLS: Connect).
  asio::awaitable<Result<void, TransportError>> connect() const;

  // Waits until the channel can take a request, connecting it when idle. A channel that
  // cannot (its connection attempt failed, or it is shut down) gives the status Unknown,
  // which tells the client's own refusal apart from an Unavailable the server sends.
  asio::awaitable<Result<void, grpc::Status>> ready() const;

  // Channel { target: "host:port", tls: true }
  std::string debug() const;

  const std::shared_ptr<grpc::Channel>& raw() const { return channel_; }

 private:
  Channel(std::shared_ptr<grpc::Channel> channel, std::string target, bool tls)
      : channel_(std::move(channel)), target_(std::move(target)), tls_(tls) {}

  std::shared_ptr<grpc::Channel> channel_;
  std::string target_;
  bool tls_ = true;
};

// One unary call on raw bytes. Aborting the awaiting task cancels the call.
asio::awaitable<Result<std::string, grpc::Status>> unary_bytes(const Channel& channel, const std::string& method,
                                                              Metadata metadata, std::string request);

template <class Reply>
asio::awaitable<Result<Reply, grpc::Status>> unary_call(const Channel& channel, const std::string& method,
                                                       Metadata metadata, const google::protobuf::Message& request) {
  std::string encoded = request.SerializeAsString();
  auto bytes = co_await unary_bytes(channel, method, std::move(metadata), std::move(encoded));
  if (!bytes.ok()) co_return Err{std::move(bytes).error()};
  co_return decode<Reply>(bytes.value());
}

namespace detail {

struct StreamCall;

// Cancels its call when the last ReplyStream copy of it goes.
class CallGuard {
 public:
  explicit CallGuard(std::shared_ptr<StreamCall> call) : call_(std::move(call)) {}
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;

  const std::shared_ptr<StreamCall>& call() const { return call_; }

 private:
  std::shared_ptr<StreamCall> call_;
};

// Where a writer pump takes its requests from, already encoded.
class OutgoingSource {
 public:
  virtual ~OutgoingSource() = default;
  virtual void watch(runtime::Notify* notify) = 0;
  virtual runtime::TryRecv<std::string> try_next() = 0;
  virtual std::size_t queued() const = 0;
};

template <class Request>
class TypedSource final : public OutgoingSource {
 public:
  explicit TypedSource(runtime::Receiver<Request> rx) : rx_(std::move(rx)) {}
  void watch(runtime::Notify* notify) override { rx_.select_watch(notify); }
  runtime::TryRecv<std::string> try_next() override {
    auto r = rx_.try_recv();
    if (r.value) return {r.value->SerializeAsString(), false};
    return {std::nullopt, r.closed};
  }
  std::size_t queued() const override { return rx_.queued(); }

 private:
  runtime::Receiver<Request> rx_;
};

using RawItem = Result<std::string, grpc::Status>;

struct RawStream {
  runtime::Receiver<RawItem> replies;
  std::shared_ptr<CallGuard> guard;
};

// See ReplyStream::written(); null: no call.
asio::awaitable<void> written(std::shared_ptr<StreamCall> call);

// Opens the call and waits for the server's response headers; a call that fails before
// them returns its status.
asio::awaitable<Result<RawStream, grpc::Status>> open_stream(const Channel& channel, const std::string& method,
                                                             Metadata metadata, std::unique_ptr<OutgoingSource> out);

}  // namespace detail

// The reply half of a streaming call. recv() yields each reply (or the decode failure
// of one, or the call's failing status as the last item), then nullopt at the end.
template <class Reply>
class ReplyStream {
 public:
  using Item = Result<Reply, grpc::Status>;

  ReplyStream() = default;
  explicit ReplyStream(detail::RawStream raw) : raw_(std::move(raw)) {}

  asio::awaitable<std::optional<Item>> recv() {
    auto raw = co_await raw_.replies.recv();
    co_return convert(std::move(raw));
  }

  runtime::TryRecv<Item> try_recv() {
    auto r = raw_.replies.try_recv();
    if (r.value) return {convert(std::move(r.value)), false};
    return {std::nullopt, r.closed};
  }

  explicit operator bool() const { return static_cast<bool>(raw_.replies); }
  std::string debug() const { return "ReplyStream { .. }"; }

  // Returns once the call's writer has handed to grpc every request queued so far (grpc
  // reported each write done), or once the writer has stopped. A stream with no call of
  // its own (one made in memory) has no writer: it returns at once. The waiting holds
  // the call's state but not the call: dropping the stream still cancels it.
  asio::awaitable<void> written() const {
    return detail::written(raw_.guard ? raw_.guard->call() : nullptr);
  }

  // Select protocol (runtime/select.hpp): the item, or nullopt at the end.
  using select_item = std::optional<Item>;
  std::optional<select_item> select_take() {
    auto r = raw_.replies.select_take();
    if (!r) return std::nullopt;
    return select_item(convert(std::move(*r)));
  }
  void select_watch(runtime::Notify* n) { raw_.replies.select_watch(n); }

 private:
  static std::optional<Item> convert(std::optional<detail::RawItem> raw) {
    if (!raw) return std::nullopt;
    if (!raw->ok()) return Item(Err{std::move(*raw).error()});
    return Item(decode<Reply>(raw->value()));
  }

  detail::RawStream raw_;
};

// A bidirectional call: `outgoing` is the request stream (the writer half-closes once
// all its senders are gone).
template <class Reply, class Request>
asio::awaitable<Result<ReplyStream<Reply>, grpc::Status>> bidi_call(const Channel& channel, const std::string& method,
                                                                   Metadata metadata,
                                                                   runtime::Receiver<Request> outgoing) {
  std::unique_ptr<detail::OutgoingSource> source = std::make_unique<detail::TypedSource<Request>>(std::move(outgoing));
  auto raw = co_await detail::open_stream(channel, method, std::move(metadata), std::move(source));
  if (!raw.ok()) co_return Err{std::move(raw).error()};
  co_return ReplyStream<Reply>(std::move(raw).value());
}

// A server-streaming call: one request, then a stream of replies.
template <class Reply, class Request>
asio::awaitable<Result<ReplyStream<Reply>, grpc::Status>> server_streaming_call(const Channel& channel,
                                                                               const std::string& method,
                                                                               Metadata metadata,
                                                                               Request request) {
  auto [tx, rx] = runtime::unbounded_channel<Request>();
  tx.send(std::move(request));
  { auto done = std::move(tx); }  // half-close right after the one request
  co_return co_await bidi_call<Reply, Request>(channel, method, std::move(metadata), std::move(rx));
}

}  // namespace velmar::network
