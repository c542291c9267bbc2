// The three standard descriptors, made safe before a program opens anything.
#pragma once

// Opens the null device onto each of standard input, output and error that
// is closed. A program started with one of them closed (`tolvane get F >&-`)
// would otherwise get it back from its next open: the serial port or a file
// would become "stdout", and what the program prints would go there.
// Call it first thing in main, before any other open.
// POSIX: /dev/null onto descriptors 0, 1 and 2. Win32: NUL for the C
// runtime's stdin, stdout and stderr that have no descriptor (a port is a
// HANDLE there, never one of them, so only the program's own output is at
// stake).
void OpenClosedStandardStreams();
