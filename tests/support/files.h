// Small file and process helpers shared by the tests: the source tree, whole-file reads
// and writes, and a shell command with its output collected.
#pragma once

#include <string>

namespace we::test {

// The source tree: WE_SOURCE_DIR when set, else the tree this file was compiled from.
std::string source_root();
// A script of the tree's scripts/ folder, by name.
std::string script_path(const std::string& name);

// The whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; false when it cannot be written.
bool write_file(const std::string& path, const std::string& data);

struct ShellResult {
  int status = -1;  // exit status, -1 when the command did not exit normally
  std::string out;
  std::string err;
};
// Runs a command through /bin/sh; standard error goes through a file in dir.
ShellResult shell(const std::string& command, const std::string& dir);

}  // namespace we::test
