/*
 * Checks AtomicFile against a real temporary directory: content goes to a temporary file and
 * reaches the target only when commit renames it. The tests cover replacement, clean-up without a
 * commit, error reporting, and exclusive creation with a given mode.
 */
#include "pellum/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "ziz_testing/temp_dir.hpp"

namespace fs = std::filesystem;
using pellum::AtomicFile;
using ziz::testing::read_file;
using ziz::testing::TempDir;

TEST(PellumAtomicFile, ReplacesTheTargetOnlyAtCommit) {
  TempDir dir;
  const std::string target = dir / "a.txt", temp = dir / "a.txt.tmp";
  {
    AtomicFile f;
    ASSERT_TRUE(f.create(target, temp));
    ASSERT_TRUE(f.write("old\n", 4));
    ASSERT_TRUE(f.commit());
  }
  AtomicFile f;
  ASSERT_TRUE(f.create(target, temp));
  ASSERT_NE(f.stream(), nullptr);
  // Written through the stdio stream, so the later read of the target also shows that commit
  // flushes buffered text.
  std::fputs("new\n", f.stream());
  EXPECT_EQ(read_file(target), "old\n");
  EXPECT_TRUE(fs::exists(temp));
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(read_file(target), "new\n");
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(f.failed(), AtomicFile::Step::none);
}

TEST(PellumAtomicFile, AnUncommittedTemporaryIsRemoved) {
  TempDir dir;
  const std::string target = dir / "a.txt", temp = dir / "a.txt.new";
  {
    AtomicFile f;
    ASSERT_TRUE(f.create(target, temp));
    ASSERT_TRUE(f.write("x", 1));
  }
  // Leaving the scope without a commit must remove the temporary.
  EXPECT_EQ(dir.listing(), "");
  AtomicFile f;
  ASSERT_TRUE(f.create(target, temp));
  // A marker value: discard has to preserve errno so that clean-up does not hide an earlier error.
  errno = EROFS;
  f.discard();
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(dir.listing(), "");
}

TEST(PellumAtomicFile, EachFailureNamesItsStep) {
  TempDir dir;
  AtomicFile f;
  EXPECT_FALSE(f.create(dir / "no/a.txt", dir / "no/a.txt.tmp"));
  EXPECT_EQ(f.failed(), AtomicFile::Step::create);
  EXPECT_EQ(f.error(), ENOENT);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(f.write("x", 1));
  EXPECT_EQ(f.failed(), AtomicFile::Step::create) << "the first failure is kept";

  // A directory at the target path lets create and write succeed and makes only the rename fail.
  // The final listing shows that the failed commit also removed its temporary.
  fs::create_directory(dir / "taken");
  ASSERT_TRUE(f.create(dir / "taken", dir / "taken.tmp"));
  EXPECT_EQ(f.failed(), AtomicFile::Step::none);
  ASSERT_TRUE(f.write("x", 1));
  EXPECT_FALSE(f.commit());
  EXPECT_EQ(f.failed(), AtomicFile::Step::rename);
  EXPECT_EQ(f.error(), EISDIR);
  EXPECT_EQ(dir.listing(), "taken");

}

TEST(PellumAtomicFile, ExclusiveReplacesAStaleTemporaryAndSetsTheMode) {
  TempDir dir;
  const std::string target = dir / "live.json", temp = dir / "live.json.new";
  // A dangling link stands in for the stale temporary. Opening through it would create
  // "elsewhere", so that file's absence proves the link itself was replaced.
  fs::create_symlink(dir / "elsewhere", temp);
  AtomicFile f;
  ASSERT_TRUE(f.create(target, temp, {.mode = 0640, .exclusive = true}));
  ASSERT_TRUE(f.write("{}\n", 3));
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(read_file(target), "{}\n");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}
