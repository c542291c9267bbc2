// The window on a line that dies and comes back, a port that another program
// holds, and a device that sends markup and format directives as names.
#include "ChildProcess.h"
#include "Measure.h"
#include "Simulator.h"
#include "WindowTestSupport.h"

#include <QSpinBox>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// port_opener (PortOpener.cpp) as a child process with its input and output
// on pipes.
class Opener {
  public:
    Opener(const char* mode, const std::string& device)
        : child_({TOLVANE_PORT_OPENER, mode, device}, Pipes()) {}
    ~Opener() { finish(); }

    // The first line the opener printed.
    std::string line() { return child_.readLine(30s).value_or(""); }
    // Closes its input and returns its exit code.
    int finish() {
        child_.closeInput();
        const int code = child_.waitExit(std::chrono::hours(1)).value_or(-1);
        child_.closeOutput();
        return code;
    }

  private:
    static ChildOptions Pipes() {
        ChildOptions options;
        options.in = ChildOptions::Stream::Pipe;
        return options;
    }
    ChildProcess child_;
};

} // namespace

class SimulatorWindow : public WindowTest {
  protected:
    void start(const tolvane::sim::Options& options, const std::string& com1 = {}) {
        device = std::make_unique<tolvane::sim::Simulator>(options);
        ASSERT_TRUE(device->start());
        createWindow(com1.empty() ? device->path() : com1);
    }
    void TearDown() override {
        WindowTest::TearDown();
        device.reset();
    }
    void waitForHangUp() {
        ASSERT_TRUE(Eventually([&] { return device->faultCounts().hangUps == 1; }, 3000ms));
    }
    std::unique_ptr<tolvane::sim::Simulator> device;
};

// ---------------------------------------------------------------------------
// No spin: a dead line costs no more CPU than a silent one.

class NoSpin : public SimulatorWindow {
  protected:
    struct Cost {
        double wallMs;
        double cpuMs;
    };
    // A reply wait (PING), a fixed wait and a reply wait (FIRMWARE), a
    // polling wait (DIR). The handlers are called directly: after a click
    // the window closes a port whose line is dead, and these waits are to be
    // measured on one.
    Cost waitThroughCommands() {
        const auto start = Clock::now();
        const double cpu = ProcessCpuMs();
        for (auto handler :
             {&TForm1::PingButtonClick, &TForm1::FIRMWAREButtonClick, &TForm1::DIRButtonClick}) {
            (form.get()->*handler)();
            EXPECT_EQ(status(), "Status: Command ERROR");
        }
        EXPECT_TRUE(SerialIsOpen());
        return {MsSince(start), ProcessCpuMs() - cpu};
    }
};

TEST_F(NoSpin, WaitingOnAHungUpLineCostsNoMoreCpuThanOnASilentLine) {
    tolvane::sim::Options silent;
    silent.faults.dropReply = 1;
    start(silent);
    openPort();
    const Cost quiet = waitThroughCommands();

    TearDown();
    tolvane::sim::Options pulled;
    pulled.faults.hangUpAfter = 1;
    start(pulled);
    openPort();
    click("PingButton");
    ASSERT_EQ(status(), "Status: Command OK");
    waitForHangUp();
    const Cost dead = waitThroughCommands();

    std::printf("no-spin: silent line %.0f ms wall, %.1f ms CPU (%.2f%%); hung-up line %.0f ms "
                "wall, %.1f ms CPU (%.2f%%)\n",
                quiet.wallMs, quiet.cpuMs, 100 * quiet.cpuMs / quiet.wallMs, dead.wallMs,
                dead.cpuMs, 100 * dead.cpuMs / dead.wallMs);
    // A silent line waits out its limits, asleep: a spinning wait would burn
    // the whole wall time ...
    EXPECT_GT(quiet.wallMs, 8500);
    EXPECT_LT(quiet.cpuMs, 0.05 * quiet.wallMs);
    // ... and on a dead line no frame can be written, so each command fails
    // at once, spinning no more than on the silent line.
    EXPECT_LT(dead.wallMs, 1500);
    EXPECT_LT(dead.cpuMs, 2 * quiet.cpuMs + 50);
}

// ---------------------------------------------------------------------------
// Recovery: the adapter is pulled and plugged back in under the same name.

TEST_F(SimulatorWindow, AfterTheDeviceComesBackANewPortNumberAndOpenSerialWorkAgain) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string link = dir.filePath("tolvane").toStdString();
    tolvane::sim::Options options;
    options.link = link;
    options.faults.hangUpAfter = 2;
    options.faults.comeBackAfter = 300ms;
    start(options, link);
    openPort();
    const std::string before = device->path();
    click("MOUNTButton");
    ASSERT_EQ(status(), "Status: Command OK");
    click("PingButton");
    ASSERT_EQ(status(), "Status: Command OK");
    waitForHangUp();

    click("DIRButton"); // the line is dead
    EXPECT_EQ(status(), "Status: Command ERROR");
    // The window has closed the gone port itself (the pseudo-terminal's
    // number may then be given to the new one).
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    ASSERT_TRUE(Eventually([&] { return device->faultCounts().comeBacks == 1; }, 3000ms));

    form->CSpinEdit1->setValue(2);
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_FALSE(form->PingButton->isEnabled());
    form->CSpinEdit1->setValue(1);
    ASSERT_TRUE(form->OPENSERIALButton->isEnabled());
    openPort();
    EXPECT_EQ(SerialResolvePort("COM1"), link);

    click("PingButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(lines().last(), "Ping ok");
    click("MOUNTButton");
    EXPECT_EQ(status(), "Status: Command OK");
    click("DIRButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_GE(lines().size(), 3);
    std::printf("recovery: hang-ups %zu, come-backs %zu, %s -> %s, PING ok after reopen\n",
                device->faultCounts().hangUps, device->faultCounts().comeBacks, before.c_str(),
                device->path().c_str());
}

// ---------------------------------------------------------------------------
// A pulled cable: the window closes the port of a device that went away and
// opens it again once it is back. The simulator runs as a program of its own.

namespace {

// tolvane-sim as a program of its own, its output on a pipe.
class SimulatorProgram {
  public:
    explicit SimulatorProgram(std::vector<std::string> arguments) : child_(Argv(arguments)) {}
    ~SimulatorProgram() { child_.stop(); }
    // The next path it prints: the first at start, then one for each come-back.
    std::string nextPath(std::chrono::milliseconds limit = 5000ms) {
        return child_.readLine(limit).value_or("");
    }

  private:
    static std::vector<std::string> Argv(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), TOLVANE_SIM_PROGRAM);
        arguments.emplace_back("--quiet");
        return arguments;
    }
    ChildProcess child_;
};

} // namespace

class PulledCable : public WindowTest {};

TEST_F(PulledCable, TheWindowClosesAGonePortAndOpensItAgainWhenTheDeviceIsBack) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString link = dir.filePath("tolvane");
    SimulatorProgram simulator(
        {"--link", link.toStdString(), "--hang-up-after", "2", "--come-back-after", "300"});
    const std::string first = simulator.nextPath();
    ASSERT_FALSE(first.empty());
    createWindow(link.toStdString());
    openPort();
    click("MOUNTButton");
    ASSERT_EQ(status(), "Status: Command OK");
    click("PingButton"); // the second request; the cable is pulled after its answer
    ASSERT_EQ(status(), "Status: Command OK");

    click("DIRButton");
    // The command ends as it would on a silent line, then the port is closed.
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_TRUE(form->OPENSERIALButton->isEnabled());
    const QWidget* const commands[] = {form->PingButton, form->DIRButton, form->MOUNTButton,
                                       form->BAUDRATEButton, form->FileHandleRadioButton1};
    for (const QWidget* command : commands) {
        EXPECT_FALSE(command->isEnabled()) << command->objectName().toStdString();
    }
    ASSERT_FALSE(lines().isEmpty());
    EXPECT_EQ(lines().last(), QStringLiteral("COM1: %1 went away").arg(link));
    EXPECT_EQ(lines().count(lines().last()), 1);

    const std::string back = simulator.nextPath();
    ASSERT_FALSE(back.empty()) << "the device did not come back";
    openPort();
    click("PingButton");
    EXPECT_EQ(status(), "Status: Command OK");
    EXPECT_EQ(lines().last(), "Ping ok");
    std::printf("pulled cable: %s went away, back as %s, PING ok after OPEN SERIAL\n",
                first.c_str(), back.c_str());
}

TEST_F(PulledCable, ASilentDeviceLeavesThePortOpen) {
    SimulatorProgram simulator({"--drop", "1"});
    const std::string path = simulator.nextPath();
    ASSERT_FALSE(path.empty());
    createWindow(path);
    openPort();
    click("PingButton");
    EXPECT_EQ(status(), "Status: Command ERROR");
    EXPECT_TRUE(SerialIsOpen());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Open");
    EXPECT_TRUE(form->PingButton->isEnabled());
    EXPECT_FALSE(form->OPENSERIALButton->isEnabled());
    EXPECT_EQ(lines(), QStringList{"Ping failed"});
}

// ---------------------------------------------------------------------------
// Exclusive use, for root and for a normal user.

TEST_F(SimulatorWindow, ASecondOpenerOfTheConsolesPortIsRefused) {
    start({});
    openPort();
    {
        Opener second("serial", device->path());
        const std::string said = second.line();
        EXPECT_EQ(second.finish(), 0) << said;
        EXPECT_EQ(said.rfind("refused: busy", 0), 0u) << said;
        std::printf("exclusive (uid %d): a second SerialOpen: \"%s\"\n", geteuid(), said.c_str());
    }
    {
        // Root passes the console's TIOCEXCL and is stopped by its flock; a
        // normal user is refused earlier, by open() itself.
        Opener terminal("flock", device->path());
        const std::string said = terminal.line();
        EXPECT_EQ(terminal.finish(), 1) << said;
        const std::string byLock = std::string("refused: ") + std::strerror(EWOULDBLOCK);
        const std::string byOpen = std::string("cannot open: ") + std::strerror(EBUSY);
        EXPECT_TRUE(said == byLock || said == byOpen) << said;
        std::printf("exclusive (uid %d): a terminal program's flock: \"%s\"\n", geteuid(),
                    said.c_str());
    }
    click("PingButton"); // the console's port is untouched
    EXPECT_EQ(status(), "Status: Command OK");
}

TEST_F(SimulatorWindow, OpenSerialOnAPortAnotherProgramHoldsShowsWhy) {
    start({});
    Opener holder("flock", device->path());
    ASSERT_EQ(holder.line(), "held");
    click("OPENSERIALButton");
    EXPECT_FALSE(SerialIsOpen());
    EXPECT_EQ(form->PortLabel->text(), "Serial Port Closed");
    EXPECT_FALSE(form->PingButton->isEnabled());
    ASSERT_FALSE(lines().isEmpty());
    const QString reason = lines().last();
    EXPECT_EQ(reason, QStringLiteral("COM1: %1 is busy; another program has the port open")
                          .arg(QString::fromStdString(device->path())));
    std::printf("exclusive (uid %d): the window says \"%s\"\n", geteuid(), qPrintable(reason));

    EXPECT_EQ(holder.finish(), 0);
    openPort(); // the port is free again
    click("PingButton");
    EXPECT_EQ(status(), "Status: Command OK");
}

// ---------------------------------------------------------------------------
// Plain text: nothing the device sends is read as markup or a format.

class PlainText : public PeerWindowTest {};

TEST_F(PlainText, EveryLabelOfTheWindowIsPlainText) {
    const QList<QLabel*> labels = form->findChildren<QLabel*>();
    ASSERT_GE(labels.size(), 5);
    for (const QLabel* label : labels) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    }
}

namespace {

Bytes DirEntry(std::string_view name11, std::uint8_t attr, std::uint32_t size) {
    Bytes e(32, 0);
    std::copy(name11.begin(), name11.end(), e.begin());
    e[11] = attr;
    const std::uint16_t time = (14 << 11) | (5 << 5);
    const std::uint16_t date = ((2006 - 1980) << 9) | (1 << 5) | 26;
    for (std::size_t at : {14u, 22u}) {
        e[at] = time & 0xFF;
        e[at + 1] = time >> 8;
        e[at + 2] = date & 0xFF;
        e[at + 3] = date >> 8;
    }
    for (int i = 0; i < 4; ++i) {
        e[28 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    return e;
}

} // namespace

TEST_F(PlainText, MarkupAndFormatDirectivesFromTheDeviceShowAsSent) {
    const Bytes answer =
        Concat({DirEntry("<b>%s%n    ", 0x08, 0), DirEntry("<I>%N   %S<", 0x20, 42),
                DirEntry("%1%2<br>   ", 0x10, 0), ReplyOk});
    clickAgainst("DIRButton", {{answer}});
    EXPECT_EQ(status(), "Status: Command OK");
    const QStringList shown = lines();
    ASSERT_EQ(shown.size(), 4);
    EXPECT_EQ(shown[0], QString::fromLatin1("Datentr\xE4gername: <b>%s%n "));
    EXPECT_EQ(shown[2], "26. 1.2006  14: 5       <I>%N   .%S<  42  ");
    EXPECT_EQ(shown[3], "26. 1.2006  14: 5  DIR  %1%2<br>     ");
    // A double-click on the file sends its name back byte for byte.
    ScriptedDevice device(peer, {{ReplyOk}, {ReplyOk}, {Concat({Text("%n%s<b>"), ReplyOk})}});
    doubleClickLine(2);
    const std::vector<Bytes> frames = device.frames();
    ASSERT_EQ(frames.size(), 3u);
    ASSERT_GE(frames[0].size(), 19u);
    EXPECT_EQ(frames[0][0], 0x02); // OPEN
    EXPECT_EQ(Bytes(frames[0].begin() + 8, frames[0].begin() + 19), Text("<I>%N   %S<"));
    EXPECT_EQ(status(), "Status: Command OK");
    ASSERT_EQ(lines().size(), 1);
    EXPECT_TRUE(lines()[0].endsWith("%n%s<b>")) << lines()[0].toStdString();
}
