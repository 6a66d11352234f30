// Stands in for mlautomatedcopycontroller in the trigger tests: records its
// pid and its arguments (one a line, the program first) in a file named after
// its pid in $ML_FAKE_CONTROLLER_RECORDS, then stays until
// $ML_FAKE_CONTROLLER_SECONDS (default 60) have passed or it is terminated,
// so that a trigger sees it running.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* folder = std::getenv("ML_FAKE_CONTROLLER_RECORDS");
    if (!folder) return 2;
    std::string text;
    for (int i = 0; i < argc; ++i) text += std::string(argv[i]) + "\n";
    const std::string record = std::string(folder) + "/" + std::to_string(::getpid());
    // Written whole under another name first: a reader never sees half a record.
    const std::string partial = record + ".partial";
    if (FILE* f = std::fopen(partial.c_str(), "w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
        std::rename(partial.c_str(), record.c_str());
    }
    const char* seconds = std::getenv("ML_FAKE_CONTROLLER_SECONDS");
    ::sleep(seconds ? static_cast<unsigned>(std::atoi(seconds)) : 60u);
    return 0;
}
