/*
 * Formats the debug text shared by the five service clients, where a null interceptor selects the
 * short form without the Intercepted wrapper.
 */
#include "network/services.hpp"

namespace velmar::network::detail {

std::string handle_debug(const char* name, const Channel& channel, const char* interceptor) {
  if (interceptor == nullptr) return std::string(name) + " { inner: " + channel.debug() + " }";
  return std::string(name) + " { inner: Intercepted { channel: " + channel.debug() + ", interceptor: " + interceptor +
         " } }";
}

}  // namespace velmar::network::detail
