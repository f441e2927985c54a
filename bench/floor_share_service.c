/* floor_share_service: the least a Share call on the bus can cost around tessary-share's post, as
 * the floor under tessary-share-service in entry_points_bench. On the session bus it owns
 * BUS_NAME and exports, at /com/marlowen/Tessary/ShareExtension, the one method the service
 * takes a share by, Share(ah fds, aa{sv} items, a{sv} options) -> o request. For a call of one
 * item with one descriptor, its name and a note, it does what the service does and nothing else:
 * the descriptor checked (a regular file, open for reading), the request's object path returned,
 * tessary-share started by posix_spawn as the service starts it
 * (tessary-share --note-file=- --fd=3 --name=NAME, the descriptor as 3, the note written to its
 * standard input, its output and errors on pipes), both pipes read to their end, the child waited
 * for, the names in the package's Info.json read, and the Response signal emitted to the caller
 * with "package", "stored", "failed" and "message".
 *
 *   TESSARY_SHARE_PROGRAM=tessary-share floor_share_service BUS_NAME
 *
 * One call at a time, the post run on the main thread: no queue, no budget of descriptors, no
 * Open or actions, no idle exit. The manifest is scanned for its "name" members, not parsed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#define OBJECT_PATH "/com/marlowen/Tessary/ShareExtension"

static const char kInterface[] =
    "<node><interface name='com.marlowen.Tessary.Share1'><method name='Share'>"
    "<arg type='ah' name='fds' direction='in'/><arg type='aa{sv}' name='items' direction='in'/>"
    "<arg type='a{sv}' name='options' direction='in'/>"
    "<arg type='o' name='request' direction='out'/></method></interface></node>";

static const char* program;
static guint64 requests;

static void appendAll(GString* into, int fd) {
  char buffer[8192];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    g_string_append_len(into, buffer, got);
  }
}

/* The values of the "name" members of the manifest, which are the files' own names. */
static GVariant* storedNames(const char* package) {
  GVariantBuilder names;
  g_variant_builder_init(&names, G_VARIANT_TYPE_STRING_ARRAY);
  char* path = g_build_filename(package, "Info.json", NULL);
  gchar* manifest = NULL;
  if (*package && g_file_get_contents(path, &manifest, NULL, NULL)) {
    for (const char* at = strstr(manifest, "\"name\":\""); at; at = strstr(at, "\"name\":\"")) {
      at += strlen("\"name\":\"");
      const char* end = strchr(at, '"');
      if (!end)
        break;
      char* name = g_strndup(at, (gsize)(end - at));
      g_variant_builder_add(&names, "s", name);
      g_free(name);
      at = end;
    }
  }
  g_free(manifest);
  g_free(path);
  return g_variant_builder_end(&names);
}

static void share(GDBusConnection* connection, GDBusMethodInvocation* invocation,
                  GVariant* parameters) {
  GUnixFDList* list =
      g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
  gint count = 0;
  gint* fds = list ? g_unix_fd_list_steal_fds(list, &count) : NULL;
  GVariant* items = NULL;
  GVariant* options = NULL;
  g_variant_get(parameters, "(@ah@aa{sv}@a{sv})", NULL, &items, &options);
  const gchar* note = NULL;
  const gchar** names = NULL;
  if (g_variant_n_children(items) == 1) {
    GVariant* item = g_variant_get_child_value(items, 0);
    g_variant_lookup(item, "names", "^a&s", &names);
    g_variant_unref(item);
  }
  g_variant_lookup(options, "note", "&s", &note);
  struct stat status;
  const int fd = count == 1 ? fds[0] : -1;
  if (fd < 0 || !note || !names || !names[0] || fstat(fd, &status) != 0 ||
      !S_ISREG(status.st_mode) || (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "one item of one readable file, its name and a note");
    for (gint i = 0; i < count; ++i)
      close(fds[i]);
    g_free(fds);
    g_free(names);
    g_variant_unref(items);
    g_variant_unref(options);
    return;
  }
  const gchar* caller = g_dbus_method_invocation_get_sender(invocation);
  char* request = g_strdup_printf(OBJECT_PATH "/request/floor/r%" G_GUINT64_FORMAT, ++requests);
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request));

  char* nameArgument = g_strconcat("--name=", names[0], NULL);
  char* argv[] = {(char*)program, "--note-file=-", "--fd=3", nameArgument, NULL};
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    g_error("pipe2: %s", strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fd, 3);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  close(fd);
  g_free(fds);
  g_free(nameArgument);
  g_free(names);

  guint32 response = 2;
  GString* output = g_string_new(NULL);
  GString* errors = g_string_new(NULL);
  if (spawned == 0) {
    /* The note is short: one write fits the pipe before the child reads it. */
    if (write(in[1], note, strlen(note)) < 0)
      g_string_append(errors, strerror(errno));
    close(in[1]);
    struct pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    GString* into[2] = {output, errors};
    for (int open = 2; open > 0;) {
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (watched[i].fd < 0 || watched[i].revents == 0)
          continue;
        char buffer[8192];
        const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
        if (got > 0) {
          g_string_append_len(into[i], buffer, got);
        } else if (got == 0 || errno != EINTR) {
          appendAll(into[i], watched[i].fd);
          watched[i].fd = -1;
          --open;
        }
      }
    }
    int waited = 0;
    while (waitpid(pid, &waited, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(waited))
      response = WEXITSTATUS(waited) == 0 ? 0 : WEXITSTATUS(waited) == 3 ? 1 : 2;
  } else {
    close(in[1]);
    g_string_append(errors, strerror(spawned));
  }
  close(out[0]);
  close(err[0]);
  while (output->len > 0 && output->str[output->len - 1] == '\n')
    g_string_truncate(output, output->len - 1);
  const char* newline = strrchr(output->str, '\n');
  const char* package = newline ? newline + 1 : output->str;

  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  if (*package)
    g_variant_builder_add(&results, "{sv}", "package", g_variant_new_string(package));
  g_variant_builder_add(&results, "{sv}", "stored", storedNames(package));
  g_variant_builder_add(&results, "{sv}", "failed", g_variant_new_strv(NULL, 0));
  gchar* message = g_utf8_make_valid(errors->str, (gssize)errors->len);
  g_variant_builder_add(&results, "{sv}", "message", g_variant_new_string(message));
  g_dbus_connection_emit_signal(connection, caller, request, "com.marlowen.Tessary.Request1",
                                "Response", g_variant_new("(ua{sv})", response, &results), NULL);
  g_free(message);
  g_string_free(output, TRUE);
  g_string_free(errors, TRUE);
  g_free(request);
  g_variant_unref(items);
  g_variant_unref(options);
}

static void methodCall(GDBusConnection* connection, const gchar* sender, const gchar* path,
                       const gchar* interface, const gchar* method, GVariant* parameters,
                       GDBusMethodInvocation* invocation, gpointer data) {
  (void)sender;
  (void)path;
  (void)interface;
  (void)data;
  if (strcmp(method, "Share") == 0)
    share(connection, invocation, parameters);
  else
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "no method %s", method);
}

static const GDBusInterfaceVTable kVTable = {methodCall, NULL, NULL, {0}};

static void busAcquired(GDBusConnection* connection, const gchar* name, gpointer node) {
  (void)name;
  GError* error = NULL;
  if (g_dbus_connection_register_object(connection, OBJECT_PATH,
                                        ((GDBusNodeInfo*)node)->interfaces[0], &kVTable, NULL, NULL,
                                        &error) == 0)
    g_error("register: %s", error->message);
}

static void nameLost(GDBusConnection* connection, const gchar* name, gpointer loop) {
  (void)connection;
  g_printerr("floor_share_service: lost the name %s\n", name);
  g_main_loop_quit(loop);
}

int main(int argc, char** argv) {
  program = getenv("TESSARY_SHARE_PROGRAM");
  if (argc != 2 || !program || !*program) {
    fprintf(stderr, "usage: TESSARY_SHARE_PROGRAM=PROGRAM floor_share_service BUS_NAME\n");
    return 2;
  }
  /* A child that ends without reading its note must not end us. */
  signal(SIGPIPE, SIG_IGN);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, NULL);
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  /* The object is registered on the connection before the name is asked for: a caller that
   * sees the name finds the object. */
  GError* error = NULL;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, NULL, &error);
  if (!connection)
    g_error("bus: %s", error->message);
  busAcquired(connection, argv[1], node);
  const guint owner = g_bus_own_name_on_connection(connection, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   NULL, nameLost, loop, NULL);
  g_main_loop_run(loop);
  g_bus_unown_name(owner);
  g_object_unref(connection);
  g_main_loop_unref(loop);
  g_dbus_node_info_unref(node);
  return 1;
}
