#pragma once
// The records of the "file" and "term" data channels and their value checks. Incoming
// file records are decoded strictly with "k" and "id" required, terminal records with
// "k" required.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace orvanta::protocol {

inline constexpr size_t kMaxFileName = 255;    // bytes
inline constexpr size_t kMaxFilePath = 4096;   // bytes
inline constexpr int64_t kMaxFileID = 1 << 30;

struct FileEntry {
  std::string N;
  std::string P;
  bool D = false;
  int64_t S = 0;
  int64_t M = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&FileEntry::N>("n"), json::Field<&FileEntry::P>("p", json::kOmitEmpty),
                        json::Field<&FileEntry::D>("d", json::kOmitEmpty),
                        json::Field<&FileEntry::S>("s", json::kOmitEmpty),
                        json::Field<&FileEntry::M>("m", json::kOmitEmpty));
  }
};

struct FileMsg {
  std::string K;
  int64_t ID = 0;
  std::string Path;
  std::string Parent;
  std::string Name;
  int64_t Size = 0;
  std::vector<FileEntry> Entries;
  bool More = false;
  bool Cut = false;
  std::string Code;
  static constexpr std::array<std::string_view, 2> kRequired{"k", "id"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&FileMsg::K>("k"), json::Field<&FileMsg::ID>("id"),
                        json::Field<&FileMsg::Path>("path", json::kOmitEmpty),
                        json::Field<&FileMsg::Parent>("parent", json::kOmitEmpty),
                        json::Field<&FileMsg::Name>("name", json::kOmitEmpty),
                        json::Field<&FileMsg::Size>("size", json::kOmitEmpty),
                        json::Field<&FileMsg::Entries>("entries", json::kOmitEmpty),
                        json::Field<&FileMsg::More>("more", json::kOmitEmpty),
                        json::Field<&FileMsg::Cut>("cut", json::kOmitEmpty),
                        json::Field<&FileMsg::Code>("code", json::kOmitEmpty));
  }
};

struct TermMsg {
  std::string K;
  int64_t Cols = 0;
  int64_t Rows = 0;
  std::string Shell;
  std::string User;
  int64_t Code = 0;
  std::string Err;
  static constexpr std::array<std::string_view, 1> kRequired{"k"};
  static constexpr auto JsonFields() {
    return json::Fields(json::Field<&TermMsg::K>("k"), json::Field<&TermMsg::Cols>("cols", json::kOmitEmpty),
                        json::Field<&TermMsg::Rows>("rows", json::kOmitEmpty),
                        json::Field<&TermMsg::Shell>("shell", json::kOmitEmpty),
                        json::Field<&TermMsg::User>("user", json::kOmitEmpty),
                        json::Field<&TermMsg::Code>("code", json::kOmitEmpty),
                        json::Field<&TermMsg::Err>("err", json::kOmitEmpty));
  }
};

// One file name on the local disk: 1 to 255 bytes of UTF-8, not "." or "..", no control
// characters, none of / \ : * ? " < > |, no direction controls, not ending in a blank or
// a dot, and no reserved device name as its stem.
bool ValidFileName(std::string_view name);
// Whether the name's stem (upper case, cut before the first dot, trailing blanks
// dropped) is a reserved device name: AUX, CON, NUL, PRN, CONIN$, CONOUT$, or COM or LPT
// followed by one digit or superscript digit.
bool IsReservedDeviceName(std::string_view name);
// 1 to 4096 bytes of UTF-8 without control characters or direction controls.
bool ValidFilePathText(std::string_view text);
// 1 to 2^30.
bool ValidFileID(int64_t id);
// 20 to 500 columns, 5 to 200 rows.
bool ValidTermSize(int64_t cols, int64_t rows);

}  // namespace orvanta::protocol
