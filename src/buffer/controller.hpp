// BufferController: the editor's handle on one attached buffer. It compares the two
// versions the worker publishes and hands every other request to the buffer worker;
// clones share one record, which lives while any clone does (the worker holds it weakly).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "api/controller.hpp"
#include "api/result.hpp"
#include "api/types.hpp"
#include "buffer/replica.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/watch.hpp"

namespace velmar {

class BufferController;
using BufferCallback = ControllerCallback<BufferController>;

struct BufferControllerInner {
  std::string path;
  runtime::WatchReceiver<buffer::Frontier> latest_version;
  runtime::WatchReceiver<buffer::Frontier> local_version;
  runtime::UnboundedSender<TextChange> ops_in;
  runtime::UnboundedSender<runtime::OneShotSender<std::monostate>> poller;
  runtime::Sender<runtime::OneShotSender<std::string>> content_request;
  runtime::Sender<runtime::OneShotSender<std::optional<BufferUpdate>>> delta_request;
  runtime::WatchSender<std::optional<BufferCallback>> callback;
  runtime::UnboundedSender<buffer::Frontier> ack_tx;
  std::string workspace_id;
};

class BufferController {
 public:
  using Tx = TextChange;
  using Rx = BufferUpdate;

  explicit BufferController(std::shared_ptr<BufferControllerInner> inner)
      : inner_(std::move(inner)) {}

  Result<void, ControllerError> send(TextChange change) const;
  // Whether the editor has seen every change the worker has published (the two versions
  // are equal): then try_recv answers nothing and poll waits, without asking the worker.
  bool up_to_date() const;
  asio::awaitable<Result<std::optional<BufferUpdate>, ControllerError>> try_recv() const;
  asio::awaitable<Result<void, ControllerError>> poll() const;
  asio::awaitable<Result<BufferUpdate, ControllerError>> recv() const;
  void ack(const Version& version) const;
  asio::awaitable<Result<std::string, ControllerError>> content() const;
  void callback(BufferCallback cb) const;
  void clear_callback() const;

  const std::string& path() const { return inner_->path; }
  const std::string& workspace_id() const { return inner_->workspace_id; }
  const std::shared_ptr<BufferControllerInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<BufferControllerInner> inner_;
};

// BufferController(BufferControllerInner { path: "...", ... })
std::string debug_text(const BufferController& c);

}  // namespace velmar
