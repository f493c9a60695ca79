// Set-up: the analyser command line from the configuration file or the
// built-in default.
#ifndef QUENDRIX_CONFIGURATION_H
#define QUENDRIX_CONFIGURATION_H

// The configuration file, looked for in the state's folder (the current
// directory for the static API).
extern const char CONFIGURATION_FILE_NAME[];
// Installed when the configuration file yields no command line.
extern const char DEFAULT_COMMAND_LINE[];

#include "analysis_state.h"

// Sets the state's commandLine from the first line of the configuration
// file in its folder (1) or installs the default (0). A first line longer
// than PATH_BUFFER_SIZE - 2 bytes (its line end not counted) sets
// commandLineTooLong, and no run starts on it.
int loadCommandLine(AnalysisState* state);

#endif
