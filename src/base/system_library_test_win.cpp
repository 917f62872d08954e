// A library planted in the program's own folder is never what SystemProc loads.
#include <windows.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/system_library.h"

namespace orvanta {
namespace {

std::filesystem::path moduleFolder(HMODULE m) {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(m, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return std::filesystem::path(buf).parent_path();
}

TEST(SystemLibrary, LoadsFromTheSystemFolderAndNeverFromTheProgramsFolder) {
  const std::filesystem::path own = moduleFolder(nullptr);
  // The build puts ovplant.dll beside this test (as a download would sit beside the
  // program); it exists nowhere else.
  ASSERT_TRUE(std::filesystem::exists(own / "ovplant.dll"));
  EXPECT_EQ(SystemProc(L"ovplant.dll", "ovplant_marker"), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"ovplant.dll"), nullptr);

  void* f = SystemProc(L"crypt32.dll", "CertOpenSystemStoreW");
  ASSERT_NE(f, nullptr);
  HMODULE m = nullptr;
  ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCWSTR>(f), &m));
  wchar_t system[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::filesystem::equivalent(moduleFolder(m), std::filesystem::path(std::wstring(system, n))));

  EXPECT_EQ(SystemProc(L"crypt32.dll", "GeenFunctieMetDezeNaam"), nullptr);

  // The fixture itself: asked for the program's folder, the loader does find the plant.
  HMODULE plant = LoadLibraryExW(L"ovplant.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  ASSERT_NE(plant, nullptr);
  EXPECT_NE(GetProcAddress(plant, "ovplant_marker"), nullptr);
  FreeLibrary(plant);
}

}  // namespace
}  // namespace orvanta
