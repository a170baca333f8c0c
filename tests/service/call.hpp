// One incoming call, whatever its method: every call arrives as a raw two-way
// stream of encoded messages, which lets a hook answer with bytes that do not decode.
#pragma once

#include <grpcpp/generic/async_generic_service.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "hooks.hpp"
#include "methods.hpp"
#include "outbox.hpp"
#include "state.hpp"

namespace velmar::testserver {

class Server;

class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(Server& server, grpc::GenericCallbackServerContext* context);

  // Lets a held call go on. The caller took a reference (ref()) while the call was
  // still on the held list; resume() gives it back.
  void resume();
  // Ends a held call with `status` instead of serving it; gives back the reference.
  void abandon(const grpc::Status& status);
  void ref() { refs_.fetch_add(1); }

  // Guarded by the server's lock of held calls: once the client has cancelled, the
  // call must not be put on hold, or it would be released after it is gone.
  bool cancelled = false;

  void OnSendInitialMetadataDone(bool ok) override { out_->operation_done(ok); }
  void OnWriteDone(bool ok) override { out_->operation_done(ok); }
  void OnReadDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override { unref(); }

 private:
  void begin();
  void proceed();
  void finish(const grpc::Status& status);
  void unref();

  Server& server_;
  std::shared_ptr<Outbox> out_;
  std::optional<Method> method_;
  Metadata metadata_;
  std::optional<Hook> hook_;
  grpc::ByteBuffer incoming_;
  std::string request_;
  bool have_request_ = false;
  // One reference for the transport (given back in OnDone) and one for each thread
  // that resumes a held call, so that the call outlives both.
  std::atomic<int> refs_{1};
};

}  // namespace velmar::testserver
