/*
 * Runs ser2net for a test and returns from the constructor only once both of its ports listen, so
 * that a test can connect straight away. Each attempt picks two ports, writes them into a
 * configuration in a temporary directory, starts the child and polls the kernel's socket table.
 * The URLs of the class are built from the ports of the attempt that succeeded. The destructor
 * ends the child before it removes the directory.
 */
#include "Ser2net.h"

#include "TcpPeer.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

int FreeLoopbackPort() {
    sockaddr_in a{};
    close(BindLoopback(a));
    return ntohs(a.sin_port);
}

bool Listening(int port) {
    // /proc/net/tcp: "sl local rem st ...", the local address in hex, state 0A LISTEN.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A") {
            return true;
        }
    }
    return false;
}

Ser2net::Ser2net(const std::string& device) {
    char pattern[] = "/tmp/tolvane-ser2net-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = pattern;
    // Follows a link to the terminal it names now; it throws if the path does not exist.
    const std::string pty = fs::canonical(device).string();
    // A port taken by another program between the look and ser2net's bind
    // leaves ser2net without it: then again with other ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        telnetPort_ = FreeLoopbackPort();
        rawPort_ = FreeLoopbackPort();
        const std::string config = dir_ + "/ser2net.yaml";
        std::ofstream(config) << "connection: &rfc\n"
                              << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << telnetPort_ << "\n"
                              << "  connector: serialdev," << pty << ",9600n81,local\n"
                              << "  options:\n    chardelay: false\n"
                              << "connection: &raw\n"
                              << "  accepter: tcp,127.0.0.1," << rawPort_ << "\n"
                              << "  connector: serialdev," << pty << ",9600n81,local\n"
                              << "  options:\n    chardelay: false\n";
        ChildOptions options;
        options.out = ChildOptions::Stream::Null;
        options.err = ChildOptions::Stream::File;
        options.errFile = dir_ + "/log";
        process_.emplace(std::vector<std::string>{SER2NET_PROGRAM, "-n", "-d", "-c", config, "-P",
                                                  dir_ + "/pid"},
                         options);
        if (!process_->started()) {
            throw std::runtime_error("cannot start ser2net: " + process_->error());
        }
        // Up to 400 looks 10 ms apart, about 4 s for an attempt; a child that has exited ends the
        // wait early.
        for (int i = 0; i < 400 && process_->running(); ++i) {
            if (Listening(telnetPort_) && Listening(rawPort_)) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            process_->waitExit(std::chrono::milliseconds(0));
        }
        process_->kill();
    }
    throw std::runtime_error("ser2net did not listen");
}

Ser2net::~Ser2net() {
    if (process_) {
        process_->kill();
    }
    // With an error code remove_all reports a failure instead of throwing, which in a destructor
    // would end the test program.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

void Ser2net::kill() {
    process_->kill();
}
