// libFuzzer target over the OZB reader: any bytes open or are refused, and
// every image found converts or is refused, inside the file's bytes (the
// sanitizers see every read); a converted image is width x height x 4.
#include <cstdlib>
#include <cstring>

#include "ozb_internal.hpp"
#include "ziz_fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto* image = static_cast<std::uint8_t*>(std::malloc(size ? size : 1));
  if (!image) return 0;
  if (size) std::memcpy(image, data, size);
  OzbFile file;
  if (ozb_open_image(&file, image, size) != 0) {
    const OzbFile zero{};
    ziz::fuzz::check(std::memcmp(&file, &zero, sizeof zero) == 0, "a refused file leaves the record zero");
    return 0;
  }
  OzbImageInfo images[8];
  const int found = ozb_find_images(&file, images, 8);
  ziz::fuzz::check(found >= 0 && found <= 8, "images within the room given");
  for (int i = 0; i < found; ++i) {
    ziz::fuzz::check(images[i].pixels && images[i].pixel_size > 0, "an image has pixels");
    int bytes = -1;
    std::uint8_t* rgba = ozb_image_to_rgba(&images[i], &bytes);
    if (rgba) {
      const std::uint64_t want = std::uint64_t(images[i].width) * std::uint64_t(images[i].height) * 4;
      ziz::fuzz::check(static_cast<std::uint64_t>(bytes) == want, "a converted image is width x height x 4");
    } else {
      ziz::fuzz::check(bytes == 0, "a refused conversion has size 0");
    }
    std::free(rgba);
  }
  for (std::uint32_t i = 0; i < file.object_count; ++i) {
    const OzbObject* o = ozb_object_by_index(&file, static_cast<int>(i));
    if (o) ozb_object_field(o, 13);
  }
  ozb_close(&file);
  return 0;
}
