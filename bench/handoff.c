// Times the hand-off between two processes: a parent and its child pass one
// byte back and forth over two pipes, each blocked in read until the other
// writes, as a web server and a FastCGI responder wait on each other:
//     handoff <round trips>
// prints the microseconds of one round trip (two hand-offs). A machine whose
// idle cores are slow to wake shows it here, apart from any server.
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: handoff <round trips>\n");
        return 2;
    }
    long trips = atol(argv[1]);
    int there[2], back[2];
    if (pipe(there) != 0 || pipe(back) != 0) {
        perror("pipe");
        return 1;
    }
    char byte = 0;
    pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 1;
    }
    if (child == 0) {
        close(there[1]);
        close(back[0]);
        while (read(there[0], &byte, 1) == 1) {
            if (write(back[1], &byte, 1) != 1)
                _exit(1);
        }
        _exit(0);
    }
    close(there[0]);
    close(back[1]);
    double started = now();
    for (long i = 0; i < trips; i++) {
        if (write(there[1], &byte, 1) != 1 || read(back[0], &byte, 1) != 1) {
            perror("round trip");
            return 1;
        }
    }
    double elapsed = now() - started;
    close(there[1]);
    waitpid(child, NULL, 0);
    printf("%.2f\n", elapsed / (double)trips * 1e6);
    return 0;
}
