/*
 * Hands the command line to run_service, whose result becomes the exit status.
 */
#include "main/service.hpp"

int main(int argc, char** argv) { return rediru::run_service(argc, argv); }
