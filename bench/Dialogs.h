// The figure of the window's file dialog (Dialogs.cpp).
#pragma once

#include "BenchSupport.h"

// The resident memory of the console over 1,000 opens of its open-file
// dialog (half of them cancelled, half uploading the chosen file), in a
// process of its own (dialog-opens).
void DialogFigures(const fs::path& dir);
