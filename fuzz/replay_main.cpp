// Runs a fuzz target over files or folders of inputs, for builds without libFuzzer.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Replays saved inputs through the fuzz entry point without libFuzzer. Each command-line path is
// checked with stat: a file is read whole and passed in a single call, and a directory is walked
// recursively, skipping "." and "..". A file that cannot be opened is still run, with zero bytes.
// A path that fails stat counts as zero inputs. The total count is printed, and the exit code is
// always 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

int run_path(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return run_file(path);
  int n = 0;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") n += run_path(path + "/" + name);
    }
    closedir(dir);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 0;
  for (int i = 1; i < argc; ++i) n += run_path(argv[i]);
  std::printf("replayed %d inputs\n", n);
  return 0;
}
