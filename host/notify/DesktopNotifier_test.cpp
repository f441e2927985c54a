/*
 * Runs notifyOutcome end to end against a private bus with a recording notification server, then
 * compares the recorded call with the expected summary, body, icon, hints and timeout. The second
 * test covers the path without a bus, and checks that it leaves GIO out of the process. It can
 * only show this in a process where nothing has loaded GIO yet, so it skips itself otherwise.
 */
#include "host/notify/DesktopNotifier.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "desktop/testing/PrivateBus.h"
#include "host/notify/testing/StubEnv.h"
#include "platform/testing/TestDirectory.h"

namespace tessary::notify {
namespace {

using desktop::testing::NotificationServer;
using desktop::testing::PrivateBus;
using testing::StubEnv;

TEST(DesktopNotifier, EachOutcomeReachesTheServerAsItsText) {
  struct Row {
    const char* name;
    Outcome outcome;
    // Decides the form of the body: with "body-markup" the text arrives escaped, "&" as "&amp;";
    // without it the characters arrive unchanged.
    std::string capabilities = "body,body-markup";
    std::string applicationId = "com.example.Tessary";
    std::string summary;
    std::string body;
    // The notification specification's levels: 1 is normal, 2 is critical.
    int urgency;
  };
  // In the last row the byte 0xe9 opens a multi-byte UTF-8 sequence that "." cannot continue, so
  // U+FFFD takes its place. The expected body is split into two literals because "\x9c" directly
  // followed by "caf" would be read as one longer hex escape.
  const Row rows[] = {
      {.name = "handed over",
       .outcome = HandedOver{.files = 3},
       .summary = "3 files shared with Tessary",
       .body = "",
       .urgency = 1},
      {.name = "a name with markup characters, for a server that reads markup",
       .outcome = HandedOverIncomplete{.notStored = {"<b>Q&A</b>.pdf"}},
       .summary = "Shared with Tessary, but incomplete",
       .body = "\xe2\x80\x9c&lt;b&gt;Q&amp;A&lt;/b&gt;.pdf\xe2\x80\x9d was not stored",
       .urgency = 2},
      {.name = "a cause with markup characters, for a server that shows plain text",
       .outcome = NotHandedOver{.cause = "no <Tessary> & no \"entry\""},
       .capabilities = "body",
       .summary = "Not shared with Tessary",
       .body = "no <Tessary> & no \"entry\"",
       .urgency = 2},
      // D-Bus carries UTF-8 only; a name from a foreign file system must not sink the call.
      {.name = "a name that is not UTF-8, no application id",
       .outcome = HandedOverIncomplete{.notStored = {"caf\xe9.pdf"}},
       .applicationId = "",
       .summary = "Shared with Tessary, but incomplete",
       .body = "\xe2\x80\x9c"
               "caf\xef\xbf\xbd.pdf\xe2\x80\x9d was not stored",
       .urgency = 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own directory, bus and server, so the count of one call below covers this
    // row alone.
    const auto dir = platform::testing::freshTestDirectory();
    PrivateBus bus(dir);
    NotificationServer server(bus.address(), dir / "calls", "reply", row.capabilities);
    StubEnv env;
    env.variables["DBUS_SESSION_BUS_ADDRESS"] = bus.address();

    const Delivery delivery = notifyOutcome(env, row.outcome, {.applicationId = row.applicationId});
    EXPECT_EQ(delivery.status, Delivery::Status::shown) << delivery.detail;
    const auto calls = server.calls(1);
    // Must be an ASSERT: calls[0] would be out of range if nothing had arrived.
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call["summary"], row.summary);
    EXPECT_EQ(call["body"], row.body);
    EXPECT_EQ(call["app_name"], "Tessary");
    // An empty application id falls back to a generic icon name and leaves out the desktop-entry
    // hint.
    EXPECT_EQ(call["app_icon"], row.applicationId.empty() ? "document-send" : row.applicationId);
    EXPECT_EQ(call["hints"]["urgency"], row.urgency);
    if (row.applicationId.empty()) {
      EXPECT_FALSE(call["hints"].contains("desktop-entry"));
    } else {
      EXPECT_EQ(call["hints"]["desktop-entry"], row.applicationId);
    }
    // In the specification -1 leaves the expiry time to the server.
    EXPECT_EQ(call["expire_timeout"], -1);
  }
}

TEST(DesktopNotifier, WithoutASessionThereIsNoBusAndGioStaysUnloaded) {
  // With RTLD_NOLOAD dlopen only reports whether the library is already loaded; it never loads it
  // itself.
  if (::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "GIO was loaded by an earlier test of this process; run this one alone";
  StubEnv env;
  // Neither bus variable is set on this env, so no address is found.
  EXPECT_EQ(notifyOutcome(env, HandedOver{.files = 1}).status, Delivery::Status::noBus);
  EXPECT_EQ(::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tessary::notify
