// Test access to the CIE tables and reference vectors in the shared data folder beside the clone.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ov::testdata {

// OV_SHARED_DATA names another place for it (a worktree away from the clone's folder).
inline std::string data_dir() {
  if (const char* shared = std::getenv("OV_SHARED_DATA"); shared && *shared)
    return std::string(shared) + "/colorimetry";
  return std::string(OV_SOURCE_DIR) + "/../shared/data/colorimetry";
}

struct Table {
  std::vector<std::string> columns;  // header, wavelength column first
  std::vector<std::vector<std::string>> rows;

  std::vector<double> column(const std::string& name) const {
    std::size_t c = 0;
    while (c < columns.size() && columns[c] != name)
      ++c;
    if (c == columns.size())
      throw std::runtime_error("no column " + name);
    std::vector<double> out;
    for (const auto& r : rows)
      out.push_back(r.at(c).empty() ? 0.0 : std::strtod(r.at(c).c_str(), nullptr));
    return out;
  }
  std::vector<double> column(std::size_t c) const { return column(columns.at(c)); }
};

inline Table read_csv(const std::string& relative) {
  const std::string path = data_dir() + "/" + relative;
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  Table t;
  std::string line;
  auto split = [](const std::string& l) {
    std::vector<std::string> cells;
    std::stringstream ss(l);
    std::string cell;
    while (std::getline(ss, cell, ',')) {
      if (!cell.empty() && cell.back() == '\r')
        cell.pop_back();
      cells.push_back(cell);
    }
    if (!l.empty() && l.back() == ',')
      cells.emplace_back();
    return cells;
  };
  std::getline(in, line);
  t.columns = split(line);
  while (std::getline(in, line)) {
    if (!line.empty() && line != "\r")
      t.rows.push_back(split(line));
  }
  return t;
}

// The value column of a two-column spectrum file.
inline std::vector<double> spectrum(const std::string& relative) {
  return read_csv(relative).column(1);
}

inline nlohmann::json pipeline_reference() {
  const std::string path = data_dir() + "/test_vectors/pipeline/expected_reference.json";
  std::ifstream in(path);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return nlohmann::json::parse(in)["cases"];
}

// A 1 nm spectrum put on the 380-730 nm / 10 nm grid by a triangular 10 nm band-pass, as a
// 10 nm instrument reports it (keeps the energy of narrow lines). first_nm is the wavelength of
// values[0]; wavelengths outside the data count as 0.
inline std::vector<double> band_10nm(const std::vector<double>& values, int first_nm) {
  std::vector<double> out;
  for (int nm = 380; nm <= 730; nm += 10) {
    double sum = 0;
    for (int d = -9; d <= 9; ++d) {
      const int i = nm + d - first_nm;
      if (i >= 0 && i < static_cast<int>(values.size()))
        sum += values[i] * (10 - std::abs(d)) / 10.0;
    }
    out.push_back(sum / 10.0);
  }
  return out;
}

}  // namespace ov::testdata
