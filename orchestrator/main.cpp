#include "entry.h"

// The orchestrator takes no arguments.
int main() { return kolmir::orchestrator_entry(); }
