#include "log/sink.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace velmar::log {
namespace {

// One write() per line; only a short write (a full pipe, a signal) loops.
void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log sink
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns the message, which may not live in `buffer`.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, error_number);
}

}  // namespace

bool colour_wanted(const char* no_color) { return no_color == nullptr || no_color[0] == '\0'; }

StderrSink::StderrSink() : colour_(colour_wanted(std::getenv("NO_COLOR"))) {}

void StderrSink::write(std::string_view line) { write_all(STDERR_FILENO, line); }

FileSinkError::FileSinkError(int error_number)
    : std::runtime_error(os_error_text(error_number)), error_number_(error_number) {}

std::unique_ptr<FileSink> FileSink::open(const std::string& path) {
  // Log lines name workspaces, paths and edited text: keep the file private, also when it
  // was already there and readable by others. It is truncated only once it is private, so
  // a file that cannot be made so keeps what it held.
  // open() would stop at a NUL and name another file.
  if (path.find('\0') != std::string::npos) throw FileSinkError(EINVAL);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw FileSinkError(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw FileSinkError(e);
  }
  // Only a regular file: a path such as /dev/stderr names a terminal, whose mode is not
  // ours to change. Nor is the mode of a file that another user shares with us for writing
  // (EPERM): its owner chose who reads it, and we only log to it.
  if (S_ISREG(st.st_mode)) {
    bool ok = (st.st_mode & 077) == 0 || ::fchmod(fd, st.st_mode & 0700) == 0 || errno == EPERM;
    ok = ok && ::ftruncate(fd, 0) == 0;
    if (!ok) {
      int e = errno;
      ::close(fd);
      throw FileSinkError(e);
    }
  }
  return std::unique_ptr<FileSink>(new FileSink(fd));
}

FileSink::~FileSink() { ::close(fd_); }

void FileSink::write(std::string_view line) { write_all(fd_, line); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

void Capture::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void Capture::add(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

}  // namespace velmar::log
