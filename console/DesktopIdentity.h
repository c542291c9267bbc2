// The program's identity towards the desktop: the installed desktop entry's id
// and the application icon.
#pragma once

// Call once after the QApplication exists, before any window is shown.
void SetDesktopIdentity();
