/* folder_width: how many threads creating files in ONE folder still pay. Each round makes a fresh
 * folder under PARENT and has K threads (K = 1..MAX) create and write COUNT files of 4 KiB into
 * it, the next name taken in turn, as the copies of one post do. Printed per K: the median wall
 * time and CPU time (user + system, getrusage of the whole process) of ROUNDS rounds, and both
 * against K = 1. Every K runs once per round, in turn, so that the disk's state is shared fairly.
 *
 *   folder_width PARENT [COUNT [MAX [ROUNDS]]]      (10000, 8, 3)
 *
 * The files of a round are removed, one by one by the names it made, before the next starts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum { kFileSize = 4096, kMaxThreads = 64, kMaxRounds = 15 };

static char content[kFileSize];
static int folder = -1;
static size_t fileCount;
static atomic_size_t next;
static atomic_int failed;

static void fileName(char* name, size_t size, size_t i) {
  snprintf(name, size, "f%07zu.pdf", i);
}

static void* worker(void* unused) {
  (void)unused;
  char name[32];
  for (size_t i; (i = atomic_fetch_add(&next, 1)) < fileCount && !atomic_load(&failed);) {
    fileName(name, sizeof name, i);
    const int out = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 || write(out, content, sizeof content) != (ssize_t)sizeof content) {
      fprintf(stderr, "folder_width: %s: %s\n", name, strerror(errno));
      atomic_store(&failed, 1);
    }
    if (out >= 0)
      close(out);
  }
  return NULL;
}

static double seconds(struct timeval t) {
  return (double)t.tv_sec + (double)t.tv_usec / 1e6;
}

static double cpuSeconds(void) {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* One round of K threads in a fresh folder; the folder and its files are gone afterwards. */
static int runRound(const char* parent, size_t threads, double* wall, double* cpu) {
  char path[4096];
  snprintf(path, sizeof path, "%s/width-%zu-%ld", parent, threads, (long)getpid());
  if (mkdir(path, 0700) != 0) {
    fprintf(stderr, "folder_width: mkdir %s: %s\n", path, strerror(errno));
    return -1;
  }
  folder = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    fprintf(stderr, "folder_width: open %s: %s\n", path, strerror(errno));
    return -1;
  }
  atomic_store(&next, 0);
  pthread_t started[kMaxThreads];
  const double cpu0 = cpuSeconds();
  const double wall0 = now();
  size_t running = 0;
  /* The main thread is one of the K. */
  for (; running + 1 < threads; ++running) {
    if (pthread_create(&started[running], NULL, worker, NULL) != 0) {
      fprintf(stderr, "folder_width: cannot start thread %zu\n", running + 1);
      atomic_store(&failed, 1);
      break;
    }
  }
  worker(NULL);
  for (size_t i = 0; i < running; ++i)
    pthread_join(started[i], NULL);
  *wall = now() - wall0;
  *cpu = cpuSeconds() - cpu0;

  char name[32];
  for (size_t i = 0; i < fileCount; ++i) {
    fileName(name, sizeof name, i);
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT)
      fprintf(stderr, "folder_width: unlink %s: %s\n", name, strerror(errno));
  }
  close(folder);
  if (rmdir(path) != 0)
    fprintf(stderr, "folder_width: rmdir %s: %s\n", path, strerror(errno));
  return atomic_load(&failed) ? -1 : 0;
}

static int byValue(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* values, size_t count) {
  qsort(values, count, sizeof *values, byValue);
  return values[count / 2];
}

static long argument(int argc, char** argv, int index, long fallback, long low, long high) {
  if (argc <= index)
    return fallback;
  char* end = NULL;
  const long value = strtol(argv[index], &end, 10);
  if (*end != '\0' || value < low || value > high) {
    fprintf(stderr, "folder_width: argument %d must be %ld to %ld, not %s\n", index, low, high,
            argv[index]);
    exit(2);
  }
  return value;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: folder_width PARENT [COUNT [MAX [ROUNDS]]]\n");
    return 2;
  }
  fileCount = (size_t)argument(argc, argv, 2, 10000, 1, 10000000);
  const size_t maxThreads = (size_t)argument(argc, argv, 3, 8, 1, kMaxThreads);
  const size_t rounds = (size_t)argument(argc, argv, 4, 3, 1, kMaxRounds);
  memset(content, 'x', sizeof content);

  double walls[kMaxThreads][kMaxRounds];
  double cpus[kMaxThreads][kMaxRounds];
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t k = 1; k <= maxThreads; ++k) {
      if (runRound(argv[1], k, &walls[k - 1][r], &cpus[k - 1][r]) != 0)
        return 1;
    }
  }

  printf("%zu files of 4 KiB into one folder under %s, median of %zu rounds\n", fileCount, argv[1],
         rounds);
  printf("threads   wall s   cpu s   wall/k=1   cpu/k=1\n");
  double wall1 = 0, cpu1 = 0;
  for (size_t k = 1; k <= maxThreads; ++k) {
    const double wall = median(walls[k - 1], rounds);
    const double cpu = median(cpus[k - 1], rounds);
    if (k == 1) {
      wall1 = wall;
      cpu1 = cpu;
    }
    printf("%7zu %8.3f %7.3f %10.2f %9.2f\n", k, wall, cpu, wall / wall1, cpu / cpu1);
  }
  return 0;
}
