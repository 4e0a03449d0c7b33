// The process-wide DLL search of the program's entry, in its own test program because it
// changes the whole process.
#include <gtest/gtest.h>

#include "base/win/library.h"
#include "base/win/prelude.h"

namespace base::win {
namespace {

TEST(DllDirectories, AfterTheEntryCallABareNameLoadSearchesOnlyTheSystemDirectory) {
  // Before: the DLL next to the program (where a user could plant one) is found by name.
  HMODULE planted = LoadLibraryW(L"fw_planted.dll");
  ASSERT_NE(planted, nullptr) << "the test DLL is next to the program";
  FreeLibrary(planted);
  ASSERT_EQ(GetModuleHandleW(L"fw_planted.dll"), nullptr);

  ASSERT_FALSE(useSystemDllDirectoryOnly());

  EXPECT_EQ(LoadLibraryW(L"fw_planted.dll"), nullptr);
  HMODULE system = LoadLibraryW(L"wininet.dll");
  EXPECT_NE(system, nullptr) << "system DLLs still load by name";
  if (system != nullptr) FreeLibrary(system);
}

}  // namespace
}  // namespace base::win
