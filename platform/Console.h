// The terminal, for command-line front ends.
#pragma once

#include <string>

enum TConsoleStream { csInput = 0, csOutput = 1, csError = 2 };

bool IsTerminal(TConsoleStream stream);
// Prompts on the terminal and reads a line with echo switched off. False
// when there is no terminal to ask.
bool ReadSecretLine(const std::string& prompt, std::string& line);
// Prompts on standard error and reads one line of standard input.
bool ReadAnswerLine(const std::string& prompt, std::string& line);
// On Ctrl-C or a termination request: removes the tracked temporary files
// (SysFiles.h), gives the terminal its echo back, writes `message` to
// standard error and ends the process with `exitStatus`.
void ExitOnInterrupt(int exitStatus, const char* message);
