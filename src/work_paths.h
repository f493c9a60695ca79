// The work-file paths, taken from the analyser's own command line, and the
// removal of the work files.
#ifndef QUENDRIX_WORK_PATHS_H
#define QUENDRIX_WORK_PATHS_H

#include <cstddef>

#include "analysis_state.h"

// Writes the value of option in commandLine into destination (cleared by the
// caller), or leaves it empty when the option has no usable value.
void extractOptionValue(char* destination, const char* commandLine,
                        const char* option);
// Clears the state's three work-file paths and takes them afresh from its
// commandLine.
void deriveWorkPaths(AnalysisState* state);
// Deletes the file named by path (one of the state's), if any, in the
// state's folder, then clears all size bytes of it.
void removeWorkFile(AnalysisState* state, char* path, std::size_t size);
// Deletes the files named by outputPath and errorPath, if any, but for one
// that inputPath names too, and keeps the paths: what lies there before a
// run, or what an analyser that was stopped wrote, is no output of the run.
void removeOutputFiles(AnalysisState* state);

#endif
