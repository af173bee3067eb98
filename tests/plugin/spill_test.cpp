// Large row lists move to a temporary file that never shows in its folder and goes with them.
#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptors.h"
#include "plugin/rows.h"
#include "support/descriptor_fill.h"

namespace {

// Names in a folder, "." and ".." aside.
int Entries(const std::string& folder) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

class SpillFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dv-spill-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
};

void WriteRows(plugin::DataType& rows, int from, int to) {
  plugin::RowJsonWriter w(rows);
  for (int i = from; i < to; ++i) {
    w.BeginRow();
    w.Key("id");
    w.Int(i);
    w.Key("name");
    w.String("row \"" + std::to_string(i) + "\"\n");
    w.EndRow();
  }
}

TEST_F(SpillFolder, RowsPastTheThresholdGoToAnUnnamedFileAndComeBackInOrder) {
  plugin::DataType plain = plugin::DataType::EmptyList();
  WriteRows(plain, 0, 20000);

  const int descriptorsBefore = OpenDescriptors();
  plugin::DataType spilled = plugin::DataType::EmptyList();
  spilled.SpillPast(4096, folder_);
  WriteRows(spilled, 0, 10000);
  EXPECT_GT(spilled.SpilledBytes(), 0u);
  EXPECT_LT(spilled.Elements().size(), 4096u);
  EXPECT_EQ(Entries(folder_), 0) << "the file must never have a name in the folder";
  WriteRows(spilled, 10000, 20000);
  EXPECT_EQ(spilled.Size(), 20000u);
  EXPECT_TRUE(spilled.SpillFailure().empty());

  // Byte for byte what the list held in memory gives, through every way of reading it.
  EXPECT_EQ(spilled.Json(), plain.Json());
  std::string pieces;
  int count = 0;
  EXPECT_FALSE(spilled.ForEachPiece([&](std::string_view p) {
    EXPECT_LE(p.size(), std::size_t{1} << 20);
    pieces.append(p);
    ++count;
    return core::Error();
  }));
  EXPECT_EQ("[" + pieces + "]", plain.Json());
  EXPECT_GT(count, 1);

  // A copy handed on keeps the file; emptying the original lets go of its reference only.
  plugin::DataType sent = spilled;
  spilled.SetEmpty();
  EXPECT_EQ(spilled.SpilledBytes(), 0u);
  EXPECT_EQ(spilled.Json(), "[]");
  EXPECT_EQ(sent.Json(), plain.Json());
  sent.SetNull();
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "the file is closed with its last list";

  // The list refills and spills again into a new file.
  WriteRows(spilled, 0, 20000);
  EXPECT_GT(spilled.SpilledBytes(), 0u);
  EXPECT_EQ(spilled.Json(), plain.Json());
}

// Once the list is in its file, memory holds no more than about one piece of it: the buffer
// that grew to the threshold is given back, and later rows go on to the file piece by piece,
// so a list waiting to be written out (to a slow client) keeps no large buffer.
TEST_F(SpillFolder, AfterTheFirstMoveTheListKeepsAboutOnePieceInMemory) {
  constexpr std::size_t kThreshold = std::size_t{8} << 20;
  constexpr std::size_t kPiece = plugin::DataType::kSpillPiece;
  plugin::DataType plain = plugin::DataType::EmptyList();
  plugin::DataType spilled = plugin::DataType::EmptyList();
  spilled.SpillPast(kThreshold, folder_);
  std::size_t largestAfterMove = 0;
  int from = 0;
  while (spilled.SpilledBytes() < 3 * kThreshold) {
    WriteRows(spilled, from, from + 1000);
    WriteRows(plain, from, from + 1000);
    from += 1000;
    if (spilled.SpilledBytes() > 0) {
      largestAfterMove = std::max(largestAfterMove, spilled.Elements().capacity());
    }
  }
  ASSERT_GT(spilled.SpilledBytes(), 0u);
  EXPECT_GT(largestAfterMove, 0u);
  EXPECT_LE(largestAfterMove, 2 * kPiece) << "the buffer must not stay sized for the threshold";
  EXPECT_LE(spilled.Elements().size(), kPiece + 4096);

  std::string pieces;
  EXPECT_FALSE(spilled.ForEachPiece([&](std::string_view p) {
    EXPECT_LE(p.size(), kPiece);
    pieces.append(p);
    return core::Error();
  }));
  EXPECT_TRUE("[" + pieces + "]" == plain.Json()) << "the rows differ from those kept in memory";
}

TEST_F(SpillFolder, AReadingErrorStopsThePiecesAndIsReturned) {
  plugin::DataType rows = plugin::DataType::EmptyList();
  rows.SpillPast(1024, folder_);
  WriteRows(rows, 0, 5000);
  int calls = 0;
  core::Error err = rows.ForEachPiece([&](std::string_view) {
    ++calls;
    return core::Error::New("client gone");
  });
  EXPECT_EQ(err.Text(), "client gone");
  EXPECT_EQ(calls, 1);
}

TEST(Spill, AFolderThatCannotTakeTheFileFailsTheListClearly) {
  plugin::DataType rows = plugin::DataType::EmptyList();
  rows.SpillPast(1024, "/nonexistent/dv-spill");
  WriteRows(rows, 0, 1000);
  EXPECT_NE(rows.SpillFailure().find("/nonexistent/dv-spill"), std::string::npos)
      << rows.SpillFailure();
  // Nothing is lost: the rows stayed in memory.
  plugin::DataType plain = plugin::DataType::EmptyList();
  WriteRows(plain, 0, 1000);
  EXPECT_EQ(rows.Json(), plain.Json());
}

// With no descriptor left the file cannot be made: the list fails with the system's words, as
// a shortage (which the service answers 503), and keeps its rows.
TEST_F(SpillFolder, NoDescriptorLeftFailsTheListAsAShortage) {
  plugin::DataType rows = plugin::DataType::EmptyList();
  rows.SpillPast(1024, folder_);
  {
    testsupport::DescriptorFill fill;
    ASSERT_TRUE(fill.Full());
    WriteRows(rows, 0, 1000);
  }
  EXPECT_EQ(rows.SpillFailure(),
            "cannot create a temporary file in " + folder_ + ": Too many open files");
  EXPECT_TRUE(core::IsOutOfDescriptors(rows.SpillError()));
  EXPECT_EQ(rows.SpillError().Text(), rows.SpillFailure());
  EXPECT_EQ(rows.Size(), 1000u);
}

TEST(Spill, AnEmptyFolderMeansTheSystemsTemporaryFolder) {
  EXPECT_EQ(plugin::SpillFile::Folder("/var/data"), "/var/data");
  ::setenv("TMPDIR", "/somewhere/else", 1);
  EXPECT_EQ(plugin::SpillFile::Folder(""), "/somewhere/else");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(plugin::SpillFile::Folder(""), "/tmp");
}

// Bytes the C library has handed out and not had back (0 where a sanitizer replaces it).
std::size_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Many lists under their threshold (answers waiting for clients that read nothing) hold no
// more memory together than the process's budget, about: past it, each moves its rows to its
// file in small pieces; copies count their own share, and every share goes with its list.
// The memory is measured by the C library, since a text that grew by doubling holds more than
// its length.
TEST_F(SpillFolder, ListsTogetherHoldAboutTheBudgetOfRowText) {
  constexpr std::size_t kThreshold = std::size_t{64} << 20;
  constexpr std::size_t kLists = 120;
  const std::size_t before = plugin::HeldRowText::Total();
  plugin::DataType plain = plugin::DataType::EmptyList();
  WriteRows(plain, 0, 60000);  // about 2 MiB, far under the threshold
  ASSERT_GT(plain.Elements().size(), std::size_t{1} << 20);
  const std::size_t heapBefore = HeapInUse();
  std::vector<plugin::DataType> lists;
  lists.reserve(kLists);
  for (std::size_t i = 0; i < kLists; ++i) {
    plugin::DataType rows = plugin::DataType::EmptyList();
    rows.SpillPast(kThreshold, folder_);
    WriteRows(rows, 0, 60000);
    lists.push_back(std::move(rows));
  }
  const std::size_t slack = kLists * (2 * plugin::DataType::kSpillPieceUnderPressure + 16384);
  EXPECT_LE(plugin::HeldRowText::Total() - before, plugin::HeldRowText::kBudget + slack);
  if (heapBefore > 0) {
    EXPECT_LE(HeapInUse() - heapBefore, plugin::HeldRowText::kBudget + slack)
        << "the lists' memory, as the C library counts it";
  }
  EXPECT_GT(lists.back().SpilledBytes(), 0u) << "lists past the budget move to their files";
  EXPECT_EQ(lists.front().SpilledBytes(), 0u) << "lists within the budget stay in memory";
  for (const auto& rows : {lists.front(), lists.back()}) EXPECT_EQ(rows.Json(), plain.Json());

  const std::size_t withoutCopy = plugin::HeldRowText::Total();
  plugin::DataType copy = lists.front();
  // A copy counts what its original counts, which is at least the text it holds.
  EXPECT_GE(plugin::HeldRowText::Total() - withoutCopy + (16 << 10), copy.Elements().size())
      << "a copy holds its own text";
  EXPECT_LE(plugin::HeldRowText::Total() - withoutCopy, 2 * copy.Elements().size() + (16 << 10));
  copy.SetNull();
  lists.clear();
  EXPECT_EQ(plugin::HeldRowText::Total(), before);
}

}  // namespace
