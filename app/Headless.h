// The update commands without a window, for scheduled updates and machines
// without a display: `velocarta --headless meta|normali|premium`.
#pragma once

#include <ostream>
#include <string>

class TUpdateController;

// The program's version and its command line, as --version and --help
// print them.
extern const char* const ProgramVersion;
extern const char* const CommandLineUsage;

// Runs the command to its end with the same checks and the same
// all-or-nothing apply as the window. On success one line on `out` says what
// was updated and where; an error goes to `err` (the window's message, then
// the file or address and the cause). The download's and the unpacking's
// progress are drawn on `err` (redrawn in place when it is a terminal).
// Questions of the archive layer get the cautious answer (No, Cancel).
// Returns 0 when updated, 1 when not, 2 for an unknown command.
int RunHeadless(TUpdateController& controller, const std::string& command, std::ostream& out, std::ostream& err,
                bool errIsTerminal);

// The program started with arguments: --help (-h), --version, or
// --headless COMMAND with the program's own folder and update server;
// anything else prints the usage. Returns the exit status.
int RunCommandLine(int argc, char** argv, bool errIsTerminal);
