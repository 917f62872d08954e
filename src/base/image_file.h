#pragma once
// Whether a file held open is the file that a running program's image is mapped from. A
// program is started by its path, and a path can name another file by the time the
// program runs (the file renamed and another put in its place between a check and the
// start, or, for this program, between its creation and its first line); so what was held
// and checked is compared with what runs, by the file's identity on its volume. The
// portable rules are here; the system's answers come from image_file_win.cpp.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvanta {

// A file's identity: its volume's serial number and its index on that volume.
struct FileIdentity {
  uint32_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// What the comparison asks of the system about one held file and one mapped image.
struct ImageFileQueries {
  // The held file's identity.
  std::function<Result<FileIdentity>()> Held;
  // The NT path of the file that the image is mapped from, as that file is named now.
  std::function<Result<std::u16string>()> MappedName;
  // The identity of the file at a path, opened for its attributes only.
  std::function<Result<FileIdentity>(const std::u16string& path)> IdentityAt;
};

// The path through which an NT path is opened: "\??\X" as "\\?\X", any other (a device
// path such as "\Device\HarddiskVolume3\...") below "\\?\GLOBALROOT".
std::u16string OpenablePath(std::u16string_view ntPath);

// No error when the held file is the file the image is mapped from. A question the system
// cannot answer is a refusal too.
Error CompareImageFile(const ImageFileQueries& q);

#ifdef _WIN32
// Handles and addresses as void*, so that this header needs no <windows.h>.

// The file held by the handle held against the image that process (a process handle with
// query and read rights) has mapped at base.
Error HeldIsImageOf(void* held, void* process, const void* base);

// The address at which a process's executable image is mapped (from its process
// environment block); a process started suspended has it already.
Result<const void*> ProcessImageBase(void* process);

// Opens the running executable for reading, sharing only reading, and keeps the handle for
// the life of the process: while the program runs its file can be neither written, renamed
// nor deleted. The hold counts only when the held file is the running image; otherwise it
// is let go and the error says why. The first call does the work (call it first thing in
// main); every later call returns its result.
Error HoldOwnImage();
// The handle of HoldOwnImage, or nullptr when it failed.
void* OwnImage();
#endif

}  // namespace orvanta
