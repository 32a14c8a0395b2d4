// What recording 36 x 1080p25 at 4 Mbit/s costs at least on this kernel,
// without any of our code: a sender process pushes, per channel, a
// 20000-byte video frame and a 320-byte audio frame every 40 ms over
// loopback TCP (each behind a 4-byte length); the receiver, one thread per
// channel, reads each frame as it comes (length, then body), appends the
// bytes to a file per channel in one write per 0.5 s and syncs the file's
// data every 2 s. Prints the receiver's CPU per channel in % of a core:
// the floor under recording_bench's figure on the same machine.
// It listens on the first free port of 127.0.0.1 from 39000 up to 39999.
//   recording_floor [seconds]   (default 20)
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
enum { CH = 36, VIDEO = 20000, AUDIO = 320 };
static int secs = 20;
static char dir[256];
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec / 1e9; }
static void* rx(void* p) {
  int fd = (int)(long)p & 0xffff, ch = (int)(long)p >> 16;
  char path[512]; snprintf(path, sizeof path, "%s/ch%d.bin", dir, ch);
  int out = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* buf = malloc(4 << 20); size_t held = 0; double last_write = now(), last_sync = now();
  for (;;) {
    unsigned len;
    if (recv(fd, &len, 4, MSG_WAITALL) != 4) break;
    if (recv(fd, buf + held, len, MSG_WAITALL) != (ssize_t)len) break;
    held += len;
    double t = now();
    if (t - last_write >= 0.5 || held > (3 << 20)) {
      if (write(out, buf, held) != (ssize_t)held) { perror("recording_floor: write"); exit(1); }
      held = 0; last_write = t;
    }
    if (t - last_sync >= 2.0) { fdatasync(out); last_sync = t; }
  }
  close(out); unlink(path); free(buf); return 0;
}
int main(int argc, char** argv) {
  if (argc > 1) secs = atoi(argv[1]);
  const char* tmp = getenv("TMPDIR");
  snprintf(dir, sizeof dir, "%s/recording_floor.XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (!mkdtemp(dir)) { perror("mkdtemp"); return 1; }
  /* The first free port on 127.0.0.1 from 39000 up to 39999. */
  int l = socket(AF_INET, SOCK_STREAM, 0); struct sockaddr_in a = {0}; a.sin_family = AF_INET; a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int port = 39000;
  for (; port <= 39999; ++port) { a.sin_port = htons((unsigned short)port); if (bind(l, (void*)&a, sizeof a) == 0) break; }
  if (port > 39999 || listen(l, 64) != 0) { fprintf(stderr, "recording_floor: no free port from 39000 to 39999\n"); rmdir(dir); return 1; }
  pid_t kid = fork();
  if (kid == 0) {
    int s[CH]; for (int i = 0; i < CH; ++i) { s[i] = socket(AF_INET, SOCK_STREAM, 0); connect(s[i], (void*)&a, sizeof a); }
    static char v[VIDEO + 4], au[AUDIO + 4]; unsigned n = VIDEO; memcpy(v, &n, 4); n = AUDIO; memcpy(au, &n, 4);
    double start = now();
    for (long k = 0;; ++k) {
      double due = start + k * 0.04, t = now();
      if (due > t) { struct timespec d = {0, (long)((due - t) * 1e9)}; nanosleep(&d, 0); }
      if (now() - start > secs) break;
      for (int i = 0; i < CH; ++i) { send(s[i], v, sizeof v, 0); send(s[i], au, sizeof au, 0); }
    }
    for (int i = 0; i < CH; ++i) close(s[i]);
    _exit(0);
  }
  // From before the first connection to the last byte: the sender's
  // seconds of media, all of them received.
  pthread_t th[CH];
  double t0 = now(); struct rusage r0, r1; getrusage(RUSAGE_SELF, &r0);
  for (int i = 0; i < CH; ++i) { int c = accept(l, 0, 0); pthread_create(&th[i], 0, rx, (void*)(long)(c | (i << 16))); }
  for (int i = 0; i < CH; ++i) pthread_join(th[i], 0);
  getrusage(RUSAGE_SELF, &r1); double wall = now() - t0;
  double cpu = (r1.ru_utime.tv_sec - r0.ru_utime.tv_sec) + (r1.ru_stime.tv_sec - r0.ru_stime.tv_sec) +
               ((r1.ru_utime.tv_usec - r0.ru_utime.tv_usec) + (r1.ru_stime.tv_usec - r0.ru_stime.tv_usec)) / 1e6;
  waitpid(kid, 0, 0);
  rmdir(dir);
  printf("recording_floor: receiver CPU %.2f s over %.1f s: %.3f%% of a core per channel\n", cpu, wall, 100 * cpu / wall / CH);
  return 0;
}
