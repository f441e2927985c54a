// tessary-share-service: Tessary's share extension on the session bus, started on demand. It
// owns the share extension's bundle identifier as its bus name and exports
// org.freedesktop.Application (Open shares files and links as the file managers do) and
// com.marlowen.Tessary.Share1 (see ShareCall.h), whose files arrive as descriptors. Every post
// runs tessary-share as a child, with the checked descriptors handed down (--fd N --name NAME):
// the request, the sheet, the progress and the notification stay with the program. It quits
// once it has had nothing to do for a while.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/Attachments.h"
#include "host/service/ChildRun.h"
#include "host/service/ShareCall.h"

namespace {

namespace fs = std::filesystem;
using namespace tessary::service;

constexpr const char* kShareInterface = R"(
<node>
  <interface name="com.marlowen.Tessary.Share1">
    <method name="Share">
      <arg type="ah" name="fds" direction="in"/>
      <arg type="aa{sv}" name="items" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="request" direction="out"/>
    </method>
  </interface>
  <interface name="com.marlowen.Tessary.Request1">
    <signal name="Response">
      <arg type="u" name="status"/>
      <arg type="a{sv}" name="results"/>
    </signal>
  </interface>
</node>)";

// The portals' response codes.
constexpr guint32 kResponseSuccess = 0;
constexpr guint32 kResponseCancelled = 1;
constexpr guint32 kResponseOther = 2;

// Posts that run at once; the calls past them wait their turn in a queue of kMaxWaitingPosts,
// and a call past that is answered at once that the service is busy. A caller that floods the
// service gets neither unbounded children nor unbounded descriptors held.
constexpr std::size_t kMaxRunningPosts = 4;
constexpr std::size_t kMaxWaitingPosts = 64;

// The descriptors of Share calls, from the moment GDBus has read them to the moment the service
// closes them or a child has taken them, stay below the process's limit by this many: room for
// the bus, the main loop, each running child's pipes, the manifest read when a post ends, and
// the descriptors of the one message GDBus is reading (the kernel passes at most 253 at once).
// Past the budget a call is answered that the service is busy, and its descriptors are closed
// at once; no descriptor the service needs ever meets EMFILE, which GLib's main loop takes for
// a fatal error and which would leave a post without the pipes to its child.
constexpr long kSpareDescriptors = 64 + 8 * static_cast<long>(kMaxRunningPosts) + 253;

// How long the service stays with nothing to do; TESSARY_SHARE_SERVICE_IDLE_MS shortens it for
// tests.
constexpr guint kIdleMilliseconds = 10000;

struct Service {
  GApplication* application = nullptr;
  // How many descriptors of calls the service may hold (see kSpareDescriptors), and how many it
  // holds: GDBus's worker thread adds those of each call it lets through, the main loop takes
  // away those it closes or hands to a child.
  long descriptorBudget = 0;
  std::atomic<long> descriptorsHeld = 0;
  GDBusNodeInfo* node = nullptr;
  fs::path program;
  std::string objectPath;
  guint64 requests = 0;
  // From the platform data of the Open or ActivateAction being handled.
  std::optional<std::string> platformToken;
};

Service service;

// tessary-share: beside us in the build tree, else where the install puts it.
fs::path findProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  for (const fs::path& candidate :
       {self.parent_path() / "tessary-share",
        self.parent_path() / TESSARY_SERVICE_TO_BINDIR / "tessary-share"}) {
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate.lexically_normal();
  }
  return "tessary-share";
}

std::string lastLine(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && trimmed.back() == '\n')
    trimmed.pop_back();
  const auto newline = trimmed.rfind('\n');
  return newline == std::string::npos ? trimmed : trimmed.substr(newline + 1);
}

// One post in flight: where its Response goes, and what is already known of it.
struct Post {
  std::string caller;
  std::string requestPath;
  std::vector<std::string> refusedNames;
  std::vector<std::string> refusals;
};

// A post waiting for its turn, with the descriptors it hands down (ours, the child's).
struct WaitingPost {
  std::unique_ptr<Post> post;
  std::vector<std::string> arguments;
  std::vector<std::pair<int, int>> fds;
  std::optional<std::string> token;
  // Written to the child's standard input, which tessary-share reads the note from.
  std::optional<std::string> note;
};

// The main loop's alone: every call and every post's end arrive on it.
std::size_t runningPosts = 0;
std::deque<WaitingPost> waitingPosts;

void startNextPost();

GVariant* stringArray(const std::vector<std::string>& strings) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& text : strings) {
    gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
    g_variant_builder_add(&builder, "s", valid);
    g_free(valid);
  }
  return g_variant_builder_end(&builder);
}

void respond(const Post& post, guint32 status, const std::string& package,
             const std::vector<std::string>& stored, const std::string& message) {
  if (!post.caller.empty()) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
    if (!package.empty())
      g_variant_builder_add(&results, "{sv}", "package", g_variant_new_string(package.c_str()));
    g_variant_builder_add(&results, "{sv}", "stored", stringArray(stored));
    g_variant_builder_add(&results, "{sv}", "failed", stringArray(post.refusedNames));
    std::string said = message;
    for (const auto& refusal : post.refusals)
      said += (said.empty() ? "" : "\n") + refusal;
    gchar* valid = g_utf8_make_valid(said.c_str(), static_cast<gssize>(said.size()));
    g_variant_builder_add(&results, "{sv}", "message", g_variant_new_string(valid));
    g_free(valid);
    GDBusConnection* connection = g_application_get_dbus_connection(service.application);
    g_dbus_connection_emit_signal(connection, post.caller.c_str(), post.requestPath.c_str(),
                                  "com.marlowen.Tessary.Request1", "Response",
                                  g_variant_new("(ua{sv})", status, &results), nullptr);
  }
  g_application_release(service.application);
}

// The names of the files the package holds, from its manifest.
std::vector<std::string> storedNames(const std::string& package) {
  std::vector<std::string> names;
  if (package.empty())
    return names;
  std::ifstream in(fs::path(package) / "Info.json", std::ios::binary);
  const nlohmann::json manifest = nlohmann::json::parse(in, nullptr, false);
  if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_array())
    return names;
  for (const auto& file : manifest["files"]) {
    if (file.is_object() && file.contains("name") && file["name"].is_string())
      names.push_back(file["name"].get<std::string>());
  }
  return names;
}

void released(std::size_t descriptors) {
  service.descriptorsHeld.fetch_sub(static_cast<long>(descriptors));
}

void closeAll(const std::vector<std::pair<int, int>>& fds) {
  for (const auto& fd : fds)
    ::close(fd.first);
  released(fds.size());
}

// The post has ended: its Response, once the next post has been let start.
void postEnded(const Post& post, const ChildOutcome& outcome) {
  --runningPosts;
  startNextPost();
  // The package's path is the last line on standard output, whenever one was made.
  const std::string package = lastLine(outcome.output);
  const int status = outcome.exitStatus.value_or(-1);
  const guint32 response = status == 0   ? kResponseSuccess
                           : status == 3 ? kResponseCancelled
                                         : kResponseOther;
  respond(post, response, package, storedNames(package), outcome.errors);
}

// Runs tessary-share with `arguments`, handing down `fds` (our descriptor, the child's). Takes
// the descriptors and the post.
void launchShare(std::unique_ptr<Post> post, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<int, int>>& fds,
                 const std::optional<std::string>& token, const std::optional<std::string>& note) {
  ++runningPosts;
  ChildLaunch launch{.program = service.program.string(), .arguments = arguments, .fds = fds};
  // The application the post opens is raised with the caller's token, and with no other.
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"})
    launch.environment.emplace_back(name, token);
  launch.input = note;
  std::shared_ptr<Post> running = std::move(post);
  const auto failure = startChild(
      std::move(launch), [running](const ChildOutcome& outcome) { postEnded(*running, outcome); });
  // The child has the only copies of the descriptors now, or none has them.
  released(fds.size());
  if (failure) {
    --runningPosts;
    respond(*running, kResponseOther, {}, {}, *failure);
  }
}

// Runs the post now, or when one of those running has ended; refuses it when too many wait.
void runShare(std::unique_ptr<Post> post, std::vector<std::string> arguments,
              std::vector<std::pair<int, int>> fds, std::optional<std::string> token,
              std::optional<std::string> note) {
  g_application_hold(service.application);
  if (runningPosts < kMaxRunningPosts) {
    launchShare(std::move(post), arguments, fds, token, note);
    return;
  }
  if (waitingPosts.size() >= kMaxWaitingPosts) {
    closeAll(fds);
    respond(*post, kResponseOther, {}, {},
            "the share service is busy: " + std::to_string(kMaxRunningPosts) + " posts run and " +
                std::to_string(kMaxWaitingPosts) + " wait; share again when they have ended");
    return;
  }
  waitingPosts.push_back(
      {std::move(post), std::move(arguments), std::move(fds), std::move(token), std::move(note)});
}

void startNextPost() {
  while (runningPosts < kMaxRunningPosts && !waitingPosts.empty()) {
    WaitingPost next = std::move(waitingPosts.front());
    waitingPosts.pop_front();
    launchShare(std::move(next.post), next.arguments, next.fds, next.token, next.note);
  }
}

// GDBus's worker thread, for every message that arrives: the descriptors of a Share call are let
// in while the budget has room for them, and counted; past it the call is answered that the
// service is busy, and its descriptors are closed with the message before the main loop sees it,
// however far behind the main loop is. A message of another kind that carries descriptors is
// refused, as nothing else takes them.
GDBusMessage* admitDescriptors(GDBusConnection* connection, GDBusMessage* message,
                               gboolean incoming, gpointer) {
  GUnixFDList* list = incoming ? g_dbus_message_get_unix_fd_list(message) : nullptr;
  const long count = list ? g_unix_fd_list_get_length(list) : 0;
  if (count == 0)
    return message;
  const bool isCall = g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL;
  const bool isShare =
      isCall && g_strcmp0(g_dbus_message_get_path(message), service.objectPath.c_str()) == 0 &&
      g_strcmp0(g_dbus_message_get_interface(message), "com.marlowen.Tessary.Share1") == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "Share") == 0 &&
      g_strcmp0(g_dbus_message_get_signature(message), "ahaa{sv}a{sv}") == 0;
  std::string refusal;
  const char* error = "org.freedesktop.DBus.Error.LimitsExceeded";
  if (!isShare) {
    refusal = "only Share takes descriptors";
    error = "org.freedesktop.DBus.Error.InvalidArgs";
  } else {
    long held = service.descriptorsHeld.load();
    do {
      if (held + count > service.descriptorBudget) {
        refusal = "the share service is busy: it holds " + std::to_string(held) +
                  " descriptors of calls that wait, and has room for " +
                  std::to_string(service.descriptorBudget) + "; share again when they have ended";
        break;
      }
    } while (!service.descriptorsHeld.compare_exchange_weak(held, held + count));
  }
  if (refusal.empty())
    return message;
  if (isCall && (g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
    GDBusMessage* reply = g_dbus_message_new_method_error(message, error, "%s", refusal.c_str());
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
  }
  g_object_unref(message);
  return nullptr;
}

std::string requestPathFor(const std::string& caller, const std::optional<std::string>& token) {
  std::string sender = caller.substr(caller.starts_with(':') ? 1 : 0);
  for (char& c : sender) {
    if (c == '.')
      c = '_';
  }
  return service.objectPath + "/request/" + sender + "/" +
         token.value_or("r" + std::to_string(++service.requests));
}

void share(GDBusMethodInvocation* invocation, GVariant* parameters) {
  // Every descriptor of the message is ours from here on, to close or to hand down: the message
  // keeps none, so that none is held twice.
  GUnixFDList* list =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  int fdCount = 0;
  gint* stolen = list ? g_unix_fd_list_steal_fds(list, &fdCount) : nullptr;
  std::vector<int> descriptors(stolen, stolen + fdCount);
  g_free(stolen);
  GVariant* handles = nullptr;
  GVariant* items = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@ah@aa{sv}@a{sv})", &handles, &items, &options);
  gsize handleCount = 0;
  const auto* values =
      static_cast<const gint32*>(g_variant_get_fixed_array(handles, &handleCount, sizeof(gint32)));
  auto decoded = decodeShareCall({values, handleCount}, items, options, fdCount);
  g_variant_unref(handles);
  g_variant_unref(items);
  g_variant_unref(options);
  std::vector<std::pair<int, int>> handedDown;
  std::string problem;
  auto post = std::make_unique<Post>();
  std::optional<std::vector<std::string>> arguments;
  std::optional<std::string> note, token;
  if (const auto* refusal = std::get_if<std::string>(&decoded)) {
    problem = *refusal;
  } else {
    const ShareCall& call = std::get<ShareCall>(decoded);
    post->caller = g_dbus_method_invocation_get_sender(invocation);
    post->requestPath = requestPathFor(post->caller, call.options.handleToken);
    // Each descriptor is checked here, once however often it is named, by the rule
    // tessary-share applies: a refused one is left out with its reason, and the rest of the post
    // goes on.
    auto files = filesOf(call);
    std::map<int, tessary::platform::Expected<tessary::host::Attachment>> resolved;
    for (auto& itemFiles : files) {
      for (CheckedFile& file : itemFiles) {
        const int fd = descriptors[static_cast<std::size_t>(file.handle)];
        auto found = resolved.find(file.handle);
        if (found == resolved.end()) {
          found = resolved.emplace(file.handle, tessary::host::resolveDescriptor({fd})).first;
          if (found->second)
            handedDown.emplace_back(fd, file.childFd);
        }
        const auto& attachment = found->second;
        if (file.name.empty() && attachment && attachment->name)
          file.name = *attachment->name;
        if (!attachment) {
          file.refusal = attachment.error().message;
          const std::string name =
              file.name.empty() ? "descriptor " + std::to_string(file.index) : file.name;
          post->refusedNames.push_back(name);
          post->refusals.push_back(name + ": " + file.refusal);
        }
      }
    }
    arguments = shareArguments(call, files);
    // The child's command line and environment share ARG_MAX; half of it is the call's.
    const long argumentRoom = ::sysconf(_SC_ARG_MAX);
    if (arguments && argumentRoom > 0 &&
        commandLineBytes(*arguments) > static_cast<std::size_t>(argumentRoom / 2))
      problem = "the call is too large for one post: its titles, names and links take " +
                std::to_string(commandLineBytes(*arguments)) + " bytes, more than " +
                std::to_string(argumentRoom / 2);
    note = call.options.note;
    token = call.options.activationToken;
  }
  // What is not handed down is closed now.
  std::size_t closed = 0;
  for (const int fd : descriptors) {
    if (!problem.empty() ||
        std::ranges::none_of(handedDown, [fd](const auto& handed) { return handed.first == fd; })) {
      ::close(fd);
      ++closed;
    }
  }
  released(closed);
  if (!problem.empty()) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s",
                                          problem.c_str());
    return;
  }
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(o)", post->requestPath.c_str()));
  if (!arguments) {
    g_application_hold(service.application);
    respond(*post, kResponseOther, {}, {}, "nothing to share");
    return;
  }
  runShare(std::move(post), *arguments, handedDown, std::move(token), std::move(note));
}

void methodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "Share") == 0) {
    share(invocation, parameters);
    return;
  }
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                        "no method %s", method);
}

const GDBusInterfaceVTable kShareVTable = {methodCall, nullptr, nullptr, {}};

// Files and links of an Open or ActivateAction: their paths and URLs as tessary-share's
// attachments, with the sheet when a display is there, as a file manager's entry runs it.
void shareAttachments(const std::vector<std::string>& attachments) {
  if (attachments.empty())
    return;
  std::vector<std::string> arguments = attachments;
  arguments.insert(arguments.begin(), "--");
  runShare(std::make_unique<Post>(), arguments, {}, service.platformToken, std::nullopt);
}

std::string attachmentFor(GFile* file) {
  if (gchar* path = g_file_get_path(file)) {
    std::string text = path;
    g_free(path);
    return text;
  }
  gchar* uri = g_file_get_uri(file);
  std::string text = uri;
  g_free(uri);
  return text;
}

}  // namespace

// GApplication with our own interface registered before the bus name is requested, so that a
// call that started the service never finds the object missing.
struct ShareApplication {
  GApplication parent;
};
struct ShareApplicationClass {
  GApplicationClass parent_class;
};
G_DEFINE_TYPE(ShareApplication, share_application, G_TYPE_APPLICATION)

static gboolean share_application_dbus_register(GApplication* application,
                                                GDBusConnection* connection,
                                                const gchar* objectPath, GError** error) {
  service.objectPath = objectPath;
  if (g_dbus_connection_register_object(connection, objectPath, service.node->interfaces[0],
                                        &kShareVTable, nullptr, nullptr, error) == 0)
    return FALSE;
  g_dbus_connection_add_filter(connection, admitDescriptors, nullptr, nullptr);
  return G_APPLICATION_CLASS(share_application_parent_class)
      ->dbus_register(application, connection, objectPath, error);
}

static void share_application_before_emit(GApplication* application, GVariant* platformData) {
  service.platformToken.reset();
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const gchar* token = nullptr;
    if (!service.platformToken && g_variant_lookup(platformData, key, "&s", &token) &&
        isActivationToken(token))
      service.platformToken = token;
  }
  G_APPLICATION_CLASS(share_application_parent_class)->before_emit(application, platformData);
}

static void share_application_open(GApplication*, GFile** files, gint count, const gchar*) {
  std::vector<std::string> attachments;
  attachments.reserve(static_cast<std::size_t>(count));
  for (gint i = 0; i < count; ++i)
    attachments.push_back(attachmentFor(files[i]));
  shareAttachments(attachments);
}

// Nothing to show without files: the service has no window of its own.
static void share_application_activate(GApplication*) {}

static void share_application_init(ShareApplication*) {}

static void share_application_class_init(ShareApplicationClass* klass) {
  GApplicationClass* application = G_APPLICATION_CLASS(klass);
  application->dbus_register = share_application_dbus_register;
  application->before_emit = share_application_before_emit;
  application->open = share_application_open;
  application->activate = share_application_activate;
}

// ActivateAction("share", [<as uris>]) shares as Open does.
static void shareAction(GSimpleAction*, GVariant* parameter, gpointer) {
  std::vector<std::string> attachments;
  gsize count = 0;
  const gchar** uris = g_variant_get_strv(parameter, &count);
  for (gsize i = 0; i < count; ++i) {
    GFile* file = g_file_new_for_commandline_arg(uris[i]);
    attachments.push_back(attachmentFor(file));
    g_object_unref(file);
  }
  g_free(uris);
  shareAttachments(attachments);
}

int main(int argc, char** argv) {
  service.program = findProgram();
  service.node = g_dbus_node_info_new_for_xml(kShareInterface, nullptr);
  GApplication* application = G_APPLICATION(
      g_object_new(share_application_get_type(), "application-id", TESSARY_SERVICE_BUS_NAME,
                   "flags", G_APPLICATION_IS_SERVICE | G_APPLICATION_HANDLES_OPEN, nullptr));
  service.application = application;
  GSimpleAction* action = g_simple_action_new("share", G_VARIANT_TYPE_STRING_ARRAY);
  g_signal_connect(action, "activate", G_CALLBACK(shareAction), nullptr);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    const rlim_t soft = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_cur;
    service.descriptorBudget = static_cast<long>(soft) - kSpareDescriptors;
  }
  guint idle = kIdleMilliseconds;
  if (const char* value = std::getenv("TESSARY_SHARE_SERVICE_IDLE_MS"); value && *value)
    idle = static_cast<guint>(std::strtoul(value, nullptr, 10));
  g_application_set_inactivity_timeout(application, idle);
  const int status = g_application_run(application, argc, argv);
  g_object_unref(application);
  g_dbus_node_info_unref(service.node);
  return status;
}
