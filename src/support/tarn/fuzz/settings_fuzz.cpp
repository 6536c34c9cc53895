// The settings file: whatever loads saves, the saved file loads, and saving
// that record again writes the same text. A refused file leaves the
// caller's record alone and explains itself in one line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "tarn/config/settings.h"
#include "ziz_fuzz/harness.hpp"

// Takes one input through load, save, load and save, and compares the two saved texts rather than
// the records. An input refused by the first load ends the run there. The message buffer is shared
// by the calls, so each check uses it before the next call.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarn::config;
  std::string path = ziz::fuzz::write_scratch("zizivorazu.conf", ziz::fuzz::Input(data, size));
  std::string saved = ziz::fuzz::scratch_dir() + "/saved.conf";
  std::string text(reinterpret_cast<const char*>(data), size);
  char message[1400];

  Settings loaded;
  // Known bytes make a partial write before a refusal show up in the memcmp below.
  std::memset(&loaded, 0x5a, sizeof loaded);
  Settings untouched = loaded;
  if (!settings_load(&loaded, path.c_str(), message, sizeof message)) {
    ziz::fuzz::check(std::memcmp(&loaded, &untouched, sizeof loaded) == 0,
                     "a refused settings file leaves the record alone", message);
    ziz::fuzz::check(std::strchr(message, '\n') == nullptr, "a refusal is one line", message);
    return 0;
  }
  ziz::fuzz::check(settings_save(&loaded, saved.c_str(), message, sizeof message) == 1, "whatever loads saves",
                   std::string(message) + " | file: " + text);
  // Read before the second save, which writes to the same path.
  std::string first = ziz::fuzz::read_file(saved);
  Settings back;
  ziz::fuzz::check(settings_load(&back, saved.c_str(), message, sizeof message) == 1, "the saved file loads",
                   std::string(message) + " | saved: " + first);
  ziz::fuzz::check(settings_save(&back, saved.c_str(), message, sizeof message) == 1,
                   "the record read back saves", message);
  std::string second = ziz::fuzz::read_file(saved);
  // Equal texts mean that nothing the file expresses was lost or altered on the way through the
  // second record.
  ziz::fuzz::check(second == first, "saving the record read back writes the same text",
                   first + " | then: " + second);
  return 0;
}
