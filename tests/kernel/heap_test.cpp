/*
 * Checks allocation and freeing on the process heap, the flags it accepts and the error codes left
 * by refusals. The last tests arm faults, given as a kind, a number of calls to let through, a
 * status and a number of calls to fail. HeapAlloc consults them on each call, and the fixture
 * disarms them after each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>

#include "kernel/kernel.h"
#include "kernel/kernel_testing.h"

namespace {

constexpr ServerStatus kArbitraryStatus = 14;  // any status: the fault must pass it through

class HeapTest : public ::testing::Test {
 protected:
  // Also runs when an assertion ended the test early, so a fault left armed can't fail allocations
  // in the next test.
  void TearDown() override { ClearKernelFaults(); }
};

TEST_F(HeapTest, BlocksAreUsableAndFreed) {
  auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, 4096));
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xAB, 4096);  // the sanitizer build checks the whole range
  EXPECT_EQ(HeapFree(GetProcessHeap(), 0, block), TRUE);
}

TEST_F(HeapTest, ZeroBytesGiveDistinctNonNullBlocks) {
  void* first = HeapAlloc(GetProcessHeap(), 0, 0);
  void* second = HeapAlloc(GetProcessHeap(), 0, 0);
  // Null is the failure result, so an empty block must be something else, and two live ones must
  // differ to be freed separately.
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  HeapFree(GetProcessHeap(), 0, first);
  HeapFree(GetProcessHeap(), 0, second);
}

TEST_F(HeapTest, ZeroMemoryFlagClears) {
  constexpr std::size_t kBytes = 1 << 16;
  auto* block = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0x8, kBytes));
  ASSERT_NE(block, nullptr);
  std::size_t nonZero = 0;
  // Each comparison adds 0 or 1, so one check at the end covers all 65536 bytes.
  for (std::size_t i = 0; i < kBytes; ++i) nonZero += block[i] != 0;
  EXPECT_EQ(nonZero, 0u);
  HeapFree(GetProcessHeap(), 0, block);
}

TEST_F(HeapTest, FreeingNullSucceeds) {
  EXPECT_EQ(HeapFree(GetProcessHeap(), 0, nullptr), TRUE);
}

TEST_F(HeapTest, WrongHeapOrFlagsAreRefused) {
  const HANDLE notAHeap = reinterpret_cast<HANDLE>(std::uintptr_t{1});
  SetLastError(NO_ERROR);
  EXPECT_EQ(HeapAlloc(notAHeap, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(HeapAlloc(nullptr, 0, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Freeing null succeeds on the right heap, yet fails here: the heap is checked even when there
  // is nothing to free.
  EXPECT_EQ(HeapFree(notAHeap, 0, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The heap is right this time, so the refusal is about the flag bits and has its own code.
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0x4, 16), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

#if !defined(__SANITIZE_ADDRESS__)
// AddressSanitizer by default ends the program on such a request instead of returning null, hence
// the condition around this test.
TEST_F(HeapTest, ImpossibleSizeFailsWithNotEnoughMemory) {
  SetLastError(NO_ERROR);
  EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, SIZE_MAX - 64), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
}
#endif

TEST_F(HeapTest, InjectedFaultSkipsThenFailsCountTimes) {
  // Skip 2, then fail 2: blocks 0 and 1 succeed, 2 and 3 fail, 4 and 5 succeed again because the
  // fault is used up.
  InjectKernelFault(KernelFault::HeapAlloc, 2, ERROR_NOT_ENOUGH_MEMORY, 2);
  void* blocks[6];
  for (void*& block : blocks) {
    SetLastError(NO_ERROR);
    block = HeapAlloc(GetProcessHeap(), 0, 8);
    if (block == nullptr) {
      EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    }
  }
  EXPECT_NE(blocks[0], nullptr);
  EXPECT_NE(blocks[1], nullptr);
  EXPECT_EQ(blocks[2], nullptr);
  EXPECT_EQ(blocks[3], nullptr);
  EXPECT_NE(blocks[4], nullptr);
  EXPECT_NE(blocks[5], nullptr);
  // Includes the two null blocks, which HeapFree accepts.
  for (void* block : blocks) HeapFree(GetProcessHeap(), 0, block);
}

TEST_F(HeapTest, CountZeroFailsUntilCleared) {
  // A count of 0 sets no limit, so the fault doesn't wear out and only ClearKernelFaults ends it.
  InjectKernelFault(KernelFault::HeapAlloc, 0, kArbitraryStatus, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    EXPECT_EQ(GetLastError(), kArbitraryStatus);
  }
  ClearKernelFaults();
  void* block = HeapAlloc(GetProcessHeap(), 0, 8);
  EXPECT_NE(block, nullptr);
  HeapFree(GetProcessHeap(), 0, block);
}

TEST_F(HeapTest, OtherFaultsLeaveTheHeapAlone) {
  InjectKernelFault(KernelFault::WriteFile, 0, ERROR_DISK_FULL, 0);
  void* block = HeapAlloc(GetProcessHeap(), 0, 8);
  EXPECT_NE(block, nullptr);
  HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace
