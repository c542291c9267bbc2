// The transfers in the test's own process against a scripted device: the
// exact frames of the window's upload, of put and of get, the progress
// steps each reports, what each failure or stop says, and what becomes of
// the local file.
#include "Transfer.h"
#include "Arguments.h"
#include "Link.h"
#include "Listing.h"
#include "ScriptFixture.h"
#include "Simulate.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

// A fresh folder for a case's files, removed with it.
struct Folder {
    // The destructor removes whatever dir names, so a Folder must not be copied: the first copy to
    // go out of scope would delete the directory under the others.
    fs::path dir;
    Folder() {
        // mkdtemp writes the final name over the six X in this buffer, which is why the path is
        // first turned into a modifiable string. It returns null when no folder could be made, and
        // dir is then empty.
        std::string name = (fs::temp_directory_path() / "tolvane-device-XXXXXX").string();
        dir = mkdtemp(name.data()) ? name : "";
    }
    ~Folder() {
        // The overload with an error code is needed here: an exception leaving a destructor would
        // end the whole test program instead of one case.
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that is gone at the end of this statement, so the bytes are
        // flushed and the file is closed before the caller gets the path and lets the code under
        // test open it.
        std::ofstream(dir / name, std::ios::binary) << bytes;
        return (dir / name).string();
    }
    std::string read(const std::string& name) const {
        std::ifstream in(dir / name, std::ios::binary);
        // The pair runs from the stream's first byte to its end and keeps bytes of every value. A
        // file that cannot be opened gives an empty string too, so a caller that must tell a
        // missing file from an empty one also needs files().
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::size_t files() const {
        // Counts the entries directly in the folder, whatever their names, so a leftover is
        // noticed without knowing what it is called.
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
    }
};

// The progress steps as text: "O0/600 B512 B600 E600/600".
struct Steps {
    std::string text;
    // The returned function appends to this object's text through a captured pointer, so the Steps
    // must outlive the transfer it is passed to and must not be moved meanwhile.
    TransferProgress callback() {
        return [this](TransferStep step, std::uint64_t done, std::uint64_t total) {
            // The last branch takes whatever is not one of the three steps before it, while the
            // total below is added for Opened and Ended only. A further kind of step would thus
            // show as an E without a total.
            const char* letter = step == TransferStep::Opened    ? "O"
                                 : step == TransferStep::Block   ? "B"
                                 : step == TransferStep::Refused ? "R"
                                                                 : "E";
            // The count is what the transfer reports as done, summed from its start and not per
            // block: two chunks of 512 and 488 bytes give B512 and B1000. The letter becomes a
            // std::string first because two character pointers cannot be added.
            text += (text.empty() ? "" : " ") + std::string(letter) + std::to_string(done);
            if (step == TransferStep::Opened || step == TransferStep::Ended) {
                text += "/" + std::to_string(total);
            }
        };
    }
};

// Marks one exchange of a script with a signal. The argument is a copy, so an exchange shared
// between cases stays unmarked. The tests pass device.raised() as the stop check, which is how the
// transfer learns of the signal.
Exchange Raising(Exchange e, int signal) {
    e.signal = signal;
    return e;
}

// 1000 is not a multiple of 512, so the upload has one full chunk and a shorter one of 488 bytes,
// and the second WRITE shows that the rest is sent at its real length.
const std::string Data = Pattern(1000);
// No two fields share a value, so fields exchanged on their way into a frame change the expected
// bytes.
const DateTimeStamp Stamp{1, 2, 3, 4, 5, 2006};

// The window's upload on handle 2: its frames and steps, a refused OPEN
// sending nothing more, and the CLOSE after an OPEN whatever came after.
TEST(Transfer, TheWindowsUpload) {
    // The frame carries the packed card name: eight characters filled up with spaces, then the
    // three of the extension, without a dot. The messages use the readable UP.BIN.
    const std::string open = OpenFrame("UP      BIN", 2, 2);
    const std::string written = Reply(0x07);
    // Each row is one complete conversation. The frames expected after a failure matter as much as
    // those before it: once OPEN is accepted, a CLOSE ends the script even when a chunk was
    // refused or a signal came, while a refused OPEN is followed by nothing.
    const struct {
        const char* what;
        std::string content;
        std::vector<Exchange> exchanges;
        int stopAt; // the signal raised on the exchange marked
        // R carries the count including the refused chunk, and E falls back to what was accepted:
        // with the second chunk refused, R1000 is followed by E512/1000. The text is empty when
        // OPEN is refused, as no step is reported before the file is open.
        const char* steps;
        // Empty means success. When CLOSE fails after a chunk did, both errors are in the one
        // message, the chunk's first.
        const char* message;
    } cases[] = {
        {"two chunks",
         Data,
         {{open, Reply(0x02)},
          {WriteFrame(Data.substr(0, 512), 2), written},
          {WriteFrame(Data.substr(512), 2), written},
          {CloseFrameOn(2), Reply(0x03)}},
         0,
         "O0/1000 B512 B1000 E1000/1000",
         ""},
        {"an empty file: no WRITE",
         "",
         {{open, Reply(0x02)}, {CloseFrameOn(2), Reply(0x03)}},
         0,
         "O0/0 E0/0",
         ""},
        {"a refused OPEN",
         Data,
         {{open, Reply(0x02, false)}},
         0,
         "",
         "OPEN UP.BIN for writing: Command ERROR"},
        {"a refused chunk: counted as sent, then CLOSE",
         Data,
         {{open, Reply(0x02)},
          {WriteFrame(Data.substr(0, 512), 2), written},
          {WriteFrame(Data.substr(512), 2), Reply(0x07, false)},
          {CloseFrameOn(2), Reply(0x03)}},
         0,
         "O0/1000 B512 R1000 E512/1000",
         "WRITE at byte 512: Command ERROR; UP.BIN is closed and holds the first 512 bytes"},
        {"a refused chunk and a refused CLOSE",
         Data,
         {{open, Reply(0x02)},
          {WriteFrame(Data.substr(0, 512), 2), Reply(0x07, false)},
          {CloseFrameOn(2), Reply(0x03, false)}},
         0,
         "O0/1000 R512 E0/1000",
         "WRITE at byte 0: Command ERROR; UP.BIN is closed and holds the first 0 bytes; CLOSE "
         "UP.BIN: Command ERROR"},
        {"a refused CLOSE",
         "abc",
         {{open, Reply(0x02)},
          {WriteFrame("abc", 2), written},
          {CloseFrameOn(2), Reply(0x03, false)}},
         0,
         "O0/3 B3 E3/3",
         "CLOSE UP.BIN: Command ERROR"},
        {"cancelled after the first chunk",
         Data,
         {{open, Reply(0x02)},
          Raising({WriteFrame(Data.substr(0, 512), 2), written}, SIGINT),
          {CloseFrameOn(2), Reply(0x03)}},
         SIGINT,
         "O0/1000 B512 E512/1000",
         "stopped by SIGINT after 512 of 1000 bytes; UP.BIN is closed and holds the bytes sent "
         "so far"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        LocalInput input;
        // A Failure tests true when something went wrong, hence ASSERT_FALSE for success. The file
        // is opened before the script starts, so a local problem cannot be mistaken for a wrong
        // frame.
        ASSERT_FALSE(input.open(folder.write("UP.BIN", c.content)));
        AgainstScript(c.exchanges, [&](ExchangePlayer& device) {
            Steps steps;
            // The last argument is the stop check. In the cancelled case SIGINT comes with the
            // first WRITE, whose good reply still counts: the steps show B512, no second WRITE
            // follows, and CLOSE is sent before the failure is returned.
            const Failure failure = UploadFile(2, "UP.BIN", Stamp, input, steps.callback(),
                                               [&] { return device.raised(); });
            EXPECT_EQ(steps.text, c.steps);
            EXPECT_EQ(failure.message, c.message);
            // Zero for a failure that came from the device and for success, so a refused command
            // is not reported as a stop.
            EXPECT_EQ(failure.signal, c.stopAt);
        });
    }
}

// The frames put and get send beyond the window's.
std::string Packed(const std::string& name) {
    const PackedName packed = PackName(name);
    // Copied by its range and not as a C string, so the length comes from the packed name itself
    // and no terminator is needed.
    return {packed.begin(), packed.end()};
}
std::string RemoveFrame(const std::string& name) {
    // The second and third bytes are the length of the whole frame, low byte first: 1 for the
    // command, 2 for this length, 2 for the name's length 0B 00, 11 for the name and 1 for the
    // closing CK make 17, or 0x11. A changed field needs a changed length.
    return "0A 11 00 0B 00" + SpacedHex(Packed(name)) + " CK";
}
// RENAME with the stamp of `Stamp`.
std::string RenameFrame(const std::string& from, const std::string& to) {
    // The length counts as in RemoveFrame: 1 + 2 + 13 + 13 + 9 + 1 = 39, or 0x27, where 13 is a
    // name with its length and 9 the stamp with its own. The stamp's second and third values go
    // out in exchanged order (01 03 02), and the year 2006, 0x07D6, goes low byte first as D6 07.
    return "09 27 00 0B 00" + SpacedHex(Packed(from)) + " 0B 00" + SpacedHex(Packed(to)) +
           " 07 00 01 03 02 04 05 D6 07 CK";
}
// A listing of files (name, size) and its good reply.
std::string Files(const std::vector<std::pair<std::string, std::uint32_t>>& files) {
    // The listing opens with an entry that has 0x08 where the files have 0x20, so the code under
    // test has to find its file behind an entry that is not one of them.
    std::string entries = Entry("KORVE      ", 0x08, 0, 0, 0);
    for (const auto& [name, size] : files) {
        // Names come in readable form and are packed here, so the rows can use the results of
        // TemporaryName and ReadyName as they are.
        entries += Entry(Packed(name), 0x20, 0, 0, size);
    }
    return SpacedHex(entries) + " " + Reply(0x0B);
}

TEST(Transfer, TemporaryNames) {
    // The name is worked out from the target's name alone. A later put has to arrive at the same
    // name to recognise what an interrupted one left on the card, so nothing random or dependent
    // on time may enter it.
    const std::string name = TemporaryName("FW.BIN");
    // Twelve characters are the most a card name can have: eight, a dot and three. With the
    // leading ~ and the ending .$TV fixed, seven are left to tell one target from another.
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.front(), '~');
    EXPECT_TRUE(name.ends_with(".$TV"));
    EXPECT_EQ(TemporaryName("fw.bin"), name) << "the same card name whatever its case";
    EXPECT_NE(TemporaryName("FW.BIX"), name);
    // Numbered files differ in a single digit. Were they to share a temporary name, a put to one
    // could remove or finish what was left by a put to the other.
    EXPECT_NE(TemporaryName("LOG00002.TXT"), TemporaryName("LOG00001.TXT"));
    // The checked file's name: the same but for its last letter.
    const std::string ready = ReadyName("FW.BIN");
    // The last letter alone tells the two states apart: V may be partial, W is whole and its size
    // was checked. The recovery at the start of a put relies on this difference.
    EXPECT_EQ(ready, name.substr(0, 11) + "W");
    EXPECT_EQ(ReadyName("fw.bin"), ready);
    EXPECT_NE(ReadyName("FW.BIX"), ready);
}

// put, whole or nothing: in SUB, the listing first, the upload into the
// temporary file, its size in the listing, its RENAME to the ready name,
// then REMOVE of the old file and RENAME of the ready one with the given
// stamp; on a failure before that the new file goes and the old file stays.
// Only a ready file left by an earlier put is finished; a temporary one may
// be partial and is removed.
TEST(Transfer, PutIsWholeOrNothing) {
    const std::string temp = TemporaryName("UP.BIN");
    const std::string ready = ReadyName("UP.BIN");
    // OpenFrame takes the name already packed, whereas RemoveFrame and RenameFrame pack it
    // themselves and are given temp or ready directly.
    const std::string packedTemp = Packed(temp);
    // The path's folder is entered first and left with .. at the end. Both frames are in every
    // row, failures included, so a put that returned early without going back would break the
    // script.
    const std::string into = ChangeDirFrame("SUB");
    const std::string up = ChangeDirFrame("..");
    const std::string openTemp = OpenFrame(packedTemp, 2);
    const Exchange cd{into, Reply(0x05)};
    const Exchange back{up, Reply(0x05)};
    // The old file is listed with 9 bytes beside the new one with 3, so a size check that looked
    // at the wrong entry would fail.
    const Exchange sizeChecked{DirFrame, Files({{"UP.BIN", 9}, {temp, 3}})};
    const Exchange removeOld{RemoveFrame("UP.BIN"), Reply(0x0A)};
    // This rename comes before the old file is removed. From here on the W name says that the
    // content is complete, so an interruption after the REMOVE still leaves a file that the next
    // put may move into place.
    const Exchange toReady{RenameFrame(temp, ready), Reply(0x09)};
    // Serves twice: as the last step of a put, and as the first step of one that finds a ready
    // file while UP.BIN is missing.
    const Exchange renamed{RenameFrame(ready, "UP.BIN"), Reply(0x09)};
    const Exchange removeReady{RemoveFrame(ready), Reply(0x0A)};
    const Exchange removeTemp{RemoveFrame(temp), Reply(0x0A)};
    // The three bytes fit one WRITE, so a refused chunk is refused at byte 0. Rows that need a bad
    // reply or a signal inside the upload spell these exchanges out instead.
    const std::vector<Exchange> upload = {
        {openTemp, Reply(0x02)}, {WriteFrame("abc"), Reply(0x07)}, {CloseFrame, Reply(0x03)}};
    // The rows follow the order of a put: recovery of leftovers, upload, size check, the two
    // renames. An answer such as 09 01 09 is garbled, not a refusal, so the command may have been
    // carried out; the script then expects a DIR to settle it. If that fails as well, the message
    // or the cleanup has to allow for both names.
    const struct {
        const char* what;
        std::vector<Exchange> exchanges;
        // verify and retries (no std::function in the table: g++ -O3 takes
        // one left to its default for one used uninitialized)
        struct Choices {
            bool verify = false;
            unsigned retries = 0;
        } choices;
        // The size sent on success and 0 on any failure, even for the stop that comes after all 3
        // of 3 bytes were accepted.
        std::uint64_t bytes;
        const char* message;
        // The number of retries used, not the number allowed. It and the next field have defaults,
        // so rows without retries or recovery can end at the message.
        std::size_t retries = 0;
        // The ready name if an earlier put was completed first. It is expected even when the new
        // upload then fails, because UP.BIN has changed on the card by then.
        std::string finished = "";
    } cases[] = {
        {"a new file: no REMOVE",
         Then(Then({cd, {DirFrame, Files({{"OTHER.TXT", 1}})}}, upload),
              {{DirFrame, Files({{temp, 3}})}, toReady, renamed, back}),
         {},
         3,
         ""},
        {"an old file replaced",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked, toReady, removeOld, renamed, back}),
         {},
         3,
         ""},
        {"the handle was left open",
         Then({cd,
               {DirFrame, Files({{"UP.BIN", 9}})},
               {openTemp, Reply(0x02, false)},
               {CloseFrame, Reply(0x03)}},
              Then(upload, {sizeChecked, toReady, removeOld, renamed, back})),
         {},
         3,
         ""},
        {"a refused chunk: the old file stays",
         {cd,
          {DirFrame, Files({{"UP.BIN", 9}})},
          {openTemp, Reply(0x02)},
          {WriteFrame("abc"), Reply(0x07, false)},
          {CloseFrame, Reply(0x03)},
          removeTemp,
          back},
         {},
         0,
         "WRITE at byte 0: Command ERROR; ~T is removed, UP.BIN is left as it was"},
        {"a wrong size in the listing",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {{DirFrame, Files({{"UP.BIN", 9}, {temp, 2}})}, removeTemp, back}),
         {},
         0,
         "DIR: ~T is listed with 2 bytes, not the 3 sent; ~T is removed, UP.BIN is left as it "
         "was"},
        {"a temporary file that cannot be removed is named",
         {cd,
          {DirFrame, Files({{"UP.BIN", 9}})},
          {openTemp, Reply(0x02)},
          {WriteFrame("abc"), Reply(0x07, false)},
          {CloseFrame, Reply(0x03)},
          {RemoveFrame(temp), Reply(0x0A, false)},
          {DirFrame, Files({{"UP.BIN", 9}, {temp, 0}})},
          back},
         {},
         0,
         "WRITE at byte 0: Command ERROR; REMOVE ~T: Command ERROR; ~T is left on the card (the "
         "next put to UP.BIN removes it)"},
        {"a refused OPEN of the temporary file: the listing says nothing is left",
         {cd,
          {DirFrame, Files({{"UP.BIN", 9}})},
          {openTemp, Reply(0x02, false)},
          {CloseFrame, Reply(0x03, false)},
          {openTemp, Reply(0x02, false)},
          {RemoveFrame(temp), Reply(0x0A, false)},
          {DirFrame, Files({{"UP.BIN", 9}})},
          back},
         {},
         0,
         "OPEN ~T for writing: Command ERROR; tried again after CLOSE of handle 0 (refused: it "
         "was not open): Command ERROR; ~T is not on the card, UP.BIN is left as it was"},
        {"a stale temporary file is removed first",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}, {temp, 1}})}, removeTemp}, upload),
              {sizeChecked, toReady, removeOld, renamed, back}),
         {},
         3,
         ""},
        {"a put cut after its REMOVE is finished first",
         Then(Then({cd, {DirFrame, Files({{ready, 5}})}, renamed}, upload),
              {sizeChecked, toReady, removeOld, renamed, back}),
         {},
         3,
         "",
         0,
         ready},
        {"a temporary file with the name missing is removed, never renamed into place",
         Then(Then({cd, {DirFrame, Files({{temp, 5}})}, removeTemp}, upload),
              {{DirFrame, Files({{temp, 3}})}, toReady, renamed, back}),
         {},
         3,
         ""},
        {"a ready file with the old file standing is removed",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}, {ready, 5}})}, removeReady}, upload),
              {sizeChecked, toReady, removeOld, renamed, back}),
         {},
         3,
         ""},
        {"finishing an earlier put, then a failure says both",
         {cd,
          {DirFrame, Files({{ready, 5}})},
          renamed,
          {openTemp, Reply(0x02)},
          {WriteFrame("abc"), Reply(0x07, false)},
          {CloseFrame, Reply(0x03)},
          removeTemp,
          back},
         {},
         0,
         "WRITE at byte 0: Command ERROR; ~T is removed, UP.BIN is left as it was; ~W was "
         "renamed to UP.BIN first, finishing an earlier put",
         0,
         ready},
        {"a garbled answer to the RENAME to the ready name: the listing says it was done",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               {RenameFrame(temp, ready), "09 01 09"},
               {DirFrame, Files({{"UP.BIN", 9}, {ready, 3}})},
               removeOld,
               renamed,
               back}),
         {},
         3,
         ""},
        {"a refused RENAME to the ready name: the old file stays",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               {RenameFrame(temp, ready), Reply(0x09, false)},
               sizeChecked,
               removeTemp,
               back}),
         {},
         0,
         "RENAME ~T to ~W: Command ERROR; ~T is removed, UP.BIN is left as it was"},
        {"a REMOVE refused: the old file stays",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               toReady,
               {RemoveFrame("UP.BIN"), Reply(0x0A, false)},
               removeReady,
               back}),
         {},
         0,
         "REMOVE UP.BIN: Command ERROR; ~W is removed, UP.BIN is left as it was"},
        {"a REMOVE of the old file refused, then accepted on a retry",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               toReady,
               {RemoveFrame("UP.BIN"), Reply(0x0A, false)},
               removeOld,
               renamed,
               back}),
         {false, 1},
         3,
         "",
         1},
        {"a RENAME into place garbled, then refused: it may have been carried out",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               toReady,
               removeOld,
               {RenameFrame(ready, "UP.BIN"), "09 01 09"},
               {DirFrame, "0B 01 0B"},
               {RenameFrame(ready, "UP.BIN"), Reply(0x09, false)},
               back}),
         {false, 1},
         0,
         "RENAME ~W to UP.BIN: Command ERROR; UP.BIN is removed; its new content is whole under "
         "~W or, if the RENAME was carried out all the same, under UP.BIN on the card, and the "
         "next put to UP.BIN finishes it; after 1 retry",
         1},
        {"a RENAME to the ready name garbled and no listing: both names are removed",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               {RenameFrame(temp, ready), "09 01 09"},
               {DirFrame, "0B 01 0B"},
               {RemoveFrame(temp), Reply(0x0A, false)},
               {DirFrame, "0B 01 0B"},
               removeReady,
               back}),
         {},
         0,
         "RENAME ~T to ~W: Command ERROR; ~W is removed, UP.BIN is left as it was"},
        {"a RENAME refused after the REMOVE names the ready file",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               toReady,
               removeOld,
               {RenameFrame(ready, "UP.BIN"), Reply(0x09, false)},
               back}),
         {},
         0,
         "RENAME ~W to UP.BIN: Command ERROR; UP.BIN is removed; its new content is whole under "
         "~W on the card, and the next put to UP.BIN finishes it"},
        {"a refused chunk tried again from the start",
         Then({cd,
               {DirFrame, Files({{"UP.BIN", 9}})},
               {openTemp, Reply(0x02)},
               {WriteFrame("abc"), Reply(0x07, false)},
               {CloseFrame, Reply(0x03)},
               removeTemp},
              Then(upload, {sizeChecked, toReady, removeOld, renamed, back})),
         {false, 1},
         3,
         "",
         1},
        {"retries spent",
         {cd,
          {DirFrame, Files({{"UP.BIN", 9}})},
          {openTemp, Reply(0x02)},
          {WriteFrame("abc"), Reply(0x07, false)},
          {CloseFrame, Reply(0x03)},
          removeTemp,
          {openTemp, Reply(0x02)},
          {WriteFrame("abc"), Reply(0x07, false)},
          {CloseFrame, Reply(0x03)},
          removeTemp,
          back},
         {false, 1},
         0,
         "WRITE at byte 0: Command ERROR; after 1 retry; ~T is removed, UP.BIN is left as it was",
         1},
        {"verified: read back before the rename",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               {OpenFrame(packedTemp, 1), Reply(0x02)},
               {ReadFrameOf(3), Block("abc")},
               {CloseFrame, Reply(0x03)},
               toReady,
               removeOld,
               renamed,
               back}),
         {true, 0},
         3,
         ""},
        {"a read-back that differs: the old file stays",
         Then(Then({cd, {DirFrame, Files({{"UP.BIN", 9}})}}, upload),
              {sizeChecked,
               {OpenFrame(packedTemp, 1), Reply(0x02)},
               {ReadFrameOf(3), Block("abd")},
               {CloseFrame, Reply(0x03)},
               removeTemp,
               back}),
         {true, 0},
         0,
         "verify: ~T read back differs from LOCAL at byte 2; ~T is removed, UP.BIN is left as it "
         "was"},
        {"stopped during the upload: the old file stays",
         {cd,
          {DirFrame, Files({{"UP.BIN", 9}})},
          {openTemp, Reply(0x02)},
          Raising({WriteFrame("abc"), Reply(0x07)}, SIGTERM),
          {CloseFrame, Reply(0x03)},
          removeTemp,
          back},
         {},
         0,
         "stopped by SIGTERM after 3 of 3 bytes; ~T is removed, UP.BIN is left as it was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        const std::string local = folder.write("local", "abc");
        CardPath path;
        // The path is split into the folder SUB and the name UP.BIN before the script starts, so
        // this step sends no frame.
        ASSERT_FALSE(EntryPath("SUB/UP.BIN", path));
        AgainstScript(c.exchanges, [&](ExchangePlayer& device) {
            TransferReport report;
            // A value that no row expects. Without it, a PutFile that left the field alone on
            // failure would still seem to report 0.
            report.bytes = 99;
            TransferOptions options;
            options.verify = c.choices.verify;
            options.retries = c.choices.retries;
            // PutFile gets a function that opens the local file, not an open file, so it decides
            // itself when to open it. The empty argument after the options is the progress
            // callback, which this test does without.
            const Failure failure = PutFile(
                path, [&](LocalInput& input) { return input.open(local); }, Stamp, options, {},
                [&] { return device.raised(); }, report);
            std::string message = failure.message;
            // The generated names and the random folder are replaced by short marks, so the
            // table's messages stay readable and fixed. The first pair spells out its type, which
            // the two braced ones then take.
            for (const auto& [from, to] :
                 {std::pair{temp, std::string("~T")}, {ready, "~W"}, {local, "LOCAL"}}) {
                // A message may name the same file several times, so the search starts again after
                // each replacement. It ends because no mark contains the longer name it stands
                // for.
                for (auto at = message.find(from); at != std::string::npos;
                     at = message.find(from)) {
                    message.replace(at, from.size(), to);
                }
            }
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(report.bytes, c.bytes);
            EXPECT_EQ(report.retries.size(), c.retries);
            EXPECT_EQ(report.finished, c.finished);
        });
    }
}

// get: exactly the listed size, every block whole with a good reply; the
// local file replaced only then, left as it was otherwise.
TEST(Transfer, GetTakesExactlyTheListedSize) {
    // Long enough for every case, each of which takes a prefix. In a 600-byte file the blocks are
    // bytes 0 to 511 and 512 to 599, so the last READ asks for 88 bytes.
    const std::string data = Pattern(1024);
    const std::string closed = Reply(0x03);
    // The counts in the messages include the three bytes of the reply: 511 data bytes make 514
    // where 512 + 3 = 515 were due, and 100 make 103. A retry first sends SEEK to the start of the
    // failed block, since the device's position after a bad READ cannot be relied on.
    const struct {
        const char* what;
        std::vector<Exchange> exchanges;
        int stopAt;
        std::string bytes; // the file on success
        // B appears only once a block is accepted, so failed attempts and the second read of a
        // verified block add no step.
        const char* steps;
        const char* message;
        // verify and retries (no std::function in the table: g++ -O3 takes
        // one left to its default for one used uninitialized)
        struct Choices {
            bool verify = false;
            // A refused SEEK uses up a retry like a bad READ does: in the row with 2 retries
            // spent, the first goes on the refused SEEK and the second on the READ that comes
            // short again.
            unsigned retries = 0;
        } choices = {};
    } cases[] = {
        {"a block, then the rest asked for by its size",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 512))},
                                 {ReadFrameOf(88), Block(data.substr(512, 88))},
                                 {CloseFrame, closed}}),
         0, data.substr(0, 600), "O0/600 B512 B600 E600/600", ""},
        {"a multiple of 512: no READ past the end",
         Then(ListAndOpen(512), {{ReadFrame, Block(data.substr(0, 512))}, {CloseFrame, closed}}), 0,
         data.substr(0, 512), "O0/512 B512 E512/512", ""},
        {"an empty file: no READ at all", Then(ListAndOpen(0), {{CloseFrame, closed}}), 0, "",
         "O0/0 E0/0", ""},
        {"noise ahead of the last block, its end looking like a reply",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 512))},
                                 {ReadFrameOf(88), "55 66 77" + SpacedHex(data.substr(512, 85)) +
                                                       " 06 01 07 " + Reply(0x06)},
                                 {CloseFrame, closed}}),
         0, "", "O0/600 B512 E512/600",
         "READ at byte 512: Command ERROR (94 bytes came, not the 88 that remain of the 600 "
         "listed and the reply)"},
        {"a short block tried again after a SEEK to it",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 100))},
                                 {SeekFrame(0), Reply(0x08)},
                                 {ReadFrame, Block(data.substr(0, 512))},
                                 {ReadFrameOf(88), Reply(0x06, false)},
                                 {SeekFrame(512), Reply(0x08)},
                                 {ReadFrameOf(88), Block(data.substr(512, 88))},
                                 {CloseFrame, closed}}),
         0,
         data.substr(0, 600),
         "O0/600 B512 B600 E600/600",
         "",
         {false, 2}},
        {"retries spent",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 100))},
                                 {SeekFrame(0), Reply(0x08, false)},
                                 {SeekFrame(0), Reply(0x08)},
                                 {ReadFrame, Block(data.substr(0, 100))},
                                 {CloseFrame, closed}}),
         0,
         "",
         "O0/600 E0/600",
         "READ at byte 0: Command ERROR (103 bytes came, not the 512 that remain of the 600 "
         "listed and the reply); after 2 retries",
         {false, 2}},
        {"verified: every block read twice",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 512))},
                                 {SeekFrame(0), Reply(0x08)},
                                 {ReadFrame, Block(data.substr(0, 512))},
                                 {ReadFrameOf(88), Block(data.substr(512, 88))},
                                 {SeekFrame(512), Reply(0x08)},
                                 {ReadFrameOf(88), Block(data.substr(512, 88))},
                                 {CloseFrame, closed}}),
         0,
         data.substr(0, 600),
         "O0/600 B512 B600 E600/600",
         "",
         {true, 0}},
        {"a second read that differs",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")},
                               {SeekFrame(0), Reply(0x08)},
                               {ReadFrameOf(4), Block("dada")},
                               {CloseFrame, closed}}),
         0,
         "",
         "O0/4 E0/4",
         "READ at byte 0: the second read differs at byte 2",
         {true, 0}},
        {"a byte lost",
         Then(ListAndOpen(600), {{ReadFrame, Block(data.substr(0, 511))}, {CloseFrame, closed}}), 0,
         "", "O0/600 E0/600",
         "READ at byte 0: Command ERROR (514 bytes came, not the 512 that remain of the 600 listed "
         "and the reply)"},
        {"more than the listing said",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data!")}, {CloseFrame, closed}}), 0, "",
         "O0/4 E0/4",
         "READ at byte 0: Command ERROR (7 bytes came, not the block and a whole reply)"},
        {"a refused block",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Reply(0x06, false)}, {CloseFrame, closed}}), 0, "",
         "O0/4 E0/4",
         "READ at byte 0: Command ERROR (3 bytes came, not the 4 that remain of the 4 listed and "
         "the reply)"},
        {"a block of the size, refused",
         Then(ListAndOpen(4), {{ReadFrameOf(4), SpacedHex("data") + " " + Reply(0x06, false)},
                               {CloseFrame, closed}}),
         0, "", "O0/4 E0/4", "READ at byte 0: Command ERROR"},
        {"a refused CLOSE after the data",
         Then(ListAndOpen(4), {{ReadFrameOf(4), Block("data")}, {CloseFrame, Reply(0x03, false)}}),
         0, "", "O0/4 B4 E4/4",
         "CLOSE DATA.BIN: Command ERROR; handle 0 may still be open (tolvane close 0)"},
        {"not listed",
         {{DirFrame, SpacedHex(Entry("README  TXT", 0x20, 0, 0, 9)) + " " + Reply(0x0B)}},
         0,
         "",
         "",
         "DIR: no file DATA.BIN in the device's listing"},
        {"stopped while a block comes",
         Then(ListAndOpen(600),
              {Raising({ReadFrame, Block(data.substr(0, 512))}, SIGHUP), {CloseFrame, closed}}),
         SIGHUP, "", "O0/600 B512 E512/600",
         "stopped by SIGHUP after 512 of 600 bytes; the card file is closed, LOCAL is left as it "
         "was"},
        {"stopped while CLOSE waits",
         Then(ListAndOpen(4),
              {{ReadFrameOf(4), Block("data")}, Raising({CloseFrame, closed}, SIGTERM)}),
         SIGTERM, "", "O0/4 B4 E4/4",
         "stopped by SIGTERM after all 4 bytes had come; the card file is closed, LOCAL is left as "
         "it was"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder folder;
        // The target exists beforehand with content that no row transfers, so the test can tell a
        // file left alone from one that was replaced.
        const std::string local = folder.write("local.bin", "old");
        CardPath path;
        ASSERT_FALSE(EntryPath("DATA.BIN", path));
        // Declared outside the function below, so its destructor has not run when the checks are
        // made. A temporary file must therefore be gone by the time DownloadFile returns.
        LocalOutput output;
        ASSERT_FALSE(output.open(local, false));
        AgainstScript(c.exchanges, [&](ExchangePlayer& device) {
            Steps steps;
            TransferReport report;
            TransferOptions options;
            options.verify = c.choices.verify;
            options.retries = c.choices.retries;
            Failure failure = DownloadFile(
                path, output, options, steps.callback(), [&] { return device.raised(); }, report);
            std::string message = failure.message;
            // One replacement is enough here, as the messages in this table name the local file
            // once at most.
            if (const auto at = message.find(local); at != std::string::npos) {
                message.replace(at, local.size(), "LOCAL");
            }
            EXPECT_EQ(message, c.message);
            EXPECT_EQ(steps.text, c.steps);
            EXPECT_EQ(failure.signal, c.stopAt);
            // A message with a first character means failure, and the old content must then still
            // be there. In the empty-file row the message is empty too, so the old content must
            // have given way to a file of no bytes.
            EXPECT_EQ(folder.read("local.bin"), *c.message ? "old" : c.bytes);
            // Read together with the line above: read() gives an empty string for a missing file
            // as well, and the count of one shows that the target exists.
            EXPECT_EQ(folder.files(), 1u) << "a temporary file was left";
        });
    }
}

TEST(Transfer, LocalFilesThatCannotBeUsed) {
    Folder folder;
    LocalInput input;
    const std::string missing = (folder.dir / "missing").string();
    // The reason at the end of the message is the system's own text for the error, so the expected
    // wording depends on the platform's C library.
    Failure failure = input.open(missing);
    EXPECT_EQ(failure.kind, FailureKind::LocalFile);
    EXPECT_EQ(failure.message, "cannot read " + missing + ": No such file or directory");
    // The second argument is what the message calls the file in place of its path. A folder is
    // turned away as not being a regular file.
    failure = input.open(folder.dir, "the folder");
    EXPECT_EQ(failure.message, "cannot read the folder: not a regular file");

    LocalOutput output;
    // The parent folder is what is missing here. A missing file in an existing folder would be no
    // error for an output, which is there to create it.
    failure = output.open((folder.dir / "no" / "such").string(), false);
    EXPECT_EQ(failure.kind, FailureKind::LocalFile);
    EXPECT_EQ(failure.message, "cannot write " + (folder.dir / "no" / "such").string() +
                                   ": No such file or directory");
    const std::string linked = folder.write("linked", "old");
    // Replacing a file by its name leaves the other link pointing at the old content, which is
    // what the refusal below warns of. The link has to exist before open() is called, as that is
    // where the refusal comes from.
    fs::create_hard_link(linked, folder.dir / "other");
    failure = output.open(linked, false);
    EXPECT_EQ(failure.message, linked + " has 1 other hard link(s), which would keep the old "
                                        "content when it is replaced; it is left as it was "
                                        "(--force replaces it all the same)");
    LocalOutput forced;
    ASSERT_FALSE(forced.open(linked, true));
    // The senses differ: write() returns true on success, while open() and commit() return a
    // Failure that tests true when something went wrong.
    ASSERT_TRUE(forced.write(Text("new")));
    EXPECT_FALSE(forced.commit());
    EXPECT_EQ(folder.read("linked"), "new");
}

#if TOLVANE_HAS_SIMULATOR
// The whole way on the simulated device at 115200 baud: what the window's
// upload and put write, get reads back byte for byte, and put and get come
// back to the directory they started in.
TEST(Transfer, RoundTripsOnTheSimulator) {
    std::string port;
    ASSERT_FALSE(StartSimulatedDevice(false, port));
    // The port is opened at 9600 baud first, and SwitchTo115200 is given a function that opens it
    // again with the settings it chooses. The order matters, as the request to change speed has to
    // travel at the speed the device starts with.
    ASSERT_FALSE(OpenPort(port, Settings9600));
    const Failure fast =
        SwitchTo115200([&](const char* settings) { return OpenPort(port, settings); });
    ASSERT_FALSE(fast) << fast.message;
    // CmdMount returns nonzero for success, the reverse of the Failure checks around it.
    ASSERT_NE(CmdMount(), 0);
    Folder folder;
    // Fetches a card file into the same local name every time and returns its bytes. It uses
    // EXPECT throughout because the ASSERT macros leave with a plain return, which does not
    // compile in a function that returns a string.
    const auto download = [&](const std::string& card) {
        CardPath path;
        EXPECT_FALSE(EntryPath(card, path));
        LocalOutput output;
        EXPECT_FALSE(output.open((folder.dir / "back").string(), false));
        TransferReport report;
        const Failure failure = DownloadFile(path, output, {}, {}, {}, report);
        EXPECT_FALSE(failure) << failure.message;
        return folder.read("back");
    };
    {
        LocalInput input;
        // 3000 bytes are five full chunks and one of 440.
        ASSERT_FALSE(input.open(folder.write("UP.BIN", Pattern(3000))));
        const Failure failure = UploadFile(1, "UP.BIN", StampNow(), input);
        EXPECT_FALSE(failure) << failure.message;
        // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of bytes of both
        // strings.
        EXPECT_TRUE(download("UP.BIN") == Pattern(3000));
    }
    {
        LocalInput input;
        // 1536 is exactly three chunks of 512, so this file ends on a full block, unlike the one
        // above.
        ASSERT_FALSE(input.open(folder.write("local", Pattern(1536))));
        CardPath path;
        ASSERT_FALSE(EntryPath("SUB/PUT.BIN", path));
        TransferReport report;
        const Failure failure = PutFile(
            path, [&](LocalInput& in) { return in.open(folder.dir / "local", "local"); },
            StampNow(), {true, 0, {}}, {}, {}, report);
        EXPECT_FALSE(failure) << failure.message;
        EXPECT_EQ(report.bytes, 1536u);
        EXPECT_TRUE(report.verified);
        EXPECT_TRUE(download("SUB/PUT.BIN") == Pattern(1536));
        std::uint64_t size = 0;
        // Two checks together show that the current directory is the first one again: PUT.BIN,
        // which lies in SUB, is not listed, and UP.BIN is. The first alone would also hold in some
        // other directory.
        EXPECT_EQ(ListedFileSize("PUT.BIN", size).message,
                  "DIR: no file PUT.BIN in the device's listing")
            << "back where it started";
        EXPECT_FALSE(ListedFileSize("UP.BIN", size));
        EXPECT_EQ(size, 3000u);
    }
    // The port is closed while the simulated device is still running, so the closing side does not
    // find its other end gone.
    SerialClose();
    StopSimulatedDevice();
}
#endif

} // namespace
