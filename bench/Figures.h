// The figures of tolvane-bench that live in files of their own; each adds its
// rows to the table (BenchSupport.h).
#pragma once

#include "BenchSupport.h"

class TForm1;

// Single commands on a line paced at 115200 baud: fixed-size answers against
// the wire, TELL's polling steps, short commands from click to status.
void PacedCommands(TForm1& form);
// The upload with a 2 ms device delay per answer, against wire + device time.
void UploadWithDeviceDelay(TForm1& form, const fs::path& dir);
// PING rate, CPU and system calls per PING: CmdPing beside a minimal termios
// loop and a pyserial client, each in a process of its own.
void LinkFigures(const fs::path& dir);
// The CmdPing client that LinkFigures starts: tolvane-bench --child-ping ...
int ChildPing(int argc, char** argv);
// PING, the paced upload and eight stations at once through ser2net (RFC
// 2217 on the loopback), beside the same on a pseudo-terminal.
void RemoteFigures(const fs::path& dir);
// tolvane-console's first painted pixel on Xvfb beside a minimal Qt program.
void StartUpOnX();
// The image card (tolvane-sim --image): tolvane's unpaced put and get of 100 MiB
// beside the in-memory card's, and the simulator's peak memory on a 2 GiB
// sparse image beside an empty in-memory card.
void ImageCardFigures(const fs::path& dir);
// tolvane run on eight paced simulators beside one, and a hundred uploads and
// downloads with corrupted reply checks and --retries beside a clean line.
void StationFigures(const fs::path& dir);
// tolvane get beside the wire's limit and put --verify beside a plain put,
// on the paced line.
void TransferFigures(const fs::path& dir);
// tolvane finding the device's rate: --baud 115200 ping as a whole process
// against a device at 115200 and at 9600, and the start to the first byte.
void RateFindingFigures();
void PythonFigures();
