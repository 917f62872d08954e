/* A library planted beside a test, as a download would be planted beside the program. */
__declspec(dllexport) int ovplant_marker(void) { return 42; }
