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
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/Attachments.h"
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

// How long the service stays with nothing to do; TESSARY_SHARE_SERVICE_IDLE_MS shortens it for
// tests.
constexpr guint kIdleMilliseconds = 10000;

struct Service {
  GApplication* application = nullptr;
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

std::string bytesText(GBytes* bytes) {
  if (bytes == nullptr)
    return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string(data, size);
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

void communicated(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Post> post(static_cast<Post*>(data));
  --runningPosts;
  startNextPost();
  GSubprocess* child = G_SUBPROCESS(source);
  GBytes* out = nullptr;
  GBytes* err = nullptr;
  GError* error = nullptr;
  if (!g_subprocess_communicate_finish(child, result, &out, &err, &error)) {
    respond(*post, kResponseOther, {}, {}, error->message);
    g_error_free(error);
    g_object_unref(child);
    return;
  }
  const std::string standardOutput = bytesText(out), standardError = bytesText(err);
  g_bytes_unref(out);
  g_bytes_unref(err);
  const int status = g_subprocess_get_if_exited(child) ? g_subprocess_get_exit_status(child) : -1;
  g_object_unref(child);
  // The package's path is the last line on standard output, whenever one was made.
  const std::string package = lastLine(standardOutput);
  const guint32 response = status == 0   ? kResponseSuccess
                           : status == 3 ? kResponseCancelled
                                         : kResponseOther;
  respond(*post, response, package, storedNames(package), standardError);
}

// Runs tessary-share with `arguments`, handing down `fds` (our descriptor, the child's). Takes
// the descriptors and the post.
void launchShare(std::unique_ptr<Post> post, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<int, int>>& fds,
                 const std::optional<std::string>& token) {
  ++runningPosts;
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_PIPE));
  for (const auto& [ours, theirs] : fds)
    g_subprocess_launcher_take_fd(launcher, ours, theirs);
  // The application the post opens is raised with the caller's token, and with no other.
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    if (token)
      g_subprocess_launcher_setenv(launcher, name, token->c_str(), TRUE);
    else
      g_subprocess_launcher_unsetenv(launcher, name);
  }
  std::vector<const gchar*> argv{service.program.c_str()};
  for (const auto& argument : arguments)
    argv.push_back(argument.c_str());
  argv.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
  g_object_unref(launcher);
  if (child == nullptr) {
    --runningPosts;
    respond(*post, kResponseOther, {}, {}, error->message);
    g_error_free(error);
    return;
  }
  g_subprocess_communicate_async(child, nullptr, nullptr, communicated, post.release());
}

// Runs the post now, or when one of those running has ended; refuses it when too many wait.
void runShare(std::unique_ptr<Post> post, std::vector<std::string> arguments,
              std::vector<std::pair<int, int>> fds, std::optional<std::string> token) {
  g_application_hold(service.application);
  if (runningPosts < kMaxRunningPosts) {
    launchShare(std::move(post), arguments, fds, token);
    return;
  }
  if (waitingPosts.size() >= kMaxWaitingPosts) {
    for (const auto& fd : fds)
      ::close(fd.first);
    respond(*post, kResponseOther, {}, {},
            "the share service is busy: " + std::to_string(kMaxRunningPosts) + " posts run and " +
                std::to_string(kMaxWaitingPosts) + " wait; share again when they have ended");
    return;
  }
  waitingPosts.push_back({std::move(post), std::move(arguments), std::move(fds), std::move(token)});
}

void startNextPost() {
  while (runningPosts < kMaxRunningPosts && !waitingPosts.empty()) {
    WaitingPost next = std::move(waitingPosts.front());
    waitingPosts.pop_front();
    launchShare(std::move(next.post), next.arguments, next.fds, next.token);
  }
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
  GUnixFDList* list =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  const int fdCount = list ? g_unix_fd_list_get_length(list) : 0;
  GVariant* handles = nullptr;
  GVariant* items = nullptr;
  GVariant* options = nullptr;
  g_variant_get(parameters, "(@ah@aa{sv}@a{sv})", &handles, &items, &options);
  auto decoded = decodeShareCall(items, options, fdCount);
  g_variant_unref(items);
  g_variant_unref(options);
  // The descriptors of the call are the handles' values: index i of an item is handles[i].
  std::vector<gint32> handleValues;
  gsize handleCount = 0;
  const auto* values =
      static_cast<const gint32*>(g_variant_get_fixed_array(handles, &handleCount, sizeof(gint32)));
  handleValues.assign(values, values + handleCount);
  g_variant_unref(handles);
  if (const auto* problem = std::get_if<std::string>(&decoded)) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "%s",
                                          problem->c_str());
    return;
  }
  const ShareCall& call = std::get<ShareCall>(decoded);
  auto post = std::make_unique<Post>();
  post->caller = g_dbus_method_invocation_get_sender(invocation);
  post->requestPath = requestPathFor(post->caller, call.options.handleToken);

  // Each descriptor is checked here, by the rule tessary-share applies: a refused one is left out
  // with its reason, and the rest of the post goes on.
  auto files = filesOf(call);
  std::vector<std::pair<int, int>> handedDown;
  for (auto& itemFiles : files) {
    for (CheckedFile& file : itemFiles) {
      const gint32 handle = static_cast<std::size_t>(file.index) < handleValues.size()
                                ? handleValues[static_cast<std::size_t>(file.index)]
                                : -1;
      GError* error = nullptr;
      const int fd =
          handle >= 0 && handle < fdCount ? g_unix_fd_list_get(list, handle, &error) : -1;
      if (error)
        g_error_free(error);
      auto resolved = tessary::host::resolveDescriptor({fd});
      if (file.name.empty() && resolved && resolved->name)
        file.name = *resolved->name;
      if (!resolved) {
        file.refusal = resolved.error().message;
        const std::string name =
            file.name.empty() ? "descriptor " + std::to_string(file.index) : file.name;
        post->refusedNames.push_back(name);
        post->refusals.push_back(name + ": " + file.refusal);
        if (fd >= 0)
          ::close(fd);
        continue;
      }
      handedDown.emplace_back(fd, file.childFd);
    }
  }
  g_dbus_method_invocation_return_value(invocation,
                                        g_variant_new("(o)", post->requestPath.c_str()));
  const auto arguments = shareArguments(call, files);
  if (!arguments) {
    g_application_hold(service.application);
    respond(*post, kResponseOther, {}, {}, "nothing to share");
    return;
  }
  runShare(std::move(post), *arguments, handedDown, call.options.activationToken);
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
  runShare(std::make_unique<Post>(), arguments, {}, service.platformToken);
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
  return G_APPLICATION_CLASS(share_application_parent_class)
      ->dbus_register(application, connection, objectPath, error);
}

static void share_application_before_emit(GApplication* application, GVariant* platformData) {
  service.platformToken.reset();
  for (const char* key : {"activation-token", "desktop-startup-id"}) {
    const gchar* token = nullptr;
    if (!service.platformToken && g_variant_lookup(platformData, key, "&s", &token) && *token)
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
  guint idle = kIdleMilliseconds;
  if (const char* value = std::getenv("TESSARY_SHARE_SERVICE_IDLE_MS"); value && *value)
    idle = static_cast<guint>(std::strtoul(value, nullptr, 10));
  g_application_set_inactivity_timeout(application, idle);
  const int status = g_application_run(application, argc, argv);
  g_object_unref(application);
  g_dbus_node_info_unref(service.node);
  return status;
}
