// The entry point of the desktop program. Command-line arguments are not
// read: the program starts the same with or without them.

#include "shell/shell.h"

int main() { return quillet::shell::run(); }
