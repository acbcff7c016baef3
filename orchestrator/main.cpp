#include "entry.h"
#include "local_api.h"

// The orchestrator takes no arguments.
int main() {
    kolmir::hold_stop_signals();
    return kolmir::orchestrator_entry();
}
