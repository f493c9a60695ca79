// The work-file paths, taken from the analyser's own command line, and the
// removal of the work files.
#ifndef QUENDRIX_WORK_PATHS_H
#define QUENDRIX_WORK_PATHS_H

#include <cstddef>

// Writes the value of option in commandLine into destination (cleared by the
// caller), or leaves it empty when the option has no usable value.
void extractOptionValue(char* destination, const char* commandLine,
                        const char* option);
// Clears the three work-file paths and takes them afresh from commandLine.
void deriveWorkPaths();
// Deletes the file named by path, if any, then clears all size bytes of it.
void removeWorkFile(char* path, std::size_t size);
// Deletes the files named by outputPath and errorPath, if any, but for one
// that inputPath names too, and keeps the paths: what lies there before a
// run, or what an analyser that was stopped wrote, is no output of the run.
void removeOutputFiles();

#endif
