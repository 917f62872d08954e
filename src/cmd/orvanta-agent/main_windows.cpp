/*
 * Windows definition of RestrictDllSearch: later DLL loads search only the system folder.
 */
#include <windows.h>

namespace orvanta {

void RestrictDllSearch() { SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32); }

}  // namespace orvanta
