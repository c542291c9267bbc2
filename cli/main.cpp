// tolvane: the Tolvane's commands from the command line, for scripts,
// production lines and CI. The program is the library's RunTolvane; what is
// here belongs to the process: its standard descriptors and its signals.
#include "Cli.h"
#include "StandardStreams.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    // Before anything is opened: a closed stdout must not become the port.
    OpenClosedStandardStreams();
#ifndef _WIN32
    // A closed stdout (get ... | head) is a write error to report, after the
    // card file has been closed, not a reason to die mid-transfer; so is a
    // file that meets the size limit (ulimit -f).
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    InstallStopHandlers();
    return RunTolvane(std::vector<std::string>(argv + 1, argv + argc));
}
