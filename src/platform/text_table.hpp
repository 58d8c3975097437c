#pragma once
// A plain-text table with a border around every cell, for debug records:
//   +---------+-----------------+
//   | Channel | Pings in flight |
//   +---------+-----------------+
//   | a       | 1               |
//   +---------+-----------------+
// Columns are as wide as their widest cell, counted in code points.

#include <string>
#include <vector>

namespace tolvik::platform {

// Every row is drawn with as many cells as the longest one; missing cells are blank.
std::string render_table(const std::vector<std::vector<std::string>>& rows);

}  // namespace tolvik::platform
