// Linked only into AddressSanitizer builds of the programs that use PortAudio (the orchestrator
// and the real-device tests). PortAudio's device probe loads ALSA's plugin modules and
// Pa_Terminate unloads them again; what the plugins keep allocated is then reported at exit as
// leaked, with no module name that a suppression could match, and the report turns a clean exit
// into a failure. Keeping every library loaded keeps those allocations reachable. Nothing of ours
// is hidden: our own allocations are still checked.
extern "C" int dlclose(void*) {
    return 0;
}
