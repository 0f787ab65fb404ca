/*
 * Hands the arguments and process environment to run_shell, whose result becomes the exit code.
 */
#include "main/entry.hpp"

int main(int argc, char** argv) { return lwcore::run_shell(argc, argv, lwcore::platform::Environment::process()); }
