// tessary-share-sheet: the compose sheet on the desktop, as a program of its own so that
// tessary-share never loads GTK. It reads the request as one JSON line on standard input, shows
// the sheet and answers with JSON lines on standard output (see SheetProtocol.h):
//
//   exit 0  after a cancel, or after a post once the host says it is done (or goes away)
//   exit 2  the request is missing or malformed
//   exit 3  no display could be opened; nothing is written
//
// A display that goes away while the sheet is open ends the program at once with a non-zero
// status (GDK exits on a lost display connection), so the host sees its output end unanswered.

#include <gio/gunixinputstream.h>
#include <glib/gi18n-lib.h>
#include <gtk/gtk.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "host/sheet/SheetProtocol.h"
#include "host/sheet/SheetWindow.h"
#include "host/sheet/ToolkitEnvironment.h"
#include "platform/WriteAll.h"

namespace {

using namespace tessary::sheet;

constexpr int kExitBadRequest = 2;
constexpr int kExitNoDisplay = 3;

struct Program {
  GDataInputStream* input = nullptr;
  std::unique_ptr<SheetWindow> sheet;
  bool posted = false;
  bool finished = false;
};

// Each event goes out as it happens, in one write: the host blocks on it.
void send(const std::string& line) {
  tessary::platform::writeAll(STDOUT_FILENO, line);
}

// A startup notification ID (X11) or activation token (Wayland) for the application the post
// opens, asked of GTK as Post is pressed, while the press is the latest input event: the desktop
// gives the focus to a window that shows one. GTK 4.8 names the launched program in the X11
// startup message, so it gets an application of ours to name; none when the toolkit has none.
std::optional<std::string> activationToken() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr)
    return std::nullopt;
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(display);
  GAppInfo* application =
      g_app_info_create_from_commandline("tessary", "Tessary", G_APP_INFO_CREATE_NONE, nullptr);
  char* id = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), application,
                                                        nullptr);
  std::optional<std::string> token;
  if (id != nullptr && *id != '\0')
    token = id;
  g_free(id);
  if (application != nullptr)
    g_object_unref(application);
  g_object_unref(context);
  return token;
}

// The first line of `input`, decoded; or what is wrong with it.
std::variant<SheetRequest, std::string> readRequest(GDataInputStream* input) {
  gsize length = 0;
  GError* error = nullptr;
  gchar* line = g_data_input_stream_read_line(input, &length, nullptr, &error);
  if (!line) {
    std::string problem = "no request on standard input";
    if (error)
      problem += std::string(": ") + error->message;
    g_clear_error(&error);
    return problem;
  }
  auto decoded = decodeRequest(std::string_view(line, length));
  g_free(line);
  return decoded;
}

void readNextLine(Program& program);

void lineRead(GObject* source, GAsyncResult* result, gpointer data) {
  auto& program = *static_cast<Program*>(data);
  gsize length = 0;
  gchar* line =
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (!line) {
    // The host has gone or is done with us. Before a post that is a cancel nobody will read.
    if (!program.posted)
      send(encodeCancelled());
    program.finished = true;
    return;
  }
  const HostMessage message = decodeHostMessage(std::string_view(line, length));
  g_free(line);
  if (std::holds_alternative<Done>(message)) {
    program.finished = true;
    return;
  }
  if (const auto* progress = std::get_if<Progress>(&message); progress && program.posted)
    program.sheet->showProgress(progress->stored, progress->total);
  readNextLine(program);
}

void readNextLine(Program& program) {
  g_data_input_stream_read_line_async(program.input, G_PRIORITY_DEFAULT, nullptr, lineRead,
                                      &program);
}

}  // namespace

int main(int argc, char**) {
  // A host that has gone must not kill us mid-write; the write just fails.
  ::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("tessary-share-sheet");
  // Before GTK or GIO reads any of it, and before the reader thread starts: setenv is not safe
  // beside a thread that reads the environment.
  for (const auto& [name, value] : toolkitEnvironment(g_getenv))
    g_setenv(name.c_str(), value.c_str(), TRUE);
  // GTK sets the locale from the environment as it starts; the texts are the program's own.
  bindtextdomain(GETTEXT_PACKAGE, TESSARY_LOCALE_DIR);
  bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
  if (argc > 1) {
    std::fprintf(stderr,
                 "usage: tessary-share-sheet < request\n"
                 "Shows the compose sheet described by the JSON line on standard input.\n");
    return kExitBadRequest;
  }
  Program program;
  GInputStream* standardInput = g_unix_input_stream_new(STDIN_FILENO, FALSE);
  program.input = g_data_input_stream_new(standardInput);
  g_object_unref(standardInput);
  // The request is read and decoded while GTK opens the display and loads its theme: ten
  // thousand rows take about as long to decode as GTK takes to start.
  std::variant<SheetRequest, std::string> decoded;
  std::thread reader([&program, &decoded] { decoded = readRequest(program.input); });

  if (!gtk_init_check()) {
    const char* display = g_getenv("DISPLAY");
    std::fprintf(stderr, "tessary-share-sheet: cannot open a display (DISPLAY=%s)\n",
                 display ? display : "unset");
    // The reader may wait for a request for ever; nothing of ours is left to clean up.
    std::fflush(stderr);
    std::_Exit(kExitNoDisplay);
  }
  // Nothing is shown before the request: the host sends it first.
  reader.join();
  if (const auto* problem = std::get_if<std::string>(&decoded)) {
    std::fprintf(stderr, "tessary-share-sheet: %s\n", problem->c_str());
    return kExitBadRequest;
  }

  program.sheet =
      std::make_unique<SheetWindow>(std::move(std::get<SheetRequest>(decoded)),
                                    SheetWindow::Handlers{
                                        .shown = [] { send(encodeShown()); },
                                        .posted =
                                            [&program](const std::string& note) {
                                              program.posted = true;
                                              send(encodePosted(note, activationToken()));
                                            },
                                        .cancelled =
                                            [&program] {
                                              send(encodeCancelled());
                                              program.finished = true;
                                            },
                                    });
  program.sheet->present();
  readNextLine(program);
  while (!program.finished)
    g_main_context_iteration(nullptr, TRUE);

  program.sheet.reset();
  g_object_unref(program.input);
  return 0;
}
