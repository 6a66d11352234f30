// Test stand-in for the application as a parent: runs the given program as a
// child that leads its own process group, waits for it and exits as it did.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mlsnapshot_test_launcher PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::setpgid(0, 0);
        ::execv(argv[1], argv + 1);
        std::perror(argv[1]);
        ::_exit(127);
    }
    ::setpgid(child, child);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {}
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
