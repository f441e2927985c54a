/*
 * Runs toolkitEnvironment over a table of made-up environments and compares what it returns with
 * the settings expected. The lookup is answered from each case's map, so the real environment
 * plays no part.
 */
#include "host/sheet/ToolkitEnvironment.h"

#include <gtest/gtest.h>

#include <map>

namespace tessary::sheet {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

TEST(ToolkitEnvironmentTest, GlAndGvfsAreLeftOutUnlessTheEnvironmentChoosesOtherwise) {
  const struct {
    const char* why;
    // A name left out stands for a variable that is not set, an empty value for one set to
    // nothing.
    std::map<std::string, std::string> environment;
    // Compared as a vector, so the order counts too: renderer, debugging, file system.
    Settings expected;
  } cases[] = {
      {"nothing chosen",
       {},
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"GIO_USE_VFS", "local"}}},
      {"cairo chosen",
       {{"GSK_RENDERER", "cairo"}},
       {{"GDK_DEBUG", "gl-disable"}, {"GIO_USE_VFS", "local"}}},
      {"set but empty is not a choice",
       {{"GSK_RENDERER", ""}, {"GDK_DEBUG", ""}, {"GIO_USE_VFS", ""}},
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "gl-disable"}, {"GIO_USE_VFS", "local"}}},
      {"a GL renderer asked for", {{"GSK_RENDERER", "gl"}}, {{"GIO_USE_VFS", "local"}}},
      {"another renderer asked for", {{"GSK_RENDERER", "vulkan"}}, {{"GIO_USE_VFS", "local"}}},
      {"GDK's debugging kept",
       {{"GSK_RENDERER", "cairo"}, {"GDK_DEBUG", "events"}},
       {{"GDK_DEBUG", "events,gl-disable"}, {"GIO_USE_VFS", "local"}}},
      {"a file system chosen",
       {{"GSK_RENDERER", "cairo"}, {"GIO_USE_VFS", "gvfs"}},
       {{"GDK_DEBUG", "gl-disable"}}},
  };
  for (const auto& c : cases) {
    // The pointer handed out stays valid during the call, since it points into the case's own map,
    // which nothing changes.
    const auto lookup = [&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(toolkitEnvironment(lookup), c.expected) << c.why;
  }
}

}  // namespace
}  // namespace tessary::sheet
