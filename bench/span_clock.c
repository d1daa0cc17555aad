// Runs one command with its standard output on a pipe, drains the pipe, and
// prints the wall time from fork to the child's exit (with the pipe at end of
// file) and the child's peak resident set size:
//     span_clock <runs> <command> [args...]
// prints one line per run: "<seconds> <max_rss_kib> <bytes_read> <exit_status>".
// The environment is passed through unchanged.
//     span_clock --touch <runs> <bytes>
// prints the seconds that a first write to each page of <bytes> of fresh
// memory takes, one line per run: what any program pays to fill a buffer of
// that size, whatever it fills it with.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char drain[1 << 20];

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int touch(int runs, size_t size)
{
    for (int run = 0; run < runs; ++run) {
        double started = now();
        char* block = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) {
            perror("mmap");
            return 1;
        }
        memset(block, 1, size);
        munmap(block, size);
        printf("%.6f\n", now() - started);
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc == 4 && strcmp(argv[1], "--touch") == 0) {
        return touch(atoi(argv[2]), strtoull(argv[3], NULL, 10));
    }
    if (argc < 3) {
        fprintf(stderr, "usage: span_clock <runs> <command> [args...] | --touch <runs> <bytes>\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    for (int run = 0; run < runs; ++run) {
        int fds[2];
        if (pipe(fds) != 0) {
            perror("pipe");
            return 1;
        }
        double started = now();
        pid_t child = fork();
        if (child < 0) {
            perror("fork");
            return 1;
        }
        if (child == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execv(argv[2], argv + 2);
            perror("execv");
            _exit(127);
        }
        close(fds[1]);
        long long total = 0;
        ssize_t n;
        while ((n = read(fds[0], drain, sizeof drain)) > 0) {
            total += n;
        }
        close(fds[0]);
        int status = 0;
        struct rusage usage;
        if (wait4(child, &status, 0, &usage) != child) {
            perror("wait4");
            return 1;
        }
        double elapsed = now() - started;
        printf("%.6f %ld %lld %d\n", elapsed, usage.ru_maxrss, total, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return 0;
}
