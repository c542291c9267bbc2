// The Wireshark dissector's field sizes (its `layouts` table) against the
// request table the protocol and the trace decoder share: the Lua file is
// read as text, so that a row changed on one side only shows here.
#include "Fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Field widths by command, named so that a failure reads: "SEEK" -> {1, 4, 2}.
using Widths = std::map<std::string, std::vector<std::size_t>>;

std::string Named(unsigned code) {
    const std::string_view name = CodeName(static_cast<std::uint8_t>(code));
    return name.empty() ? "code " + std::to_string(code) : std::string(name);
}

std::string ReadText(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The rows of `local layouts = { [0x02] = {1, 11, 1, 7}, ... }`.
Widths LuaLayouts(const std::string& lua) {
    Widths rows;
    const auto start = lua.find("local layouts = {");
    if (start == std::string::npos) {
        return rows;
    }
    const std::string table = lua.substr(start, lua.find("\n}", start) - start);
    const std::regex row(R"(\[0x([0-9A-Fa-f]{2})\]\s*=\s*\{([^}]*)\})");
    for (auto m = std::sregex_iterator(table.begin(), table.end(), row);
         m != std::sregex_iterator(); ++m) {
        std::vector<std::size_t>& widths = rows[Named(std::stoul((*m)[1].str(), nullptr, 16))];
        std::istringstream list((*m)[2].str());
        for (std::string width; std::getline(list, width, ',');) {
            widths.push_back(std::stoul(width));
        }
    }
    return rows;
}

} // namespace

TEST(DissectorTable, LuaLayoutsAreTheRequestTable) {
    const std::string lua = ReadText(TOLVANE_DISSECTOR);
    ASSERT_NE(lua.find("local layouts = {"), std::string::npos) << TOLVANE_DISSECTOR;
    // The dissector lists every request with fields but FORMAT, whose label
    // it takes apart by the frame's length alone.
    Widths expected;
    for (const RequestLayout& layout : RequestLayouts) {
        if (layout.count == 0 || layout.code == Code::Format) {
            continue;
        }
        for (const RequestField& field : layout.Fields()) {
            expected[Named(CodeByte(layout.code))].push_back(field.Width());
        }
    }
    EXPECT_EQ(LuaLayouts(lua), expected);
    const std::string format =
        "code == 0x01 and len == " + std::to_string(RequestLayoutOf(Code::Format).FrameLength());
    EXPECT_NE(lua.find(format), std::string::npos) << format;
}
