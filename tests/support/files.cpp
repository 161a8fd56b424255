/*
 * Resolves paths in the source tree and wraps whole-file reads and writes, plus a shell run whose
 * standard output comes through a pipe while standard error goes to a file in dir and is read back
 * with read_file after the command ends.
 */
#include "support/files.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace we::test {

std::string source_root() {
  const char* source = std::getenv("WE_SOURCE_DIR");
  if (source != nullptr && *source != '\0') return source;
  // When __FILE__ is an absolute path, cutting at the last "/tests/" leaves the tree root, e.g.
  // "/src/we/tests/support/files.cpp" gives "/src/we".
  const std::string file = __FILE__;  // <root>/tests/support/files.cpp
  return file.substr(0, file.rfind("/tests/"));
}

std::string script_path(const std::string& name) { return source_root() + "/scripts/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

ShellResult shell(const std::string& command, const std::string& dir) {
  ShellResult result;
  const std::string err_path = dir + "/stderr.txt";
  // Single quotes keep a dir containing spaces as one shell word, and the file is overwritten on
  // each run.
  FILE* pipe = popen((command + " 2>'" + err_path + "'").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  const int status = pclose(pipe);
  // pclose gives the raw wait status, so a signal death maps to -1 here rather than to an exit
  // code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.err = read_file(err_path);
  return result;
}

}  // namespace we::test
