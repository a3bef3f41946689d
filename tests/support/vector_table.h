#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Rows of a test vector CSV (no quoting, first line names the columns),
// read at run time from the vectors directory the build names.
using VectorRow = std::map<std::string, std::string>;

// The BIP files end their lines with CR LF.
inline std::vector<std::string> split_csv_line(std::string line) {
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, ','))
        fields.push_back(field);
    if (!line.empty() && line.back() == ',')
        fields.emplace_back();
    return fields;
}

inline std::vector<VectorRow> read_vector_table(const std::string& path) {
    std::ifstream file(path);
    if (!file)
        throw std::runtime_error("cannot read test vectors " + path);
    std::string line;
    std::getline(file, line);
    const std::vector<std::string> columns = split_csv_line(line);
    std::vector<VectorRow> rows;
    while (std::getline(file, line)) {
        if (line.empty() || line == "\r")
            continue;
        std::vector<std::string> fields = split_csv_line(line);
        fields.resize(columns.size());
        VectorRow row;
        for (size_t i = 0; i < columns.size(); ++i)
            row[columns[i]] = fields[i];
        rows.push_back(row);
    }
    return rows;
}
