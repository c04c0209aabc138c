// Prints two lines and ends with the status given as its argument: what the wine runner must pass
// on unchanged (tests/windows/check_runner.cmake).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    std::puts("first line");
    std::puts("second line");
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
