// What each system's SysFiles.cpp lends the parts of the file services that
// are the same everywhere (TempFiles.cpp). Only the platform module includes
// this.
#pragma once

#include <string>

enum class TNewFile { Created, Exists, Failed };
// Makes `name` an empty file, failing when anything of that name exists.
TNewFile SysCreateNewFile(const std::string& name, unsigned permissions);
// Removes a tracked file; may run in a signal handler.
void SysRemoveTrackedName(const char* name);
