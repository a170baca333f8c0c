// The process-wide subscriber, installed once for this whole binary with a
// capture sink at INFO.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "log/log.hpp"
#include "log/sink.hpp"

namespace velmar::log {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Shared ownership lets the tests read the lines while the installed sink keeps writing to the
// same Capture.
std::shared_ptr<Capture> g_capture = std::make_shared<Capture>();
bool g_logged_before_install = false;

// Googletest runs this environment before the first test, so the tests here share one subscriber
// and cannot choose their own level or sink.
class InstallOnce : public ::testing::Environment {
 public:
  void SetUp() override {
    auto early = std::make_shared<Capture>();
    // An event and a span before any subscriber: both are dropped, and the
    // early span must not show up later.
    auto guard = span(Level::Info, "early");
    event(Level::Error, "velmar::test", "before install");
    guard.leave();
    // Has to be read before the install below; afterwards Error is enabled and the value would say
    // nothing about the earlier state.
    g_logged_before_install = enabled(Level::Error);
    ASSERT_TRUE(install(std::make_unique<CaptureSink>(g_capture), Level::Info));
  }
};
// Googletest takes ownership of the environment, so nothing here deletes it. The initialiser
// exists for its side effect of registering before the tests run.
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new InstallOnce);

class Subscriber : public ::testing::Test {
 protected:
  // The subscriber stays for the whole process, so each test empties the shared capture to count
  // only its own lines.
  void SetUp() override { g_capture->clear(); }
};

// Cuts at the first space only, so the padding of the level survives: "...Z  INFO x" becomes "
// INFO x". That is why the expected texts for INFO and WARN begin with a space.
std::string text_of(const std::string& line) {
  // Drop the timestamp and the space after it.
  return line.substr(line.find(' ') + 1);
}

TEST_F(Subscriber, NothingBeforeInstallAndInstallOnlyOnce) {
  EXPECT_FALSE(g_logged_before_install);
  EXPECT_TRUE(g_capture->lines().empty());
  auto other = std::make_shared<Capture>();
  // A refused install must also leave the level alone: the filter test still expects Debug to be
  // off.
  EXPECT_FALSE(install(std::make_unique<CaptureSink>(other), Level::Debug));
  info("velmar::test", "still {}", "first");
  EXPECT_TRUE(other->lines().empty());
  ASSERT_EQ(g_capture->lines().size(), 1u);
  EXPECT_THAT(g_capture->lines()[0],
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z  INFO "
                           "velmar::test: still first\n"));
}

TEST_F(Subscriber, LevelFilterAppliesToEventsAndSpans) {
  EXPECT_TRUE(enabled(Level::Info));
  EXPECT_FALSE(enabled(Level::Debug));
  {
    auto outer = span(Level::Info, "connect", {Field("user", quote("ann"))});
    // A span below the level is left out of the path, while the enclosing one stays: the lines
    // show connect but never detail.
    auto hidden = span(Level::Debug, "detail");
    debug("velmar::client", "not written");
    warn("velmar::client", "written {}", 1);
    event(Level::Error, "velmar::client", "with fields", {Field("code", 14), Field("why", "eof")});
  }
  info("velmar::client", "outside");
  auto lines = g_capture->lines();
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(text_of(l));
  // ElementsAre checks count and order, so it also proves that the debug event was dropped. The
  // value eof appears bare because quotes come from quote(), not from Field.
  EXPECT_THAT(texts, ElementsAre(" WARN connect{user=\"ann\"}: velmar::client: written 1\n",
                                 "ERROR connect{user=\"ann\"}: velmar::client: with fields code=14 why=eof\n",
                                 " INFO velmar::client: outside\n"));
}

TEST_F(Subscriber, EachThreadOutsideTasksHasItsOwnSpans) {
  auto mine = span(Level::Info, "main_span");
  std::thread([] {
    auto theirs = span(Level::Info, "thread_span");
    info("velmar::test", "from thread");
  }).join();
  // The join above fixes the order of the two lines. main_span stays open while the other thread
  // logs, so its absence from that line shows that the threads do not share spans.
  info("velmar::test", "from main");
  auto lines = g_capture->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(text_of(lines[0]), " INFO thread_span: velmar::test: from thread\n");
  EXPECT_EQ(text_of(lines[1]), " INFO main_span: velmar::test: from main\n");
}

TEST_F(Subscriber, ConcurrentEventsStayWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) info("velmar::test", "thread {} line {}", t, i);
    });
  }
  for (auto& t : threads) t.join();
  auto lines = g_capture->lines();
  // 4 threads times 200 events make 800 lines; a lost or merged record would change the count. The
  // order between threads is left open.
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    EXPECT_THAT(l, MatchesRegex(".*  INFO velmar::test: thread [0-3] line [0-9]+\n"));
  }
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/velmar-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky. If
// stat fails, the test is marked failed and the zeroed struct gives 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileSink, CreatesOrTruncatesPrivateFileNotInheritedByChildren) {
  TempDir dir;
  auto path = dir.file("velmar.log");
  // The temporary stream closes at the end of this statement, so the old content is in the file
  // before the sink opens it. The chmod then sets 0664 whatever the umask is.
  std::ofstream(path) << "old content that must go\n";
  chmod(path.c_str(), 0664);
  {
    auto sink = FileSink::open(path);
    EXPECT_FALSE(sink->colour());
    EXPECT_TRUE(fcntl(sink->fd(), F_GETFD) & FD_CLOEXEC);
    sink->write("one line\n");
  }
  EXPECT_EQ(read_file(path), "one line\n");
  EXPECT_EQ(mode_of(path), 0600u) << "an existing file loses its group and other permissions";

  auto fresh = dir.file("fresh.log");
  // With a zero umask, 0600 can only come from the sink itself. The mask belongs to the whole
  // process, so it is put back right after the open.
  mode_t old_mask = umask(0);
  { FileSink::open(fresh); }
  umask(old_mask);
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(FileSink, LeavesTheModeOfWhatIsNotARegularFile) {
  // A terminal or /dev/null named as the log: its mode is not ours to change.
  mode_t before = mode_of("/dev/null");
  {
    auto sink = FileSink::open("/dev/null");
    sink->write("dropped\n");
  }
  EXPECT_EQ(mode_of("/dev/null"), before);
}

TEST(FileSink, MissingDirectoryGivesTheSystemErrorText) {
  try {
    FileSink::open("/nonexistent-velmar-dir/x.log");
    // Reached only when open throws nothing. An exception of another type passes the handler below
    // and fails the test too.
    FAIL();
  } catch (const FileSinkError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
    EXPECT_EQ(e.error_number(), 2);
  }
}

TEST(StderrSink, ColourFollowsNoColor) {
  struct Case {
    const char* value;
    bool colour;
  };
  // An unset or empty value keeps colour. "0" turns it off just as "1" does, so the value is not
  // read as a boolean.
  for (auto c : {Case{nullptr, true}, Case{"", true}, Case{"1", false}, Case{"0", false}}) {
    EXPECT_EQ(colour_wanted(c.value), c.colour) << (c.value ? c.value : "(unset)");
  }
}

TEST(StderrSink, WritesLineToFileDescriptorTwo) {
  TempDir dir;
  auto path = dir.file("stderr.txt");
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Keeps a duplicate of the real stderr, because dup2 closes the old descriptor 2. It must be
  // restored before the file is read, or later failure output would land in the file.
  int saved = dup(2);
  dup2(file, 2);
  StderrSink().write("to stderr\n");
  dup2(saved, 2);
  close(saved);
  close(file);
  EXPECT_EQ(read_file(path), "to stderr\n");
}

}  // namespace
}  // namespace velmar::log
