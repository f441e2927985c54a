/* floor_post: the least a post of files can cost, as the floor under tessary-share's own post in
 * post_bench. It does the same observable work and nothing else: a fresh TemporaryItems.XXXXXX
 * directory in $TMPDIR (mkdtemp), the <26 characters>.tessary-package directory and its Files
 * folder, each file copied in under a fresh name with its extension (copy_file_range, else
 * sendfile), Info.json, one line appended to a log file and written through to the disk (the log
 * facility synchronizes its file at exit), and the desktop entry's program started with the
 * package by posix_spawn and not waited for. It prints the package's path last, as
 * tessary-share does.
 *
 *   floor_post NOTE FILE...
 *
 * No GLib, no C++ runtime, no threads: a floor is what the system calls cost. It escapes the JSON
 * it writes, but checks nothing a real post must (file types, sizes, the lookup's search path
 * beyond $XDG_DATA_HOME/applications).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

#define DESKTOP_ID "com.marlowen.Tessary.desktop"

static void fail(const char* what, const char* path) {
  fprintf(stderr, "floor_post: %s %s: %s\n", what, path ? path : "", strerror(errno));
  exit(1);
}

/* A growing text, for the manifest and the log line. */
struct text {
  char* bytes;
  size_t size;
  size_t capacity;
};

static void append(struct text* text, const char* bytes, size_t size) {
  if (text->size + size + 1 > text->capacity) {
    size_t capacity = text->capacity ? text->capacity : 256;
    while (text->size + size + 1 > capacity)
      capacity *= 2;
    char* grown = realloc(text->bytes, capacity);
    if (!grown)
      fail("out of memory", NULL);
    text->bytes = grown;
    text->capacity = capacity;
  }
  memcpy(text->bytes + text->size, bytes, size);
  text->size += size;
  text->bytes[text->size] = '\0';
}

static void appendString(struct text* text, const char* string) {
  append(text, string, strlen(string));
}

/* A JSON string: quotes, backslashes and control characters escaped; the rest as it is. */
static void appendJsonString(struct text* text, const char* string) {
  append(text, "\"", 1);
  for (const char* at = string; *at; ++at) {
    const unsigned char c = (unsigned char)*at;
    if (c == '"' || c == '\\') {
      const char escaped[2] = {'\\', (char)c};
      append(text, escaped, 2);
    } else if (c < 0x20) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", c);
      appendString(text, escaped);
    } else {
      append(text, at, 1);
    }
  }
  append(text, "\"", 1);
}

/* 26 characters of base 32 from 16 random bytes: a fresh, unguessable name. */
static void freshName(char name[27]) {
  static const char alphabet[] = "0123456789abcdefghjkmnpqrstvwxyz";
  unsigned char random[17] = {0};
  if (getrandom(random, 16, 0) != 16)
    fail("getrandom", NULL);
  unsigned bits = 0;
  unsigned pending = 0;
  size_t next = 0;
  for (int i = 0; i < 26; ++i) {
    if (pending < 5) {
      bits = (bits << 8) | random[next++];
      pending += 8;
    }
    name[i] = alphabet[(bits >> (pending - 5)) & 31];
    pending -= 5;
  }
  name[26] = '\0';
}

/* Copies `from` into a new file `to`, in the kernel: copy_file_range where both ends allow it,
 * sendfile across file systems that do not. */
static void copyFile(const char* from, const char* to) {
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0)
    fail("open", from);
  struct stat status;
  if (fstat(in, &status) != 0)
    fail("stat", from);
  const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0)
    fail("create", to);
  off_t left = status.st_size;
  int useSendfile = 0;
  while (left > 0) {
    ssize_t copied;
    if (!useSendfile) {
      copied = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
      if (copied < 0 &&
          (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
        useSendfile = 1;
        continue;
      }
    } else {
      copied = sendfile(out, in, NULL, (size_t)left);
    }
    if (copied < 0 && errno == EINTR)
      continue;
    if (copied <= 0)
      fail("copy", from);
    left -= copied;
  }
  if (close(out) != 0)
    fail("close", to);
  close(in);
}

static void writeWhole(const char* path, int flags, const struct text* text) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  if (fd < 0)
    fail("open", path);
  for (size_t written = 0; written < text->size;) {
    const ssize_t put = write(fd, text->bytes + written, text->size - written);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      fail("write", path);
    written += (size_t)put;
  }
  if (close(fd) != 0)
    fail("close", path);
}

/* mkdir -p, for the log's folder: every component but the first that already exists. */
static void makeFolders(char* path) {
  for (char* slash = strchr(path + 1, '/');; slash = strchr(slash + 1, '/')) {
    if (slash)
      *slash = '\0';
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
      fail("mkdir", path);
    if (!slash)
      return;
    *slash = '/';
  }
}

static const char* environment(const char* name, const char* otherwise) {
  const char* value = getenv(name);
  return value && *value ? value : otherwise;
}

/* The first word of the desktop entry's Exec line: the main application's program. */
static char* programOfDesktopEntry(void) {
  char path[4096];
  const char* data = getenv("XDG_DATA_HOME");
  if (data && *data)
    snprintf(path, sizeof path, "%s/applications/" DESKTOP_ID, data);
  else
    snprintf(path, sizeof path, "%s/.local/share/applications/" DESKTOP_ID,
             environment("HOME", "/"));
  FILE* entry = fopen(path, "re");
  if (!entry)
    fail("open", path);
  char line[4096];
  char* program = NULL;
  while (!program && fgets(line, sizeof line, entry)) {
    if (strncmp(line, "Exec=", 5) == 0)
      program = strndup(line + 5, strcspn(line + 5, " \t\n"));
  }
  fclose(entry);
  if (!program || !*program) {
    errno = ENOENT;
    fail("no Exec line in", path);
  }
  return program;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: floor_post NOTE FILE...\n");
    return 2;
  }
  const char* note = argv[1];

  char package[4096];
  snprintf(package, sizeof package, "%s/TemporaryItems.XXXXXX", environment("TMPDIR", "/tmp"));
  if (!mkdtemp(package))
    fail("mkdtemp", package);
  char name[27];
  freshName(name);
  const size_t parent = strlen(package);
  snprintf(package + parent, sizeof package - parent, "/%s.tessary-package", name);
  if (mkdir(package, 0700) != 0)
    fail("mkdir", package);
  char path[8192];
  snprintf(path, sizeof path, "%s/Files", package);
  if (mkdir(path, 0700) != 0)
    fail("mkdir", path);

  struct text manifest = {0};
  appendString(&manifest, "{\"files\":[");
  for (int i = 2; i < argc; ++i) {
    const char* source = argv[i];
    const char* base = strrchr(source, '/');
    base = base ? base + 1 : source;
    const char* dot = strrchr(base, '.');
    freshName(name);
    snprintf(path, sizeof path, "%s/Files/%s%s", package, name, dot ? dot : "");
    copyFile(source, path);
    appendString(&manifest, i > 2 ? ",{\"filename\":" : "{\"filename\":");
    appendJsonString(&manifest, strrchr(path, '/') + 1);
    appendString(&manifest, ",\"name\":");
    appendJsonString(&manifest, base);
    appendString(&manifest, "}");
  }
  appendString(&manifest, "],\"note\":");
  appendJsonString(&manifest, note);
  appendString(&manifest, "}");
  snprintf(path, sizeof path, "%s/Info.json", package);
  writeWhole(path, O_TRUNC, &manifest);

  /* One log line, in a folder of its own under the data home, as the log facility keeps its. */
  char logFolder[4096];
  const char* data = getenv("XDG_DATA_HOME");
  if (data && *data)
    snprintf(logFolder, sizeof logFolder, "%s/floor_post/Logs", data);
  else
    snprintf(logFolder, sizeof logFolder, "%s/.local/share/floor_post/Logs",
             environment("HOME", "/"));
  makeFolders(logFolder);
  struct text line = {0};
  char stamp[32];
  const time_t now = time(NULL);
  struct tm utc;
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&now, &utc));
  appendString(&line, "I| ");
  appendString(&line, stamp);
  appendString(&line, " floor_post manifest: ");
  append(&line, manifest.bytes, manifest.size);
  appendString(&line, "\n");
  snprintf(path, sizeof path, "%s/floor_post.log", logFolder);
  /* O_DSYNC: the one write is synchronized as fdatasync would do it. */
  writeWhole(path, O_APPEND | O_DSYNC, &line);

  /* The main application gets the package and runs on its own: the post does not wait. */
  char* program = programOfDesktopEntry();
  char* childArgv[] = {program, package, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t child;
  const int error = posix_spawn(&child, program, &actions, NULL, childArgv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    fail("posix_spawn", program);
  }

  printf("%s\n", package);
  return fflush(stdout) == 0 ? 0 : 1;
}
