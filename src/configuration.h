// Set-up: the analyser command line from the configuration file or the
// built-in default.
#ifndef QUENDRIX_CONFIGURATION_H
#define QUENDRIX_CONFIGURATION_H

// The configuration file, looked for in the current directory.
extern const char CONFIGURATION_FILE_NAME[];
// Installed when the configuration file yields no command line.
extern const char DEFAULT_COMMAND_LINE[];

// Sets analysisState.commandLine from the first line of the configuration
// file (1) or installs the default (0).
int loadCommandLine();

#endif
