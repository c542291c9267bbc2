/*
 * Builds FAT card images with external programs, changes and reads them through mtools, and lists
 * the same card through tolvane. Image's constructor formats the file; its later methods pass
 * their arguments through Image::mtools, which adds the image's address, and run them with Tool.
 * Image::dir and ImageSim::ls reduce two different listings to one form, name to "SIZE DATE TIME",
 * so a test can compare them directly. Failing tools raise std::runtime_error, except in fsck and
 * ImageSim::run, whose callers judge the status themselves.
 */
#include "ImageSupport.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace {

namespace fs = std::filesystem;

// The same offset is written as "@@1M" for mtools, as sector 2048 for mkfs.fat and as bytes 00 08
// 00 00 in the partition entry; all four must change together.
constexpr std::uint64_t kPartitionStart = 1 << 20; // the partition's first byte on an MBR disk

std::string Located(const std::string& program) {
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + program;
        if (fs::exists(path)) {
            return path;
        }
    }
    return program;
}

void Check(const ProgramResult& result, const std::string& what) {
    if (result.status != 0) {
        throw std::runtime_error(what + " failed (" + std::to_string(result.status) +
                                 "): " + result.err + result.out);
    }
}

// "9:05" -> "09:05".
std::string Time(std::string text) {
    // mdir's hour may have one digit while ls prints two, so without the padding equal times would
    // compare unequal.
    return text.size() == 4 ? "0" + text : text;
}

} // namespace

ProgramResult Tool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input) {
    std::vector<std::string> argv{Located(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildOptions options;
    // UTC keeps the file times independent of the machine's zone; MTOOLS_SKIP_CHECK stops mtools
    // from refusing an image for its unusual geometry.
    options.env = {"MTOOLS_SKIP_CHECK=1", "LC_ALL=C", "TZ=UTC"};
    return RunProgram(argv, input, options, std::chrono::seconds(60));
}

// path_ is built from dir_, so dir_ must stay declared before it in the class.
Image::Image(const ImageLayout& layout, const std::string& label)
    : layout_(layout), path_(dir_.path("card.img")) {
    // Widened before multiplying, since 4194304 KiB times 1024 would wrap to 0 in 32 bits.
    const std::uint64_t size = std::uint64_t{layout.kib} * 1024;
    std::vector<std::string> args{"-F", std::to_string(layout.fatBits),
                                  "-s", std::to_string(layout.sectorsPerCluster),
                                  "-n", label};
    if (layout.mbr) {
        // An MBR with one FAT partition at 1 MiB, the file system inside it.
        std::string disk(512, '\0');
        const std::uint32_t sectors = static_cast<std::uint32_t>(size / 512);
        // Byte 4 is the partition type, 0x0C for FAT32 and 0x06 for the other widths. Then come
        // the start sector and the sector count, least significant byte first: 16384 KiB is 32768
        // sectors, stored as 00 80 00 00.
        const unsigned char entry[16] = {
            0,
            0,
            0,
            0,
            static_cast<unsigned char>(layout.fatBits == 32 ? 0x0C : 0x06),
            0,
            0,
            0,
            0x00,
            0x08,
            0,
            0,
            static_cast<unsigned char>(sectors),
            static_cast<unsigned char>(sectors >> 8),
            static_cast<unsigned char>(sectors >> 16),
            static_cast<unsigned char>(sectors >> 24)};
        // The table's four 16-byte entries begin at 446 and end at 510, where the signature 55 AA
        // follows.
        disk.replace(446, 16, reinterpret_cast<const char*>(entry), 16);
        disk[510] = '\x55';
        disk[511] = '\xAA';
        WriteFile(path_, disk);
        // mkfs.fat runs without -C here, so the file must already have its full length.
        fs::resize_file(path_, kPartitionStart + size);
        args.insert(args.end(), {"--offset", "2048", path_, std::to_string(layout.kib)});
    } else {
        args.insert(args.end(), {"-C", path_, std::to_string(layout.kib)});
    }
    Check(Tool("mkfs.fat", args), "mkfs.fat");
}

std::vector<std::string> Image::mtools(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-i", layout_.mbr ? path_ + "@@1M" : path_});
    return args;
}

void Image::put(const std::string& cardPath, const std::string& bytes) const {
    // Each upload overwrites the same local file; -o lets mcopy replace a card file without
    // asking.
    const std::string local = dir_.path("upload");
    WriteFile(local, bytes);
    Check(Tool("mcopy", mtools({"-o", local, cardPath})), "mcopy " + cardPath);
}

void Image::mkdir(const std::string& cardPath) const {
    Check(Tool("mmd", mtools({cardPath})), "mmd " + cardPath);
}

void Image::del(const std::string& cardPath) const {
    Check(Tool("mdel", mtools({cardPath})), "mdel " + cardPath);
}

std::string Image::type(const std::string& cardPath) const {
    const ProgramResult r = Tool("mtype", mtools({cardPath}));
    Check(r, "mtype " + cardPath);
    return r.out;
}

std::map<std::string, std::string> Image::dir(const std::string& cardPath) const {
    const ProgramResult r = Tool("mdir", mtools({"-a", cardPath}));
    Check(r, "mdir " + cardPath);
    // The short name stands in fixed columns and the trailing .* swallows a long name, so
    // "MEASUR~1 TXT" is keyed as "MEASUR~1.TXT". Heading and total lines do not match and are
    // skipped.
    static const std::regex line(
        R"(^(.{8}) (.{3}) +(<DIR>|\d+) +(\d{4}-\d\d-\d\d) +(\d?\d:\d\d).*)");
    std::map<std::string, std::string> entries;
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (!std::regex_match(text, m, line)) {
            continue;
        }
        std::string base = m[1].str(), ext = m[2].str();
        // For a field of spaces only, find_last_not_of gives npos, and npos + 1 is 0, so the whole
        // field is erased.
        base.erase(base.find_last_not_of(' ') + 1);
        ext.erase(ext.find_last_not_of(' ') + 1);
        entries[ext.empty() ? base : base + "." + ext] =
            m[3].str() + " " + m[4].str() + " " + Time(m[5].str());
    }
    return entries;
}

// Does not throw on a bad file system: the status is the answer. With -n fsck.fat repairs nothing.
ProgramResult Image::fsck() const {
    std::string fileSystem = path_;
    if (layout_.mbr) {
        fileSystem = dir_.path("partition.img");
        WriteFile(fileSystem, ReadFile(path_).substr(kPartitionStart));
    }
    return Tool("fsck.fat", {"-n", fileSystem});
}

// Static because it runs while sim_ is still being constructed.
std::vector<std::string> ImageSim::With(const std::string& image, std::vector<std::string> more) {
    more.insert(more.begin(), {"--image", image});
    return more;
}

ImageSim::ImageSim(const std::string& image, std::vector<std::string> options)
    : sim_(With(image, std::move(options))) {}

ProgramResult ImageSim::run(const std::vector<std::string>& args, const std::string& input) const {
    std::vector<std::string> all{"--port", sim_.port()};
    all.insert(all.end(), args.begin(), args.end());
    return Tolvane(all, input, {"TZ=UTC"}, std::chrono::seconds(60));
}

std::map<std::string, std::string> ImageSim::ls() const {
    const ProgramResult r = run({"ls"});
    if (r.status != 0) {
        throw std::runtime_error("tolvane ls failed: " + r.err);
    }
    static const std::regex line(R"(^(file|dir) +(\d+) +(\d{4}-\d\d-\d\d) (\d\d:\d\d) +(.+)$)");
    std::map<std::string, std::string> entries;
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            // The size column of a directory is dropped for "<DIR>", as mdir shows it.
            entries[m[5].str()] = (m[1] == "dir" ? std::string("<DIR>") : m[2].str()) + " " +
                                  m[3].str() + " " + m[4].str();
        }
    }
    return entries;
}

// The map's order fixes the line order, so equal listings give equal text.
std::string Show(const std::map<std::string, std::string>& entries) {
    std::string text;
    for (const auto& [name, what] : entries) {
        text += name + " " + what + "\n";
    }
    return text;
}
