#include "call.hpp"

#include <vector>

#include "auth.pb.h"

#include "server.hpp"

namespace velmar::testserver {
namespace {

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (!buffer.Dump(&slices).ok()) return bytes;
  for (const auto& slice : slices) bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return bytes;
}

const std::string kUndecodable = std::string("\x0a\x7f", 2) + "this is not a message";

}  // namespace

Call::Call(Server& server) : server_(server), out_(std::make_shared<Outbox>(this)) {}

void Call::await_next(Server& server) {
  auto* call = new Call(server);
  // Asked before the call is requested, as grpc wants; it reports only calls that came.
  call->context_.AsyncNotifyWhenDone(&call->over_op_);
  handed_over(&call->over_op_);
  handed_over(&call->arrived_op_);
  handed_over(call);
  const bool asked = server.start_op([&] {
    server.service().RequestCall(&call->context_, &call->stream_, server.queue(), server.queue(),
                                 &call->arrived_op_);
  });
  if (!asked) delete call;
}

void Call::arrived(bool ok) {
  if (!ok) {
    // The server is shutting down; no call came.
    delete this;
    return;
  }
  await_next(server_);
  method_ = method_from_path(context_.method());
  if (!server_.call_started()) {
    end(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down"));
    return;
  }
  if (!method_) {
    end(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method: " + context_.method()));
    return;
  }
  for (const auto& [key, value] : context_.client_metadata())
    metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  hook_ = server_.hooks().take(*method_);
  if (method_info(*method_).kind == CallKind::Bidi) {
    begin();
  } else {
    start_read();  // the one request comes first
  }
}

void Call::begin() {
  if (hook_ && (hook_->action == Action::Reject ||
                (hook_->action == Action::Fail && !is_stream(*method_)))) {
    end(hook_->status());
    return;
  }
  if (hook_ && hook_->action == Action::Hold) {
    server_.hold(this);  // unless cancelled meanwhile, and then it is ending already
    return;
  }
  proceed();
}

void Call::proceed() {
  const Method method = *method_;
  if (!is_stream(method)) {
    if (hook_) {
      switch (hook_->action) {
        case Action::Garbage: out_->enqueue(kUndecodable); break;
        case Action::Empty: out_->enqueue(std::string()); break;
        case Action::End: break;  // no reply message at all
        case Action::Token: {
          auth::Token token;
          token.set_token(hook_->text);
          out_->enqueue(token.SerializeAsString());
          break;
        }
        default: hook_.reset(); break;
      }
      if (hook_) {
        end(grpc::Status::OK);
        return;
      }
    }
    Reply reply = server_.state().unary(method, metadata_, request_);
    if (reply.status.ok()) out_->enqueue(std::move(reply.bytes));
    end(reply.status);
    return;
  }

  if (!out_->pin()) return;  // cancelled while it was held
  grpc::Status status = server_.state().open(method, metadata_, out_);
  if (!status.ok()) {
    out_->end(status);
  } else {
    // Accept now: the client counts a stream as open once the headers arrive.
    out_->accept();
    if (hook_ && hook_->action != Action::Hold) server_.state().act_on(out_.get(), *hook_);
    if (method_info(method).kind == CallKind::Bidi) start_read();
  }
  out_->unpin();
}

void Call::read_done(bool ok) {
  if (!have_request_ && method_info(*method_).kind != CallKind::Bidi) {
    if (!ok) {
      end(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
    } else {
      have_request_ = true;
      request_ = flatten(incoming_);
      server_.state().record_request(*method_, request_);
      begin();
    }
  } else if (method_info(*method_).kind == CallKind::Bidi) {
    if (!ok) {
      // The client has sent its last message (or is gone): the stream is over.
      end(grpc::Status::OK);
    } else {
      server_.state().received(out_.get(), flatten(incoming_));
      if (!out_->ending()) start_read();
    }
  }
  ended();
}

void Call::sent(bool ok) {
  out_->operation_done(ok);
  ended();
}

void Call::finished(bool) { ended(); }

void Call::over(bool) {
  if (context_.IsCancelled()) {
    server_.unhold(this);
    end(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
  }
  bool gone = false;
  {
    std::lock_guard lock(ops_mu_);
    over_ = true;
    gone = release_due();
  }
  if (gone) unref();
}

template <class F>
void Call::start(Op& op, F&& begin) {
  {
    std::lock_guard lock(ops_mu_);
    ++ops_;
  }
  handed_over(&op);
  handed_over(this);
  if (!server_.start_op([&] { begin(&op); })) {
    // The server's queue is closed: nothing more happens to this call, and the
    // process or the server is going away.
    std::lock_guard lock(ops_mu_);
    --ops_;
  }
}

bool Call::release_due() {
  if (!over_ || ops_ != 0 || released_) return false;
  released_ = true;
  return true;
}

void Call::start_read() { start(read_op_, [&](void* tag) { stream_.Read(&incoming_, tag); }); }

void Call::send_headers() { start(sent_op_, [&](void* tag) { stream_.SendInitialMetadata(tag); }); }

void Call::write(const grpc::ByteBuffer* message) {
  start(sent_op_, [&](void* tag) { stream_.Write(*message, tag); });
}

void Call::finish(grpc::Status status) {
  start(finished_op_, [&](void* tag) { stream_.Finish(status, tag); });
}

void Call::ended() {
  bool gone = false;
  {
    std::lock_guard lock(ops_mu_);
    --ops_;
    gone = release_due();
  }
  if (gone) unref();
}

void Call::resume() {
  proceed();
  unref();
}

void Call::abandon(const grpc::Status& status) {
  end(status);
  unref();
}

void Call::end(const grpc::Status& status) {
  out_->end(status);
  out_->kick();
}

void Call::unref() {
  if (refs_.fetch_sub(1) != 1) return;
  // Forgotten here as well as never registered: a stream opened by a resumed call
  // that was cancelled meanwhile must not stay on the books.
  server_.state().closed(out_.get());
  server_.call_ended();
  delete this;
}

}  // namespace velmar::testserver
