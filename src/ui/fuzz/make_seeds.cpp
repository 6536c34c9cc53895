// Writes the OZB fuzz target's seed files into the directory given: one
// image of each format in both byte orders, and the versions that lay a
// file out differently.
#include <cstdio>
#include <string>

#include "ozb_writer.hpp"
#include "tarn/ui/ozb.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  using ziz::ozb::Writer;
  int n = 0;
  auto save = [&](const ziz::ozb::Bytes& bytes) {
    const std::string path = std::string(argv[1]) + "/seed" + std::to_string(n++) + ".ozb";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::exit(1);
  };
  const std::int32_t formats[] = {
#define OZB_SEED_FORMAT(name, number) number,
      OZB_FORMATS(OZB_SEED_FORMAT)
#undef OZB_SEED_FORMAT
  };
  for (bool big : {false, true}) {
    for (std::uint32_t version : {5u, 6u, 8u}) {
      Writer w({version, big, version == 8, version == 8});
      for (std::int32_t format : formats) {
        const int clut = format == OZB_FORMAT_CLUT8 ? w.clut(OZB_FORMAT_RGBA8888, 2, 4, ziz::ozb::Bytes(8, 0x80)) : -1;
        w.image(4, 4, format, ziz::ozb::Bytes(64, 0x5A), clut);
      }
      save(w.build());
    }
  }
  return 0;
}
