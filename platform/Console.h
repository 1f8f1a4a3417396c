// The terminal, for command-line front ends.
#pragma once

#include <string>

enum TConsoleStream { csInput = 0, csOutput = 1, csError = 2 };

bool IsTerminal(TConsoleStream stream);
// The program's arguments in UTF-8, for main to use instead of its own. On
// Windows the C runtime hands them over in the ANSI code page, which cannot
// hold every name; they come from the wide command line there. Elsewhere
// argv is returned as it is.
char** Utf8Arguments(int& argc, char** argv);
// Prompts on the terminal and reads a line with echo switched off. False
// when there is no terminal to ask.
bool ReadSecretLine(const std::string& prompt, std::string& line);
// Prompts on standard error and reads one line of standard input.
bool ReadAnswerLine(const std::string& prompt, std::string& line);
// On Ctrl-C or a termination request: removes the tracked temporary files
// (SysFiles.h), gives the terminal its echo back, writes `message` to
// standard error and ends the process with `exitStatus`.
void ExitOnInterrupt(int exitStatus, const char* message);
