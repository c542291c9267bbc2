// What the command handlers share: the failures they return, the stop on a
// signal, and the handlers themselves for the command table. Card paths, the
// listing, the transfers and the display's lines are the device layer's
// (device/CardPath.h, Listing.h, Transfer.h, Display.h). The handlers live
// in one file per group: CardCommands.cpp (the card and its directories),
// FileCommands.cpp (get, put, close), DeviceCommands.cpp (ping, firmware,
// USB, display, I/O port, ports).
#pragma once

#include "Cli.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Failures of each kind, with their one line.
Failure UsageError(std::string message);
Failure DeviceError(std::string message);

// What the device layer's long sequences (a directory walk, a transfer's
// blocks) ask between their steps: the stopping signal that came (Ctrl-C,
// SIGTERM, SIGHUP), or 0.
StopCheck StopOnSignal();

// How one file is moved by get and put (and by the commands that move
// several): the choices given on the command line, and the one-file steps,
// each with its summary line and JSON object.
struct TransferChoices {
    bool force = false;   // get: replace a LOCALFILE that exists
    bool verify = false;  // put: read back before the rename; get: every block read twice
    unsigned retries = 0; // device-side failures started again up to this many times
    bool resume = false;  // get: continue a partial LOCALFILE
    std::string invalid;  // a usage error in the choices ("" for none), said by the one-file steps
};
TransferChoices TransferChoicesOf(const Invocation& inv);
// `card` to `local` ("" for stdout).
Failure GetOneFile(Context& ctx, const std::string& card, const std::string& local,
                   const TransferChoices& choices);
// `local` to the card as `card` (a card path whose last part is an 8.3 name).
Failure PutOneFile(Context& ctx, const std::string& local, const std::string& card,
                   const TransferChoices& choices);

// get and put of several files (CopyCommands.cpp). Whether the arguments
// ask for it: -r, more than one source, or a target ending in / (a
// directory); `words` receives the arguments without -r.
bool ManyFileForm(const Invocation& inv, std::vector<std::string>& words, bool& recursive);
// The sources of `words` into the card directory or local folder that is
// its last word, each file moved by PutOneFile or GetOneFile; with
// `recursive` folders and directories with their trees.
Failure PutMany(Context& ctx, const std::vector<std::string>& words, bool recursive,
                const TransferChoices& choices);
Failure GetMany(Context& ctx, const std::vector<std::string>& words, bool recursive,
                const TransferChoices& choices);

// ---------------------------------------------------------------------------
// The handlers of the command table

Failure Ping(Context& ctx, const Invocation& inv);
Failure Firmware(Context& ctx, const Invocation& inv);
Failure Mount(Context& ctx, const Invocation& inv);
Failure Unmount(Context& ctx, const Invocation& inv);
Failure Status(Context& ctx, const Invocation& inv);
Failure Format(Context& ctx, const Invocation& inv);
Failure List(Context& ctx, const Invocation& inv);
Failure ChangeDir(Context& ctx, const Invocation& inv);
Failure MakeDir(Context& ctx, const Invocation& inv);
Failure Remove(Context& ctx, const Invocation& inv);
Failure Rename(Context& ctx, const Invocation& inv);
Failure Get(Context& ctx, const Invocation& inv);
Failure Put(Context& ctx, const Invocation& inv);
Failure Close(Context& ctx, const Invocation& inv);
Failure Sync(Context& ctx, const Invocation& inv);
Failure Compare(Context& ctx, const Invocation& inv);
Failure Usb(Context& ctx, const Invocation& inv);
Failure Display(Context& ctx, const Invocation& inv);
Failure Io(Context& ctx, const Invocation& inv);
Failure Ports(Context& ctx, const Invocation& inv);
