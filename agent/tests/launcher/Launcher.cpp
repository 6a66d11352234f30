// Starts the program named by its arguments as its child, with every descriptor
// it was given, and waits for it: the parent the agent sees in the tests. With
// --stay it keeps running after the child has ended, until it is killed.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    int first = 1;
    bool stay = false;
    if (argc > 1 && std::strcmp(argv[1], "--stay") == 0) {
        stay = true;
        first = 2;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: launcher [--stay] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        execv(argv[first], argv + first);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (stay)
        for (;;) pause();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
