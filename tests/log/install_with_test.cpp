// install_with builds its sink only while no subscriber is installed: a second set-up must
// not open (and truncate) a file. Its own binary, since an installation lasts for the
// process.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "log/log.hpp"
#include "log/sink.hpp"

namespace velmar::log {
namespace {

TEST(InstallWith, BuildsTheSinkOnlyWhileNoneIsInstalled) {
  EXPECT_THROW(install_with([]() -> std::unique_ptr<Sink> { throw std::runtime_error("cannot open"); },
                            Level::Info),
               std::runtime_error);
  EXPECT_FALSE(installed()) << "a failing sink installs nothing";

  auto capture = std::make_shared<Capture>();
  EXPECT_TRUE(install_with([&] { return std::make_unique<CaptureSink>(capture); }, Level::Info));
  EXPECT_TRUE(installed());

  int built = 0;
  EXPECT_FALSE(install_with(
      [&] {
        ++built;
        return std::make_unique<CaptureSink>(std::make_shared<Capture>());
      },
      Level::Debug));
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(install(std::make_unique<CaptureSink>(std::make_shared<Capture>()), Level::Debug));

  info("velmar::test", "kept");
  debug("velmar::test", "the first level holds");
  ASSERT_EQ(capture->lines().size(), 1u);
  EXPECT_NE(capture->lines()[0].find(" INFO velmar::test: kept\n"), std::string::npos);
}

}  // namespace
}  // namespace velmar::log
