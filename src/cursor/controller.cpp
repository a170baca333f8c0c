#include "cursor/controller.hpp"

#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"
#include "network/messages.hpp"

namespace velmar {

static_assert(SendingController<CursorController>);

namespace {

constexpr std::string_view kTarget = "velmar::cursor::controller";

// The requests run on the runtime after the call that made them has returned, often
// after the clone they were made on is gone: each holds the shared record itself.

asio::awaitable<Result<std::optional<Cursor>, ControllerError>> request_cursor(
    std::shared_ptr<CursorControllerInner> inner) {
  co_return co_await request_from_worker(inner->stream);
}

asio::awaitable<Result<void, ControllerError>> wait_for_cursor(
    std::shared_ptr<CursorControllerInner> inner) {
  co_return co_await request_from_worker(inner->poll);
}

}  // namespace

// Both coordinates are swapped together: start (5, 2) and end (3, 9) become start (3, 9) and end
// (5, 2). Equal ends stay as they are.
Selection ordered(Selection sel) {
  if (sel.end_row < sel.start_row || (sel.end_row == sel.start_row && sel.end_col < sel.start_col)) {
    std::swap(sel.start_row, sel.end_row);
    std::swap(sel.start_col, sel.end_col);
  }
  return sel;
}

Result<void, ControllerError> CursorController::send(Selection sel) const {
  // A position the service cannot take would end the cursor stream for every later one:
  // it is refused here, before it is queued. The check needs the message itself; the
  // buffer name moves in and back out.
  proto::CursorPosition pos =
      network::cursor_position(std::move(sel.buffer), sel.start_row, sel.start_col, sel.end_row, sel.end_col);
  const bool oversized = !network::check_message_size(pos, "cursor position");
  sel.buffer = std::move(*pos.mutable_buffer()->mutable_path());
  if (oversized) return Err(ControllerError::TooLarge);
  if (!inner_->op.send(ordered(std::move(sel)))) return Err(ControllerError::Stopped);
  return {};
}

asio::awaitable<Result<std::optional<Cursor>, ControllerError>> CursorController::try_recv() const {
  return request_cursor(inner_);
}

asio::awaitable<Result<void, ControllerError>> CursorController::poll() const {
  return wait_for_cursor(inner_);
}

asio::awaitable<Result<Cursor, ControllerError>> CursorController::recv() const {
  return recv_loop(*this);
}

void CursorController::callback(CursorCallback cb) const {
  // Setting replaces the earlier callback and does not run the new one for cursors the worker
  // already holds. The call returns nothing, so a failure shows only in the log.
  if (!inner_->callback.set(std::move(cb))) {
    log::error(kTarget, "no active cursor worker to run registered callback!");
  }
}

void CursorController::clear_callback() const {
  if (!inner_->callback.set(std::nullopt)) {
    log::warn(kTarget, "no active cursor worker to clear callback");
  }
}

std::string debug_text(const CursorController& c) {
  const CursorControllerInner& in = *c.inner();
  return fmt::format(
      "CursorController(CursorControllerInner {{ op: {}, stream: {}, poll: {}, callback: {}, "
      "workspace_id: {} }})",
      in.op.debug(), in.stream.debug(), in.poll.debug(), in.callback.debug(),
      debug_quoted(in.workspace_id));
}

}  // namespace velmar
