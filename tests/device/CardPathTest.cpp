// Card paths: the name rules and the resolving of . and .. as tables, and
// the CHANGE DIR walk in and out against a scripted device: the frames, and
// what each failure or stop says about where the device is left.
#include "CardPath.h"
#include "ScriptFixture.h"

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Commands are held as frame text, so a script row can pair the frame expected from the code under
// test with the reply the device plays back. Up is built by the same call as the named
// directories: going up is a CHANGE DIR to "..".
const std::string Into = ChangeDirFrame("SUB");
const std::string Deeper = ChangeDirFrame("DEEPER");
const std::string Up = ChangeDirFrame("..");
const std::string Ok = Reply(0x05);
const std::string Refused = Reply(0x05, false);
const std::string Garbled = "05 01 00"; // its check does not match: not whole

TEST(CardPath, ShortNames) {
    // The accepted rows sit on the limits: ABCDEFGH.IJK fills eight name and three extension
    // characters. One more on either side fails (ABCDEFGHI, A.ABCD), as do a dot with nothing
    // before or after it, a blank and a second dot.
    const std::pair<const char*, bool> cases[] = {
        {"A", true},   {"README.TXT", true}, {"ABCDEFGH.IJK", true}, {"NOEXT", true},
        {"", false},   {".TXT", false},      {"ABCDEFGHI", false},   {"A.ABCD", false},
        {"A.", false}, {"A B.TXT", false},   {"A.B.C", false},
    };
    for (const auto& [name, good] : cases) {
        EXPECT_EQ(IsShortName(name), good) << name;
    }
    // The packed form has no dot between name and extension and is padded with blanks: ".."
    // becomes two dots and nine blanks, eleven characters in all.
    const PackedName up = ChangeDirName("..");
    EXPECT_EQ(Hex(up), Hex(Text("..         ")));
    EXPECT_EQ(Hex(ChangeDirName("sub")), Hex(Text("sub        "))) << "the case is kept";
}

TEST(CardPath, ResolvingDotAndDotDot) {
    const struct {
        const char* text;
        // The levels still to climb once each .. has cancelled a name before it: "SUB/.." leaves 0
        // because SUB is dropped, while "../.." has nothing to drop and leaves 2.
        std::size_t ups;
        std::string names; // joined
        // Set by the last component alone: "SUB/.." gives true, but "SUB/DEEPER/../NOTES.TXT"
        // gives false, since its .. lies in the middle.
        bool endsInDot;
        const char* why; // "" when it resolves
    } cases[] = {
        {"SUB/DEEPER/LEAF.TXT", 0, "SUB/DEEPER/LEAF.TXT", false, ""},
        {"SUB/./NOTES.TXT", 0, "SUB/NOTES.TXT", false, ""},
        {"SUB/DEEPER/../NOTES.TXT", 0, "SUB/NOTES.TXT", false, ""},
        {"../..", 2, "", true, ""},
        {"../SUB", 1, "SUB", false, ""},
        {"SUB/..", 0, "", true, ""},
        {".", 0, "", true, ""},
        {"", 0, "", false, "an empty path"},
        {"/SUB", 0, "", false,
         "a card path is relative to the device's current directory; tolvane does not know "
         "where that is, so a path cannot start from the root with /"},
        {"SUB//X", 0, "", false, "names separated by single /, with none after the last"},
        {"SUB/", 0, "", false, "names separated by single /, with none after the last"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ResolvedPath path;
        const Failure failure = ResolvePath(c.text, path);
        // An empty reason marks a path that must resolve. For a refused one the loop moves on
        // after checking the failure, so the ups, names and endsInDot of those rows are never
        // compared.
        if (*c.why) {
            EXPECT_EQ(failure.kind, FailureKind::Usage);
            EXPECT_EQ(failure.message, "bad card path \"" + std::string(c.text) + "\": " + c.why);
            continue;
        }
        EXPECT_FALSE(failure) << failure.message;
        EXPECT_EQ(path.ups, c.ups);
        EXPECT_EQ(JoinedNames(path.names, path.names.size()), c.names);
        EXPECT_EQ(path.endsInDot, c.endsInDot);
    }
}

TEST(CardPath, AnEntryPathStaysBelowTheCurrentDirectory) {
    CardPath path;
    // DEEPER is cancelled by the .. after it, which leaves SUB and LEAF.TXT; the last name is then
    // split off as the entry and the rest become the directories to walk.
    ASSERT_FALSE(EntryPath("SUB/DEEPER/../LEAF.TXT", path));
    EXPECT_EQ(JoinedNames(path.dirs, path.dirs.size()), "SUB");
    EXPECT_EQ(path.name, "LEAF.TXT");
    // "SUB/.." climbs nowhere in the end, yet is refused because no entry name remains; "../X.TXT"
    // has a name but is refused for the level it climbs.
    const std::pair<const char*, const char*> refused[] = {
        {"../X.TXT", "it climbs above the device's current directory, and tolvane could not come "
                     "back there (it does not know that directory's name); cd .. first"},
        {"SUB/..", "it names a directory through . or .., not an entry in one"},
        {".", "it names a directory through . or .., not an entry in one"},
        {"", "an empty path"},
    };
    for (const auto& [text, why] : refused) {
        const Failure failure = EntryPath(text, path);
        EXPECT_EQ(failure.kind, FailureKind::Usage) << text;
        EXPECT_EQ(failure.message, "bad card path \"" + std::string(text) + "\": " + why);
    }
}

// In and out of SUB/DEEPER around a body: the frames, whether the body ran,
// and what the failure says.
TEST(CardPath, TheWalkInAndOut) {
    const struct {
        const char* what;
        // The frames in the order they must be sent. The way back has one Up for each level whose
        // entry was confirmed, so a refused or garbled DEEPER is followed by a single Up, for SUB.
        std::vector<Exchange> exchanges;
        bool bodyFails;
        // True once both directories have been entered, even if the way back then fails: the
        // body's work is done by that time.
        bool bodyRuns;
        // Empty means success. When the body and the way back both fail, the body's text comes
        // first and the other is appended after a semicolon.
        const char* message;
    } cases[] = {
        {"in, the body, out", {{Into, Ok}, {Deeper, Ok}, {Up, Ok}, {Up, Ok}}, false, true, ""},
        {"refused on the way in: back up the level entered",
         {{Into, Ok}, {Deeper, Refused}, {Up, Ok}},
         false,
         false,
         "CHANGE DIR DEEPER: Command ERROR"},
        {"refused at once: nothing to go back from",
         {{Into, Refused}},
         false,
         false,
         "CHANGE DIR SUB: Command ERROR"},
        {"a garbled reply on the way in: the device may be one deeper",
         {{Into, Ok}, {Deeper, Garbled}, {Up, Ok}},
         false,
         false,
         "CHANGE DIR DEEPER: Command ERROR; the reply did not come whole, so the device may be in "
         "SUB/DEEPER below the directory it was in; tolvane went back up the 1 level(s) it knows "
         "of"},
        {"the way back fails: where the device is left",
         {{Into, Ok}, {Deeper, Ok}, {Up, Ok}, {Up, Refused}},
         false,
         true,
         "CHANGE DIR .. out of SUB: Command ERROR; the device is left in SUB below the directory "
         "it was in"},
        {"the way back fails garbled: perhaps one higher",
         {{Into, Ok}, {Deeper, Ok}, {Up, Garbled}},
         false,
         true,
         "CHANGE DIR .. out of DEEPER: Command ERROR; the device is left in SUB/DEEPER below the "
         "directory it was in (or one level higher: the reply did not come whole)"},
        {"the body's failure counts, the way back's is added",
         {{Into, Ok}, {Deeper, Ok}, {Up, Refused}},
         true,
         true,
         "BODY: Command ERROR; CHANGE DIR .. out of DEEPER: Command ERROR; the device is left in "
         "SUB/DEEPER below the directory it was in"},
    };
    // LEAF.TXT appears in none of the scripted frames: the walk uses the directories, and the
    // entry itself is left to the body.
    const CardPath path{{"SUB", "DEEPER"}, "LEAF.TXT"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AgainstScript(c.exchanges, [&](ExchangePlayer&) {
            bool ran = false;
            const Failure failure = InCardDir(path, [&] {
                ran = true;
                return c.bodyFails ? CommandFailed("BODY") : Failure{};
            });
            EXPECT_EQ(ran, c.bodyRuns);
            EXPECT_EQ(failure.message, c.message);
            // A reply on the way in that did not come whole is no answer;
            // a whole one that says no, a refusal.
            const std::string message = c.message;
            // The ", so" in the searched text matters. A garbled reply on the way back also says
            // "did not come whole", but with a closing bracket after it, and that case must stay a
            // Device failure.
            EXPECT_EQ(failure.kind, message.empty() ? FailureKind::None
                                    : message.find("did not come whole, so") != std::string::npos
                                        ? FailureKind::NoAnswer
                                        : FailureKind::Device);
        });
    }
}

TEST(CardPath, AStopOnTheWayInGoesBackAndDoesNothing) {
    const CardPath path{{"SUB", "DEEPER"}, "LEAF.TXT"};
    // The signal is tied to the first exchange, so the stop is noticed with SUB already entered.
    // The script therefore goes straight to Up, and a frame for DEEPER would not match it.
    Exchange first{Into, Ok};
    first.signal = SIGTERM;
    AgainstScript({first, {Up, Ok}}, [&](ExchangePlayer& device) {
        bool ran = false;
        // The third argument is how the walk learns of a stop; here it reports the signal the
        // scripted device raised. The body's comma expression records that it ran and still
        // returns a success.
        const Failure failure = InCardDir(
            path, [&] { return ran = true, Failure{}; }, [&] { return device.raised(); });
        EXPECT_FALSE(ran);
        EXPECT_EQ(failure.kind, FailureKind::Stopped);
        EXPECT_EQ(failure.signal, SIGTERM);
        EXPECT_EQ(failure.message,
                  "stopped by SIGTERM on the way into SUB/DEEPER; nothing was done there");
    });
}

// A change of directory stays where it goes; what its ups did stays so.
TEST(CardPath, AChangeOfDirectoryUpAndDown) {
    const struct {
        const char* text;
        // "SUB/.." needs no exchange because it resolves to nothing. In "../SUB/NOPE" the last Up
        // leaves SUB again after the refusal, while the first Up is not undone. In "../../.." the
        // second Up is refused, so the third is not sent.
        std::vector<Exchange> exchanges;
        const char* message;
    } cases[] = {
        {"../SUB", {{Up, Ok}, {Into, Ok}}, ""},
        {"SUB/..", {}, ""},
        {"../SUB/NOPE",
         {{Up, Ok}, {Into, Ok}, {ChangeDirFrame("NOPE"), Refused}, {Up, Ok}},
         "CHANGE DIR NOPE: Command ERROR; cd had gone up 1 level before, which stays so"},
        {"../../..",
         {{Up, Ok}, {Up, Refused}},
         "CHANGE DIR ..: Command ERROR; the device is left 1 level above the directory it was in"},
        {"../..",
         {{Up, Garbled}},
         "CHANGE DIR ..: Command ERROR; the reply did not come whole: the device may have gone up "
         "once more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ResolvedPath path;
        // ChangeDirPath takes a path that is already resolved, so a failure here ends the test
        // before a half-filled path is walked.
        ASSERT_FALSE(ResolvePath(c.text, path));
        AgainstScript(c.exchanges,
                      [&](ExchangePlayer&) { EXPECT_EQ(ChangeDirPath(path).message, c.message); });
    }
}

} // namespace
