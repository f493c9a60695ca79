// The work-file paths, taken from the analyser's own command line, and the
// deletion of what lies at the output's paths before or after a run.
#ifndef QUENDRIX_WORK_PATHS_H
#define QUENDRIX_WORK_PATHS_H

#include <cstddef>

#include "analysis_state.h"

// Writes the value of option in commandLine into destination (cleared by the
// caller), or leaves it empty when the option has no usable value.
void extractOptionValue(char* destination, const char* commandLine,
                        const char* option);
// The options whose values name the input, output and error files.
inline constexpr const char* WORK_OPTIONS[3] = {"-i", "-o", "-e"};
// Placeholders that stand for the work files inside the words of a command
// line, in the same order, and the files' names then (of the first run).
inline constexpr const char* WORK_PLACEHOLDERS[3] = {"{input}", "{output}", "{error}"};
inline constexpr const char* PLACEHOLDER_FILES[3] = {"in.txt", "out.txt", "err.txt"};

// The work files of the run-th run at once on one instance (run 1 keeps its
// names): "-run" before the extension of the name's last part, as in
// "out-2.txt" or "sub/err-3". The renamed name into into, which holds
// capacity bytes; false where it does not fit.
bool workFileOfRun(const char* name, std::size_t length, int run, char* into, std::size_t capacity);
// The same for a whole command line, in place in commandLine (capacity
// bytes): the values of its -i, -o and -e options renamed, the rest kept.
enum class RunRename { RENAMED, TOO_LONG, MOVED };
// MOVED: the renamed line's options would find other words than the
// renamed names (as in "a -o -i in", whose -i then names nothing).
RunRename renameWorkFilesForRun(char* commandLine, std::size_t capacity, int run);
// Clears the state's three work-file paths and takes them afresh from its
// commandLine (or from its words' paths, where it has words).
void deriveWorkPaths(AnalysisState* state);
// Deletes the work file which (0 input, 1 output, 2 error) of the run, if
// any: 0, or the error (a file that is not there is no error). With
// refusesFoundFiles the state notes whether it left the file behind.
int removeWorkFile(AnalysisState* state, int which);
// Deletes the files named by outputPath and errorPath, if any, but for one
// that inputPath names too, and keeps the paths: what lies there before a
// run, or what an analyser that was stopped wrote, is no output of the run.
void deleteOutputFilesKeepingPaths(AnalysisState* state);

#endif
