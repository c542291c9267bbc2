// What the README shows a new user, run as it stands against the simulated
// device: the command-line section's shell lines one by one, and the
// production check of examples/. The README is read when the test runs, so
// whatever the section says today is what is tested; the only things put in
// are the location of the programs (PATH) and the simulator's port where the
// README names a device of a real machine.
#include "CliProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string SourceDir = TOLVANE_SOURCE_DIR;
const std::string ProgramDir = fs::path(TOLVANE_CLI_PROGRAM).parent_path().string();

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The lines of the README from `heading` to the next heading of its level or
// above; empty when there is no such heading.
std::vector<std::string> Section(const std::string& heading) {
    const std::vector<std::string> lines = Lines(ReadFile(SourceDir + "/README.md"));
    const std::size_t level = heading.find(' ');
    std::vector<std::string> section;
    bool inside = false;
    bool fenced = false;
    for (const std::string& line : lines) {
        if (line.starts_with("```")) {
            fenced = !fenced;
        }
        if (!fenced && line.starts_with("#")) {
            const std::size_t hashes = line.find_first_not_of('#');
            if (inside && hashes <= level && line[hashes] == ' ') {
                break;
            }
            if (line == heading) {
                inside = true;
                continue;
            }
        }
        if (inside) {
            section.push_back(line);
        }
    }
    return section;
}

struct Block {
    std::string language; // what follows the opening fence
    std::vector<std::string> lines;
};

std::vector<Block> Blocks(const std::vector<std::string>& section) {
    std::vector<Block> blocks;
    bool inside = false;
    for (const std::string& line : section) {
        if (line.starts_with("```")) {
            if (!inside) {
                blocks.push_back({line.substr(3), {}});
            }
            inside = !inside;
        } else if (inside) {
            blocks.back().lines.push_back(line);
        }
    }
    return blocks;
}

// A line without its comment: from a '#' that starts a word outside quotes.
std::string WithoutComment(const std::string& line) {
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '#' && i == 0) {
            return "";
        } else if (c == '#' && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
            return line.substr(0, line.find_last_not_of(" \t", i - 1) + 1);
        }
    }
    return line;
}

// The commands of the shell blocks that run tolvane, a line continued with
// a backslash joined to the next, comments and blank lines left out.
std::vector<std::string> ShellLines(const std::vector<std::string>& section) {
    std::vector<std::string> commands;
    for (const Block& block : Blocks(section)) {
        if (block.language != "sh") {
            continue;
        }
        std::vector<std::string> lines;
        std::string pending;
        for (const std::string& line : block.lines) {
            if (line.ends_with("\\")) {
                pending += line.substr(0, line.size() - 1);
                continue;
            }
            const std::string command = WithoutComment(pending + line);
            pending.clear();
            if (command.find_first_not_of(" \t") != std::string::npos) {
                lines.push_back(command);
            }
        }
        const bool runsTolvane = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return std::regex_search(l, std::regex(R"((^|[|&;]\s*)tolvane\s)"));
        });
        if (runsTolvane) {
            commands.insert(commands.end(), lines.begin(), lines.end());
        }
    }
    return commands;
}

// The device paths of a real machine that a line names (/dev/null aside).
std::vector<std::string> DevicePaths(const std::string& line) {
    std::vector<std::string> paths;
    const std::regex device(R"(/dev/[^\s'"]+)");
    for (auto m = std::sregex_iterator(line.begin(), line.end(), device);
         m != std::sregex_iterator(); ++m) {
        if (m->str() != "/dev/null" &&
            std::find(paths.begin(), paths.end(), m->str()) == paths.end()) {
            paths.push_back(m->str());
        }
    }
    return paths;
}

bool OnPath(const std::string& program) {
    std::istringstream path(std::string(getenv("PATH") != nullptr ? getenv("PATH") : ""));
    for (std::string dir; std::getline(path, dir, ':');) {
        if (access((dir + "/" + program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

// The first program of each part of a pipeline or list that is neither
// tolvane nor found on the PATH.
std::optional<std::string> MissingProgram(const std::string& line) {
    const std::regex part(R"((?:^|\||&&|\|\||;)\s*([A-Za-z0-9_.-]+))");
    for (auto m = std::sregex_iterator(line.begin(), line.end(), part); m != std::sregex_iterator();
         ++m) {
        const std::string program = (*m)[1];
        const bool builtin = program == "export" || program == "cd";
        if (program != "tolvane" && !builtin && !OnPath(program)) {
            return program;
        }
    }
    return std::nullopt;
}

// The environment a README line runs in: the programs of this build first on
// the PATH, no tolvane settings of the machine running the test (its
// environment, its user configuration), the device's port when given.
ChildOptions ReadmeEnvironment(const std::string& home, const std::string& port) {
    ChildOptions options;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("TOLVANE_")) {
            options.unset.push_back(entry.substr(0, entry.find('=')));
        }
    }
    const char* path = getenv("PATH");
    options.env = {"PATH=" + ProgramDir + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                   "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config"};
    if (!port.empty()) {
        options.env.push_back("TOLVANE_PORT=" + port);
    }
    return options;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// Runs `line` with bash in `dir`, the exports that came before it first; a
// pipeline fails when any of its programs fails.
ProgramResult RunLine(const std::string& dir, const std::vector<std::string>& exports,
                      const std::string& line, const ChildOptions& options) {
    std::string script = "cd " + Quoted(dir) + " || exit 97\n";
    for (const std::string& e : exports) {
        script += e + "\n";
    }
    script += line + "\n";
    return RunProgram({"bash", "--noprofile", "--norc", "-o", "pipefail", "-c", script}, "", [&] {
        ChildOptions o = options;
        o.searchPath = true;
        return o;
    }());
}

// A working folder as a user of the README has it: the examples' script and
// golden file, and a firmware image of their own build.
void PrepareWorkingFolder(const std::string& dir) {
    fs::copy(SourceDir + "/examples", dir, fs::copy_options::recursive);
    fs::create_directories(dir + "/build");
    std::string firmware;
    for (int i = 0; i < 3000; ++i) {
        firmware += static_cast<char>((i * 7 + 3) & 0xFF);
    }
    WriteFile(dir + "/build/fw.bin", firmware);
}

// What the README's lines rely on that this build of tolvane may not have
// yet: the reason to skip, or nothing.
std::optional<std::string> MissingFeature(bool baudAuto) {
    const ProgramResult put = Tolvane({"put", "--help"});
    if (!Contains(put.out + put.err, "--verify")) {
        return "tolvane put has no --verify yet, which the production check uses";
    }
    const ProgramResult help = Tolvane({"--help"});
    if (baudAuto && !std::regex_search(help.out, std::regex(R"(--baud[^\n]*\bauto\b)"))) {
        return "tolvane has no --baud auto yet, which the lines after --baud 115200 need";
    }
    return std::nullopt;
}

// Every shell line of the command-line section, in order, against one
// simulated device: each exits 0. Skipped, and listed on stdout: a line that
// names a device of a real machine (an export of TOLVANE_PORT to one is
// what the simulator's port stands in for) and a line that needs a program
// this machine does not have.
TEST(Readme, CommandLineSectionRunsLineByLineOnTheSimulatedDevice) {
    const std::vector<std::string> section = Section("## The command line");
    ASSERT_FALSE(section.empty()) << "README.md has no section \"## The command line\"";
    if (const std::optional<std::string> missing = MissingFeature(true)) {
        GTEST_SKIP() << *missing;
    }
    const std::vector<std::string> lines = ShellLines(section);
    TempDir temp;
    const std::string work = temp.path("work");
    const std::string home = temp.path("home");
    fs::create_directories(home);
    PrepareWorkingFolder(work);
    Sim sim;
    const ChildOptions options = ReadmeEnvironment(home, sim.port());

    std::vector<std::string> exports;
    int ran = 0;
    std::ostringstream skipped;
    for (const std::string& line : lines) {
        const std::vector<std::string> devices = DevicePaths(line);
        if (line.starts_with("export ")) {
            if (std::regex_search(line, std::regex(R"(^export\s+TOLVANE_PORT=)")) &&
                !devices.empty()) {
                skipped << "  " << line << "  -- the simulator's port stands for " << devices[0]
                        << "\n";
            } else {
                exports.push_back(line);
            }
            continue;
        }
        if (!devices.empty()) {
            skipped << "  " << line << "  -- names a device of a real machine (" << devices[0]
                    << ")\n";
            continue;
        }
        if (std::regex_search(line, std::regex(R"((rfc2217|socket)://)"))) {
            skipped << "  " << line << "  -- needs a port on another machine\n";
            continue;
        }
        if (const std::optional<std::string> missing = MissingProgram(line)) {
            skipped << "  " << line << "  -- needs " << *missing << ", not installed here\n";
            continue;
        }
        const ProgramResult result = RunLine(work, exports, line, options);
        ++ran;
        EXPECT_EQ(result.status, 0) << "README line: " << line << "\nstdout:\n"
                                    << result.out << "stderr:\n"
                                    << result.err;
    }
    std::cout << "ran " << ran << " of " << lines.size() << " lines; skipped:\n" << skipped.str();
    EXPECT_GE(ran, 1) << "no shell line of the section ran tolvane";
}

// The production check's script in the README is examples/check.tolvane,
// word for word.
TEST(ProductionCheck, ExampleIsTheReadmeScript) {
    const std::vector<Block> blocks = Blocks(Section("### A production check"));
    const auto script = std::find_if(blocks.begin(), blocks.end(),
                                     [](const Block& b) { return b.language.empty(); });
    ASSERT_NE(script, blocks.end()) << "the README's production check shows no script";
    std::string text;
    for (const std::string& line : script->lines) {
        text += line + "\n";
    }
    EXPECT_EQ(ReadFile(SourceDir + "/examples/check.tolvane"), text);
    EXPECT_TRUE(fs::is_regular_file(SourceDir + "/examples/golden/CONFIG.INI"));
}

// The names of the read-back files a run left in `dir`.
std::vector<std::string> Readbacks(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("readback")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The README's production check commands, each as it stands in a fresh copy
// of examples/ with its device paths given to as many simulated stations:
// the run exits 0, its JUnit report has no failure, and each station read
// back into a file of its own exactly the golden CONFIG.INI.
TEST(ProductionCheck, RunsAsItStandsOnSimulatedStations) {
    if (const std::optional<std::string> missing = MissingFeature(false)) {
        GTEST_SKIP() << *missing;
    }
    const std::string golden = ReadFile(SourceDir + "/examples/golden/CONFIG.INI");
    const std::vector<std::string> lines = ShellLines(Section("### A production check"));
    int ran = 0;
    for (const std::string& line : lines) {
        if (!std::regex_search(line, std::regex(R"(^tolvane\s.*\srun\s)"))) {
            continue;
        }
        SCOPED_TRACE("README line: " + line);
        TempDir temp;
        const std::string work = temp.path("work");
        fs::create_directories(temp.path("home"));
        fs::copy(SourceDir + "/examples", work, fs::copy_options::recursive);
        std::vector<std::unique_ptr<Sim>> stations;
        std::string command = line;
        for (const std::string& device : DevicePaths(line)) {
            stations.push_back(std::make_unique<Sim>());
            command =
                std::regex_replace(command,
                                   std::regex(std::regex_replace(
                                       device, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)")),
                                   stations.back()->port());
        }
        ASSERT_FALSE(stations.empty()) << "the line names no port";
        const ProgramResult result =
            RunLine(work, {}, command, ReadmeEnvironment(temp.path("home"), ""));
        ++ran;
        EXPECT_EQ(result.status, 0) << "stdout:\n" << result.out << "stderr:\n" << result.err;

        const std::regex report(R"(--junit\s+(\S+))");
        std::smatch junit;
        if (std::regex_search(command, junit, report)) {
            const std::string xml = ReadFile(work + "/" + junit[1].str());
            EXPECT_TRUE(Contains(xml, "<testsuite")) << xml;
            EXPECT_FALSE(Contains(xml, "<failure")) << xml;
            EXPECT_FALSE(Contains(xml, "<error")) << xml;
        }
        const std::vector<std::string> readbacks = Readbacks(work);
        EXPECT_EQ(readbacks.size(), stations.size()) << Words(readbacks);
        for (const std::string& name : readbacks) {
            EXPECT_FALSE(Contains(name, "{")) << name;
            EXPECT_EQ(ReadFile(work + "/" + name), golden) << name;
        }
    }
    EXPECT_GE(ran, 1) << "the README's production check shows no run of check.tolvane";
}

} // namespace
