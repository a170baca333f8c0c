#include "buffer/controller.hpp"

#include <fmt/format.h>

#include "ext/report.hpp"
#include "log/log.hpp"

namespace velmar {

static_assert(SendingController<BufferController>);

namespace {

constexpr std::string_view kTarget = "velmar::buffer::controller";

// The editor has seen everything the worker knows exactly when the two published versions
// are equal, entry by entry. Each is copied out under its own short lock.
bool up_to_date(const BufferControllerInner& inner) {
  return inner.latest_version.get() == inner.local_version.get();
}

}  // namespace

bool BufferController::up_to_date() const { return velmar::up_to_date(*inner_); }

Result<void, ControllerError> BufferController::send(TextChange change) const {
  if (!inner_->ops_in.send(std::move(change))) return Err(ControllerError::Stopped);
  return {};
}

namespace {

// The requests run on the runtime after the call that made them has returned, often
// after the clone they were made on is gone: each holds the shared record itself.

asio::awaitable<Result<std::optional<BufferUpdate>, ControllerError>> request_update(
    std::shared_ptr<BufferControllerInner> inner) {
  if (up_to_date(*inner)) co_return std::optional<BufferUpdate>();
  co_return co_await request_from_worker(inner->delta_request);
}

asio::awaitable<Result<void, ControllerError>> wait_for_change(
    std::shared_ptr<BufferControllerInner> inner) {
  if (!up_to_date(*inner)) co_return Result<void, ControllerError>();
  co_return co_await request_from_worker(inner->poller);
}

asio::awaitable<Result<std::string, ControllerError>> request_content(
    std::shared_ptr<BufferControllerInner> inner) {
  co_return co_await request_from_worker(inner->content_request);
}

}  // namespace

asio::awaitable<Result<std::optional<BufferUpdate>, ControllerError>> BufferController::try_recv()
    const {
  return request_update(inner_);
}

asio::awaitable<Result<void, ControllerError>> BufferController::poll() const {
  return wait_for_change(inner_);
}

asio::awaitable<Result<BufferUpdate, ControllerError>> BufferController::recv() const {
  return recv_loop(*this);
}

void BufferController::ack(const Version& version) const {
  // Taken as given, entry by entry; the worker checks it against its log.
  buffer::Frontier frontier;
  for (std::int64_t t : version) frontier.push_unsorted(static_cast<std::uint64_t>(t));
  ext::warn_on_err(ext::sent(inner_->ack_tx.send(std::move(frontier))),
                   "no worker to receive sent ack");
}

asio::awaitable<Result<std::string, ControllerError>> BufferController::content() const {
  return request_content(inner_);
}

void BufferController::callback(BufferCallback cb) const {
  // With the worker gone nobody will run it; there is nothing to report.
  (void)inner_->callback.set(std::move(cb));
}

void BufferController::clear_callback() const {
  if (!inner_->callback.set(std::nullopt)) {
    log::warn(kTarget, "no active buffer worker to clear callback");
  }
}

std::string debug_text(const BufferController& c) {
  const BufferControllerInner& in = *c.inner();
  return fmt::format(
      "BufferController(BufferControllerInner {{ path: {}, latest_version: {}, local_version: {}, "
      "ops_in: {}, poller: {}, content_request: {}, delta_request: {}, callback: {}, ack_tx: {}, "
      "workspace_id: {} }})",
      debug_quoted(in.path), in.latest_version.debug(), in.local_version.debug(), in.ops_in.debug(),
      in.poller.debug(), in.content_request.debug(), in.delta_request.debug(), in.callback.debug(),
      in.ack_tx.debug(), debug_quoted(in.workspace_id));
}

}  // namespace velmar
