// Scripts that check: the --expect VALUE of the commands that read a value
// (firmware, io read, status, ls). Each is looked at when the line is checked
// (a usage error for a value that could never be met) and compared with what
// the device answered; a value that differs is a Device failure (exit 1)
// whose message holds both.
#pragma once

#include "Cli.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// firmware --expect A.B.C (each part 0 to 255).
Failure CheckFirmwareExpectation(const Invocation& inv);
Failure ExpectFirmware(const Invocation& inv, const std::string& version);

// io read --expect VALUE [--mask MASK]: the inputs AND MASK equal VALUE
// (MASK 0xFFFF when not given; VALUE may not have bits outside it).
// `action` is io's first word: the options belong to read alone.
Failure CheckInputExpectation(const Invocation& inv, const std::string& action);
Failure ExpectInputs(const Invocation& inv, std::uint16_t inputs);

// status --expect WORD[,WORD...]: each of inserted, not-inserted,
// write-protected, writable, mounted, not-mounted holds.
Failure CheckStatusExpectation(const Invocation& inv);
Failure ExpectStatus(const Invocation& inv, std::uint8_t status);

// ls --expect NAME[,NAME...]: each name is listed in the directory (a file,
// a directory or the label; letters' case does not matter).
Failure CheckListingExpectation(const Invocation& inv);
Failure ExpectListed(const Invocation& inv, const std::vector<std::string>& names);

// The inputs as 0xHHHH, the form the messages and the report use.
std::string HexWord(std::uint16_t value);
