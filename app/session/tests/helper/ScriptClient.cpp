// A stand-in for a scripting client process: it takes any arguments (the first
// names a settings package) and runs until its standard input ends.
#include <unistd.h>

int main() {
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {}
    return 0;
}
