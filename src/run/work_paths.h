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
// Clears the state's three work-file paths and takes them afresh from its
// commandLine (or from its words' paths, where it has words).
void deriveWorkPaths(AnalysisState* state);
// Deletes the files named by outputPath and errorPath, if any, but for one
// that inputPath names too, and keeps the paths: what lies there before a
// run, or what an analyser that was stopped wrote, is no output of the run.
void deleteOutputFilesKeepingPaths(AnalysisState* state);

#endif
