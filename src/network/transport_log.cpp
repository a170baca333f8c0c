#include "network/transport_log.hpp"

#include <absl/synchronization/mutex.h>
#include <google/protobuf/stubs/logging.h>
#include <grpc/grpc.h>
#include <grpc/support/log.h>

#include <mutex>
#include <string>

#include "log/log.hpp"

namespace velmar::network {

namespace {

constexpr const char* kTarget = "velmar::network::transport";

void grpc_log(gpr_log_func_args* args) {
  log::Level level = log::Level::Debug;
  switch (args->severity) {
    case GPR_LOG_SEVERITY_ERROR: level = log::Level::Error; break;
    case GPR_LOG_SEVERITY_INFO: level = log::Level::Info; break;
    default: level = log::Level::Debug; break;
  }
  if (!log::enabled(level)) return;
  log::event(level, kTarget, args->message ? args->message : "", {{"origin", "grpc"}});
}

void protobuf_log(google::protobuf::LogLevel severity, const char*, int, const std::string& message) {
  log::Level level = log::Level::Warn;
  // A warning matches neither test and stays Warn; fatal ranks above error and becomes Error.
  if (severity >= google::protobuf::LOGLEVEL_ERROR) level = log::Level::Error;
  if (severity == google::protobuf::LOGLEVEL_INFO) level = log::Level::Debug;
  if (!log::enabled(level)) return;
  log::event(level, kTarget, message, {{"origin", "protobuf"}});
}

}  // namespace

void route_transport_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    gpr_set_log_function(grpc_log);
    google::protobuf::SetLogHandler(protobuf_log);
    // The distribution's Abseil is built with its debug checks, which keep a graph of the
    // order every mutex is taken in, under one process-wide lock: grpc takes its mutexes
    // on every message, so each paid for a walk of that graph. The order of grpc's locks
    // is grpc's business.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    // grpc_init reads GRPC_TRACE; switch every tracer off again afterwards. The init
    // reference is never released: the library lives until the process ends.
    grpc_init();
    grpc_tracer_set_enabled("all", 0);
  });
}

void set_transport_log_level(log::Level level) {
  switch (level) {
    case log::Level::Debug: gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG); break;
    case log::Level::Info:
    // gRPC has no warning severity here, so Warn shares the info threshold and grpc_log's own
    // level check does the rest.
    case log::Level::Warn: gpr_set_log_verbosity(GPR_LOG_SEVERITY_INFO); break;
    case log::Level::Error: gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR); break;
  }
}

}  // namespace velmar::network
