// Included once by a test binary whose clients resolve names through grpc: the system's
// c-ares loses a few bytes of some lookups grpc makes, and nothing of ours holds that
// memory, so the leak checker is told to pass over it.
#pragma once

extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libcares.so\n";
}
