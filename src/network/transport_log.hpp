// The transport libraries write their own diagnostics; these go into our log under the
// target velmar::network::transport instead of straight to standard error, and grpc's
// tracers (which can dump request headers, tokens included) stay off.
#pragma once

namespace velmar::network {

// Idempotent and thread-safe; every entry point into the transport calls it first.
void route_transport_logs();

}  // namespace velmar::network
