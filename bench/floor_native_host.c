/* floor_native_host: the least a native-messaging share can cost around tessary-share's post, as
 * the floor under tessary-share-native-host in entry_points_bench. It does what the host does for
 * one share of a file with a note, and nothing else: one framed message read from standard input
 * (a 4-byte length in the machine's byte order, then JSON), its "file" and "note" taken out, the
 * file checked to be a regular one, tessary-share started as the host starts it
 * (tessary-share --note=NOTE -- FILE, standard input from /dev/null, its output and errors on
 * pipes, in /), both pipes read to their end, the child waited for, and one framed outcome
 * written with the package's path, the last line of its output.
 *
 *   TESSARY_SHARE_PROGRAM=tessary-share floor_native_host [ORIGIN]
 *
 * No C++ runtime, no JSON library: the request is read by a scan that knows only flat objects of
 * strings, with the escapes \" \\ \/ \n \t (enough for what the benchmark sends), and the reply's
 * strings are escaped as JSON needs. One request, then the end.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static void fail(const char* what) {
  fprintf(stderr, "floor_native_host: %s: %s\n", what, strerror(errno));
  exit(1);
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

static int writeAll(int fd, const void* data, size_t size) {
  const char* at = data;
  while (size > 0) {
    const ssize_t put = write(fd, at, size);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return -1;
    at += put;
    size -= (size_t)put;
  }
  return 0;
}

/* The string value of "key" in a flat JSON object, unescaped into a new string; NULL when the key
 * is absent or its value is no string. */
static char* stringMember(const char* json, const char* key) {
  const size_t keyLength = strlen(key);
  for (const char* at = strchr(json, '"'); at; at = strchr(at + 1, '"')) {
    if (strncmp(at + 1, key, keyLength) != 0 || at[1 + keyLength] != '"')
      continue;
    const char* value = at + 2 + keyLength;
    while (*value == ' ' || *value == ':')
      ++value;
    if (*value != '"')
      return NULL;
    char* out = malloc(strlen(value));
    if (!out)
      fail("malloc");
    size_t n = 0;
    for (const char* c = value + 1; *c && *c != '"'; ++c) {
      if (*c == '\\' && c[1]) {
        ++c;
        out[n++] = *c == 'n' ? '\n' : *c == 't' ? '\t' : *c;
      } else {
        out[n++] = *c;
      }
    }
    out[n] = '\0';
    return out;
  }
  return NULL;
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

int main(void) {
  uint32_t length = 0;
  if (readAll(STDIN_FILENO, &length, sizeof length) != 0 || length > 1024 * 1024)
    fail("the request's length");
  char* body = malloc((size_t)length + 1);
  if (!body || readAll(STDIN_FILENO, body, length) != 0)
    fail("the request");
  body[length] = '\0';
  char* file = stringMember(body, "file");
  char* note = stringMember(body, "note");
  if (!file || !note || file[0] != '/') {
    errno = EINVAL;
    fail("a share of a file with a note");
  }
  struct stat status;
  if (stat(file, &status) != 0 || !S_ISREG(status.st_mode))
    fail(file);
  const char* program = getenv("TESSARY_SHARE_PROGRAM");
  if (!program || !*program) {
    errno = ENOENT;
    fail("TESSARY_SHARE_PROGRAM");
  }

  char* noteArgument = malloc(strlen(note) + sizeof "--note=");
  if (!noteArgument)
    fail("malloc");
  strcpy(noteArgument, "--note=");
  strcat(noteArgument, note);
  char* argv[] = {(char*)program, noteArgument, "--", file, NULL};
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  pid_t pid;
  const int spawned = posix_spawn(&pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    errno = spawned;
    fail(program);
  }
  close(out[1]);
  close(err[1]);

  /* Both pipes to their end, as the child may fill either first. */
  char output[65536], errors[65536];
  size_t outputSize = 0, errorsSize = 0;
  struct pollfd watched[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  char* into[2] = {output, errors};
  size_t* sizes[2] = {&outputSize, &errorsSize};
  for (int open = 2; open > 0;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0)
        continue;
      char buffer[8192];
      const ssize_t got = read(watched[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        const size_t room = sizeof output - 1 - *sizes[i];
        const size_t kept = (size_t)got < room ? (size_t)got : room;
        memcpy(into[i] + *sizes[i], buffer, kept);
        *sizes[i] += kept;
      } else if (got == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open;
      }
    }
  }
  output[outputSize] = '\0';
  errors[errorsSize] = '\0';
  int waited = 0;
  while (waitpid(pid, &waited, 0) < 0)
    if (errno != EINTR)
      fail("waitpid");

  /* The package: the last line of the output. */
  while (outputSize > 0 && output[outputSize - 1] == '\n')
    output[--outputSize] = '\0';
  const char* newline = strrchr(output, '\n');
  const char* package = newline ? newline + 1 : output;
  while (errorsSize > 0 && errors[errorsSize - 1] == '\n')
    errors[--errorsSize] = '\0';

  static char reply[4 + 6 * (sizeof output + sizeof errors) + 128];
  size_t n = 4;
  n += (size_t)sprintf(reply + n, "{\"type\":\"outcome\",\"status\":%d,\"message\":",
                       WIFEXITED(waited) ? WEXITSTATUS(waited) : -1);
  n += jsonString(reply + n, errors);
  n += (size_t)sprintf(reply + n, ",\"package\":");
  if (*package == '/') {
    n += jsonString(reply + n, package);
  } else {
    memcpy(reply + n, "null", 4);
    n += 4;
  }
  reply[n++] = '}';
  const uint32_t replyLength = (uint32_t)(n - 4);
  memcpy(reply, &replyLength, sizeof replyLength);
  return writeAll(STDOUT_FILENO, reply, n) == 0 ? 0 : 1;
}
