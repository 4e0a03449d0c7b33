// The Windows corner of base against the real system: conversion, error texts and sentinels,
// the handle owners, and the loader of system DLLs.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/win/error.h"
#include "base/win/library.h"
#include "base/win/prelude.h"
#include "base/win/scoped.h"
#include "base/win/socket.h"
#include "base/win/wide.h"

namespace base::win {
namespace {

// The DLL the tests build next to this program: what a user could plant in the application's
// folder.
constexpr const wchar_t* plantedDll = L"fw_planted.dll";

// GetHandleInformation fails for a closed handle. Windows may reuse a handle value, so the answer
// is reliable only if nothing opens a handle between the close and this check.
bool isOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// The last character of text lies above U+FFFF, so it needs a surrogate pair in wchar_t and four
// bytes in UTF-8, and the pair must stay together both ways.
TEST(Wide, RoundTripsAndReplacesInvalidInput) {
  const std::string text = "代理 proxy \xF0\x9F\x94\x92";
  EXPECT_EQ(narrow(widen(text)), text);
  EXPECT_EQ(widen(""), L"");
  EXPECT_EQ(narrow(L""), "");
  EXPECT_EQ(widen("a\xFF"), L"a\uFFFD");
  const wchar_t unpaired[] = {L'a', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(narrow(unpaired), "a\xEF\xBF\xBD");
}

// The system's wording depends on the display language, so only the frame is checked: operation,
// colon, text, code in parentheses. System messages normally end in a full stop and a line break,
// and both must be gone.
TEST(SystemError, OneTextFormatAndTheSentinels) {
  struct Case {
    DWORD code;
    const Error* sentinel;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, &errors::notExist},
      {ERROR_PATH_NOT_FOUND, &errors::notExist},
      {ERROR_ALREADY_EXISTS, &errors::exist},
      {ERROR_FILE_EXISTS, &errors::exist},
      {ERROR_ACCESS_DENIED, nullptr},
  };
  for (const Case& c : cases) {
    const Error err = systemError("CreateFileW", c.code);
    const std::string& text = err.text();
    SCOPED_TRACE(text);
    EXPECT_EQ(text.rfind("CreateFileW: ", 0), 0u);
    EXPECT_TRUE(text.ends_with(" (" + std::to_string(c.code) + ")"));
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find(". ("), std::string::npos) << "the full stop is dropped";
    // A null sentinel makes both comparisons expect false, so ERROR_ACCESS_DENIED must match
    // neither.
    EXPECT_EQ(is(err, errors::notExist), c.sentinel == &errors::notExist);
    EXPECT_EQ(is(err, errors::exist), c.sentinel == &errors::exist);
  }
  // A code the system has no text for.
  EXPECT_EQ(systemError("Op", 0x2000FFFF).text(), "Op: Windows error (536936447)");
  // The last-error value belongs to the thread and other system calls may overwrite it, so nothing
  // should come between these two lines.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(is(lastError("DeleteFileW"), errors::notExist));
}

// Ownership of first passes from a to b; the move assignment then closes it and b takes second,
// which the end of the block closes.
TEST(Scoped, ClosesOnScopeExitResetAndMoveAssignment) {
  HANDLE first = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(first && second);
  {
    Handle a(first);
    EXPECT_TRUE(a);
    Handle b(std::move(a));
    // Reading a after the move is deliberate: if it still held first, two owners would close the
    // same handle.
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), first);
    Handle c(second);
    b = std::move(c);
    EXPECT_FALSE(isOpen(first)) << "move assignment closes what it held";
    EXPECT_TRUE(isOpen(second));
  }
  EXPECT_FALSE(isOpen(second)) << "closed when it goes out of scope";

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    Handle h(kept);
    // After release the caller must close the raw handle, which is why a new Handle takes kept
    // over below.
    EXPECT_EQ(h.release(), kept);
  }
  EXPECT_TRUE(isOpen(kept)) << "a released handle stays open";
  Handle h(kept);
  h.reset();
  EXPECT_FALSE(isOpen(kept));
  EXPECT_FALSE(Handle(INVALID_HANDLE_VALUE)) << "INVALID_HANDLE_VALUE is none";
}

TEST(Scoped, PutTakesWhatACallHandsOut) {
  RegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Software", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  EXPECT_TRUE(key);
  DWORD subkeys = 0;
  EXPECT_EQ(RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);

  LocalMemory<wchar_t*> text;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The system allocates the text, and it has to be freed with LocalFree.
  ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ERROR_ACCESS_DENIED, 0, reinterpret_cast<LPWSTR>(text.put()), 0,
                           nullptr),
            0u);
  EXPECT_TRUE(text);

  WIN32_FIND_DATAW data;
  wchar_t pattern[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(pattern, MAX_PATH), 0u);
  std::wstring search = std::wstring(pattern) + L"\\*";
  FindHandle find(FindFirstFileW(search.c_str(), &data));
  EXPECT_TRUE(find);
  // FindFirstFileW reports failure as INVALID_HANDLE_VALUE, not null, so the owner must treat that
  // value as empty.
  EXPECT_FALSE(FindHandle(FindFirstFileW(L"Z:\\no\\such\\folder\\*", &data)));
}

TEST(Scoped, GdiObjectsAndDeviceContexts) {
  WindowDC screen = windowDC(nullptr);
  ASSERT_TRUE(screen);
  MemoryDC memory(CreateCompatibleDC(screen.get()));
  ASSERT_TRUE(memory);
  // Made from the screen because a new memory context holds a monochrome bitmap, and a bitmap
  // compatible with it would be monochrome too.
  Bitmap bitmap(CreateCompatibleBitmap(screen.get(), 4, 4));
  ASSERT_TRUE(bitmap);
  HBRUSH raw = CreateSolidBrush(RGB(1, 2, 3));
  {
    Brush brush(raw);
    EXPECT_EQ(GetObjectType(raw), static_cast<DWORD>(OBJ_BRUSH));
  }
  EXPECT_EQ(GetObjectType(raw), 0u) << "the brush is deleted";
  WindowDC moved = std::move(screen);
  EXPECT_FALSE(screen);
  EXPECT_TRUE(moved);
}

// The Socket must close between WSAStartup and WSACleanup. After the cleanup getsockopt would fail
// for any socket, and the check would prove nothing.
TEST(Scoped, Sockets) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET raw = INVALID_SOCKET;
  {
    Socket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    ASSERT_TRUE(s);
    raw = s.get();
  }
  int type = 0;
  int length = sizeof type;
  EXPECT_NE(getsockopt(raw, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length), 0)
      << "the socket is closed";
  EXPECT_FALSE(Socket());
  WSACleanup();
}

TEST(SystemLibrary, FindsOptionalEntryPointsAndMissesAbsentOnes) {
  using TickCount = ULONGLONG(WINAPI*)();
  const auto tickCount = systemEntry<TickCount>(L"kernel32.dll", "GetTickCount64");
  ASSERT_NE(tickCount, nullptr);
  EXPECT_GT(tickCount(), 0u);
  EXPECT_NE(systemLibrary(L"wininet.dll"), nullptr) << "loaded from the system directory";
  // A missing export and a missing DLL both come back as null, so one test covers both before the
  // pointer is called.
  EXPECT_EQ(systemEntry<TickCount>(L"kernel32.dll", "NoSuchEntryPoint"), nullptr);
  EXPECT_EQ(systemEntry<TickCount>(L"no_such_library.dll", "Entry"), nullptr);
}

TEST(SystemLibrary, NeverTakesADllFromTheApplicationFolder) {
  // A bare-name load takes the planted DLL from the program's folder; the loader does not.
  HMODULE planted = LoadLibraryW(plantedDll);
  // Proves that the DLL exists and can be loaded; without this, the null results below could just
  // mean a missing file.
  ASSERT_NE(planted, nullptr) << "the test DLL is next to the program";
  FreeLibrary(planted);
  // The DLL must be out of the process again, since Windows can satisfy a load by name from a
  // module already loaded, without searching any folder.
  ASSERT_EQ(GetModuleHandleW(plantedDll), nullptr);
  EXPECT_EQ(systemLibrary(plantedDll), nullptr);
  EXPECT_EQ(systemProcedure(plantedDll, "fwPlanted"), nullptr);
}

}  // namespace
}  // namespace base::win
