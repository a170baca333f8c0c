// The sinks a subscriber can write to: standard error, a file, and an
// in-memory capture for tests. Other sinks implement log::Sink.
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace velmar::log {

// Colour on standard error is on unless NO_COLOR is set to a non-empty value.
// `no_color` is the variable's value, or null when it is unset.
bool colour_wanted(const char* no_color);

// Standard error, with colour as colour_wanted(getenv("NO_COLOR")) says at
// construction.
class StderrSink final : public Sink {
 public:
  StderrSink();
  void write(std::string_view line) override;
  bool colour() const override { return colour_; }

 private:
  bool colour_;
};

// A file created or truncated on open, readable and writable by its owner
// only (an existing regular file of ours loses its group and other permissions
// before it is truncated; another user's file keeps the mode its owner set),
// and not inherited by child processes. No colour.
class FileSink final : public Sink {
 public:
  // Throws FileSinkError when the file cannot be opened.
  static std::unique_ptr<FileSink> open(const std::string& path);
  ~FileSink() override;
  void write(std::string_view line) override;
  int fd() const { return fd_; }

 private:
  explicit FileSink(int fd) : fd_(fd) {}
  int fd_;
};

// The system's text for the failure, then " (os error N)".
class FileSinkError : public std::runtime_error {
 public:
  FileSinkError(int error_number);
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Keeps every line in memory. The sink hands its lines to a shared Capture, so
// a test keeps the Capture after giving the sink to install().
class Capture {
 public:
  std::vector<std::string> lines() const;
  void clear();
  void add(std::string_view line);

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class CaptureSink final : public Sink {
 public:
  explicit CaptureSink(std::shared_ptr<Capture> capture, bool colour = false)
      : capture_(std::move(capture)), colour_(colour) {}
  void write(std::string_view line) override { capture_->add(line); }
  bool colour() const override { return colour_; }

 private:
  std::shared_ptr<Capture> capture_;
  bool colour_;
};

}  // namespace velmar::log
