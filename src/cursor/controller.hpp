// CursorController: the editor's handle on the cursors of one joined workspace. The
// editor's selections go out through it, the other users' cursors come in; every request
// is answered by the cursor worker. Clones share one record, which lives while any clone
// does (the worker holds it weakly, and stops once every clone is gone).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/controller.hpp"
#include "api/result.hpp"
#include "api/types.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace velmar {

class CursorController;
using CursorCallback = ControllerCallback<CursorController>;

struct CursorControllerInner {
  runtime::UnboundedSender<Selection> op;
  runtime::Sender<runtime::OneShotSender<std::optional<Cursor>>> stream;  // capacity 1
  runtime::UnboundedSender<runtime::OneShotSender<std::monostate>> poll;
  runtime::WatchSender<std::optional<CursorCallback>> callback;
  std::string workspace_id;
};

class CursorController {
 public:
  using Tx = Selection;
  using Rx = Cursor;

  explicit CursorController(std::shared_ptr<CursorControllerInner> inner)
      : inner_(std::move(inner)) {}

  // Queues the selection, its two ends in order (start at or before end).
  Result<void, ControllerError> send(Selection sel) const;
  // The oldest cursor the worker holds, or nothing.
  asio::awaitable<Result<std::optional<Cursor>, ControllerError>> try_recv() const;
  // Completes when the next cursor arrives from the server; cursors already held do
  // not count.
  asio::awaitable<Result<void, ControllerError>> poll() const;
  asio::awaitable<Result<Cursor, ControllerError>> recv() const;
  void callback(CursorCallback cb) const;
  void clear_callback() const;

  const std::string& workspace_id() const { return inner_->workspace_id; }
  const std::shared_ptr<CursorControllerInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<CursorControllerInner> inner_;
};

// The selection with its ends exchanged when the end lies before the start (rows first,
// then columns); `buffer` is kept.
Selection ordered(Selection sel);

// CursorController(CursorControllerInner { op: ..., ..., workspace_id: "..." })
std::string debug_text(const CursorController& c);

}  // namespace velmar
