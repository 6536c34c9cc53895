// The save folder and names, the catalogue scans, autosave headers, and the
// publication of autosave files under injected faults, short and stalled
// writes, a full disk and kill -9.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarn/config/settings.h"
#include "tarn/native/save_catalog.h"
#include "ziz_testing/child.hpp"
#include "ziz_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarn::save;
using ziz::testing::TempDir;

// One second in nanoseconds, the unit of every file time here.
constexpr std::int64_t kSecond = 1000000000;

// A file of one byte with its modification time at t nanoseconds.
void save_at(const fs::path& p, std::int64_t t) {
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  // The times are set last, since the write above would stamp the file with the present. Entry 0
  // is the access time and entry 1 the modification time. A t of 1 ns less than 1700000000 s
  // splits into 1699999999 s and 999999999 ns.
  struct timespec times[2] = {{t / kSecond, t % kSecond}, {t / kSecond, t % kSecond}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

void write_text(const fs::path& p, const std::string& text) {
  ziz::testing::write_file(p, {reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// The names joined by single blanks in the list's own order, so that one comparison checks names,
// count and order. An empty list gives an empty string.
std::string leaves(const SaveCandidate* c, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string(c[i].leaf);
  return s;
}

// The directory being read has a descriptor of its own and is counted too. It adds the same to
// every count, so two counts can be compared.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// body's result in a forked child, for once-per-process state and limits
// the test must not keep; -1 when it did not exit.
int in_fork(const std::function<int()>& body) {
  // Output still waiting in the buffers would be copied into the child and could be printed twice.
  std::fflush(nullptr);
  pid_t child = fork();
  // _exit ends the child here, without the exit handlers it copied from the test process and
  // without going on into the rest of the tests.
  if (child == 0) _exit(body());
  int status = 0;
  // A child that was killed by a signal has no exit status and gives -1, which none of the bodies
  // here returns.
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool has_temporary(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    // The search is tied to position 0, so this asks whether the name starts with the prefix.
    if (e.path().filename().string().rfind(".autosave.tmp.", 0) == 0) return true;
  }
  return false;
}

TEST(SaveFolder, ComposedUnderTheRootOnce) {
  const std::string sub = kRetailSaveSubdirectory;
  char out[64];
  struct Case {
    const char* name;
    const char* root;
    std::size_t size;
    bool ok;
    int error;
    // "/r/" is three characters and the closing zero one more, so sub.size() + 4 is the smallest
    // buffer that fits. One byte less fails with ENAMETOOLONG and leaves an empty string. Bad
    // arguments fail with EINVAL and leave the buffer as it was.
    std::string expected;
  } cases[] = {
      {"a root", "/r", sizeof out, true, 0, "/r/" + sub},
      {"a root ending in /", "/r/", sizeof out, true, 0, "/r/" + sub},
      {"exactly fits", "/r", sub.size() + 4, true, 0, "/r/" + sub},
      {"one byte short", "/r", sub.size() + 3, false, ENAMETOOLONG, ""},
      {"null root", nullptr, sizeof out, false, EINVAL, "unchanged"},
      {"empty root", "", sizeof out, false, EINVAL, "unchanged"},
      {"size 0", "/r", 0, false, EINVAL, "unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A known text in the buffer tells a result that was written from a buffer that was never
    // touched.
    std::strcpy(out, "unchanged");
    errno = 0;
    EXPECT_EQ(retail_save_directory_from_root(c.root, out, c.size), c.ok);
    if (!c.ok) {
      EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(std::string(out), c.expected);
  }
  errno = 0;
  EXPECT_FALSE(retail_save_directory_from_root("/r", nullptr, 8));
  EXPECT_EQ(errno, EINVAL);

  // The run's folder, and a run without a save directory.
  TempDir d;
  // The folder is worked out once per process, so each environment needs a new child. The same
  // pointer twice shows that the second call hands back the first one's result.
  EXPECT_EQ(in_fork([&] {
              setenv("TARN_SAVE_DIR", d.path().c_str(), 1);
              const char* first = retail_save_directory();
              return first && first == retail_save_directory() && std::string(first) == (d.path() / sub).string()
                         ? 0
                         : 1;
            }),
            0);
  // /dev/null is no directory, so nothing can be made below it. errno is cleared before each call:
  // the second failure has to report EINVAL itself and not leave a trace of the first.
  EXPECT_EQ(in_fork([] {
              setenv("TARN_SAVE_DIR", "/dev/null/saves", 1);
              for (int i = 0; i < 2; ++i) {
                errno = 0;
                if (retail_save_directory() || errno != EINVAL) return 1;
              }
              return 0;
            }),
            0);
}

TEST(SaveNames, OnlyTheFiveAutosaveNamesHaveSlots) {
  char leaf[16];
  for (unsigned slot = 0; slot < 5; ++slot) {
    // "autosave" is 8 characters, the digit 1 and ".save" 5, which makes 14; with the closing zero
    // it fits the 16 bytes.
    ASSERT_EQ(autosave_slot_leaf(slot, leaf), 14);
    EXPECT_EQ(std::string(leaf), "autosave" + std::to_string(slot) + ".save");
    unsigned back = 99;
    EXPECT_TRUE(autosave_leaf_slot(leaf, &back));
    EXPECT_EQ(back, slot);
  }
  // A slot past the last gives length 0 and an empty name, so no earlier name is left in the
  // buffer.
  EXPECT_EQ(autosave_slot_leaf(5, leaf), 0);
  EXPECT_STREQ(leaf, "");
  // The name must match whole: another digit, a leading zero, a capital or anything added or
  // missing makes it no autosave, and the slot variable is then left alone.
  for (const char* name : {"autosave5.save", "saveslot1.save", "autosave1.save.tmp", "autosave01.save",
                           "Autosave1.save", "autosave1.sav", "autosave.save", "", ".autosave.tmp.1.1"}) {
    unsigned slot = 99;
    EXPECT_FALSE(autosave_leaf_slot(name, &slot)) << name;
    EXPECT_EQ(slot, 99u) << name;
  }
  EXPECT_FALSE(autosave_leaf_slot(nullptr, nullptr));
}

TEST(SaveCatalogue, NewestOfEitherKindAndTheNextAutosave) {
  // A fixed moment from which each file's age is subtracted, so age 0 is the newest.
  const std::int64_t t0 = 1700000000 * kSecond;
  // The next autosave takes the lowest free number, even when an older file exists: with 0, 1 and
  // 3 present it is 2. Only when all five exist does it take the oldest, the last of the
  // newest-first list. Manual saves count for the latest save alone. Equal times are settled by
  // name, so the order never depends on how the folder lists its files.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::int64_t>> files;  // leaf, age in ns
    const char* latest;                                       // nullptr: none
    const char* autosaves;                                    // newest first
    const char* next;
  } cases[] = {
      {"a newer manual save wins", {{"autosave1.save", 300 * kSecond}, {"saveslot3.save", 100 * kSecond}},
       "saveslot3.save", "autosave1.save", "autosave0.save"},
      {"other names are nobody's",
       {{"autosave1.save", 500 * kSecond},
        {"autosave5.save", 0},
        {"saveslot10.save", 0},
        {"autosave1.save.bak", 0},
        {"saveslot1.sav", 0},
        {".autosave.tmp.7.1", 0}},
       "autosave1.save", "autosave1.save", "autosave0.save"},
      {"an empty folder", {}, nullptr, "", "autosave0.save"},
      {"the lowest free number",
       {{"autosave0.save", 3 * kSecond}, {"autosave1.save", 2 * kSecond}, {"autosave3.save", 1 * kSecond}},
       "autosave3.save", "autosave3.save autosave1.save autosave0.save", "autosave2.save"},
      {"all five: the oldest",
       {{"autosave0.save", 1 * kSecond},
        {"autosave1.save", 5 * kSecond},
        {"autosave2.save", 4 * kSecond},
        {"autosave3.save", 3 * kSecond},
        {"autosave4.save", 2 * kSecond}},
       "autosave0.save", "autosave0.save autosave4.save autosave3.save autosave2.save autosave1.save",
       "autosave1.save"},
      {"equal times: the greater name is newer",
       {{"autosave0.save", 1}, {"autosave2.save", 0}, {"autosave3.save", 0}, {"autosave1.save", 0},
        {"autosave4.save", 0}},
       "autosave4.save", "autosave4.save autosave3.save autosave2.save autosave1.save autosave0.save",
       "autosave0.save"},
      {"nanoseconds count", {{"saveslot0.save", 1}, {"saveslot9.save", 2}}, "saveslot0.save", "", "autosave0.save"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The order in which the files are made does not matter, because each gets its time set
    // afterwards.
    for (const auto& [leaf, age] : c.files) save_at(d / leaf, t0 - age);
    SaveCandidate latest{};
    int found = save_catalog_latest(d.path().c_str(), &latest);
    EXPECT_EQ(found, c.latest ? 1 : 0);
    if (c.latest) {
      EXPECT_STREQ(latest.leaf, c.latest);
    }
    SaveCandidate list[kAutosaveSlots];
    int n = save_catalog_autosaves(d.path().c_str(), list);
    ASSERT_GE(n, 0);
    EXPECT_EQ(leaves(list, n), c.autosaves);
    // The old content shows that the name was really written.
    char next[16] = "junk";
    EXPECT_TRUE(save_catalog_next_autosave(d.path().c_str(), next));
    EXPECT_STREQ(next, c.next);
  }
}

TEST(SaveCatalogue, LinksDirectoriesAndOverflowingTimes) {
  TempDir d;
  const std::int64_t t = 1700000000 * kSecond;
  save_at(d / "autosave0.save", t);
  // A hundred seconds newer than the only real save, so following the link below would change the
  // answer.
  save_at(d / "elsewhere", t + 100 * kSecond);
  // A link bearing a save name, even to a newer file, is not a save.
  fs::create_symlink(d / "elsewhere", d / "saveslot1.save");
  // This directory has a manual save's name and the present as its time, newer than the real save.
  // It must be passed over for not being a regular file.
  fs::create_directory(d / "saveslot2.save");
  SaveCandidate c{};
  EXPECT_EQ(save_catalog_latest(d.path().c_str(), &c), 1);
  EXPECT_STREQ(c.leaf, "autosave0.save");

  // A time past what nanoseconds since 1970 can hold fails the scan.
  ziz::testing::ChildResult touched =
      ziz::testing::run_program({"touch", "-d", "2300-01-01", (d / "autosave1.save").string()});
  ASSERT_EQ(touched.exit_code, 0) << touched.err;
  errno = 0;
  // Signed 64-bit nanoseconds since 1970 run out in the year 2262, so 2300 overflows. The scan
  // reports the failure and does not fall back on the older save it could read.
  EXPECT_EQ(save_catalog_latest(d.path().c_str(), &c), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  SaveCandidate list[kAutosaveSlots];
  errno = 0;
  EXPECT_EQ(save_catalog_autosaves(d.path().c_str(), list), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  char next[16];
  // The choice of the next autosave rests on the same times, so it fails too and does not pick a
  // file to replace.
  EXPECT_FALSE(save_catalog_next_autosave(d.path().c_str(), next));

  // A missing folder holds nothing; no folder at all is an error.
  EXPECT_EQ(save_catalog_latest((d / "missing").c_str(), &c), 0);
  // Before the first save there is no folder yet; that counts as empty, and the first slot is the
  // answer.
  EXPECT_TRUE(save_catalog_next_autosave((d / "missing").c_str(), next));
  EXPECT_STREQ(next, "autosave0.save");
  struct Bad {
    const char* folder;
    bool with_out;
  } bad[] = {{nullptr, true}, {"", true}, {d.path().c_str(), false}};
  // Each row spoils one argument: no folder, an empty folder name, or nowhere to put the result.
  // All three functions must refuse it with EINVAL.
  for (const Bad& b : bad) {
    errno = 0;
    EXPECT_EQ(save_catalog_latest(b.folder, b.with_out ? &c : nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(save_catalog_autosaves(b.folder, b.with_out ? list : nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_FALSE(save_catalog_next_autosave(b.folder, b.with_out ? next : nullptr));
    EXPECT_EQ(errno, EINVAL);
  }
  // A regular file is not a folder.
  EXPECT_EQ(save_catalog_latest((d / "elsewhere").c_str(), &c), -1);
  // A file in the folder's place is an error, not an empty folder like the missing one above.
  EXPECT_EQ(errno, ENOTDIR);
}

// The game removing a save while the host scans: the scan sees it or not,
// and never fails for it.
TEST(SaveCatalogue, ASaveRemovedDuringTheScanIsSkipped) {
  TempDir d;
  for (int i = 0; i < 10; ++i) save_at(d / ("saveslot" + std::to_string(i) + ".save"), kSecond * (1000 + i));
  std::atomic<bool> stop{false};
  // The thread keeps removing and remaking one save of each kind, so a name the scan has just read
  // may be gone by the time its file is looked up.
  std::thread churn([&] {
    const std::string a = (d / "saveslot3.save").string(), b = (d / "autosave2.save").string();
    while (!stop.load()) {
      unlink(a.c_str());
      close(open(b.c_str(), O_WRONLY | O_CREAT, 0600));
      unlink(b.c_str());
      close(open(a.c_str(), O_WRONLY | O_CREAT, 0600));
    }
  });
  int failures = 0;
  for (int i = 0; i < 3000; ++i) {
    SaveCandidate c;
    // Which save wins is left open, since it changes from moment to moment; only an error counts.
    if (save_catalog_latest(d.path().c_str(), &c) < 0) ++failures;
  }
  // The thread must have ended before the folder is removed at the end of the test.
  stop = true;
  churn.join();
  EXPECT_EQ(failures, 0);
}

// A payload as the game writes it: the opening line with name, then filler.
std::vector<std::uint8_t> payload(const std::string& name, std::size_t length = 64, bool blank = true) {
  std::string open = std::string("\n[SAVEGAMEBEGIN:") + (blank ? " " : "") + name + "]";
  // A long name makes the payload longer than asked, so the opening line is always whole.
  std::vector<std::uint8_t> p(std::max(length, open.size()), 'z');
  std::memcpy(p.data(), open.data(), open.size());
  return p;
}

TEST(AutosaveHeader, TheNameOfTheOpeningLine) {
  // The name starts at offset 17, after the line feed, "[SAVEGAMEBEGIN:" and one blank, and may be
  // 1 to 33 characters without control bytes. The longest line is 17 + 33 + 1 = 51 bytes, which is
  // also the shortest payload accepted: 50 bytes are refused even when "Keep" and its bracket are
  // complete.
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    const char* header;  // nullptr: no header
  } cases[] = {
      {"a plain name", payload("Chapter 2 - Keep"), "Chapter 2 - Keep"},
      {"33 characters", payload(std::string(33, 'n')), "nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn"},
      {"34 characters", payload(std::string(34, 'n')), nullptr},
      {"no blank after the colon", payload("Keep", 64, false), nullptr},
      {"an empty name", payload(""), nullptr},
      {"0x7F in the name", payload("Ke\x7Fp"), nullptr},
      {"a control byte in the name", payload("Ke\x01p"), nullptr},
      {"50 bytes", payload("Keep", 50), nullptr},
      {"51 bytes", payload("Keep", 51), "Keep"},
      {"no line feed first", [] {
         auto p = payload("Keep");
         p[0] = ' ';
         return p;
       }(),
       nullptr},
      {"ended by a zero byte", [] {
         auto p = payload("Keep");
         // "Keep" fills offsets 17 to 20, so 21 is its closing bracket; a zero byte there ends the
         // name just as well.
         p[21] = 0;
         return p;
       }(),
       "Keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t header[kAutosaveHeaderBytes];
    // Filled with a byte that no result contains, so the comparison below also proves that
    // everything after the name was set to zero.
    std::memset(header, 0xEE, sizeof header);
    bool ok = autosave_header_from_payload(c.payload.data(), c.payload.size(), header);
    EXPECT_EQ(ok, c.header != nullptr);
    if (!c.header) continue;
    std::uint8_t expected[kAutosaveHeaderBytes] = {};
    std::memcpy(expected, c.header, std::strlen(c.header));
    EXPECT_EQ(std::memcmp(header, expected, sizeof header), 0);
  }
  std::uint8_t header[kAutosaveHeaderBytes];
  EXPECT_FALSE(autosave_header_from_payload(nullptr, 64, header));
  EXPECT_FALSE(autosave_header_from_payload(payload("Keep").data(), 64, nullptr));
}

// The bytes of an autosave file with this header and payload.
std::string autosave_bytes(const std::uint8_t* header, const std::vector<std::uint8_t>& p) {
  std::string s(reinterpret_cast<const char*>(header), kAutosaveHeaderBytes);
  auto n = static_cast<std::uint32_t>(p.size());
  // The length goes low byte first: 4096 is 0x1000 and becomes 00 10 00 00.
  for (int i = 0; i < 4; ++i) s += static_cast<char>(n >> (8 * i));
  s.append(p.begin(), p.end());
  return s;
}

struct Published {
  // The leading :: is needed because the member has the same name as the function that fills it.
  // Members are initialised before the constructor's body, so the header is taken from a finished
  // payload.
  std::vector<std::uint8_t> payload = ::payload("New save", 4096);
  std::uint8_t header[kAutosaveHeaderBytes];
  Published() { autosave_header_from_payload(payload.data(), payload.size(), header); }
  bool to(const fs::path& folder, const char* leaf, AutosaveStorageFault fault = AutosaveStorageFault::none) {
    return autosave_storage_publish(folder.c_str(), leaf, header, payload.data(), payload.size(), fault);
  }
};

TEST(AutosavePublish, WritesTheWholeFileOrLeavesTheOldOne) {
  Published p;
  TempDir d;
  ASSERT_TRUE(p.to(d.path(), "autosave2.save"));
  const std::string expected = autosave_bytes(p.header, p.payload);
  EXPECT_EQ(ziz::testing::read_file(d / "autosave2.save"), expected);
  struct stat st {};
  ASSERT_EQ(stat((d / "autosave2.save").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(d.listing(), "autosave2.save");

  const std::string old = "the previous autosave";
  // Each of the five faults stops the publication at some point. None may leave a new leaf, a
  // temporary file or an open descriptor, or change the old autosave.
  for (unsigned f = 1; f <= 5; ++f) {
    for (bool with_old : {false, true}) {
      SCOPED_TRACE("fault " + std::to_string(f) + (with_old ? " over an old leaf" : " without a leaf"));
      TempDir e;
      if (with_old) write_text(e / "autosave0.save", old);
      // Counted after the folder and the old file are made, so a difference can only come from the
      // publication.
      int fds = open_descriptors();
      errno = 0;
      EXPECT_FALSE(p.to(e.path(), "autosave0.save", static_cast<AutosaveStorageFault>(f)));
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(open_descriptors(), fds);
      EXPECT_FALSE(has_temporary(e.path()));
      if (with_old) {
        EXPECT_EQ(ziz::testing::read_file(e / "autosave0.save"), old);
      } else {
        EXPECT_FALSE(fs::exists(e / "autosave0.save"));
      }
    }
  }
}

TEST(AutosavePublish, RefusesWhatIsNotAnAutosave) {
  Published p;
  TempDir d;
  write_text(d / "saveslot1.save", "manual");
  const std::string before = d.listing();
  // Every row must be refused before anything is written. Fault 6 is the first past the known
  // ones. A length of 2^32 does not fit the 4-byte length field, and the buffer behind it holds
  // only 4096 bytes, so it must be turned down without reading the payload. "../autosave0.save"
  // would land outside the folder.
  struct Case {
    const char* name;
    const char* folder;
    const char* leaf;
    const void* header;
    const void* payload;
    std::size_t length;
    unsigned fault;
  } cases[] = {
      {"fault 6", d.path().c_str(), "autosave0.save", p.header, p.payload.data(), p.payload.size(), 6},
      {"length 2^32", d.path().c_str(), "autosave0.save", p.header, p.payload.data(), std::size_t{1} << 32, 0},
      {"a manual save's name", d.path().c_str(), "saveslot1.save", p.header, p.payload.data(), p.payload.size(), 0},
      {"a path for a leaf", d.path().c_str(), "../autosave0.save", p.header, p.payload.data(), p.payload.size(), 0},
      {"no folder", nullptr, "autosave0.save", p.header, p.payload.data(), p.payload.size(), 0},
      {"an empty folder name", "", "autosave0.save", p.header, p.payload.data(), p.payload.size(), 0},
      {"no leaf", d.path().c_str(), nullptr, p.header, p.payload.data(), p.payload.size(), 0},
      {"no header", d.path().c_str(), "autosave0.save", nullptr, p.payload.data(), p.payload.size(), 0},
      {"no payload", d.path().c_str(), "autosave0.save", p.header, nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(autosave_storage_publish(c.folder, c.leaf, c.header, c.payload, c.length,
                                          static_cast<AutosaveStorageFault>(c.fault)));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(d.listing(), before);
  }
  EXPECT_EQ(ziz::testing::read_file(d / "saveslot1.save"), "manual");
  errno = 0;
  EXPECT_FALSE(p.to(d / "missing", "autosave0.save"));
  // The publication does not create the folder: that is the caller's task, as the writer in the
  // last test does it.
  EXPECT_EQ(errno, ENOENT);
}

// Writes as a slow or busy disk gives them.
struct WriteScript {
  // Static, because the hook is a plain function pointer and has no object to keep its state in.
  static inline int calls = 0;
  static inline int mode = 0;  // 0 short, 1 interrupted every other call, 2 nothing written
  static ssize_t write(int fd, const void* data, std::size_t size) {
    ++calls;
    switch (mode) {
      case 0:
        return ::write(fd, data, std::min<std::size_t>(size, 1000));
      case 1:
        // Calls 1, 3, 5 and so on fail with EINTR, so each piece needs a second attempt.
        if (calls % 2) {
          errno = EINTR;
          return -1;
        }
        return ::write(fd, data, size);
      default:
        return 0;
    }
  }
};

TEST(AutosavePublish, ShortInterruptedAndEmptyWrites) {
  Published p;
  const std::string expected = autosave_bytes(p.header, p.payload);
  struct Case {
    const char* name;
    int mode;
    bool ok;
    // Header, length and payload make three pieces. Cut at 1000 bytes, the 4096-byte payload takes
    // five writes (4 x 1000 + 96), so 1 + 1 + 5 = 7. With each first attempt interrupted it is 3 x
    // 2 = 6. A write that returns 0 has to end the publication, or it would try for ever.
    int min_calls;
  } cases[] = {{"short writes continue", 0, true, 7}, {"interrupted writes are retried", 1, true, 6},
               {"a write of nothing fails", 2, false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The odd and even calls of the interrupted mode depend on this starting at 0.
    WriteScript::calls = 0;
    WriteScript::mode = c.mode;
    autosave_storage_set_write(WriteScript::write);
    errno = 0;
    EXPECT_EQ(p.to(d.path(), "autosave4.save"), c.ok);
    // The hook holds for the whole process, so the real write is put back at once, before any
    // check that could end the test.
    autosave_storage_set_write(nullptr);
    EXPECT_GE(WriteScript::calls, c.min_calls);
    EXPECT_FALSE(has_temporary(d.path()));
    if (c.ok) {
      EXPECT_EQ(ziz::testing::read_file(d / "autosave4.save"), expected);
    } else {
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(d.listing(), "");
    }
  }
}

// A disk that fills mid-write: the old autosave stays, nothing is left over.
TEST(AutosavePublish, ADiskThatFillsKeepsTheOldFile) {
  TempDir d;
  const std::string old = "the previous autosave";
  write_text(d / "autosave1.save", old);
  // The lowered limit, the ignored signal and the write hook would all outlast this test, so they
  // are set in a child.
  int r = in_fork([&] {
    static int shorts = 0;
    autosave_storage_set_write([](int fd, const void* data, std::size_t size) -> ssize_t {
      ssize_t n = ::write(fd, data, size);
      // Counts the writes that took only a part of their bytes. The refused one after it returns
      // -1 and is not counted.
      if (n >= 0 && static_cast<std::size_t>(n) < size) ++shorts;
      return n;
    });
    // By default this signal ends the process when a file grows past the limit; ignored, it lets
    // the write fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // No file may grow past 102400 bytes, which the payload exceeds. The write that crosses the
    // limit is cut short and the next one fails, just as on a full disk.
    struct rlimit limit = {102400, 102400};
    // The codes 10 to 14 tell the parent which step failed; 0 is success.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    std::vector<std::uint8_t> big = payload("Big", kAutosavePayloadBytes);
    std::uint8_t header[kAutosaveHeaderBytes];
    if (!autosave_header_from_payload(big.data(), big.size(), header)) return 11;
    errno = 0;
    bool ok = autosave_storage_publish(d.path().c_str(), "autosave1.save", header, big.data(), big.size(),
                                       AutosaveStorageFault::none);
    if (ok) return 12;
    // The write's own error must come through, even though the temporary file is cleared away
    // after it.
    if (errno != EFBIG) return 13;
    return shorts == 1 ? 0 : 14;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(ziz::testing::read_file(d / "autosave1.save"), old);
  EXPECT_EQ(d.listing(), "autosave1.save");
}

// Generation g's payload: its name line, then words that only g makes.
std::vector<std::uint8_t> generation(std::uint32_t g) {
  std::vector<std::uint8_t> p = payload("gen " + std::to_string(g), kAutosavePayloadBytes);
  // The words start at byte 32, the earliest place clear of every name line: 17 bytes up to the
  // name, "gen ", at most ten digits and the bracket make 32.
  for (std::size_t at = 32, j = 0; at + 4 <= p.size(); at += 4, ++j) {
    // At any one place, two generations have different words, because the odd multiplier never
    // maps two values of g to the same product in 32 bits. A file mixed from two of them is
    // therefore noticed.
    std::uint32_t w = g * 0x9E3779B1u + static_cast<std::uint32_t>(j);
    std::memcpy(&p[at], &w, 4);
  }
  return p;
}

// The generation a whole autosave file holds; -1 with the reason when the
// file is not one generation's complete autosave.
long generation_of(const std::string& file, std::string* why) {
  // The comma stores the reason first and then returns -1.
  if (file.size() != kAutosaveFileBytes) return *why = "size " + std::to_string(file.size()), -1;
  std::uint32_t length = 0;
  std::memcpy(&length, file.data() + kAutosaveHeaderBytes, 4);
  if (length != kAutosavePayloadBytes) return *why = "length " + std::to_string(length), -1;
  // Reads up to the first zero byte, which the header has after the name.
  std::string name(file.data());
  long g = -1;
  if (name.rfind("gen ", 0) == 0) g = std::stol(name.substr(4));
  // The whole payload is made again from the number in the header and compared byte for byte, so
  // header and payload must belong to the same generation.
  std::vector<std::uint8_t> want = generation(static_cast<std::uint32_t>(g < 0 ? 0 : g));
  if (g < 0 || file.compare(kAutosaveHeaderBytes + 4, std::string::npos, reinterpret_cast<const char*>(want.data()),
                            want.size()) != 0) {
    return *why = "header name \"" + name + "\" does not match its payload", -1;
  }
  return g;
}

// A writer publishing generation after generation in rotation, killed at a
// random moment 200 times: every autosave name always holds one complete
// generation, never an older one than before.
TEST(AutosavePublish, KillNineNeverLeavesAPartialAutosave) {
  TempDir root;
  const fs::path folder = root / "Mardellion" / "Brum Saga 2" / "Save";
  // A fixed seed repeats the same delays in every run; where exactly each kill lands still varies.
  std::mt19937 random(12345);
  // -1 marks a name that has not been seen yet; until then its absence is allowed.
  long seen[kAutosaveSlots] = {-1, -1, -1, -1, -1};
  long next = 1;
  int killed_mid_run = 0;
  for (int round = 0; round < 200; ++round) {
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child never leaves this loop of its own accord. It exits with 2 if the folder cannot be
    // made and with 1 if a step of a publication fails.
    if (child == 0) {
      if (!tarn::config::directory_create_private(folder.c_str())) _exit(2);
      // Starts one past the newest generation found so far, so numbers only grow from round to
      // round and an older file in a slot can be told by its number.
      for (std::uint32_t g = static_cast<std::uint32_t>(next);; ++g) {
        std::vector<std::uint8_t> p = generation(g);
        std::uint8_t header[kAutosaveHeaderBytes];
        char leaf[16];
        // The writer asks the catalogue for its slot each time, so the rotation survives the
        // kills: first the free names, then always the oldest.
        if (!autosave_header_from_payload(p.data(), p.size(), header) ||
            !save_catalog_next_autosave(folder.c_str(), leaf) ||
            !autosave_storage_publish(folder.c_str(), leaf, header, p.data(), p.size(), AutosaveStorageFault::none)) {
          _exit(1);
        }
      }
    }
    // Up to 20 ms, so that the kill can fall anywhere, even before the folder exists.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    kill(child, SIGKILL);
    int status = 0;
    // Once the child has been waited for, nobody writes any more and the files can be read at
    // rest.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the writer stopped by itself";
    ++killed_mid_run;
    for (unsigned slot = 0; slot < kAutosaveSlots; ++slot) {
      char leaf[16];
      autosave_slot_leaf(slot, leaf);
      if (!fs::exists(folder / leaf)) {
        // A name that has once held an autosave must never be missing again: replacing it may not
        // remove it first.
        ASSERT_EQ(seen[slot], -1) << "round " << round << ": " << leaf << " disappeared";
        continue;
      }
      std::string why;
      long g = generation_of(ziz::testing::read_file(folder / leaf), &why);
      ASSERT_GE(g, 0) << "round " << round << ": " << leaf << ": " << why;
      // The same generation as before is fine, since the writer may not have come round to this
      // slot.
      ASSERT_GE(g, seen[slot]) << "round " << round << ": " << leaf << " went back";
      seen[slot] = g;
      next = std::max(next, g + 1);
    }
  }
  EXPECT_EQ(killed_mid_run, 200);
  // The rotation went round: all five names were written.
  for (long g : seen) EXPECT_GE(g, 1);
}

}  // namespace
