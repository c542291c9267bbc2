// The window's open-file dialog opened 1,000 times: what the console keeps of
// it. dialog-opens runs the window in a process of its own, so that neither
// the benchmark's other figures nor their freed memory stand in its way, and
// reports its resident memory after the 50th open (the toolkit's first-use
// caches are filled by then) and after the last.
#include "Dialogs.h"

#include <cstdio>

namespace {

constexpr int Opens = 1000;
constexpr long GoalKiB = 1024;

} // namespace

void DialogFigures(const fs::path& dir) {
    Group("File dialog (tolvane-console's WRITE, offscreen, its own process)");
    // A folder as an operator's: files to list (and draw an icon for), and
    // the one that every other open uploads.
    const fs::path folder = dir / "dialog";
    fs::create_directories(folder);
    for (int i = 1; i <= 40; ++i) {
        WriteFile(folder / Format("FILE%02d.BIN", i), 1024);
    }
    WriteFile(folder / "UPLOAD.BIN", 4096);

    Sim sim({});
    Child child = Spawn(
        {(ExeDir() / "dialog-opens").string(), folder.string(), sim.path(), std::to_string(Opens)},
        true);
    const auto line = ReadLine(child.out, std::chrono::minutes(5));
    const int status = Reap(child);
    fs::remove_all(folder);

    int opens = 0;
    int uploads = 0;
    long after50 = 0;
    long atEnd = 0;
    double seconds = 0;
    const bool ran = line && status == 0 &&
                     std::sscanf(line->c_str(), "%d %d %ld %ld %lf", &opens, &uploads, &after50,
                                 &atEnd, &seconds) == 5 &&
                     opens == Opens && uploads == Opens / 2 && after50 > 0 && atEnd > 0;
    if (!ran) {
        Add("D1 RSS over 1,000 file dialogs", Format("dialog-opens failed (status %d)", status),
            "<= 1024 KiB after the 50th", false);
        return;
    }
    const long growth = atEnd - after50;
    Add("D1 RSS over 1,000 file dialogs",
        Format("%+ld KiB after the 50th (%ld -> %ld KiB)", growth, after50, atEnd),
        "<= 1024 KiB after the 50th", growth <= GoalKiB);
    Note(Format("%d opens of the open-file dialog in %.1f s, each with a folder of 41 files "
                "listed and painted; %d cancelled, %d uploads of the chosen file, all Command OK",
                opens, seconds, opens - uploads, uploads));
}
