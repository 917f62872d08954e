#include "winplat/local_files.h"

#include <algorithm>

#include "agent/channels/file_errors.h"
#include "base/unicode.h"
#include "winplat/wstr.h"

namespace orvanta::winplat {

namespace {

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One element of a cleaned path: no wildcard or quoting characters, no device name and
// no final blank or dot (Windows would drop them and open another file).
bool elementOK(std::string_view e) {
  if (e.find_first_of("*?\"<>|") != std::string_view::npos) return false;
  if (e.back() == ' ' || e.back() == '.') return false;
  return !protocol::IsReservedDeviceName(e);
}

}  // namespace

Result<std::string> CheckLocalPath(std::string_view path) {
  if (!protocol::ValidFilePathText(path)) return Fail(agent::ErrBadPath());
  std::string p(path);
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.size() < 3 || !asciiLetter(p[0]) || p[1] != ':' || p[2] != '\\') return Fail(agent::ErrBadPath());
  if (p.find(':', 2) != std::string::npos) return Fail(agent::ErrBadPath());
  std::vector<std::string_view> elems;
  std::string_view rest = std::string_view(p).substr(3);
  while (!rest.empty()) {
    const size_t sep = rest.find('\\');
    const std::string_view e = rest.substr(0, sep);
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!elems.empty()) elems.pop_back();
      continue;
    }
    elems.push_back(e);
  }
  std::string out = p.substr(0, 3);
  for (size_t i = 0; i < elems.size(); ++i) {
    if (!elementOK(elems[i])) return Fail(agent::ErrBadPath());
    if (i > 0) out += '\\';
    out += elems[i];
  }
  return out;
}

std::string LocalParent(std::string_view cleaned) {
  if (cleaned.size() <= 3) return "";
  const size_t sep = cleaned.rfind('\\');
  return std::string(cleaned.substr(0, sep <= 2 ? 3 : sep));
}

std::string LocalBase(std::string_view cleaned) {
  if (cleaned.size() <= 3) return "";
  return std::string(cleaned.substr(cleaned.rfind('\\') + 1));
}

std::string LocalJoin(std::string_view cleaned, std::string_view name) {
  std::string out(cleaned);
  if (out.back() != '\\') out += '\\';
  out += name;
  return out;
}

std::string UploadCandidate(std::string_view name, int i) {
  if (i == 0) return std::string(name);
  const size_t dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : name.substr(dot);
  return std::string(stem) + " (" + std::to_string(i) + ")" + std::string(ext);
}

std::string ReportedName(std::string_view cleaned) {
  std::string base = LocalBase(cleaned);
  return protocol::ValidFileName(base) ? base : "bestand";
}

void SortEntries(std::vector<protocol::FileEntry>& entries) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) keys.emplace_back(LowerText(entries[i].N), i);
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].D, db = entries[b.second].D;
    return da != db ? da : a.first < b.first;
  });
  std::vector<protocol::FileEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& k : keys) sorted.push_back(std::move(entries[k.second]));
  entries = std::move(sorted);
}

Error LocalFileError(uint32_t code, std::string_view what) {
  std::string text = std::string(what) + " mislukt (code " + std::to_string(code) + ")";
  switch (code) {
    case 2:    // ERROR_FILE_NOT_FOUND
    case 3:    // ERROR_PATH_NOT_FOUND
    case 15:   // ERROR_INVALID_DRIVE
    case 21:   // ERROR_NOT_READY (no medium in the drive)
    case 53:   // ERROR_BAD_NETPATH
    case 67:   // ERROR_BAD_NET_NAME
    case 161:  // ERROR_BAD_PATHNAME
      return Error(std::move(text), agent::kFileNotFound);
    case 5:     // ERROR_ACCESS_DENIED
    case 1314:  // ERROR_PRIVILEGE_NOT_HELD
      return Error(std::move(text), agent::kFileDenied);
    default:
      return Error(std::move(text));
  }
}

std::wstring LongPath(std::string_view cleaned) {
  const std::u16string w = Wstr(cleaned);
  return L"\\\\?\\" + std::wstring(w.begin(), w.end());
}

bool DescribeEntry(const FileFacts& found, const std::function<std::optional<FileFacts>()>& target,
                   protocol::FileEntry& e) {
  constexpr uint32_t kDirectory = 0x10, kDevice = 0x40, kReparsePoint = 0x400;  // FILE_ATTRIBUTE_*
  FileFacts f = found;
  if (f.attributes & kDevice) return false;
  if (f.attributes & kReparsePoint) {
    std::optional<FileFacts> t = target();
    if (!t || !t->disk || (t->attributes & kDevice)) return false;
    f = *t;
  }
  if (f.attributes & kDirectory) {
    e.D = true;
  } else {
    e.S = static_cast<int64_t>(f.size);
  }
  return true;
}

int64_t UnixSeconds(uint64_t filetime) {
  constexpr uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 to 1970 in 100 ns
  return filetime <= kEpochDiff ? 0 : static_cast<int64_t>((filetime - kEpochDiff) / 10000000ULL);
}

}  // namespace orvanta::winplat
