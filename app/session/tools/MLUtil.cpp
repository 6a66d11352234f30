// MLUtil: the first command of every scheduled-copy crontab line
// ("MLUtil -i || mlautomatedcopycontroller URL"). It answers "-i" with success,
// so cron itself never starts a copy: the time trigger reads the same lines and
// starts the copies.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "-i") == 0) return 0;
    std::fprintf(stderr, "usage: MLUtil -i\n");
    return 64;
}
