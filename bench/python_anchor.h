#pragma once
// Runs a python3 command that prints the seconds its own measured work took;
// answers them, or -1 when the command failed or printed no figure.
#include <cstdio>
#include <string>

inline double python_seconds(const std::string& command) {
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    double seconds = -1;
    if (std::fscanf(p, "%lf", &seconds) != 1) seconds = -1;
    if (pclose(p) != 0) seconds = -1;
    return seconds;
}
