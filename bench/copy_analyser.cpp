// The benchmarks' analyser: copies its -i file to its -o file and does
// nothing else; with "hang" as its first argument it waits for ever, for the
// time limit's figure; with "sleep MS" it sleeps that long first, as an
// analyser that works for a while. Linked statically, so that its own start
// costs little.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "hang") == 0) {
    for (;;) pause();
  }
  if (argc > 2 && std::strcmp(argv[1], "sleep") == 0) usleep(static_cast<useconds_t>(std::atoi(argv[2])) * 1000);
  const char* input = nullptr;
  const char* output = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-i") == 0) input = argv[i + 1];
    if (std::strcmp(argv[i], "-o") == 0) output = argv[i + 1];
  }
  if (input == nullptr || output == nullptr) return 2;
  std::FILE* in = std::fopen(input, "rb");
  std::FILE* out = std::fopen(output, "wb");
  if (in == nullptr || out == nullptr) return 3;
  static char chunk[1 << 16];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) std::fwrite(chunk, 1, got, out);
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 3;
}
