/*
 * Splits a vector file into rows of fields and throws when it cannot be opened, so a missing file
 * does not pass for an empty one.
 */
#pragma once
// Reads the whitespace-separated lines of a file in tests/vectors.

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace zol::test {

inline std::vector<std::vector<std::string>> read_vector_file(const std::string& name) {
    std::ifstream in(std::string(ZOL_TEST_VECTORS_DIR) + "/" + name);
    if (!in)
        throw std::runtime_error("cannot open test vector file " + name);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string field; fields >> field;)
            row.push_back(field);
        // Blank lines give no row, so row indexes count only lines with fields.
        if (!row.empty())
            rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zol::test
