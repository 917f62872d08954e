/*
 * Decides whether a held file is the file a program image is mapped from. It asks the three
 * queries in order, stops at the first failure, and compares the volume serial and the file index.
 */
#include "base/image_file.h"

namespace orvanta {

std::u16string OpenablePath(std::u16string_view ntPath) {
  if (ntPath.starts_with(u"\\??\\")) return u"\\\\?\\" + std::u16string(ntPath.substr(4));
  return u"\\\\?\\GLOBALROOT" + std::u16string(ntPath);
}

Error CompareImageFile(const ImageFileQueries& q) {
  const Result<FileIdentity> held = q.Held();
  if (!held) return Error::Wrap("vastgehouden bestand", held.error());
  const Result<std::u16string> name = q.MappedName();
  if (!name) return Error::Wrap("bestand van het programma", name.error());
  // A name that does not start with a backslash is refused before any file is opened.
  if (name->empty() || name->front() != u'\\') return Error("bestand van het programma: geen pad");
  const Result<FileIdentity> mapped = q.IdentityAt(OpenablePath(*name));
  if (!mapped) return Error::Wrap("bestand van het programma", mapped.error());
  if (*mapped != *held) return Error("ander bestand");
  return {};
}

}  // namespace orvanta
