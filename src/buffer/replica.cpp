#include "buffer/replica.hpp"

#include <stdexcept>

namespace velmar::buffer {

std::unique_ptr<BufferReplica> make_buffer_replica(std::string_view) {
  throw std::logic_error("the text engine replica is not available yet");
}

}  // namespace velmar::buffer
