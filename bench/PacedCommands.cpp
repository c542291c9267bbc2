// Figures of single commands on a line paced at 115200 baud (tolvane-sim
// --pace), driven through the window's buttons offscreen:
//
//  - commands with a fixed-size answer (READ 512, a double-click on a file in
//    the list, READ INPUT, FIRMWARE) against the bytes that cross the wire;
//  - TELL, whose quiet-line polling must keep its whole steps: how close the
//    command ends to the polling's own end;
//  - short commands (PING, MOUNT, CARD STATUS) from the click to the final
//    status text;
//  - the upload with a modelled device delay per answer, against wire and
//    device time together.
//
// Every timed click starts from a settled window: pending paints are done
// before the clock starts, so that a figure holds only its own click's work.
#include "Figures.h"

#include "BenchSupport.h"
#include "Serial.h"
#include "Serinterface.h"
#include "Unit1.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>

#include <cmath>
#include <functional>

namespace {

constexpr int Repeats = 15;

// Request and answer bytes of the commands measured here.
constexpr double PingBytes = 4 + 3;
constexpr double MountBytes = 4 + 3;
constexpr double CardStatusBytes = 4 + 1 + 3;
constexpr double ReadBytes = 15 + 512 + 3;
constexpr double OpenBytes = 32 + 3;
constexpr double SeekBytes = 17 + 3;
constexpr double ReadInputBytes = 4 + 2 + 3;
constexpr double FirmwareBytes = 4 + 3 + 3;
constexpr double TellBytes = 7 + 4 + 3;
constexpr double WriteChunkBytes = 529 + 3;
constexpr double CloseBytes = 16 + 3;

void Settle() {
    QApplication::processEvents();
}

// Milliseconds of one call of `act`, the window settled before it.
double TimeMs(const std::function<void()>& act) {
    Settle();
    const auto t0 = Clock::now();
    act();
    return MsOf(Clock::now() - t0);
}

struct Sample {
    std::vector<double> ms;
    bool allGood = true;
};

// `prepare` runs untimed before each of `n` timed `act`s; `good` judges each.
Sample Repeat(int n, const std::function<void()>& prepare, const std::function<void()>& act,
              const std::function<bool()>& good) {
    Sample s;
    for (int i = 0; i < n; ++i) {
        prepare();
        s.ms.push_back(TimeMs(act));
        s.allGood = good() && s.allGood;
    }
    return s;
}

// One row: median over the repeats against `wireBytes` on the line, met when
// the median is within `factor` x wire + `slackMs`.
void AddAgainstWire(const std::string& figure, const Sample& s, double wireBytes, double factor,
                    double slackMs) {
    const double wire = WireMs(wireBytes);
    const double median = Median(s.ms);
    const double limit = factor * wire + slackMs;
    Add(figure,
        Format("%.2f ms = x%.2f wire %.2f ms (max %.2f)", median, median / wire, wire,
               Percentile(s.ms, 1.0)),
        Format("<= %.4g x wire + %.4g ms", factor, slackMs), s.allGood && median <= limit);
    if (!s.allGood) {
        Note(figure + ": a command did not end with \"Status: Command OK\"");
    }
}

// The median time of repainting `widget` at once.
double MedianRepaintMs(QWidget& widget) {
    std::vector<double> ms;
    for (int i = 0; i < Repeats; ++i) {
        ms.push_back(TimeMs([&widget] { widget.repaint(); }));
    }
    return Median(ms);
}

void ShortCommands(TForm1& form, double repaintMs) {
    const auto ok = [&form] { return StatusIs(form, "Status: Command OK"); };
    const auto clearList = [&form] { form.ListBox1->clear(); };
    struct Case {
        const char* figure;
        QPushButton* button;
        double bytes;
    };
    const Case cases[] = {
        {"9a PING, click to status", form.PingButton, PingBytes},
        {"9b MOUNT, click to status", form.MOUNTButton, MountBytes},
        {"9c CARD STATUS, click to status", form.CARDSTATUSButton, CardStatusBytes},
    };
    std::vector<double> commandMs;
    for (const Case& c : cases) {
        QPushButton* button = c.button;
        Repeat(
            3, clearList, [button] { button->click(); }, ok); // warm up
        const Sample s = Repeat(
            Repeats, clearList, [button] { button->click(); }, ok);
        AddAgainstWire(c.figure, s, c.bytes, 1.5, 0.5);
    }
    const Sample ping = Repeat(
        Repeats, [] {}, [] { CmdPing(); }, [] { return true; });
    Note(Format("CmdPing alone %.2f ms; the whole-window repaint of \"Status: Wait\" alone "
                "%.2f ms (the status label's alone %.2f ms)",
                Median(ping.ms), repaintMs, MedianRepaintMs(*form.StatusLabel)));
}

void FixedAnswers(TForm1& form, double repaintMs) {
    const auto ok = [&form] { return StatusIs(form, "Status: Command OK"); };
    const std::uint8_t handle = form.SelectedHandle;
    CmdCloseFile(handle, {}); // the handle may be in use from before: either way it is free

    // READ 512 of DATA.BIN (2500 bytes), from its start each time.
    form.ParameterEdit1->setText(QStringLiteral("DATA.BIN"));
    form.OPENButton->click();
    if (!ok()) {
        Die("OPEN DATA.BIN failed on the paced simulator");
    }
    const auto fromStart = [handle] { CmdSeek(handle, 0, 0); };
    const auto readOk = [&form, ok] { return ok() && form.ListBox1->count() == 32; };
    const Sample read = Repeat(
        Repeats, fromStart, [&form] { form.READButton->click(); }, readOk);
    AddAgainstWire("8a READ 512, click to status", read, ReadBytes, 1.5, 1);
    std::array<std::uint8_t, 515> block{};
    const Sample cmdRead = Repeat(
        Repeats, fromStart, [handle, &block] { CmdReadFile(handle, block, 512, 1); },
        [] { return true; });
    Note(Format("CmdReadFile alone %.2f ms (wire %.2f ms)", Median(cmdRead.ms), WireMs(ReadBytes)));
    CmdCloseFile(handle, {});

    // A double-click on DATA.BIN's line in the list: OPEN, SEEK 0, READ 512.
    form.DIRButton->click();
    QString dataLine;
    for (int i = 0; i < form.ListBox1->count(); ++i) {
        const QString line = form.ListBox1->item(i)->text();
        if (line.mid(24, 8) == QLatin1String("DATA    ") &&
            line.mid(33, 3) == QLatin1String("BIN")) {
            dataLine = line;
        }
    }
    if (dataLine.isEmpty()) {
        Die("DIR of the paced simulator's root shows no DATA.BIN");
    }
    // The list as DIR left it, as far as the handler reads it: the file's line,
    // selected; the handle free.
    const auto listed = [&form, dataLine, handle] {
        CmdCloseFile(handle, {});
        form.ListBox1->clear();
        form.ListBox1->addItem(dataLine);
        form.ListBox1->item(0)->setSelected(true);
        Settle();
    };
    const auto doubleClick = [&form] {
        QWidget* viewport = form.ListBox1->viewport();
        const QPointF at = form.ListBox1->visualItemRect(form.ListBox1->item(0)).center();
        QMouseEvent event(QEvent::MouseButtonDblClick, at, viewport->mapToGlobal(at),
                          Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    const Sample dbl = Repeat(Repeats, listed, doubleClick, readOk);
    AddAgainstWire("8b double-click on a file", dbl, OpenBytes + SeekBytes + ReadBytes, 1.5, 1);
    CmdCloseFile(handle, {});
    form.ListBox1->clear();

    const Sample input = Repeat(
        Repeats, [] {}, [&form] { form.READINPUTButton->click(); }, ok);
    AddAgainstWire("8c READ INPUT, click to status", input, ReadInputBytes, 1.5, 1);
    const Sample firmware = Repeat(
        Repeats, [] {}, [&form] { form.FIRMWAREButton->click(); }, ok);
    AddAgainstWire("8d FIRMWARE, click to status", firmware, FirmwareBytes, 1.5, 1);
    std::uint16_t value = 0;
    std::array<std::uint8_t, 3> version{};
    const Sample cmdInput = Repeat(
        Repeats, [] {}, [&value] { CmdPortRead(value); }, [] { return true; });
    const Sample cmdFirmware = Repeat(
        Repeats, [] {}, [&version] { CmdFirmwareVersion(version); }, [] { return true; });
    Note(Format("CmdPortRead alone %.2f ms, CmdFirmwareVersion alone %.2f ms (wire %.2f and "
                "%.2f ms); the repaint before each %.2f ms",
                Median(cmdInput.ms), Median(cmdFirmware.ms), WireMs(ReadInputBytes),
                WireMs(FirmwareBytes), repaintMs));
}

// TELL: polls in whole 200 ms steps from the request; the step in which its
// 7 bytes land sees the count grow, the next one sees it quiet, and there it
// ends. Measured from the click to the moment the handler writes the
// position (right after CmdTell has returned); the click's repaint before the
// request is part of the offset.
void TellSteps(TForm1& form) {
    const std::uint8_t handle = form.SelectedHandle;
    CmdCloseFile(handle, {});
    form.ParameterEdit1->setText(QStringLiteral("DATA.BIN"));
    form.OPENButton->click();
    const double stepEnd = (std::floor(WireMs(TellBytes) / PollStepMs) + 2) * PollStepMs;
    std::vector<double> offsets;
    std::vector<double> totals;
    bool allGood = true;
    for (int i = 0; i < 5; ++i) {
        CmdSeek(handle, 1000 + i, 0);
        form.ParameterEdit1->setText(QStringLiteral("x"));
        Settle();
        std::optional<Clock::time_point> told;
        auto c = QObject::connect(form.ParameterEdit1, &QLineEdit::textChanged,
                                  [&told] { told = told.value_or(Clock::now()); });
        const auto t0 = Clock::now();
        form.TELLButton->click();
        const auto t1 = Clock::now();
        QObject::disconnect(c);
        const bool good = StatusIs(form, "Status: Command OK") &&
                          form.ParameterEdit1->text() == QString::number(1000 + i) && told;
        allGood = allGood && good;
        offsets.push_back(told ? MsOf(*told - t0) - stepEnd : 1e9);
        totals.push_back(MsOf(t1 - t0));
    }
    std::vector<double> alone;
    for (int i = 0; i < 5; ++i) {
        const auto t0 = Clock::now();
        CmdTell(handle);
        alone.push_back(MsOf(Clock::now() - t0) - stepEnd);
    }
    CmdCloseFile(handle, {});
    Note(Format("offsets %+.1f %+.1f %+.1f %+.1f %+.1f ms; CmdTell alone ends at step end %+.1f ms",
                offsets[0], offsets[1], offsets[2], offsets[3], offsets[4], Median(alone)));
    const double worst = *std::max_element(offsets.begin(), offsets.end(), [](double a, double b) {
        return std::abs(a) < std::abs(b);
    });
    Add("5c TELL, paced",
        Format("polling ended at step end %+.1f ms (worst of 5; %.1f ms in all)", worst,
               Median(totals)),
        "within 5 ms of the step end", allGood && std::abs(worst) <= 5);
    if (!allGood) {
        Note("TELL did not tell the position sought");
    }
}

} // namespace

void PacedCommands(TForm1& form) {
    Group("Single commands on the paced line (tolvane-sim --pace --baud 115200)");
    Sim sim({"--pace", "--baud", "115200"});
    if (SerialOpen(sim.path(), "115200,N,8,1") == 0) {
        Die("cannot open " + sim.path());
    }
    form.EnableButtons();   // the buttons click only when enabled
    form.ListBox1->clear(); // a long list from an earlier figure would be repainted each time
    form.MOUNTButton->click();
    if (!StatusIs(form, "Status: Command OK")) {
        Die("MOUNT failed on the paced simulator");
    }
    const double repaintMs = MedianRepaintMs(form);
    ShortCommands(form, repaintMs);
    FixedAnswers(form, repaintMs);
    TellSteps(form);
    SerialClose();
}

void UploadWithDeviceDelay(TForm1& form, const fs::path& dir) {
    Group("Upload with a device delay (tolvane-sim --pace --baud 115200 --delay 1:2)");
    constexpr double DeviceMs = 2;
    Sim sim({"--pace", "--baud", "115200", "--delay", "1:2", "--card-size", "4194304"});
    OpenAndMount(form, sim);
    constexpr std::uint64_t Bytes = 128 * 1024;
    constexpr double Chunks = Bytes / 512;
    const fs::path file = dir / "UPDELAY.BIN";
    WriteFile(file, Bytes);
    Settle();
    const WindowUpload upload = UploadThroughWindow(form, file);
    const double took = MsOf(upload.took);
    const bool uploaded = upload.ok;
    fs::remove(file);
    // OPEN, the chunks and CLOSE: each crosses the wire both ways, and the
    // device takes its time before each answer.
    const double wire = WireMs(OpenBytes + Chunks * WriteChunkBytes + CloseBytes);
    const double device = DeviceMs * (Chunks + 2);
    const double share = (wire + device) / took;
    Add("1b upload 128 KiB, 2 ms device delay",
        Format("%.0f ms = %.4f of wire + device %.0f ms", took, share, wire + device),
        ">= 0.97 of wire + device", uploaded && share >= 0.97);
    Note(Format("wire %.0f ms, device %.0f ms, the console's own %.0f ms%s", wire, device,
                took - wire - device, uploaded ? "" : "; UPLOAD FAILED"));
    SerialClose();
}
