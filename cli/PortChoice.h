// Which port and rate a command uses when the command line does not say it
// all: the user's file of named ports, and the one USB serial adapter that is
// plugged in.
#pragma once

#include "Failure.h"

#include <string>
#include <vector>

// One line of the ports file: "NAME DEVICE [RATE]" (RATE 9600, 115200 or
// auto; BaudAuto when not given).
struct NamedPort {
    std::string name;
    std::string device;
    unsigned baud = 0;
    bool baudGiven = false;
    int line = 0;
};

// $XDG_CONFIG_HOME/tolvane/ports, else $HOME/.config/tolvane/ports ("" when
// neither variable is set).
std::string PortsFilePath();

// Reads the ports file at `path`: blank lines and lines from '#' are
// skipped. A missing file is an empty table; a line that is not "NAME DEVICE
// [RATE]" is a Usage failure naming the file and the line.
Failure ReadPortsFile(const std::string& path, std::vector<NamedPort>& ports);

// The USB serial adapters plugged in, by their /dev/serial/by-id names.
// TOLVANE_DEV_ROOT stands for /dev when set (for the tests: a folder with a
// serial/by-id of its own).
std::vector<std::string> UsbSerialAdapters();

// The one adapter there is, in `port`; a Port failure listing what was found
// when there is none or more than one.
Failure TheOneAdapter(std::string& port);

// Parses a rate word: "9600", "115200", "auto" (BaudAuto). False for others.
bool ParseBaud(const std::string& text, unsigned& baud);
