/*
 * Hands the process arguments to run_main and returns its exit code.
 */
#include "main/entry.h"

int main(int argc, char** argv) { return kelvamoor::run_main(argc, argv); }
