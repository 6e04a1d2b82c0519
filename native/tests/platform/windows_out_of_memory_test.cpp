// The Windows platform layer when memory runs out midway: every handle and
// every buffer of the system's is released on the way out. This test program's
// own operator new can be told to fail, the n-th allocation from now.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "lib/command_test_support.h"
#include "platform/windows/windows_services.h"

namespace {

// 0: never fail; n: the n-th allocation from now fails.
std::atomic<long> allocations_until_failure{0};

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_until_failure.load() > 0 && allocations_until_failure.fetch_sub(1) == 1) throw std::bad_alloc();
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
// Their pair: what the operator new above took from malloc goes back to free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace lorvex::testing {
namespace {

namespace win = windows_platform;

// Runs `call` with the n-th allocation failing, for n = 1, 2, ... until the call
// gets through without running out; `check` after each failed run.
template <class Call, class Check>
int fail_each_allocation_in_turn(Call call, Check check) {
  for (long n = 1; n < 10'000; ++n) {
    allocations_until_failure = n;
    bool ran_out = false;
    try {
      call();
    } catch (const std::bad_alloc&) {
      ran_out = true;
    }
    allocations_until_failure = 0;
    if (!ran_out) return static_cast<int>(n - 1);
    check(n);
  }
  return -1;
}

// Whether a handle left open on the folder, such as a search's, keeps it from
// being opened for deletion: the system's searches share no deleting.
bool folder_held_open(const fs::path& folder) {
  HANDLE handle = CreateFileW(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(handle);
  return false;
}

// Bytes in use in the process heap, where the system's LocalAlloc buffers live.
std::size_t heap_in_use() {
  HANDLE heap = GetProcessHeap();
  std::size_t used = 0;
  PROCESS_HEAP_ENTRY entry{};
  HeapLock(heap);
  while (HeapWalk(heap, &entry)) {
    if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) used += entry.cbData;
  }
  HeapUnlock(heap);
  return used;
}

class OutOfMemory : public CommandWorld {
 protected:
  void TearDown() override {
    allocations_until_failure = 0;
    CommandWorld::TearDown();
  }
};

TEST_F(OutOfMemory, AFolderListingClosesItsSearchOnEveryPath) {
  for (const char* name : {"a.txt", "b.txt", "보고서.pdf"}) write_file(root / u8path(name), "x");
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((root / "*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  const bool shows = folder_held_open(root);
  FindClose(search);
  if (!shows || folder_held_open(root)) GTEST_SKIP() << "an open search does not show on this system";

  win::Win32Files files;
  ASSERT_TRUE(files.list_folder(root));
  const int failures = fail_each_allocation_in_turn([&] { (void)files.list_folder(root); }, [&](long n) {
    EXPECT_FALSE(folder_held_open(root)) << "allocation " << n << " left the search open";
  });
  EXPECT_GT(failures, 3) << "the listing allocates after the search is open";
}

TEST_F(OutOfMemory, DataProtectionFreesTheSystemsResultOnEveryPath) {
  win::DpapiProtection protection;
  const std::vector<std::uint8_t> text(256 * 1024, 'p');
  auto block = protection.protect(text);
  ASSERT_TRUE(block);
  (void)protection.unprotect(*block);
  const std::size_t before = heap_in_use();
  for (int round = 0; round < 40; ++round) {
    fail_each_allocation_in_turn([&] { (void)protection.protect(text); }, [](long) {});
    fail_each_allocation_in_turn([&] { (void)protection.unprotect(*block); }, [](long) {});
  }
  // 80 lost results would hold 20 MiB.
  EXPECT_LT(heap_in_use(), before + 4 * 1024 * 1024) << "before: " << before;
}

TEST_F(OutOfMemory, AnErrorTextFreesTheSystemsMessageOnEveryPath) {
  (void)win::system_error_text(ERROR_FILE_NOT_FOUND);
  const std::size_t before = heap_in_use();
  for (int round = 0; round < 2000; ++round) {
    fail_each_allocation_in_turn([] { (void)win::system_error_text(ERROR_FILE_NOT_FOUND); }, [](long) {});
  }
  // 2,000 lost messages would hold over 100 KiB.
  EXPECT_LT(heap_in_use(), before + 32 * 1024) << "before: " << before;
}

}  // namespace
}  // namespace lorvex::testing
