/*
 * Tests how NT paths are made openable and how CompareImageFile answers for each mix of matching,
 * mismatching and failing queries. The queries are stubs that record every path they are asked to
 * open.
 */
#include "base/image_file.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

TEST(ImageFile, OpenablePath) {
  const struct {
    std::u16string_view nt, want;
  } cases[] = {
      {u"\\Device\\HarddiskVolume3\\Program Files\\a.exe", u"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume3\\Program Files\\a.exe"},
      {u"\\??\\C:\\users\\a.exe", u"\\\\?\\C:\\users\\a.exe"},
      {u"\\??", u"\\\\?\\GLOBALROOT\\??"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenablePath(c.nt), c.want);
}

// The image's file as the system names it now, against the held file: only the same
// file on the same volume passes, and a question left unanswered refuses.
TEST(ImageFile, OnlyTheHeldFileItselfPasses) {
  // Each mismatch case below differs from this identity in exactly one field, the index or the
  // volume.
  const FileIdentity held{0x5a000000, 0xa726c1};
  const std::u16string device = u"\\Device\\HarddiskVolume3\\Orvanta\\versies\\0.2.91\\orvanta.exe";
  const struct {
    const char* name;
    Result<FileIdentity> held;
    Result<std::u16string> mapped;
    Result<FileIdentity> at;
    std::string want;
  } cases[] = {
      {"same file", held, device, held, ""},
      {"another file at the path", held, device, FileIdentity{0x5a000000, 0xa726c0}, "ander bestand"},
      {"same index on another volume", held, device, FileIdentity{0x5a000001, 0xa726c1}, "ander bestand"},
      {"held file unreadable", Fail("weg"), device, held, "vastgehouden bestand: weg"},
      {"no mapped name", held, Fail("geen toegang"), held, "bestand van het programma: geen toegang"},
      {"empty mapped name", held, std::u16string(), held, "bestand van het programma: geen pad"},
      {"relative mapped name", held, std::u16string(u"orvanta.exe"), held, "bestand van het programma: geen pad"},
      {"image's file not to open", held, device, Fail("niet gevonden"), "bestand van het programma: niet gevonden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> opened;
    ImageFileQueries q;
    // Each stub returns its case's prepared result, so the order of the queries and where the
    // comparison stops decide which of them are consulted.
    q.Held = [&] { return c.held; };
    q.MappedName = [&] { return c.mapped; };
    q.IdentityAt = [&](const std::u16string& path) {
      opened.push_back(path);
      return c.at;
    };
    EXPECT_EQ(CompareImageFile(q).text(), c.want);
    // IdentityAt must be called exactly once, with the openable form of the mapped name, when Held
    // and MappedName both succeed and the name starts with a backslash; in every other case the
    // comparison ends before anything is opened.
    if (c.held && c.mapped && !c.mapped->empty() && c.mapped->front() == u'\\') {
      EXPECT_EQ(opened, std::vector<std::u16string>{OpenablePath(*c.mapped)});
    } else {
      EXPECT_TRUE(opened.empty());
    }
  }
}

}  // namespace
}  // namespace orvanta
