// A second program on the console's serial port, for the exclusive-use tests.
//
//   port_opener serial DEVICE  opens the device as a second console would
//                              (SerialOpen) and prints "opened" or the reason
//                              it was refused; exit 0 when refused.
//   port_opener flock DEVICE   opens it as a terminal program does (open, a
//                              non-blocking exclusive flock), prints "held"
//                              and keeps it until its input closes; exit 1
//                              when it could not take the port.
#include "Serial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: port_opener serial|flock DEVICE\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    const char* device = argv[2];
    if (mode == "serial") {
        SerialSetPortDevice(1, device);
        if (SerialOpen("COM1", "9600,N,8,1") == 1) {
            std::printf("opened\n");
            SerialClose();
            return 1;
        }
        const SerialOpenError& e = SerialLastOpenError();
        std::printf("refused: %s%s\n", e.failure == SerialOpenFailure::Busy ? "busy " : "",
                    e.detail.c_str());
        return e.failure == SerialOpenFailure::Busy ? 0 : 3;
    }
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::printf("cannot open: %s\n", std::strerror(errno));
        return 1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::printf("refused: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    close(fd);
    return 0;
}
