/* The floor the inotify watcher is measured against: a plain C program that
 * adds a watch with the watcher's file mask to every directory below ROOT,
 * then reads the events and counts the closes after writing.
 *
 *   inotify_bare_loop ROOT eager|batched|batched-open|scan|scan-uring|scan-uring-late
 *
 * Prints "ready" once every watch is added. Then, for each line read on
 * standard input, prints "events=N overflows=M"; ends at end of input.
 * eager reads as soon as the descriptor is ready; batched waits 10 ms after
 * a read that filled less than half of its buffer. batched-open reads as
 * batched does and also does the per-file work of the watcher: it opens each
 * written file (no link followed, no access time touched), takes its status
 * through the handle, reads its first 50 bytes and closes it. scan does what
 * the daemon must do for each file on top of that (queries the path's status
 * again before handing it on) and prints the path; it reads no standard input
 * and ends with its signal. scan-uring does the work of scan for the written
 * files of each read together through io_uring, 64 at a time: one submission
 * of the opens, one of the status queries through the descriptors, one of
 * the reads each linked to its close; the path's status stays a plain call.
 * scan-uring-late does the same but takes the path's status where the daemon
 * takes it: on a thread of its own that flushes once a second every path
 * inspected meanwhile, by then no longer in the processor's caches, as the
 * daemon does, through a ring of its own, 128 paths a submission; it prints
 * the paths then. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <liburing.h>
#include <unistd.h>

#define MASK (IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DONT_FOLLOW | IN_DELETE_SELF)
#define BUFFER_SIZE (16 * 4096)

static int inotifyFd;

/* The directory of each watch descriptor, for batched-open. */
static char** watchedDirs;
static size_t watchedDirsSize;

static void rememberDir(int wd, const char* path) {
  if (wd < 0) return;
  if ((size_t)wd >= watchedDirsSize) {
    size_t size = watchedDirsSize == 0 ? 1024 : watchedDirsSize;
    while (size <= (size_t)wd) size *= 2;
    watchedDirs = realloc(watchedDirs, size * sizeof *watchedDirs);
    if (watchedDirs == NULL) abort();
    memset(watchedDirs + watchedDirsSize, 0, (size - watchedDirsSize) * sizeof *watchedDirs);
    watchedDirsSize = size;
  }
  watchedDirs[wd] = strdup(path);
}

static void inspect(const struct inotify_event* event, int scanning) {
  if ((size_t)event->wd >= watchedDirsSize || watchedDirs[event->wd] == NULL) return;
  char path[PATH_MAX];
  if (snprintf(path, sizeof path, "%s/%s", watchedDirs[event->wd], event->name) >= (int)sizeof path) return;
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_NOATIME | O_CLOEXEC);
  if (fd < 0) return;
  struct stat status;
  fstat(fd, &status);
  char header[50];
  if (read(fd, header, sizeof header) < 0) status.st_size = 0;
  close(fd);
  if (scanning && stat(path, &status) == 0) printf("%s\n", path);
}

/* The written files of one read, inspected together by scan-uring. */
#define RING_BATCH 64
static struct io_uring ring;
static char batchPaths[RING_BATCH][PATH_MAX];
static size_t batchSize;

static void submitAndWait(unsigned count, int* results) {
  io_uring_submit_and_wait(&ring, count);
  for (unsigned i = 0; i < count; ++i) {
    struct io_uring_cqe* cqe;
    if (io_uring_wait_cqe(&ring, &cqe) != 0) abort();
    uint64_t index = io_uring_cqe_get_data64(cqe);
    if (results != NULL) results[index] = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
  }
}

/* scan-uring-late's paths inspected since the last flush, each ending in '\0'. */
static int lateCheck;
static pthread_mutex_t pendingLock = PTHREAD_MUTEX_INITIALIZER;
static char* pendingPaths;
static size_t pendingSize, pendingCapacity;

static void keepForFlush(const char* path) {
  const size_t size = strlen(path) + 1;
  pthread_mutex_lock(&pendingLock);
  if (pendingSize + size > pendingCapacity) {
    pendingCapacity = pendingCapacity == 0 ? 1 << 20 : 2 * pendingCapacity;
    pendingPaths = realloc(pendingPaths, pendingCapacity);
    if (pendingPaths == NULL) abort();
  }
  memcpy(pendingPaths + pendingSize, path, size);
  pendingSize += size;
  pthread_mutex_unlock(&pendingLock);
}

#define FLUSH_BATCH 128

static void flushBatch(struct io_uring* flushRing, const char** paths, unsigned count) {
  static struct statx statuses[FLUSH_BATCH];
  int results[FLUSH_BATCH];
  for (unsigned i = 0; i < count; ++i) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(flushRing);
    io_uring_prep_statx(sqe, AT_FDCWD, paths[i], AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS,
                        &statuses[i]);
    io_uring_sqe_set_data64(sqe, i);
  }
  io_uring_submit_and_wait(flushRing, count);
  for (unsigned i = 0; i < count; ++i) {
    struct io_uring_cqe* cqe;
    if (io_uring_wait_cqe(flushRing, &cqe) != 0) abort();
    results[io_uring_cqe_get_data64(cqe)] = cqe->res;
    io_uring_cqe_seen(flushRing, cqe);
  }
  for (unsigned i = 0; i < count; ++i) {
    if (results[i] == 0) printf("%s\n", paths[i]);
  }
}

/* Apart from the reader, as in the daemon, so that the kernel's queue of
 * events does not overflow while a flush is under way. */
static void* flushEverySecond(void* unused) {
  (void)unused;
  struct io_uring flushRing;
  if (io_uring_queue_init(FLUSH_BATCH, &flushRing, 0) != 0) abort();
  char* paths = NULL;
  size_t capacity = 0;
  for (;;) {
    sleep(1);
    pthread_mutex_lock(&pendingLock);
    char* taken = pendingPaths;
    const size_t takenCapacity = pendingCapacity, size = pendingSize;
    pendingPaths = paths;
    pendingCapacity = capacity;
    pendingSize = 0;
    pthread_mutex_unlock(&pendingLock);
    paths = taken;
    capacity = takenCapacity;
    const char* batch[FLUSH_BATCH];
    unsigned count = 0;
    for (size_t at = 0; at < size; at += strlen(paths + at) + 1) {
      batch[count++] = paths + at;
      if (count == FLUSH_BATCH) {
        flushBatch(&flushRing, batch, count);
        count = 0;
      }
    }
    if (count > 0) flushBatch(&flushRing, batch, count);
    fflush(stdout);
  }
  return NULL;
}

static void inspectBatch(void) {
  static int fds[RING_BATCH];
  static int statuses[RING_BATCH];
  static struct statx statuses_[RING_BATCH];
  static char headers[RING_BATCH][50];
  for (size_t i = 0; i < batchSize; ++i) {
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat(sqe, AT_FDCWD, batchPaths[i], O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_NOATIME | O_CLOEXEC, 0);
    io_uring_sqe_set_data64(sqe, i);
  }
  submitAndWait(batchSize, fds);
  unsigned count = 0;
  for (size_t i = 0; i < batchSize; ++i) {
    if (fds[i] < 0) continue;
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_statx(sqe, fds[i], "", AT_EMPTY_PATH, STATX_BASIC_STATS, &statuses_[i]);
    io_uring_sqe_set_data64(sqe, i);
    ++count;
  }
  submitAndWait(count, statuses);
  count = 0;
  for (size_t i = 0; i < batchSize; ++i) {
    if (fds[i] < 0) continue;
    struct io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_read(sqe, fds[i], headers[i], sizeof headers[i], 0);
    io_uring_sqe_set_data64(sqe, i);
    sqe->flags |= IOSQE_IO_HARDLINK;
    sqe = io_uring_get_sqe(&ring);
    io_uring_prep_close(sqe, fds[i]);
    io_uring_sqe_set_data64(sqe, i);
    count += 2;
  }
  submitAndWait(count, NULL);
  for (size_t i = 0; i < batchSize; ++i) {
    struct stat status;
    if (fds[i] < 0) continue;
    if (lateCheck) {
      keepForFlush(batchPaths[i]);
    } else if (stat(batchPaths[i], &status) == 0) {
      printf("%s\n", batchPaths[i]);
    }
  }
  batchSize = 0;
}

static void addToBatch(const struct inotify_event* event) {
  if ((size_t)event->wd >= watchedDirsSize || watchedDirs[event->wd] == NULL) return;
  char* path = batchPaths[batchSize];
  if (snprintf(path, PATH_MAX, "%s/%s", watchedDirs[event->wd], event->name) >= PATH_MAX) return;
  if (++batchSize == RING_BATCH) inspectBatch();
}

static void walk(char* path, size_t length) {
  DIR* dir = opendir(path);
  if (dir == NULL) return;
  rememberDir(inotify_add_watch(inotifyFd, path, MASK), path);
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    size_t nameLength = strlen(entry->d_name);
    if (length + 1 + nameLength + 1 > PATH_MAX) continue;
    path[length] = '/';
    memcpy(path + length + 1, entry->d_name, nameLength + 1);
    int isDir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      isDir = lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
    }
    if (isDir) walk(path, length + 1 + nameLength);
    path[length] = '\0';
  }
  closedir(dir);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROOT eager|batched|batched-open|scan|scan-uring|scan-uring-late\n", argv[0]);
    return 2;
  }
  lateCheck = strcmp(argv[2], "scan-uring-late") == 0;
  const int throughRing = lateCheck || strcmp(argv[2], "scan-uring") == 0;
  const int scanning = throughRing || strcmp(argv[2], "scan") == 0;
  if (throughRing && io_uring_queue_init(2 * RING_BATCH, &ring, 0) != 0) {
    fprintf(stderr, "io_uring_queue_init failed\n");
    return 1;
  }
  const int opening = scanning || strcmp(argv[2], "batched-open") == 0;
  const int batched = opening || strcmp(argv[2], "batched") == 0;
  inotifyFd = inotify_init1(IN_CLOEXEC);
  if (inotifyFd < 0) {
    perror("inotify_init1");
    return 1;
  }
  static char path[PATH_MAX];
  snprintf(path, sizeof path, "%s", argv[1]);
  walk(path, strlen(path));
  printf("ready\n");
  fflush(stdout);

  static char buffer[BUFFER_SIZE] __attribute__((aligned(8)));
  unsigned long events = 0, overflows = 0;
  struct pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  pthread_t flusher;
  if (lateCheck && pthread_create(&flusher, NULL, flushEverySecond, NULL) != 0) abort();
  for (;;) {
    if (poll(fds, scanning ? 1 : 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[1].revents != 0) {
      char line[64];
      if (read(STDIN_FILENO, line, sizeof line) <= 0) return 0;
      printf("events=%lu overflows=%lu\n", events, overflows);
      fflush(stdout);
    }
    if ((fds[0].revents & POLLIN) == 0) continue;
    ssize_t n = read(inotifyFd, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t at = 0; at + (ssize_t)sizeof(struct inotify_event) <= n;) {
      const struct inotify_event* event = (const struct inotify_event*)(buffer + at);
      if (event->mask & IN_CLOSE_WRITE) {
        ++events;
        if (throughRing && event->len > 0) {
          addToBatch(event);
        } else if (opening && event->len > 0) {
          inspect(event, scanning);
        }
      }
      if (event->mask & IN_Q_OVERFLOW) ++overflows;
      at += (ssize_t)sizeof(struct inotify_event) + event->len;
    }
    if (batchSize > 0) inspectBatch();
    if (scanning) fflush(stdout);  /* a read's paths go out together */
    if (batched && n < BUFFER_SIZE / 2) {
      struct pollfd input = {STDIN_FILENO, POLLIN, 0};
      poll(&input, scanning ? 0 : 1, 10);
    }
  }
}
