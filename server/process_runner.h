#pragma once

#include <string>
#include <vector>

// Runs other programs as argument vectors (fork and exec, never a shell), so
// no argument is ever read as shell syntax.

// Full path of the first executable file named |name| in the folders of PATH;
// "" when there is none.
std::string find_program(const std::string& name);

// Runs |argv| (argv[0] is the program's path), waits for it and returns its
// exit status; -1 when it cannot be started or does not exit normally.
int run_program(const std::vector<std::string>& argv);
