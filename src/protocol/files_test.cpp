/*
 * Table-driven checks of the file and terminal protocol helpers. They cover which file names, path
 * texts, ids and terminal sizes the validators accept, how FileMsg and TermMsg records are written
 * as JSON, and how strict decoding reports missing and unknown fields. Each expectation pins a
 * boundary, so a flipped case marks a change in what peers may send.
 */
#include "protocol/files.h"

#include <gtest/gtest.h>

namespace orvanta::protocol {
namespace {

TEST(ValidFileName, Rules) {
  // Each case pairs a name with its expected verdict. Reserved device words pass only when they
  // differ from the reserved form, as in COM10, COMX and LPT. They are refused with any extension,
  // with a space before the dot, with superscript digits or with the digit zero. Names ending in a
  // dot or space, dot-only names, control and bidi characters, invalid UTF-8 and more than 255
  // bytes are refused too.
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"rapport.txt", true},
      {"COM10", true},
      {"COMX", true},
      {"console.txt", true},
      {"AUXILIARY", true},
      {"LPT", true},
      {"a b", true},
      {".hidden", true},
      {"COM1.log", false},
      {"lpt9", false},
      {"con", false},
      {"NUL.tar.gz", false},
      {"CON .txt", false},
      {"prn", false},
      {"conin$", false},
      {"CONOUT$.x", false},
      {"COM\u00b9", false},
      {"com\u00b2.txt", false},
      {"LPT\u00b3", false},
      {"COM0", false},
      {"naam.", false},
      {"naam ", false},
      {"...", false},
      {".", false},
      {"..", false},
      {"", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a?b", false},
      {"a\"b", false},
      {"a<b", false},
      {"a>b", false},
      {"a|b", false},
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"evil\u202etxt.exe", false},
      {"a\u2066b", false},
      {"\xff", false},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
  };
  // The name is streamed into the failure message, so a failing case shows which entry broke.
  for (const Case& c : cases) EXPECT_EQ(ValidFileName(c.name), c.valid) << c.name;
  std::string two_byte;
  // Each "é" is two bytes in UTF-8, so 128 of them make 256 bytes but only 128 code points.
  for (int i = 0; i < 128; ++i) two_byte += "\u00e9";
  EXPECT_FALSE(ValidFileName(two_byte));  // 256 bytes
  // Dropping two bytes removes one whole "é" and leaves 254 bytes, which pass. With the line
  // above, this shows that the 255 limit counts bytes, not code points.
  EXPECT_TRUE(ValidFileName(two_byte.substr(2)));
}

TEST(FileValidators, PathsIdsAndSizes) {
  // Path texts accept both separator styles and up to 4096 bytes. Empty text, control characters,
  // bidi marks and a cut-off UTF-8 sequence fail.
  EXPECT_TRUE(ValidFilePathText("C:\\Users\\jan\\Documents"));
  EXPECT_TRUE(ValidFilePathText("docs/a.txt"));
  EXPECT_TRUE(ValidFilePathText(std::string(4096, 'a')));
  EXPECT_FALSE(ValidFilePathText(std::string(4097, 'a')));
  EXPECT_FALSE(ValidFilePathText(""));
  EXPECT_FALSE(ValidFilePathText("a\nb"));
  EXPECT_FALSE(ValidFilePathText("a\u200fb"));
  EXPECT_FALSE(ValidFilePathText("a\xc3"));

  // Ids run from 1 through 2^30 inclusive; zero, negatives and 2^30 + 1 are refused.
  for (int64_t id : {int64_t{1}, int64_t{1} << 30}) EXPECT_TRUE(ValidFileID(id)) << id;
  for (int64_t id : {int64_t{0}, int64_t{-1}, (int64_t{1} << 30) + 1}) EXPECT_FALSE(ValidFileID(id)) << id;

  // Columns must lie in 20 to 500 and rows in 5 to 200, both ends included.
  EXPECT_TRUE(ValidTermSize(20, 5));
  EXPECT_TRUE(ValidTermSize(500, 200));
  EXPECT_FALSE(ValidTermSize(19, 5));
  EXPECT_FALSE(ValidTermSize(501, 200));
  EXPECT_FALSE(ValidTermSize(80, 201));
  EXPECT_FALSE(ValidTermSize(80, 4));
}

TEST(FileRecords, Bytes) {
  FileMsg dir;
  dir.K = "dir";
  dir.ID = 0;
  dir.Path = "C:\\";
  dir.Entries = {FileEntry{"Windows", "", true, 0, 1700000000}, FileEntry{"a.txt", "", false, 12, 0},
                 FileEntry{"C:", "C:\\", true, 0, 0}};
  dir.More = true;
  // Empty, false and zero members of an entry are left out, so "a.txt" carries no "p" or "d", and
  // "m" appears only when nonzero. The backslash in the path is escaped in the JSON.
  EXPECT_EQ(*json::Encode(dir), R"({"k":"dir","id":0,"path":"C:\\","entries":[{"n":"Windows","d":true,"m":1700000000},)"
                                R"({"n":"a.txt","s":12},{"n":"C:","p":"C:\\","d":true}],"more":true})");
  FileMsg all{"ok", 7, "p", "q", "n", 9, {}, true, true, "io"};
  EXPECT_EQ(*json::Encode(all), R"({"k":"ok","id":7,"path":"p","parent":"q","name":"n","size":9,"more":true,"cut":true,"code":"io"})");
  // A TermMsg with only its kind set writes just "k". A code of -1 is kept because it is nonzero.
  EXPECT_EQ(*json::Encode(TermMsg{"exit", 0, 0, "", "", 0, ""}), R"({"k":"exit"})");
  EXPECT_EQ(*json::Encode(TermMsg{"ready", 0, 0, "powershell", "jan", 0, ""}),
            R"({"k":"ready","shell":"powershell","user":"jan"})");
  EXPECT_EQ(*json::Encode(TermMsg{"x", 80, 24, "", "", -1, "busy"}), R"({"k":"x","cols":80,"rows":24,"code":-1,"err":"busy"})");
}

TEST(FileRecords, StrictDecoding) {
  FileMsg put;
  // DecodeStrict returns an error that tests false on success. "size" is not required, so it keeps
  // its default of 0.
  ASSERT_FALSE(json::DecodeStrict(R"({"k":"put","id":3,"path":"C:\\tmp","name":"a.txt"})", put, FileMsg::kRequired));
  EXPECT_EQ(put.Size, 0);
  FileMsg m;
  EXPECT_EQ(json::DecodeStrict(R"({"k":"ls"})", m, FileMsg::kRequired).text(), R"(verplicht veld "id" ontbreekt)");
  // Field names match case-sensitively, so "Path" counts as unknown. Offset 17 is the zero-based
  // position of its opening quote.
  EXPECT_EQ(json::DecodeStrict(R"({"k":"ls","id":1,"Path":"x"})", m, FileMsg::kRequired).text(),
            "ongeldige JSON: onbekend veld \"Path\" op byte 17");
  TermMsg t;
  EXPECT_EQ(json::DecodeStrict(R"({"cols":80})", t, TermMsg::kRequired).text(), R"(verplicht veld "k" ontbreekt)");
  ASSERT_FALSE(json::DecodeStrict(R"({"k":"open","cols":80,"rows":24})", t, TermMsg::kRequired));
  EXPECT_EQ(t.Cols, 80);
}

}  // namespace
}  // namespace orvanta::protocol
