// Many files at once: put and get of several sources into a directory, of
// folder trees (-r), and sync of a local folder onto a card directory. Each
// file is moved by PutOneFile or GetOneFile; what is walked, listed and made
// on the card is the device layer's (FileTree.h). Everything that can be
// checked is checked before anything is sent: every local name's 8.3 form,
// names that would meet on the card, files where directories are wanted.
#include "CommandSupport.h"

#include "CardPath.h"
#include "FileTree.h"
#include "TextPieces.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// One file to move: its local path, its card path, its size where known.
struct FileCopy {
    // For put and sync this is the file read; for get it is the file written.
    std::string local;
    std::vector<std::string> card; // directories, then the file's name
    // Stays 0 for a get without -r, because that form asks the card for no listing.
    std::uint64_t size = 0;
    std::string why; // sync: "new", "size" or "stamp"
};

// An empty path means the current directory and still has to read as a name, hence ".". CardKey
// builds on this, so the current directory has the key "." in sets and maps.
std::string CardText(const std::vector<std::string>& path) {
    return path.empty() ? "." : JoinedNames(path, path.size());
}

// The lambda takes unsigned char because toupper is undefined for negative values, and a char
// above 0x7F, as in a Latin-1 name, can be negative.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// How the card compares names: upper-cased, as the 8.3 packing does.
std::string CardKey(const std::vector<std::string>& path) {
    // Used for comparing and as a map key; what is sent or shown uses CardText, which keeps the
    // spelling.
    return Upper(CardText(path));
}

// Both separators count on either platform. The empty test comes first because back() on an empty
// view is undefined.
bool EndsInSeparator(std::string_view text) {
    return !text.empty() && (text.back() == '/' || text.back() == '\\');
}

// `folder` only selects the rule that the message quotes, so it has to agree with the check that
// refused the name: true after CardDirNameFor, false after CardNameFor.
Failure NoShortName(std::string_view verb, const std::string& local, bool folder) {
    return UsageError(std::string(verb) + ": \"" + local + "\" has no 8.3 form for the card (" +
                      (folder ? "a directory takes 1 to 8 characters and no full stop"
                              : "a file takes 1 to 8 characters, then a full stop and 1 to 3") +
                      "; letters, digits and ! # $ % & ' ( ) - @ ^ _ ` { } ~ only): rename it");
}

// The card directory a target names: below the current one, "." for it.
Failure CardDirOf(std::string_view verb, std::string text, std::vector<std::string>& dirs,
                  bool* endsInDot = nullptr) {
    // "sub//" becomes "sub", but a lone "/" is kept, so that stripping never turns a path into an
    // empty text.
    while (text.size() > 1 && EndsInSeparator(text)) {
        text.pop_back();
    }
    ResolvedPath resolved;
    // A Failure tests true when it carries an error and false when it is empty, so this form
    // leaves the function only when something went wrong.
    if (Failure failure = ResolvePath(text, resolved)) {
        return failure;
    }
    // Card paths are kept as plain lists of names below the current directory. Such a list cannot
    // express a climb, so a path with ups left over is refused.
    if (resolved.ups > 0) {
        return UsageError(std::string(verb) + ": \"" + text +
                          "\" climbs above the current directory; cd there first");
    }
    dirs = resolved.names;
    // A path without names counts as ending in a dot as well. PlanGet depends on this: where the
    // flag is false, there is a last name and path.back() may be used.
    if (endsInDot != nullptr) {
        *endsInDot = resolved.endsInDot || dirs.empty();
    }
    return {};
}

// The name a source gives its copy: its last part; "" for "." and ".."
// (a folder whose contents go straight into the target).
std::string SourceName(std::string source) {
    // filename() of "photos/" is empty, so the separators go first and the name comes out as
    // "photos".
    while (source.size() > 1 && EndsInSeparator(source)) {
        source.pop_back();
    }
    // The dot names are tested on the raw last part, before normalising: "a/.." normalises to ".",
    // which would then be returned as if it were a name. A source of "/" has no file name and
    // gives "" too.
    const std::string name = fs::path(source).filename().string();
    return name == "." || name == ".." ? ""
                                       : fs::path(source).lexically_normal().filename().string();
}

// Refuses two copies that would end as one card or local file.
class NameCheck {
  public:
    explicit NameCheck(std::string_view verb) : verb_(verb) {}
    // The first source to claim a key keeps it, as emplace leaves an existing entry alone, and the
    // message names both. With CardKey as the key, "a/x.txt" and "b/X.TXT" put into one directory
    // collide, and so does one file given twice.
    Failure add(const std::string& key, const std::string& from) {
        const auto [it, added] = seen_.emplace(key, from);
        if (added) {
            return {};
        }
        return UsageError(verb_ + ": \"" + it->second + "\" and \"" + from + "\" would both be " +
                          key);
    }

  private:
    std::string verb_;
    // From the key to the source that claimed it first.
    std::map<std::string, std::string> seen_;
};

// The summary of several files: counted as they go, the total line at the
// end, and the JSON object {"files": [...], "copied": N, "bytes": N, ...}.
class Batch {
  public:
    // Opens the JSON object and its "files" array, which stay open until close() runs. So a Batch
    // is made once planning has succeeded, and each path after that has to end in exactly one
    // finish() or failed().
    Batch(Context& ctx, std::string verb) : ctx_(ctx), verb_(std::move(verb)) {
        ctx_.out.json.beginObject().key("files").beginArray();
    }
    // Counts a finished file without writing a line or an object. It is called after the transfer
    // has succeeded, so the number in failed() leaves out the file that broke off.
    void copied(std::uint64_t bytes) {
        ++copied_;
        bytes_ += bytes;
    }
    // A line and an object of its own (sync's "same", "removed", ...).
    void action(const std::string& what, const std::string& card, const std::string& shown) {
        // `what` serves three times: as the action in the file's object, as the word in the
        // summary line and, through close(), as the key of a total.
        ++counts_[what];
        ctx_.out.line(shown);
        ctx_.out.json.beginObject().key("file").string(card).key("action").string(what).endObject();
    }
    // The first failure, with what had been done before it.
    Failure failed(Failure failure, std::size_t of) {
        // The JSON is closed here too, so a failed run still ends in a complete object, with 0 for
        // the seconds. `of` is the number of copies planned; directories and removals show up
        // through Others(). With 2 of 5 copies done and 3 directories made, the text reads "put
        // ended after 2 of 5 files, 3 made; what was done stays, ...".
        close(0);
        failure.add(verb_ + " ended after " + std::to_string(copied_) + " of " +
                    std::to_string(of) + " files" + Others() +
                    "; what was done stays, the rest was not sent");
        return failure;
    }
    // Gives a line such as "put: 3 files, 4096 bytes in 1.25 s, 2 made", with `extra` attached
    // directly, so it has to bring its own punctuation.
    void finish(const std::string& extra = "") {
        const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        char text[200];
        // snprintf cuts a text that is too long for the buffer instead of running past it. The
        // cast makes the 64-bit count fit %llu, whatever type std::uint64_t is on the platform.
        std::snprintf(text, sizeof text, "%s: %zu file%s, %llu bytes in %.2f s%s%s", verb_.c_str(),
                      copied_, copied_ == 1 ? "" : "s", static_cast<unsigned long long>(bytes_),
                      seconds, Others().c_str(), extra.c_str());
        ctx_.out.line(text);
        close(seconds);
    }

  private:
    // Ends what the constructor began: first the array, then the totals as keys of the outer
    // object. A second call would write into an object already ended.
    void close(double seconds) {
        ctx_.out.json.endArray()
            .key("copied")
            .number(static_cast<std::int64_t>(copied_))
            .key("bytes")
            .number(static_cast<std::int64_t>(bytes_))
            .key("seconds")
            .number(seconds);
        for (const auto& [what, count] : counts_) {
            // The words become keys without blanks: "would put" is written as "would_put".
            std::string key = what;
            std::replace(key.begin(), key.end(), ' ', '_');
            ctx_.out.json.key(key).number(static_cast<std::int64_t>(count));
        }
        ctx_.out.json.endObject();
    }
    // Each part starts with its own comma, so the result can follow any text and is empty when
    // there were no actions. The map's order makes it alphabetical: ", 2 made, 1 removed".
    std::string Others() const {
        std::string text;
        for (const auto& [what, count] : counts_) {
            text += ", " + std::to_string(count) + " " + what;
        }
        return text;
    }
    // Held by reference, so the Context has to outlive the Batch.
    Context& ctx_;
    std::string verb_;
    // The clock starts when the Batch is made. Planning and the listings come before that and are
    // not in the seconds shown; making directories and moving files are.
    Clock::time_point start_ = Clock::now();
    std::size_t copied_ = 0;
    std::uint64_t bytes_ = 0;
    std::map<std::string, std::size_t> counts_;
};

// The directories of `wanted` (each a card path, parents first) that the
// card does not have yet; a Usage failure for one the card holds as a file.
// Only listings are sent.
Failure MissingDirs(std::string_view verb, const std::vector<std::vector<std::string>>& wanted,
                    std::vector<std::vector<std::string>>& missing) {
    // Keys of the directories found missing. Whatever lies below one of them is missing too and is
    // settled without asking the card.
    std::set<std::string> absent;
    // Listings by the key of the directory listed, so that several wanted directories with one
    // parent cost one listing.
    std::map<std::string, std::vector<DirEntry>> listings;
    for (const auto& dir : wanted) {
        // Each wanted path needs at least one name, since end() - 1 and back() are undefined on an
        // empty one.
        const std::vector<std::string> parent(dir.begin(), dir.end() - 1);
        // This works because parents come first. If the card lacks A and both A and A/B are
        // wanted, the parent of A is listed, A goes into `absent`, and A/B is then added without a
        // request for a directory that is not there.
        if (absent.contains(CardKey(parent))) {
            missing.push_back(dir);
            absent.insert(CardKey(dir));
            continue;
        }
        auto listing = listings.find(CardKey(parent));
        if (listing == listings.end()) {
            std::vector<DirEntry> entries;
            if (Failure failure = ListCardDir(parent, entries, StopOnSignal())) {
                return failure;
            }
            listing = listings.emplace(CardKey(parent), std::move(entries)).first;
        }
        const auto found =
            std::find_if(listing->second.begin(), listing->second.end(), [&](const DirEntry& e) {
                // Upper-cased on both sides, in line with CardKey, so "Docs" finds "DOCS".
                return Upper(EntryName(e)) == Upper(dir.back());
            });
        if (found == listing->second.end()) {
            missing.push_back(dir);
            absent.insert(CardKey(dir));
        } else if ((found->attributes & AttrDirectory) == 0) {
            // An entry that is a directory falls through both branches: it exists already and
            // needs nothing.
            return UsageError(std::string(verb) + ": " + CardText(dir) +
                              " is a file on the card, not a directory");
        }
    }
    return {};
}

// A stop asked for between two files: the next one is not begun.
Failure StopBetweenFiles() {
    // StopRequested gives the signal's number, or 0 when none has come in.
    const int signal = StopRequested(StopOnSignal());
    return signal != 0 ? StoppedBy(signal, "between two files") : Failure{};
}

// Makes each directory inside its parent, so parents have to come before children in `dirs`. A
// failure is returned bare, and the caller passes it through batch.failed; PutCopies does that
// step itself.
Failure MakeDirs(Batch& batch, const std::vector<std::vector<std::string>>& dirs) {
    for (const auto& dir : dirs) {
        if (Failure failure = StopBetweenFiles()) {
            return failure;
        }
        const std::vector<std::string> parent(dir.begin(), dir.end() - 1);
        if (Failure failure = MakeCardDir(parent, dir.back(), StopOnSignal())) {
            return failure;
        }
        // Recorded once the card has made it, so the count given with a later failure is of
        // directories that exist.
        batch.action("made", CardText(dir), "made " + CardText(dir) + "/");
    }
    return {};
}

// Uses the overload that reports through an error code and does not throw. A file whose size
// cannot be read counts as 0 bytes and does not stop the run.
std::uint64_t LocalSize(const std::string& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    return error ? 0 : size;
}

// ---------------------------------------------------------------------------
// put

// The copies and the directories to make for `sources` into the card
// directory `target`: a regular file under its 8.3 name, a folder (with -r)
// as a directory of the same name holding its tree.
Failure PlanPut(const std::vector<std::string>& sources, const std::vector<std::string>& target,
                bool recursive, std::vector<FileCopy>& copies,
                std::vector<std::vector<std::string>>& dirs) {
    // One check spans all the sources, so a file from one folder is also compared with those from
    // another.
    NameCheck names("put");
    for (const std::string& source : sources) {
        std::error_code error;
        // status() follows symbolic links, so a link to a file is treated as that file. On an
        // error the type is neither file nor folder, which leads to the LocalFile failure below.
        const fs::file_status status = fs::status(source, error);
        if (fs::is_regular_file(status)) {
            std::string card;
            const std::string name = SourceName(source);
            if (!CardNameFor(name, card)) {
                return NoShortName("put", source, false);
            }
            FileCopy copy{source, target, LocalSize(source), ""};
            copy.card.push_back(card);
            // The key is the whole card path, so equal names in different directories do not
            // collide.
            if (Failure failure = names.add(CardKey(copy.card), source)) {
                return failure;
            }
            copies.push_back(std::move(copy));
            continue;
        }
        if (!fs::is_directory(status)) {
            return {FailureKind::LocalFile,
                    "put: cannot read " + source + ": " +
                        (error ? error.message() : "not a regular file or a folder")};
        }
        if (!recursive) {
            return UsageError("put: " + source + " is a folder; -r copies a folder tree");
        }
        std::vector<std::string> top = target;
        // A source of "." or ".." has no name of its own. `top` then stays the target, no
        // directory is made for it, and the tree's items go straight into the target.
        if (const std::string name = SourceName(source); !name.empty()) {
            std::string card;
            if (!CardDirNameFor(name, card)) {
                return NoShortName("put", source, true);
            }
            top.push_back(card);
            if (Failure failure = names.add(CardKey(top), source)) {
                return failure;
            }
            // Added before anything below it, which gives the parents-first order that MissingDirs
            // and MakeDirs need.
            dirs.push_back(top);
        }
        std::vector<TreeItem> items;
        if (Failure failure = WalkLocalTree(source, items)) {
            return failure;
        }
        for (const TreeItem& item : items) {
            std::vector<std::string> card = top;
            for (std::size_t i = 0; i < item.path.size(); ++i) {
                std::string part;
                // A part is a folder unless it is the last part of a file. For the file {"src",
                // "main.c"}, part 0 has 1 < 2 and takes the directory rule; part 1 has 2 < 2,
                // which is false, and takes the file rule.
                const bool folder = item.directory || i + 1 < item.path.size();
                if (!(folder ? CardDirNameFor(item.path[i], part)
                             : CardNameFor(item.path[i], part))) {
                    return NoShortName("put", item.local.string(), folder);
                }
                card.push_back(part);
            }
            // Directories are checked as well as files, so two local folders whose names differ
            // only in case are refused and not merged into one on the card.
            if (Failure failure = names.add(CardKey(card), item.local.string())) {
                return failure;
            }
            if (item.directory) {
                dirs.push_back(card);
            } else {
                copies.push_back({item.local.string(), card, item.size, ""});
            }
        }
    }
    return {};
}

// Stops at the first failure and wraps it with batch.failed itself. Callers have to return that
// failure unchanged, as wrapping it again would close the JSON twice.
Failure PutCopies(Context& ctx, Batch& batch, const std::vector<FileCopy>& copies,
                  const TransferChoices& choices) {
    for (const FileCopy& copy : copies) {
        if (Failure failure = StopBetweenFiles()) {
            return batch.failed(std::move(failure), copies.size());
        }
        if (Failure failure = PutOneFile(ctx, copy.local, CardText(copy.card), choices)) {
            return batch.failed(std::move(failure), copies.size());
        }
        // The size is read again after the transfer and not taken from the plan.
        batch.copied(LocalSize(copy.local));
    }
    return {};
}

// ---------------------------------------------------------------------------
// get

// A card name as a local one: the device's Latin-1 as UTF-8, and nothing
// that would leave the folder it goes into.
Failure LocalNameFor(const std::string& card, std::string& local) {
    local = Latin1ToUtf8(card);
    // These names would not stay one level below the folder: ".." climbs out, an empty name is the
    // folder itself, and appending an absolute path to an fs::path replaces everything before it.
    // The colon is refused because it marks a drive on Windows.
    if (local.empty() || local == "." || local == ".." ||
        local.find_first_of("/\\:") != std::string::npos) {
        return UsageError("get: the card name \"" + local + "\" cannot be a local file's name");
    }
    return {};
}

Failure PlanGet(const std::vector<std::string>& sources, const fs::path& target, bool recursive,
                std::vector<FileCopy>& copies, std::vector<fs::path>& folders) {
    NameCheck names("get");
    for (const std::string& source : sources) {
        std::vector<std::string> path;
        bool contents = false; // "." or ending in it: the directory's contents
        if (Failure failure = CardDirOf("get", source, path, &contents)) {
            return failure;
        }
        // A path that ends in a dot can only be a directory, so no listing is needed to find out.
        bool directory = contents;
        DirEntry listed;
        // Without -r the card is not asked what a name is. A trailing separator or dot is the one
        // sign of a directory, and any other name is taken as a file.
        if (!recursive && (directory || EndsInSeparator(source))) {
            return UsageError("get: " + source + " names a directory; -r copies a directory tree");
        }
        if (recursive && !directory) {
            // With -r a name may be a file or a directory, and the parent's listing tells which.
            // The path has a last name here, because CardDirOf sets `contents` for an empty one.
            const std::vector<std::string> parent(path.begin(), path.end() - 1);
            std::vector<DirEntry> entries;
            if (Failure failure = ListCardDir(parent, entries, StopOnSignal())) {
                return failure;
            }
            const auto found = std::find_if(entries.begin(), entries.end(), [&](const DirEntry& e) {
                return Upper(EntryName(e)) == Upper(path.back());
            });
            if (found == entries.end()) {
                return DeviceError("get: " + source + " is not listed on the card");
            }
            directory = (found->attributes & AttrDirectory) != 0;
            listed = *found;
            // The card's spelling replaces the typed one, so typing "docs" for a listed "DOCS"
            // makes a local folder "DOCS".
            path.back() = EntryName(*found);
        }
        if (!directory) {
            std::string local;
            if (Failure failure = LocalNameFor(path.back(), local)) {
                return failure;
            }
            // LocalNameFor gives UTF-8, which u8path converts to the platform's own form; a plain
            // fs::path would read the bytes in the native encoding on Windows.
            const fs::path to = target / fs::u8path(local);
            if (Failure failure = names.add(to.string(), source)) {
                return failure;
            }
            copies.push_back({to.string(), path, listed.size, ""});
            continue;
        }
        fs::path top = target;
        // A named directory gets a folder of its own below the target; with `contents` the items
        // go into the target itself.
        if (!contents) {
            std::string local;
            if (Failure failure = LocalNameFor(path.back(), local)) {
                return failure;
            }
            top /= fs::u8path(local);
            folders.push_back(top);
        }
        std::vector<TreeItem> items;
        if (Failure failure = WalkCardTree(path, items, StopOnSignal())) {
            return failure;
        }
        for (const TreeItem& item : items) {
            fs::path to = top;
            for (const std::string& part : item.path) {
                std::string local;
                if (Failure failure = LocalNameFor(part, local)) {
                    return failure;
                }
                to /= fs::u8path(local);
            }
            if (Failure failure =
                    names.add(to.string(), CardText(path) + "/" + CardText(item.path))) {
                return failure;
            }
            if (item.directory) {
                folders.push_back(to);
            } else {
                // Items are named relative to the directory walked, so its path is put in front.
                // For {"DOCS"} and the item {"SUB", "A.TXT"}, the card path is DOCS, SUB, A.TXT
                // and the local one is DOCS/SUB/A.TXT below the target.
                std::vector<std::string> card = path;
                card.insert(card.end(), item.path.begin(), item.path.end());
                copies.push_back({to.string(), card, item.size, ""});
            }
        }
    }
    return {};
}

} // namespace

// Tells whether the arguments ask for the many-file form, and hands back the words without -r,
// which may stand anywhere. "a.txt b.txt" is a single copy; "a.txt dir/", three words, or any use
// of -r is not. `words` is filled in either case.
bool ManyFileForm(const Invocation& inv, std::vector<std::string>& words, bool& recursive) {
    words.clear();
    recursive = false;
    for (const std::string& arg : inv.args) {
        if (arg == "-r") {
            recursive = true;
        } else {
            words.push_back(arg);
        }
    }
    return recursive || words.size() > 2 || (words.size() == 2 && EndsInSeparator(words[1]));
}

Failure PutMany(Context& ctx, const std::vector<std::string>& words, bool recursive,
                const TransferChoices& choices) {
    // Reached when -r comes with a single word, since ManyFileForm accepts that.
    if (words.size() < 2) {
        return UsageError("put: give the sources and the card directory they go into");
    }
    const std::vector<std::string> sources(words.begin(), words.end() - 1);
    std::vector<std::string> target;
    if (Failure failure = CardDirOf("put", words.back(), target)) {
        return failure;
    }
    // A check run ends here: the target's form has been judged, but neither local files nor the
    // card have been touched.
    if (ctx.check) {
        return {};
    }
    std::vector<FileCopy> copies;
    // Holds directories below the target. The target itself is not added, so nothing here makes
    // it.
    std::vector<std::vector<std::string>> wanted;
    if (Failure failure = PlanPut(sources, target, recursive, copies, wanted)) {
        return failure;
    }
    std::vector<std::vector<std::string>> missing;
    if (Failure failure = MissingDirs("put", wanted, missing)) {
        return failure;
    }
    // Made after the last check, because its constructor already writes JSON.
    Batch batch(ctx, "put");
    if (Failure failure = MakeDirs(batch, missing)) {
        return batch.failed(std::move(failure), copies.size());
    }
    if (Failure failure = PutCopies(ctx, batch, copies, choices)) {
        // Returned as it is: PutCopies has already closed the batch.
        return failure;
    }
    batch.finish();
    return {};
}

Failure GetMany(Context& ctx, const std::vector<std::string>& words, bool recursive,
                const TransferChoices& choices) {
    if (words.size() < 2) {
        return UsageError("get: give the card files and the local folder they go into");
    }
    const std::vector<std::string> sources(words.begin(), words.end() - 1);
    // PlanGet resolves these paths again. Doing it here as well lets a check run, which ends
    // before planning, report a bad one.
    for (const std::string& source : sources) {
        std::vector<std::string> path;
        if (Failure failure = CardDirOf("get", source, path)) {
            return failure;
        }
    }
    if (words.back() == "-") {
        return UsageError("get: several files go into a folder, not to stdout");
    }
    if (ctx.check) {
        return {};
    }
    const fs::path target = words.back();
    std::error_code error;
    // The target folder has to exist already; only folders below it are made.
    if (!fs::is_directory(target, error)) {
        return {FailureKind::LocalFile, "get: " + words.back() + " is not a folder"};
    }
    std::vector<FileCopy> copies;
    std::vector<fs::path> folders;
    if (Failure failure = PlanGet(sources, target, recursive, copies, folders)) {
        return failure;
    }
    Batch batch(ctx, "get");
    for (const fs::path& folder : folders) {
        fs::create_directory(folder, error);
        // A folder that exists already is no error for create_directory. The second test refuses a
        // name held by something other than a folder.
        if (error || !fs::is_directory(folder)) {
            return batch.failed(
                {FailureKind::LocalFile,
                 "get: cannot make the folder " + folder.string() + ": " + error.message()},
                copies.size());
        }
    }
    for (const FileCopy& copy : copies) {
        if (Failure failure = StopBetweenFiles()) {
            return batch.failed(std::move(failure), copies.size());
        }
        // The source comes first, so the card path precedes the local one, the reverse of
        // PutOneFile.
        if (Failure failure = GetOneFile(ctx, CardText(copy.card), copy.local, choices)) {
            return batch.failed(std::move(failure), copies.size());
        }
        // Measures the file just written, which also works where the plan had no size.
        batch.copied(LocalSize(copy.local));
    }
    batch.finish();
    return {};
}

// sync LOCALDIR CARDDIR: the local tree against the card's, by card name.
Failure Sync(Context& ctx, const Invocation& inv) {
    const bool remove = inv.options.contains("--delete");
    const bool dryRun = inv.options.contains("--dry-run");
    std::vector<std::string> target;
    // Both arguments are read without a test, so the caller has to make sure that there are two.
    if (Failure failure = CardDirOf("sync", inv.args[1], target)) {
        return failure;
    }
    if (ctx.check) {
        return {};
    }
    const std::string& source = inv.args[0];
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        return {FailureKind::LocalFile, "sync: " + source + " is not a folder"};
    }
    std::vector<TreeItem> local;
    if (Failure failure = WalkLocalTree(source, local)) {
        return failure;
    }
    std::vector<TreeItem> card;
    if (Failure failure = WalkCardTree(target, card, StopOnSignal())) {
        return failure;
    }
    // Points into `card`, which therefore must not change while this map is in use. The keys are
    // relative to the target, like those built from the local tree, so the two can be compared
    // directly.
    std::map<std::string, const TreeItem*> onCard;
    for (const TreeItem& item : card) {
        onCard[CardKey(item.path)] = &item;
    }
    // What to do, decided whole before anything changes.
    NameCheck names("sync");
    // Keys of all the local files and folders; with --delete, what the card holds beyond these is
    // removed.
    std::set<std::string> kept;
    std::vector<std::vector<std::string>> dirs;
    std::vector<FileCopy> copies;
    std::vector<std::vector<std::string>> same;
    for (const TreeItem& item : local) {
        std::vector<std::string> path;
        for (std::size_t i = 0; i < item.path.size(); ++i) {
            std::string part;
            const bool folder = item.directory || i + 1 < item.path.size();
            if (!(folder ? CardDirNameFor(item.path[i], part) : CardNameFor(item.path[i], part))) {
                return NoShortName("sync", item.local.string(), folder);
            }
            path.push_back(part);
        }
        const std::string key = CardKey(path);
        if (Failure failure = names.add(key, item.local.string())) {
            return failure;
        }
        kept.insert(key);
        // The comparison uses the relative key, the transfer the full path: with the target
        // {"BAK"}, a.txt has the key "A.TXT" and goes into BAK.
        std::vector<std::string> full = target;
        full.insert(full.end(), path.begin(), path.end());
        const auto found = onCard.find(key);
        const TreeItem* there = found == onCard.end() ? nullptr : found->second;
        // A file facing a directory of the same name is refused and not replaced, even with
        // --delete.
        if (there != nullptr && there->directory != item.directory) {
            return UsageError("sync: " + CardText(full) + " is a " +
                              (there->directory ? "directory" : "file") + " on the card and a " +
                              (item.directory ? "folder" : "file") + " in " + source);
        }
        if (item.directory) {
            if (there == nullptr) {
                dirs.push_back(full);
            }
        } else if (there == nullptr) {
            copies.push_back({item.local.string(), full, item.size, "new"});
        } else if (there->size != item.size) {
            // The first difference found gives the reason: absent, then size, then stamp. Contents
            // are not compared, so a file with equal size and stamp counts as the same.
            copies.push_back({item.local.string(), full, item.size, "size"});
        } else if (!SameStamp(item.modified, there->modified)) {
            copies.push_back({item.local.string(), full, item.size, "stamp"});
        } else {
            same.push_back(full);
        }
    }
    // Removed deepest first: a directory's files before the directory.
    std::vector<std::vector<std::string>> removals;
    if (remove) {
        for (auto it = card.rbegin(); it != card.rend(); ++it) {
            if (!kept.contains(CardKey(it->path))) {
                std::vector<std::string> full = target;
                full.insert(full.end(), it->path.begin(), it->path.end());
                removals.push_back(full);
            }
        }
    }
    Batch batch(ctx, dryRun ? "sync --dry-run" : "sync");
    for (const auto& path : same) {
        batch.action("same", CardText(path), "same " + CardText(path));
    }
    // Shows the same lists that a real run would work through and returns before the first change.
    // copied() is not called, so the summary says 0 files and 0 bytes, and the "would ..." counts
    // carry the plan.
    if (dryRun) {
        for (const auto& dir : dirs) {
            batch.action("would make", CardText(dir), "would make " + CardText(dir) + "/");
        }
        for (const FileCopy& copy : copies) {
            batch.action("would put", CardText(copy.card),
                         "would put " + copy.local + " as " + CardText(copy.card) + " (" +
                             copy.why + ")");
        }
        for (const auto& path : removals) {
            batch.action("would remove", CardText(path), "would remove " + CardText(path));
        }
        batch.finish("; nothing changed on the card");
        return {};
    }
    // The planned copies, as failed() expects, even where a directory or a removal is what failed.
    const std::size_t steps = copies.size();
    // Directories come first, since copies go into them, and removals last, so a failed copy ends
    // the run before anything is deleted.
    if (Failure failure = MakeDirs(batch, dirs)) {
        return batch.failed(std::move(failure), steps);
    }
    if (Failure failure = PutCopies(ctx, batch, copies, TransferChoicesOf(inv))) {
        return failure;
    }
    for (const auto& path : removals) {
        const std::vector<std::string> parent(path.begin(), path.end() - 1);
        if (Failure failure = StopBetweenFiles()) {
            return batch.failed(std::move(failure), steps);
        }
        // Serves files and directories alike; by the order of `removals`, a directory's entries
        // have gone before it.
        if (Failure failure = RemoveCardEntry(parent, path.back(), StopOnSignal())) {
            return batch.failed(std::move(failure), steps);
        }
        batch.action("removed", CardText(path), "removed " + CardText(path));
    }
    batch.finish();
    return {};
}
