// The request frames of every window action and every tolvane command,
// against the recordings in this folder: what the console sends stays what
// it sent when they were taken. TOLVANE_RECORD_FRAMES=1 takes them afresh.
//
// The device answers every request as a card with one file (DATA.BIN, 700
// bytes) and one directory (SUB) would, so that each action runs its whole
// normal path; a few rows refuse one request where a sequence goes on
// differently after a refusal.
#include "ChildProcess.h"
#include "Recording.h"
#include "WindowTestSupport.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

const std::string WindowRecording = TOLVANE_FRAMES_DIR "/window-frames.txt";
const std::string TolvaneRecording = TOLVANE_FRAMES_DIR "/tolvane-frames.txt";

// This is a printf format with one %s, so a literal percent sign added here has to be doubled.
// ReadRecording skips the heading's lines, so rewording it doesn't make a comparison fail.
const char* const Heading =
    "The request frames %s sends, one block per action: \"> \" a frame (\"@115200\"\n"
    "when the line was not at 9600), \"< \" the test device's answer, \"= \" the outcome.\n"
    "A date and time field holding the clock reads \"ss mm hh DD MM YY YY\", the\n"
    "frame's check byte then \"ck\". Written by recorded_frames_tests with\n"
    "TOLVANE_RECORD_FRAMES=1; see RecordedFramesTest.cpp.";

std::string HeadingFor(const char* who) {
    char text[1024];
    std::snprintf(text, sizeof text, Heading, who);
    return text;
}

// A fresh directory with the files a transfer sends: up.bin (600 bytes) and
// the script check.tolvane.
class Workspace {
  public:
    Workspace() {
        // mkdtemp overwrites the X characters in place, so the pattern has to be a writable array
        // and not a pointer to a literal. Each Workspace gets a directory of its own, which lets
        // runs go on side by side.
        char pattern[] = "/tmp/tolvane-frames-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = pattern;
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // written out in full before an action can open them.
        std::ofstream(path("up.bin"), std::ios::binary) << CardData().substr(0, 600);
        std::ofstream(path("check.tolvane")) << "# a unit check\nmount\nls\nunmount\n";
    }
    ~Workspace() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

std::string ReadAll(const std::string& path) {
    // A file that can't be opened gives an empty string, just as an empty file does. A caller who
    // needs to tell them apart has to ask the file system, as RunCommand does.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

struct WindowAction {
    // Heads the block in the recording. Blocks are looked up by this text, so it has to be unique
    // within the table, and the last test spells it out again for the rows it pairs.
    std::string name;
    std::function<void()> act;
    std::vector<Refusal> refusals = {};
    // Run first against a device of its own, not recorded (a listing to
    // double-click in).
    std::function<void()> prepare = {};
};

// The window and the peer stay the same for the whole table, while each run gets a new
// AnsweringDevice. What the window remembers therefore carries over from row to row; what the
// device counts or stores does not.
class RecordedWindowFrames : public PeerWindowTest {
  protected:
    Block run(const WindowAction& action) {
        // The inner scope matters: the preparing device joins its thread there, before the
        // recorded device starts. Two devices alive on one peer would both read from it and split
        // the frames between them. The new device also counts from zero, so a refusal of the first
        // OPEN means the first one within the action itself.
        if (action.prepare) {
            AnsweringDevice device(peer);
            action.prepare();
        }
        // The clock is read before the first frame and again after the last one. FrameTokens hides
        // a date and time field only when it lies between these two moments, give or take a
        // second.
        const std::time_t from = std::time(nullptr);
        AnsweringDevice device(peer, action.refusals);
        action.act();
        const std::vector<Exchanged> exchanged = device.finish();
        const std::string outcome = (status() + "; " + form->PortLabel->text()).toStdString();
        return MakeBlock(action.name, exchanged, from, std::time(nullptr), outcome);
    }
    std::function<void()> clickOn(const char* name) {
        return [this, name] { click(name); };
    }
    std::function<void()> withEdit(QLineEdit* edit, const char* text, const char* name) {
        return [this, edit, text, name] {
            edit->setText(QString::fromLatin1(text));
            click(name);
        };
    }
    std::function<void()> withParameters(const char* first, const char* second, const char* name) {
        // The fields are filled when the row runs, not when the table is built, because several
        // rows share them. An empty second argument has an effect too: after the RENAMEButton row
        // it clears the "b.txt" left in the second field.
        return [this, first, second, name] {
            form->ParameterEdit2->setText(QString::fromLatin1(second));
            form->ParameterEdit1->setText(QString::fromLatin1(first));
            click(name);
        };
    }
    // A double-click on the listing's line that holds `text`.
    std::function<void()> doubleClickOn(const char* text) {
        return [this, text] {
            const QStringList shown = lines();
            const auto row = std::find_if(shown.begin(), shown.end(), [&](const QString& line) {
                return line.contains(QString::fromLatin1(text));
            });
            // ASSERT_NE returns from this lambda only. The test is marked as failed and nothing is
            // clicked, but run() still finishes its block and the table goes on.
            ASSERT_NE(row, shown.end()) << text << " not listed";
            doubleClickLine(static_cast<int>(row - shown.begin()));
        };
    }
};

} // namespace

TEST_F(RecordedWindowFrames, EveryWindowActionSendsTheRecordedFrames) {
    Workspace files;
    // Has to live until the rows have run, because the dialog function installed by the first
    // WRITEButton row reads it through a reference.
    const QString upload = QString::fromStdString(files.path("up.bin"));
    const auto listed = clickOn("DIRButton");
    // The order of the rows is part of the test, since they share one window. The READButton row
    // for Filehandle 3 relies on the row before it having selected that handle, the later
    // WRITEButton rows use the dialog function set by the first, and "PingButton at 115200" needs
    // the BAUDRATEButton row just ahead of it. Moving or removing a row can change the frames of
    // those that follow.
    const WindowAction actions[] = {
        {"window OPENSERIALButton", clickOn("OPENSERIALButton")},
        {"window PingButton", clickOn("PingButton")},
        {"window FIRMWAREButton", clickOn("FIRMWAREButton")},
        {"window MOUNTButton", clickOn("MOUNTButton")},
        {"window UNMOUNTButton", clickOn("UNMOUNTButton")},
        {"window CARDSTATUSButton", clickOn("CARDSTATUSButton")},
        {"window FORMATButton", clickOn("FORMATButton")},
        {"window CONNECTButton", clickOn("CONNECTButton")},
        {"window DISCONNECTButton", clickOn("DISCONNECTButton")},
        {"window CARDAVAILABLEButton", clickOn("CARDAVAILABLEButton")},
        {"window CARDNOTAVAILABLEButton", clickOn("CARDNOTAVAILABLEButton")},
        {"window WRITEENABLEButton", clickOn("WRITEENABLEButton")},
        {"window WRITEDISABLEButton", clickOn("WRITEDISABLEButton")},
        {"window INITDISPLAYButton", clickOn("INITDISPLAYButton")},
        {"window CLEARDISPLAYButton", clickOn("CLEARDISPLAYButton")},
        {"window DISPLAYONButton", clickOn("DISPLAYONButton")},
        {"window DISPLAYOFFButton", clickOn("DISPLAYOFFButton")},
        {"window DISPLAYWRITEButton", clickOn("DISPLAYWRITEButton")},
        {"window DISPLAYWRITEButton, the first line refused",
         clickOn("DISPLAYWRITEButton"),
         {{0x64, 1}}},
        {"window DIRECTIONButton 255", withEdit(form->DirectionEdit, "255", "DIRECTIONButton")},
        {"window PULLUPButton 258", withEdit(form->PullUpEdit, "258", "PULLUPButton")},
        {"window WRITEOUTPUTButton 513",
         withEdit(form->WriteOutputEdit, "513", "WRITEOUTPUTButton")},
        {"window READINPUTButton", clickOn("READINPUTButton")},
        {"window CHANGEDIRButton sub", withParameters("sub", "", "CHANGEDIRButton")},
        {"window CHANGEDIRButton ..", withParameters("..", "", "CHANGEDIRButton")},
        {"window CREATEDIRButton logs", withParameters("logs", "", "CREATEDIRButton")},
        {"window RENAMEButton a.txt b.txt", withParameters("a.txt", "b.txt", "RENAMEButton")},
        {"window REMOVEButton old.txt", withParameters("old.txt", "", "REMOVEButton")},
        {"window OPENButton data.bin", withParameters("data.bin", "", "OPENButton")},
        {"window SEEKButton 100", withParameters("100", "", "SEEKButton")},
        {"window TELLButton", clickOn("TELLButton")},
        {"window READButton", clickOn("READButton")},
        {"window READButton, refused", clickOn("READButton"), {{0x06}}},
        {"window CLOSEButton", clickOn("CLOSEButton")},
        {"window OPENButton data.bin, Filehandle 3",
         [this] {
             click("FileHandleRadioButton3");
             form->ParameterEdit1->setText("data.bin");
             click("OPENButton");
         }},
        {"window READButton, Filehandle 3", clickOn("READButton")},
        {"window CLOSEButton, Filehandle 3",
         [this] {
             // CLOSE is clicked while Filehandle 3 is still selected. Only then does the row go
             // back to Filehandle 1, which the later rows start from.
             click("CLOSEButton");
             click("FileHandleRadioButton1");
         }},
        {"window DIRButton", listed},
        {"window DIRButton, refused", listed, {{0x0B}}},
        {"window ListBox1 double-click on DATA.BIN", doubleClickOn("DATA"), {}, listed},
        {"window ListBox1 double-click on DATA.BIN, OPEN refused",
         doubleClickOn("DATA"),
         {{0x02}},
         listed},
        {"window ListBox1 double-click on DATA.BIN, SEEK refused",
         doubleClickOn("DATA"),
         {{0x08}},
         listed},
        {"window ListBox1 double-click on SUB", doubleClickOn("SUB"), {}, listed},
        {"window ListBox1 double-click on the label", doubleClickOn("KORVE"), {}, listed},
        {"window WRITEButton up.bin",
         [&] {
             // This function stays installed for the WRITEButton rows that follow, which click
             // without setting it again.
             form->OpenDialog1 = [&] { return upload; };
             click("WRITEButton");
         }},
        {"window WRITEButton up.bin, the first WRITE refused", clickOn("WRITEButton"), {{0x07, 1}}},
        {"window WRITEButton up.bin, the second WRITE refused",
         clickOn("WRITEButton"),
         {{0x07, 2}}},
        {"window WRITEButton up.bin, OPEN refused", clickOn("WRITEButton"), {{0x02}}},
        {"window WRITEButton up.bin, CLOSE refused", clickOn("WRITEButton"), {{0x03}}},
        {"window WRITEButton, the dialog cancelled",
         [&] {
             // An empty path stands for the cancelled dialog. This function captures nothing, so
             // from here on the window no longer holds one that refers to the local upload.
             form->OpenDialog1 = [] { return QString(); };
             click("WRITEButton");
         }},
        {"window BAUDRATEButton", clickOn("BAUDRATEButton")},
        {"window PingButton at 115200", clickOn("PingButton")},
        {"window BAUDRATEButton, PING refused at 9600", clickOn("BAUDRATEButton"), {{0xA2, 1}}},
        {"window BAUDRATEButton, SET BAUD RATE refused", clickOn("BAUDRATEButton"), {{0xA1}}},
    };
    std::vector<Block> blocks;
    for (const WindowAction& action : actions) {
        SCOPED_TRACE(action.name);
        blocks.push_back(run(action));
    }
    // All blocks are compared in one call, so a single failure shows each row that differs. When
    // recording, the call writes the file and returns an empty string, and the test passes without
    // comparing.
    const std::string diff =
        CompareWithRecording(WindowRecording, HeadingFor("the window"), blocks);
    if (!diff.empty()) {
        ADD_FAILURE() << diff;
    }
}

namespace {

struct CommandRun {
    std::vector<std::string> args; // "{dir}/" is the run's workspace
    // Tells apart rows with the same arguments, such as ls accepted and ls refused. With equal
    // names, one block would hide the other in the comparison.
    std::string note = "";
    std::vector<Refusal> refusals = {};
};

std::string NameOf(const CommandRun& run) {
    // The arguments are used as the table has them, so "{dir}" stays in the name and the random
    // directory doesn't reach it. A row for cd can give "tolvane cd SUB/DEEPER, the second
    // refused".
    std::string name = "tolvane";
    for (const std::string& arg : run.args) {
        name += " " + arg;
    }
    return run.note.empty() ? name : name + ", " + run.note;
}

// tolvane with the run's arguments against an answering device.
Block RunCommand(const CommandRun& run) {
    // Files, pseudo-terminal, device and child process all belong to this one call, which lets the
    // test run it on several threads. The device is declared after the peer, so it is destroyed,
    // its thread joined, before the peer goes away.
    Workspace files;
    PtyPeer peer;
    std::vector<std::string> argv{TOLVANE_CLI_PROGRAM, "--port", peer.path()};
    for (std::string arg : run.args) {
        if (arg.starts_with("{dir}/")) {
            // Skips the five characters of "{dir}" and keeps the slash: "{dir}/up.bin" becomes the
            // directory followed by "/up.bin".
            arg = files.dir() + arg.substr(5);
        }
        argv.push_back(arg);
    }
    ChildOptions options;
    options.unset = {"TOLVANE_PORT", "TOLVANE_BAUD"};
    // The same frames as the window's unless a row asks for a rate: the
    // console's own way, at 9600 with no PING ahead of the command.
    if (std::find(run.args.begin(), run.args.end(), "--baud") == run.args.end()) {
        options.env = {"TOLVANE_BAUD=9600"};
    }
    const std::time_t from = std::time(nullptr);
    AnsweringDevice device(peer, run.refusals);
    const ProgramResult result = RunProgram(argv, "", options, std::chrono::seconds(60));
    const std::vector<Exchanged> exchanged = device.finish();
    std::string outcome = "exit " + std::to_string(result.status);
    // The search uses the unexpanded arguments. Existence is tested before the content because
    // ReadAll can't show a missing file; one that exists but is empty reads ", out holds 0 other
    // bytes".
    if (std::find(run.args.begin(), run.args.end(), "{dir}/out") != run.args.end()) {
        const std::string got = ReadAll(files.path("out"));
        outcome += !fs::exists(files.path("out")) ? ", no out"
                   : got == CardData()
                       ? ", out holds DATA.BIN"
                       : ", out holds " + std::to_string(got.size()) + " other bytes";
    }
    return MakeBlock(NameOf(run), exchanged, from, std::time(nullptr), outcome);
}

} // namespace

TEST(RecordedTolvaneFrames, EveryTolvaneCommandSendsTheRecordedFrames) {
    const CommandRun runs[] = {
        {{"ping"}},
        {{"ping"}, "refused", {{0xA2}}},
        {{"firmware"}},
        {{"mount"}},
        {{"unmount"}},
        {{"status"}},
        {{"--json", "status"}},
        {{"format", "KORVE", "--yes"}},
        {{"ls"}},
        {{"ls"}, "refused", {{0x0B}}},
        {{"cd", "sub"}},
        {{"cd", ".."}},
        {{"cd", "SUB/DEEPER"}},
        {{"cd", "SUB/DEEPER"}, "the second refused", {{0x05, 2}}},
        {{"mkdir", "logs"}},
        {{"mkdir", "SUB/NEW"}},
        {{"rm", "old.txt"}},
        {{"rm", "SUB/OLD.TXT"}},
        {{"mv", "a.txt", "b.txt"}},
        {{"mv", "SUB/A.TXT", "B.TXT"}},
        {{"get", "data.bin", "{dir}/out"}},
        {{"get", "SUB/DATA.BIN", "{dir}/out"}},
        {{"get", "nosuch.bin", "{dir}/out"}},
        {{"get", "data.bin", "{dir}/out"}, "the first OPEN refused", {{0x02, 1}}},
        {{"get", "data.bin", "{dir}/out"}, "OPEN refused", {{0x02}}},
        {{"get", "data.bin", "{dir}/out"}, "the second READ refused", {{0x06, 2}}},
        {{"get", "data.bin", "{dir}/out"}, "CLOSE refused", {{0x03}}},
        {{"put", "{dir}/up.bin"}},
        {{"put", "{dir}/up.bin", "SUB/UP.BIN"}},
        {{"put", "{dir}/up.bin"}, "the first OPEN refused", {{0x02, 1}}},
        {{"put", "{dir}/up.bin"}, "OPEN refused", {{0x02}}},
        {{"put", "{dir}/up.bin"}, "the first WRITE refused", {{0x07, 1}}},
        {{"put", "{dir}/up.bin"}, "the second WRITE refused", {{0x07, 2}}},
        {{"put", "{dir}/up.bin"}, "CLOSE refused", {{0x03}}},
        {{"close"}},
        {{"close", "2"}},
        {{"close", "0"}},
        {{"usb", "connect"}},
        {{"usb", "disconnect"}},
        {{"usb", "available"}},
        {{"usb", "unavailable"}},
        {{"usb", "write-enable"}},
        {{"usb", "write-disable"}},
        {{"display", "init"}},
        {{"display", "clear"}},
        {{"display", "on"}},
        {{"display", "off"}},
        {{"display", "write"}},
        {{"display", "write"}, "the first line refused", {{0x64, 1}}},
        {{"display", "write", "UNIT OK", "KORVE"}},
        {{"io", "direction", "255"}},
        {{"io", "pullup", "258"}},
        {{"io", "write", "513"}},
        {{"io", "read"}},
        {{"--baud", "115200", "ping"}},
        {{"--baud", "115200", "ping"}, "found at 9600 (the PING at 115200 refused)", {{0xA2, 1}}},
        {{"--baud", "115200", "ping"}, "SET BAUD RATE refused", {{0xA2, 1}, {0xA1}}},
        {{"--baud", "auto", "ping"}},
        {{"--baud", "auto", "ping"}, "found at 115200 (the PING at 9600 refused)", {{0xA2, 1}}},
        {{"--trace", "{dir}/trace.txt", "mount"}},
        {{"run", "{dir}/check.tolvane"}},
        {{"run", "{dir}/check.tolvane"}, "ls refused", {{0x0B}}},
        {{"run", "{dir}/check.tolvane", "--keep-going"}, "ls refused", {{0x0B}}},
    };
    // Eight at a time, each on a pseudo-terminal of its own.
    std::vector<Block> blocks(std::size(runs));
    constexpr std::size_t AtOnce = 8;
    for (std::size_t first = 0; first < std::size(runs); first += AtOnce) {
        std::vector<std::future<Block>> running;
        // The smaller bound matters in the last batch: the 63 rows give batches starting at 0, 8
        // and so on up to 56, and that one holds only 7.
        for (std::size_t i = first; i < std::min(first + AtOnce, std::size(runs)); ++i) {
            // The async policy forces a thread per run; the default policy may put a run off until
            // get() and so do them one by one. The index is captured by value because the loop
            // changes it.
            running.push_back(
                std::async(std::launch::async, [&runs, i] { return RunCommand(runs[i]); }));
        }
        for (std::size_t i = 0; i < running.size(); ++i) {
            // get() waits for the run and passes on an exception it threw. Storing by index keeps
            // the blocks in table order, whichever run ends first, and the next batch starts only
            // when this one is done.
            blocks[first + i] = running[i].get();
        }
    }
    const std::string diff = CompareWithRecording(TolvaneRecording, HeadingFor("tolvane"), blocks);
    if (!diff.empty()) {
        ADD_FAILURE() << diff;
    }
}

// For the same operation the window and tolvane send the same frames: the
// two recordings, each checked against the code above, agree block by block.
TEST(RecordedFrames, TheWindowAndTolvaneSendTheSameFramesForTheSameOperation) {
    // Each entry pairs one or more window blocks, joined in the order given, with one tolvane
    // block. Answers and outcomes are left out of the comparison. That is why the last entry can
    // match although tolvane's first PING is refused and the window's is accepted: the frames sent
    // are the same.
    const std::vector<std::pair<std::vector<std::string>, std::string>> same = {
        {{"window PingButton"}, "tolvane ping"},
        {{"window FIRMWAREButton"}, "tolvane firmware"},
        {{"window MOUNTButton"}, "tolvane mount"},
        {{"window UNMOUNTButton"}, "tolvane unmount"},
        {{"window CARDSTATUSButton"}, "tolvane status"},
        {{"window FORMATButton"}, "tolvane format KORVE --yes"},
        {{"window CONNECTButton"}, "tolvane usb connect"},
        {{"window DISCONNECTButton"}, "tolvane usb disconnect"},
        {{"window CARDAVAILABLEButton"}, "tolvane usb available"},
        {{"window CARDNOTAVAILABLEButton"}, "tolvane usb unavailable"},
        {{"window WRITEENABLEButton"}, "tolvane usb write-enable"},
        {{"window WRITEDISABLEButton"}, "tolvane usb write-disable"},
        {{"window INITDISPLAYButton"}, "tolvane display init"},
        {{"window CLEARDISPLAYButton"}, "tolvane display clear"},
        {{"window DISPLAYONButton"}, "tolvane display on"},
        {{"window DISPLAYOFFButton"}, "tolvane display off"},
        {{"window DISPLAYWRITEButton"}, "tolvane display write"},
        {{"window DISPLAYWRITEButton, the first line refused"},
         "tolvane display write, the first line refused"},
        {{"window DIRECTIONButton 255"}, "tolvane io direction 255"},
        {{"window PULLUPButton 258"}, "tolvane io pullup 258"},
        {{"window WRITEOUTPUTButton 513"}, "tolvane io write 513"},
        {{"window READINPUTButton"}, "tolvane io read"},
        {{"window CHANGEDIRButton sub"}, "tolvane cd sub"},
        {{"window CHANGEDIRButton .."}, "tolvane cd .."},
        {{"window CREATEDIRButton logs"}, "tolvane mkdir logs"},
        {{"window RENAMEButton a.txt b.txt"}, "tolvane mv a.txt b.txt"},
        {{"window REMOVEButton old.txt"}, "tolvane rm old.txt"},
        {{"window DIRButton"}, "tolvane ls"},
        {{"window CLOSEButton"}, "tolvane close 0"},
        // put is not here: it uploads into a temporary file that takes the
        // name only once whole, where the window writes the file in place.
        // tolvane looks for the device at 115200 first, then runs the
        // window's switch.
        {{"window PingButton at 115200", "window BAUDRATEButton", "window PingButton at 115200"},
         "tolvane --baud 115200 ping, found at 9600 (the PING at 115200 refused)"},
    };
    std::map<std::string, Block> recorded;
    for (const std::string& path : {WindowRecording, TolvaneRecording}) {
        for (Block& block : ReadRecording(path)) {
            // std::move is only a cast, so the name is still intact when the subscript reads it as
            // the key; the block is emptied by the assignment after that.
            recorded[block.name] = std::move(block);
        }
    }
    for (const auto& [window, tolvane] : same) {
        SCOPED_TRACE(tolvane);
        std::vector<std::string> clicks;
        for (const std::string& name : window) {
            // Tested before the subscript, which would add an empty block for an unknown name and
            // turn a misspelling into a puzzling difference.
            ASSERT_TRUE(recorded.contains(name)) << name;
            const std::vector<std::string> lines = FrameLines(recorded[name]);
            clicks.insert(clicks.end(), lines.begin(), lines.end());
        }
        ASSERT_TRUE(recorded.contains(tolvane));
        // This compares the frames as text, with any line speed noted after them. Clock fields
        // were recorded as "ss mm hh" and so on, so blocks taken at different times can still be
        // equal.
        EXPECT_EQ(clicks, FrameLines(recorded[tolvane]));
        // Two blocks without a frame would compare equal, so the pair has to contain at least one.
        EXPECT_FALSE(clicks.empty());
    }
}
