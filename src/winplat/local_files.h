#pragma once
// The local disk as the file channel sees it: the portable rules of LocalFiles (path
// checks, cleaning, parents, upload names, listing order, error marks). The Win32 side is
// local_files_win.cpp.
//
// Paths are drive paths only ("C:\..."): UNC paths, relative paths, alternate data
// streams and path elements that name a device (CON, NUL, COM1...) are refused.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capabilities.h"
#include "base/error.h"
#include "protocol/files.h"

namespace orvanta::winplat {

inline constexpr size_t kMaxListing = 10000;
inline constexpr int kUploadCandidates = 100;

// The cleaned drive path ("C:\a\b", the drive root "C:\"), or ErrBadPath: slashes become
// backslashes, duplicate separators and "." go, ".." never climbs above the root.
Result<std::string> CheckLocalPath(std::string_view path);
// The folder above a cleaned path; empty for a drive root.
std::string LocalParent(std::string_view cleaned);
// The last element of a cleaned path (empty for a root).
std::string LocalBase(std::string_view cleaned);
// cleaned joined with one more element.
std::string LocalJoin(std::string_view cleaned, std::string_view name);
// Upload name candidate i: the name itself for 0, then "stem (i)ext" with the extension
// from the last dot on.
std::string UploadCandidate(std::string_view name, int i);
// The name a download reports: the file's own name, or "bestand" when that is no valid
// file name.
std::string ReportedName(std::string_view cleaned);
// Folders first, then by names in lower case, byte by byte.
void SortEntries(std::vector<protocol::FileEntry>& entries);
// A Windows error code of a file operation as an error, marked not-found or denied where
// it is one of those: "<what> mislukt (code N)".
Error LocalFileError(uint32_t code, std::string_view what);
// Seconds since 1970 of a FILETIME value (100 ns since 1601); 0 before 1970.
int64_t UnixSeconds(uint64_t filetime);

// The form of a cleaned path that every file call takes ("\\?\C:\..."): the system passes
// it on as it is, without the 259-character limit of the plain form. Only paths that
// CheckLocalPath cleaned (or names the system listed, joined to one) are put in it, since
// nothing in it is cleaned any more.
std::wstring LongPath(std::string_view cleaned);

// What a listing needs to know of a file: its attributes (FILE_ATTRIBUTE_* bits), its
// size, and whether it is a file or folder on a disk (not a device, pipe or console).
struct FileFacts {
  uint32_t attributes = 0;
  uint64_t size = 0;
  bool disk = true;
};
// Fills in how a listing shows an entry that the folder's enumeration described as
// `found`: "d" for a folder, "s" with the size for a file. A link (a reparse point) is
// shown as its target, whose facts `target` reads through it: a missing target
// (nullopt) or one that is neither file nor folder on a disk skips the entry, as a device
// does. False when the entry is skipped.
bool DescribeEntry(const FileFacts& found, const std::function<std::optional<FileFacts>()>& target,
                   protocol::FileEntry& e);

// The file system of the local disks, with the rights of the agent's user. Windows only.
std::shared_ptr<agent::FileSystem> NewLocalFiles();

}  // namespace orvanta::winplat
