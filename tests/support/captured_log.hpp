// The process-wide log of a test binary, captured at DEBUG from the first use on, and
// the lines of it that a test looks for.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/sink.hpp"

namespace velmar::testing {

inline log::Capture& captured_log() {
  static std::shared_ptr<log::Capture> capture = [] {
    auto c = std::make_shared<log::Capture>();
    log::install(std::make_unique<log::CaptureSink>(c), log::Level::Debug);
    return c;
  }();
  return *capture;
}

// Captured lines that hold every one of `needles`, in order.
inline std::vector<std::string> lines_with(std::initializer_list<std::string_view> needles) {
  std::vector<std::string> out;
  for (const std::string& line : captured_log().lines()) {
    bool all = true;
    for (auto n : needles) all = all && line.find(n) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// The captured lines that contain `needle`, in order.
inline std::vector<std::string> log_lines_with(std::string_view needle) { return lines_with({needle}); }

}  // namespace velmar::testing
