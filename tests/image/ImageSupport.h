// FAT images made and checked with tools we did not write (mkfs.fat, mtools,
// fsck.fat), for the tests of the simulator's image card.
#pragma once

#include "CliProcess.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// How a test's image is made.
struct ImageLayout {
    std::string name; // for the test's name: "fat12", "fat16_mbr", ...
    int fatBits = 12;
    unsigned kib = 4096;        // the file system's size
    unsigned sectorsPerCluster; // mkfs.fat -s
    bool mbr = false;           // inside a partition at 1 MiB of an MBR disk
};

// A dosfstools or mtools program run to its end (MTOOLS_SKIP_CHECK set; the
// sbin folders searched too, which a normal user's PATH may lack).
ProgramResult Tool(const std::string& program, const std::vector<std::string>& args,
                   const std::string& input = "");

// An image file in its own temporary folder, made with mkfs.fat.
class Image {
  public:
    explicit Image(const ImageLayout& layout, const std::string& label = "TESTCARD");
    const std::string& path() const { return path_; }
    const ImageLayout& layout() const { return layout_; }
    // The image as mtools names it: "-i", "FILE" or "FILE@@1M".
    std::vector<std::string> mtools(std::vector<std::string> args) const;
    std::string local(const std::string& name) const { return dir_.path(name); }

    // mcopy a local file with these bytes to the card path ("::SUB/A.TXT").
    void put(const std::string& cardPath, const std::string& bytes) const;
    void mkdir(const std::string& cardPath) const;
    void del(const std::string& cardPath) const;
    std::string type(const std::string& cardPath) const; // mtype's bytes; throws on failure
    // mdir's entries of a card directory: name (8.3 as "NAME.EXT") -> "SIZE DATE TIME"
    // ("<DIR>" for a directory).
    std::map<std::string, std::string> dir(const std::string& cardPath) const;
    // fsck.fat -n on the file system (the partition copied out for an MBR disk):
    // its exit status and output.
    ProgramResult fsck() const;
    std::string bytes() const { return ReadFile(path_); }

  private:
    ImageLayout layout_;
    TempDir dir_;
    std::string path_;
};

// tolvane-sim serving an image, and tolvane against it.
class ImageSim {
  public:
    explicit ImageSim(const std::string& image, std::vector<std::string> options = {});
    ProgramResult run(const std::vector<std::string>& args, const std::string& input = "") const;
    // `tolvane ls`'s entries of the current directory: name -> "SIZE DATE TIME" ("<DIR>").
    std::map<std::string, std::string> ls() const;
    Sim& sim() { return sim_; }

  private:
    static std::vector<std::string> With(const std::string& image, std::vector<std::string> more);
    Sim sim_;
};

std::string Show(const std::map<std::string, std::string>& entries);

// The layout's name in a failure message.
inline void PrintTo(const ImageLayout& layout, std::ostream* out) {
    *out << layout.name;
}
