// What a shell command prints on its standard output ("" when it cannot be started).
#pragma once

#include <cstdio>
#include <string>

namespace qv::config::test_support {

inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace qv::config::test_support
