/*
 * Hands the process arguments to cmd::Main and returns its status.
 */
#include "cmd/commands.h"

int main(int argc, char** argv) { return cmd::Main(argc, argv); }
