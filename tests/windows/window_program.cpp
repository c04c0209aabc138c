// A window program (no console) with resources made from a test configuration, the way the
// launcher gets its own. It ends as the launcher's start-up does when it fails: one report to
// standard error, then the end of the process with status 1.
#include "base/os/process.hpp"

#include <iostream>

int main() {
    std::cerr << "no se pudo iniciar: a report from a window program" << std::endl;
    valdoria::os::end_process(1);
}
