// zurevoro: the stand-in analyser that the library starts by default.
//
//   zurevoro [-r07] [-ib] -e ERRORS -i INPUT -o OUTPUT
//
// Reads the text framed by a "<text>" line and a "</text>" line in INPUT and
// writes one line per word to OUTPUT: the word's byte offset in the text, a
// tab, and the word. Words are runs of bytes other than blanks and line ends.
// Problems go to ERRORS (and the exit code is 1); usage errors to stderr
// (exit code 2). -r07 and -ib are accepted for compatibility and change
// nothing.
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char OPEN_MARKER[] = "<text>\n";
const char CLOSE_MARKER[] = "\n</text>\n";

bool readWhole(const char* path, std::string* content) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return false;
  char chunk[65536];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    content->append(chunk, got);
  }
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

int fail(const char* errorPath, const char* what, const char* path) {
  std::FILE* errors = std::fopen(errorPath, "w");
  if (errors != nullptr) {
    std::fprintf(errors, "zurevoro: %s: %s\n", path, what);
    std::fclose(errors);
  }
  return 1;
}

int usage() {
  std::fputs("usage: zurevoro [-r07] [-ib] -e ERRORS -i INPUT -o OUTPUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* inputPath = nullptr;
  const char* outputPath = nullptr;
  const char* errorPath = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "-r07" || option == "-ib") continue;
    if (i + 1 >= argc) return usage();
    if (option == "-i") {
      inputPath = argv[++i];
    } else if (option == "-o") {
      outputPath = argv[++i];
    } else if (option == "-e") {
      errorPath = argv[++i];
    } else {
      return usage();
    }
  }
  if (inputPath == nullptr || outputPath == nullptr || errorPath == nullptr) {
    return usage();
  }

  std::string content;
  if (!readWhole(inputPath, &content)) {
    return fail(errorPath, "cannot read the input file", inputPath);
  }
  const std::size_t openLength = std::strlen(OPEN_MARKER);
  const std::size_t close = content.rfind(CLOSE_MARKER);
  if (content.compare(0, openLength, OPEN_MARKER) != 0 ||
      close == std::string::npos || close + 1 < openLength) {
    return fail(errorPath, "the text is not framed by <text> and </text>",
                inputPath);
  }
  // An empty text leaves a single line end between the markers.
  const std::size_t end = close < openLength ? openLength : close;
  const std::string text = content.substr(openLength, end - openLength);

  std::FILE* output = std::fopen(outputPath, "w");
  if (output == nullptr) {
    return fail(errorPath, "cannot write the output file", outputPath);
  }
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSeparator(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !isSeparator(text[i])) ++i;
    std::fputs((std::to_string(start) + "\t").c_str(), output);
    std::fwrite(text.data() + start, 1, i - start, output);
    std::fputc('\n', output);
  }
  if (std::fclose(output) != 0) {
    return fail(errorPath, "cannot write the output file", outputPath);
  }
  return 0;
}
