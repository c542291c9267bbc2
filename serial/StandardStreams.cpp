#include "StandardStreams.h"

#ifdef _WIN32
#include <cstdio>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

void OpenClosedStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
#ifdef _WIN32
        // A stream without a descriptor (-2: a program without a console)
        // is opened onto NUL; asking for the handle of a closed descriptor
        // would end the program through the runtime's parameter check.
        std::FILE* const streams[] = {stdin, stdout, stderr};
        if (_fileno(streams[fd]) < 0) {
            std::freopen("NUL", fd == 0 ? "rb" : "wb", streams[fd]);
        }
#else
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is `fd` itself, the lower ones being open.
        const int null = open("/dev/null", O_RDWR | O_NOCTTY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
#endif
    }
}
