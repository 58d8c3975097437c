/*
 * Lays out rows of strings as a bordered plain-text grid. A first pass finds each column's width,
 * a second writes every row between copies of one horizontal rule. Widths and padding are counted
 * in code points, so multi-byte UTF-8 cells still line up.
 */
#include "platform/text_table.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace tolvik::platform {

namespace {

// Counts every byte that is not a UTF-8 continuation byte (bits 10xxxxxx), so "é" (two bytes)
// counts as 1.
std::size_t code_points(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string render_table(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        // A longer row adds columns; shorter rows are padded later.
        if (row.size() > widths.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], code_points(row[i]));
    }
    std::string rule = "+";
    for (auto width : widths) rule += std::string(width + 2, '-') + "+";

    // With no rows, widths is empty and the result is just "+".
    std::string out = rule;
    for (const auto& row : rows) {
        out += "\n|";
        for (std::size_t i = 0; i < widths.size(); ++i) {
            std::string_view cell = i < row.size() ? std::string_view(row[i]) : std::string_view();
            out += " ";
            out += cell;
            // widths[i] is at least this cell's width, so this never underflows: width 7 and cell
            // "a" give seven spaces, one of them the right margin.
            out += std::string(widths[i] - code_points(cell) + 1, ' ');
            out += "|";
        }
        out += "\n" + rule;
    }
    return out;
}

}  // namespace tolvik::platform
