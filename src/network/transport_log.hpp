// The transport libraries write their own diagnostics; these go into our log under the
// target velmar::network::transport instead of straight to standard error, and grpc's
// tracers (which can dump request headers, tokens included) stay off.
#pragma once

#include "log/log.hpp"

namespace velmar::network {

// Idempotent and thread-safe; every entry point into the transport calls it first.
void route_transport_logs();

// Lets the transport's own diagnostics through down to `level`: grpc drops messages below
// its own threshold (ERROR unless GRPC_VERBOSITY says otherwise) before they reach us, so
// our filter alone would never see its INFO and DEBUG lines.
void set_transport_log_level(log::Level level);

}  // namespace velmar::network
