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

Call::Call(Server& server, grpc::GenericCallbackServerContext* context)
    : server_(server), out_(std::make_shared<Outbox>(this)), method_(method_from_path(context->method())) {
  if (!server_.call_started()) {
    finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "server shutting down"));
    return;
  }
  if (!method_) {
    finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "no such method: " + context->method()));
    return;
  }
  for (const auto& [key, value] : context->client_metadata())
    metadata_.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  hook_ = server_.hooks().take(*method_);
  if (method_info(*method_).kind == CallKind::Bidi) {
    begin();
  } else {
    StartRead(&incoming_);  // the one request comes first
  }
}

void Call::begin() {
  if (hook_ && (hook_->action == Action::Reject ||
                (hook_->action == Action::Fail && !is_stream(*method_)))) {
    finish(hook_->status());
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
        finish(grpc::Status::OK);
        return;
      }
    }
    Reply reply = server_.state().unary(method, metadata_, request_);
    if (reply.status.ok()) out_->enqueue(std::move(reply.bytes));
    finish(reply.status);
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
    if (method_info(method).kind == CallKind::Bidi) StartRead(&incoming_);
  }
  out_->unpin();
}

void Call::OnReadDone(bool ok) {
  if (!have_request_ && method_info(*method_).kind != CallKind::Bidi) {
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::CANCELLED, "no request"));
      return;
    }
    have_request_ = true;
    request_ = flatten(incoming_);
    server_.state().record_request(*method_, request_);
    begin();
    return;
  }
  if (method_info(*method_).kind != CallKind::Bidi) return;
  if (!ok) {
    // The client has sent its last message (or is gone): the stream is over.
    finish(grpc::Status::OK);
    return;
  }
  server_.state().received(out_.get(), flatten(incoming_));
  if (!out_->ending()) StartRead(&incoming_);
}

void Call::OnCancel() {
  server_.unhold(this);
  finish(grpc::Status(grpc::StatusCode::CANCELLED, "call cancelled"));
}

void Call::resume() {
  proceed();
  unref();
}

void Call::abandon(const grpc::Status& status) {
  finish(status);
  unref();
}

void Call::finish(const grpc::Status& status) {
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
