// The program the program-run tests start. "args ...": each argument on a line of its own,
// in brackets; "env NAME": the variable's value, or "-" when it is not set; "exit N": two
// lines, one ended by "\r" and one by nothing, then exit status N; "sleep": sleeps until
// killed.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    } else if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s\n", value ? value : "-");
    } else if (mode == "exit" && argc > 2) {
        std::printf("working\rdone");
        std::fflush(stdout);
        return std::atoi(argv[2]);
    } else if (mode == "sleep") {
        std::printf("sleeping\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(10));
    } else {
        return 100;
    }
    return 0;
}
