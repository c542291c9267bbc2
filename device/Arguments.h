// What the card commands take from the operator and the PC: a name as an
// edit gives it, and the PC's clock as a file's stamp.
#pragma once

#include "Serinterface.h"

#include <string>
#include <string_view>

// A name as the window's edits give it to the commands: the text followed by
// eleven blanks, so that packing it never runs short.
std::string NameArgument(std::string_view text);

// The PC's local date and time.
DateTimeStamp StampNow();
