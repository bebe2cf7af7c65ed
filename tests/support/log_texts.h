// The service log as a test reads it back.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace kodra_test {

// The texts of the log file's lines: each line without its line end and without the
// 19-character time stamp in front.
inline std::vector<std::string> LogTexts(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line.size() > 19 ? line.substr(19) : line);
  }
  return out;
}

}  // namespace kodra_test
