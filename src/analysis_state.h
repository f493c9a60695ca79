// The library's one process-wide record, its two capacities, and the internal
// functions that each source unit offers the others.
#ifndef QUENDRIX_ANALYSIS_STATE_H
#define QUENDRIX_ANALYSIS_STATE_H

#include <cstddef>
#include <cstdio>

// Capacity of the command line and of each work-file path, terminating zero
// included.
constexpr std::size_t PATH_BUFFER_SIZE = 261;
// Size handed to every line read: at most LINE_READ_LIMIT - 1 bytes of text.
constexpr int LINE_READ_LIMIT = 260;

// Bytes of the output read ahead of the pieces handed out: one read of the
// stream serves many lines.
constexpr std::size_t RESULT_BUFFER_SIZE = 64 * 1024;

struct ResultBuffer {
  char bytes[RESULT_BUFFER_SIZE];
  std::size_t start;  // first byte not yet handed out
  std::size_t end;    // one past the last byte read
};

struct AnalysisState {
  char commandLine[PATH_BUFFER_SIZE];
  char inputPath[PATH_BUFFER_SIZE];
  char outputPath[PATH_BUFFER_SIZE];
  char errorPath[PATH_BUFFER_SIZE];
  std::FILE* resultStream;
  // What has been read from resultStream and not yet handed out.
  ResultBuffer resultBuffer;
};

// Static storage: all zero at load, lives as long as the library.
extern AnalysisState analysisState;

// The configuration file, looked for in the current directory.
extern const char CONFIGURATION_FILE_NAME[];
// Installed when the configuration file yields no command line.
extern const char DEFAULT_COMMAND_LINE[];

// A text narrowed to one byte per UTF-16 code unit. It carries its length, so
// a zero byte is text like any other; bytes[length] is a terminating zero.
struct ByteText {
  char* bytes;
  std::size_t length;
};

// The one word separator of a command line, for the work-file paths and for
// starting the analyser alike, so both always agree on the words.
inline bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Sets commandLine from the first line of the configuration file (1) or
// installs the default (0).
int loadCommandLine();

// Clears the three work-file paths and takes them afresh from commandLine.
void deriveWorkPaths();
// Writes the value of option in commandLine into destination (cleared by the
// caller), or leaves it empty when the option has no usable value.
void extractOptionValue(char* destination, const char* commandLine,
                        const char* option);

// Closes a result stream left open, derives the paths, writes the input file,
// starts the analyser and waits for its end. 1 when it ran to its end, else 0.
int runAnalysis(const ByteText& text);
// Writes the framed text to path: 1 when the whole of it was written, 0 when
// the file cannot be opened or a write or the close fails.
int writeInputFile(const char* path, const ByteText& text);

// Reads the next piece of the analyser's output into line (LINE_READ_LIMIT
// bytes) and returns its length, or -1 when there is no piece to hand on.
// At the end of the output the stream is closed and the work files removed.
int readResultLine(char* line);
// Closes resultStream, if open, and drops what was read ahead from it.
void closeResultStream();
// Deletes the file named by path, if any, then clears all size bytes of it.
void removeWorkFile(char* path, std::size_t size);

#endif
