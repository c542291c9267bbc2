// The program's identity towards the desktop: the installed desktop entry's id
// and the application icon.
#pragma once

// Both at once. Call after the QApplication exists, before any window is shown.
void SetDesktopIdentity();

// The desktop entry's id alone: cheap, and read when a window is created, so
// call it before the first window is shown.
void SetDesktopId();

// The application icon alone: finding and decoding it takes several
// milliseconds, so a program may call it once its window has been painted;
// windows already shown take the icon over then.
void SetApplicationIcon();
