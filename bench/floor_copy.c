/* floor_copy: the least a copy of many files into one folder can cost, as the floor under the
 * posts of many files in post_bench. N threads take the next file of the list in turn and copy it
 * into FOLDER under its own name, in the kernel: copy_file_range where both ends allow it,
 * sendfile across file systems that do not.
 *
 *   floor_copy THREADS FOLDER FILE...
 *
 * Nothing else: no manifest, no fresh names, no log, no launch. The folder must exist; a name
 * already in it is an error, as a fresh name in a package would never collide.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

static char** files;
static size_t fileCount;
static int folder = -1;
static atomic_size_t next;
static atomic_int failed;

static void report(const char* what, const char* path) {
  fprintf(stderr, "floor_copy: %s %s: %s\n", what, path, strerror(errno));
  atomic_store(&failed, 1);
}

static int copyOne(const char* source) {
  const int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    report("open", source);
    return -1;
  }
  struct stat status;
  if (fstat(in, &status) != 0) {
    report("stat", source);
    close(in);
    return -1;
  }
  const char* base = strrchr(source, '/');
  base = base ? base + 1 : source;
  const int out = openat(folder, base, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    report("create", base);
    close(in);
    return -1;
  }
  off_t left = status.st_size;
  int useSendfile = 0;
  int result = 0;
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
    if (copied <= 0) {
      report("copy", source);
      result = -1;
      break;
    }
    left -= copied;
  }
  if (close(out) != 0 && result == 0) {
    report("close", base);
    result = -1;
  }
  close(in);
  return result;
}

static void* worker(void* unused) {
  (void)unused;
  for (size_t i; (i = atomic_fetch_add(&next, 1)) < fileCount && !atomic_load(&failed);)
    copyOne(files[i]);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: floor_copy THREADS FOLDER FILE...\n");
    return 2;
  }
  char* end = NULL;
  const long wanted = strtol(argv[1], &end, 10);
  if (*end != '\0' || wanted < 1 || wanted > 256) {
    fprintf(stderr, "floor_copy: THREADS must be 1 to 256, not %s\n", argv[1]);
    return 2;
  }
  folder = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    report("open", argv[2]);
    return 1;
  }
  files = argv + 3;
  fileCount = (size_t)(argc - 3);
  size_t threads = (size_t)wanted < fileCount ? (size_t)wanted : fileCount;

  /* The main thread is one of the workers. */
  pthread_t* started = calloc(threads, sizeof *started);
  size_t running = 0;
  for (; running + 1 < threads; ++running) {
    if (pthread_create(&started[running], NULL, worker, NULL) != 0)
      break; /* fewer threads: slower, not wrong */
  }
  worker(NULL);
  for (size_t i = 0; i < running; ++i)
    pthread_join(started[i], NULL);
  free(started);
  return atomic_load(&failed) ? 1 : 0;
}
