/* floor_purpose_plugin: the least an Export job can cost around tessary-share's post, as the floor
 * under tessary-share-purpose in entry_points_bench. Started as Purpose starts the plugin, it does
 * what the plugin does for one job of local files and nothing else: the job's socket connected,
 * the count line and that many bytes of CBOR read, the file: URLs taken out of the map's "urls",
 * tessary-share started as the plugin starts it (tessary-share --progress-fd FD -- PATH...,
 * standard input from /dev/null, its output and errors on pipes, the progress pipe's writing end
 * left open in it as FD), the progress and both pipes read to their end, each new percentage
 * answered as it comes, the errors passed on to standard error, the child waited for, and the
 * package answered as the job's output: lines of compact JSON, as the plugin writes them.
 *
 *   TESSARY_SHARE_PROGRAM=tessary-share floor_purpose_plugin --server SOCKET \
 *       --pluginType Export --pluginPath DIR
 *
 * posix_spawn, where the plugin forks so that the child can ask for PR_SET_PDEATHSIG before it
 * runs tessary-share. No C++ runtime, no CBOR library: the input is read by a scan that knows
 * only a map whose one member "urls" is an array of text strings, the URLs file:///PATH with no
 * percent-escapes (what the benchmark sends; any other input is refused). No title, no watch on
 * the socket for a job deleted while it runs, no answer but the output. One job, then the end.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

static void fail(const char* what) {
  fprintf(stderr, "floor_purpose_plugin: %s: %s\n", what, strerror(errno));
  exit(1);
}

static void refuse(const char* what) {
  errno = EINVAL;
  fail(what);
}

static int readAll(int fd, void* data, size_t size) {
  char* at = data;
  while (size > 0) {
    const ssize_t got = read(fd, at, size);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return -1;
    at += got;
    size -= (size_t)got;
  }
  return 0;
}

static int sendAll(int fd, const void* data, size_t size) {
  const char* at = data;
  while (size > 0) {
    const ssize_t put = send(fd, at, size, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return -1;
    at += put;
    size -= (size_t)put;
  }
  return 0;
}

/* The head of one CBOR item at `*at`: its major type, and its argument in `*value`. Only the
 * lengths up to 4 bytes, no indefinite ones: the input is a few hundred bytes. */
static int cborHead(const unsigned char** at, const unsigned char* end, uint64_t* value) {
  if (*at >= end)
    refuse("the job's input ends early");
  const int major = **at >> 5;
  const unsigned minor = **at & 0x1f;
  ++*at;
  size_t extra = minor < 24 ? 0 : minor == 24 ? 1 : minor == 25 ? 2 : minor == 26 ? 4 : 9;
  if (extra > 4 || (size_t)(end - *at) < extra)
    refuse("a CBOR length this scan does not read");
  *value = minor < 24 ? minor : 0;
  for (; extra > 0; --extra)
    *value = *value << 8 | *(*at)++;
  return major;
}

/* The text string at `*at`, into a new string. */
static char* cborText(const unsigned char** at, const unsigned char* end) {
  uint64_t length = 0;
  if (cborHead(at, end, &length) != 3 || length > (uint64_t)(end - *at))
    refuse("the job's input holds no text where one belongs");
  char* text = malloc((size_t)length + 1);
  if (!text)
    fail("malloc");
  memcpy(text, *at, (size_t)length);
  text[length] = '\0';
  *at += length;
  return text;
}

/* `text` as a JSON string, quotes and control characters escaped, at `out`. */
static size_t jsonString(char* out, const char* text) {
  size_t n = 0;
  out[n++] = '"';
  for (const unsigned char* c = (const unsigned char*)text; *c; ++c) {
    if (*c == '"' || *c == '\\') {
      out[n++] = '\\';
      out[n++] = (char)*c;
    } else if (*c < 0x20) {
      n += (size_t)sprintf(out + n, "\\u%04x", *c);
    } else {
      out[n++] = (char)*c;
    }
  }
  out[n++] = '"';
  return n;
}

/* The percentage of a progress line "STORED TOTAL", or -1 when the line is not one. */
static int percentOf(const char* line) {
  char* end = NULL;
  const unsigned long long stored = strtoull(line, &end, 10);
  if (end == line || *end != ' ')
    return -1;
  const char* totalAt = end + 1;
  const unsigned long long total = strtoull(totalAt, &end, 10);
  if (end == totalAt || *end != '\0' || stored > total)
    return -1;
  return total == 0 ? 100 : (int)(stored * 100 / total);
}

int main(int argc, char** argv) {
  const char* server = NULL;
  const char* type = NULL;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 == argc)
      refuse(argv[i]);
    if (strcmp(argv[i], "--server") == 0)
      server = argv[i + 1];
    else if (strcmp(argv[i], "--pluginType") == 0)
      type = argv[i + 1];
    else if (strcmp(argv[i], "--pluginPath") != 0)
      refuse(argv[i]);
  }
  if (!server || !type || strcmp(type, "Export") != 0)
    refuse("run as --server SOCKET --pluginType Export --pluginPath DIR");

  /* The socket first: a plugin that ends before it connects takes its host down with it. */
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  if (strlen(server) >= sizeof address.sun_path)
    refuse(server);
  strcpy(address.sun_path, server);
  const int host = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (host < 0 || connect(host, (const struct sockaddr*)&address, sizeof address) != 0)
    fail(server);

  /* The count line, then that many bytes; the first read may hold some of them. */
  char head[4096];
  size_t headSize = 0;
  char* newline = NULL;
  while (!newline) {
    const ssize_t got = read(host, head + headSize, sizeof head - 1 - headSize);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      fail("the job's count line");
    headSize += (size_t)got;
    head[headSize] = '\0';
    newline = memchr(head, '\n', headSize);
    if (!newline && headSize > 32)
      refuse("the job's count line");
  }
  *newline = '\0';
  char* countEnd = NULL;
  const unsigned long count = strtoul(head, &countEnd, 10);
  if (countEnd == head || *countEnd != '\0' || count > 64ul << 20)
    refuse("the job's count line");
  unsigned char* cbor = malloc(count ? count : 1);
  if (!cbor)
    fail("malloc");
  const size_t early = headSize - (size_t)(newline + 1 - head);
  const size_t taken = early < count ? early : count;
  memcpy(cbor, newline + 1, taken);
  if (readAll(host, cbor + taken, count - taken) != 0)
    fail("the job's input");

  /* {"urls": ["file:///PATH", ...]} */
  const unsigned char* at = cbor;
  const unsigned char* end = cbor + count;
  uint64_t members = 0;
  uint64_t urls = 0;
  if (cborHead(&at, end, &members) != 5 || members != 1)
    refuse("the job's input is no map of one member");
  char* key = cborText(&at, end);
  if (strcmp(key, "urls") != 0 || cborHead(&at, end, &urls) != 4 || urls == 0 || urls > 1024)
    refuse("the job's input has no urls");
  int progress[2], out[2], err[2];
  if (pipe2(progress, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    fail("pipe2");
  const char* program = getenv("TESSARY_SHARE_PROGRAM");
  if (!program || !*program) {
    errno = ENOENT;
    fail("TESSARY_SHARE_PROGRAM");
  }
  char progressFd[16];
  snprintf(progressFd, sizeof progressFd, "%d", progress[1]);
  char** arguments = calloc((size_t)urls + 5, sizeof *arguments);
  if (!arguments)
    fail("malloc");
  size_t n = 0;
  arguments[n++] = (char*)program;
  arguments[n++] = "--progress-fd";
  arguments[n++] = progressFd;
  arguments[n++] = "--";
  for (uint64_t i = 0; i < urls; ++i) {
    char* url = cborText(&at, end);
    if (strncmp(url, "file:///", 8) != 0 || strchr(url, '%') || strpbrk(url, "?#"))
      refuse("a url that is not a plain file:///PATH");
    arguments[n++] = url + 7;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  /* A descriptor duplicated onto itself loses its close-on-exec flag: the progress pipe alone
   * stays open in tessary-share. */
  posix_spawn_file_actions_adddup2(&actions, progress[1], progress[1]);
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, NULL, arguments, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail(program);
  }
  close(progress[1]);
  close(out[1]);
  close(err[1]);

  /* Until tessary-share closes its output and errors; its progress may end sooner. */
  char output[65536], lines[256];
  size_t outputSize = 0, linesSize = 0;
  int lastPercent = -1;
  struct pollfd watched[3] = {{progress[0], POLLIN, 0}, {out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while (watched[1].fd >= 0 || watched[2].fd >= 0) {
    if (poll(watched, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      fail("poll");
    }
    for (int i = 0; i < 3; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      char buffer[4096];
      const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        close(watched[i].fd);
        watched[i].fd = -1;
      } else if (i == 0) {
        for (ssize_t c = 0; c < got; ++c) {
          if (buffer[c] != '\n') {
            if (linesSize < sizeof lines - 1)
              lines[linesSize++] = buffer[c];
            continue;
          }
          lines[linesSize] = '\0';
          linesSize = 0;
          const int percent = percentOf(lines);
          if (percent >= 0 && percent != lastPercent) {
            lastPercent = percent;
            char answer[32];
            const int length = snprintf(answer, sizeof answer, "{\"percent\":%d}\n", percent);
            if (sendAll(host, answer, (size_t)length) != 0)
              fail("the percentage");
          }
        }
      } else if (i == 1) {
        const size_t room = sizeof output - 1 - outputSize;
        const size_t kept = (size_t)got < room ? (size_t)got : room;
        memcpy(output + outputSize, buffer, kept);
        outputSize += kept;
      } else if (write(STDERR_FILENO, buffer, (size_t)got) < 0) {
        /* Errors that cannot be passed on change nothing of the job. */
      }
    }
  }
  if (watched[0].fd >= 0)
    close(watched[0].fd);
  int waited = 0;
  while (waitpid(pid, &waited, 0) < 0)
    if (errno != EINTR)
      fail("waitpid");

  /* The package: the last line of the output. */
  output[outputSize] = '\0';
  while (outputSize > 0 && output[outputSize - 1] == '\n')
    output[--outputSize] = '\0';
  const char* lastNewline = strrchr(output, '\n');
  const char* package = lastNewline ? lastNewline + 1 : output;
  static const char suffix[] = ".tessary-package";
  const size_t packageLength = strlen(package);
  if (!WIFEXITED(waited) || WEXITSTATUS(waited) != 0 || packageLength < sizeof suffix - 1 ||
      strcmp(package + packageLength - (sizeof suffix - 1), suffix) != 0) {
    fprintf(stderr, "floor_purpose_plugin: tessary-share ended with %d and no package\n", waited);
    return 1;
  }
  static char answer[6 * sizeof output + 64];
  size_t length = (size_t)sprintf(answer, "{\"output\":{\"package\":");
  length += jsonString(answer + length, package);
  memcpy(answer + length, "}}\n", 3);
  length += 3;
  if (sendAll(host, answer, length) != 0)
    fail("the output");
  close(host);
  return 0;
}
