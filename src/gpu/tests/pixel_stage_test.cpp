// The pixel stage through the production gpu_draw: one 8 x 8 cell per case
// in one off-screen target read once, compared with a float reference of
// the two combiner stages rounded to 8 bits (within one step, selects of an
// input exactly), and the texels that cube sampling, block compression and
// the mip chain must produce.
#include <cmath>
#include <cstring>
#include <functional>

#include "gpu_selftest.hpp"
#include "gpu_test_support.hpp"

namespace tarn::gpu::testing {
namespace {

constexpr std::uint32_t kCell = 8;
constexpr std::uint32_t kColumns = 11, kRows = 8;
constexpr float kClear = 0.25f;

// A pretransformed cell with a normal for coordinate generation.
struct CellVertex {
  float x, y, z, rhw;
  std::uint32_t colour;  // 0xAARRGGBB: bytes B, G, R, A
  float normal[3];
  float u, v;
};

// RGBA floats 0..1, and whether each is an input passed on unchanged.
struct Value {
  float c[4];
  bool exact[4];
};

Value bytes(std::uint32_t argb) {
  auto at = [&](int shift) { return static_cast<float>(argb >> shift & 0xFF) / 255.0f; };
  return {{at(16), at(8), at(0), at(24)}, {true, true, true, true}};
}

// The inputs of every combiner cell.
constexpr std::uint32_t kDiffuse = 0x99CC3366, kTexel0 = 0x4080E020, kTexel1 = 0xDD55AAFF;
constexpr std::uint32_t kFactor = 0xB04090F0;  // as floats k / 255

// The two stages as the draw record describes them, from the stage's rules:
// arguments by record code (position 1 defaults to the texture, position 2
// to the diffuse colour at stage 0 and the current colour at stage 1), an
// alpha operation of 0 is the colour operation, and nothing is clamped
// until the target stores the result.
struct Combiner {
  Value diffuse, texel0, texel1, factor;

  Value argument(std::uint32_t code, int position, int stage, const Value& current) const {
    const Value& texel = stage == 0 ? texel0 : texel1;
    switch (code) {
      case GPU_ARG_DIFFUSE:
        return diffuse;
      case GPU_ARG_TEXTURE:
        return texel;
      case GPU_ARG_TFACTOR:
        return factor;
      case GPU_ARG_CURRENT:
        return current;
      default:
        return position == 1 ? texel : stage == 0 ? diffuse : current;
    }
  }

  // Channels first..last of combine(op, a1, a2).
  static void combine(std::uint32_t op, const Value& a1, const Value& a2, int first, int last, Value* out) {
    for (int i = first; i <= last; ++i) {
      switch (op) {
        case GPU_OP_MODULATE:
          out->c[i] = a1.c[i] * a2.c[i], out->exact[i] = false;
          break;
        case GPU_OP_ADD:
          if (i == 3) {
            out->c[i] = a1.c[i], out->exact[i] = a1.exact[i];  // adding keeps the first alpha
          } else {
            out->c[i] = a1.c[i] + a2.c[i], out->exact[i] = false;
          }
          break;
        case GPU_OP_SELECT_ARG2:
          out->c[i] = a2.c[i], out->exact[i] = a2.exact[i];
          break;
        default:  // select argument 1, and any other code
          out->c[i] = a1.c[i], out->exact[i] = a1.exact[i];
      }
    }
  }

  Value stage(int stage, const Value& current, std::uint32_t op, std::uint32_t arg1, std::uint32_t arg2,
              std::uint32_t alpha_op, std::uint32_t alpha_arg1, std::uint32_t alpha_arg2) const {
    Value out = current;
    combine(op, argument(arg1, 1, stage, current), argument(arg2, 2, stage, current), 0, 2, &out);
    combine(alpha_op ? alpha_op : op, argument(alpha_arg1, 1, stage, current), argument(alpha_arg2, 2, stage, current),
            3, 3, &out);
    return out;
  }

  Value run(const GpuDraw& d) const {
    Value c = diffuse;
    if (d.texture_op) c = stage(0, c, d.texture_op, d.color_arg1, d.color_arg2, d.alpha_op, d.alpha_arg1, d.alpha_arg2);
    if (d.stage1_color_op) {
      c = stage(1, c, d.stage1_color_op, d.stage1_color_arg1, d.stage1_color_arg2, d.stage1_alpha_op,
                d.stage1_alpha_arg1, d.stage1_alpha_arg2);
    }
    return c;
  }
};

std::uint8_t to_byte(float f) { return static_cast<std::uint8_t>(std::lround(std::clamp(f, 0.0f, 1.0f) * 255)); }

// One cell: its draw, its vertex colour and normal, and what it must read.
struct Cell {
  std::string name;
  GpuDraw draw;
  std::uint32_t colour = kDiffuse;
  float normal[3] = {0, 0, 1};
  float uv_extent = 1;
  std::uint8_t want[4];  // R, G, B, A
  bool exact[4];
};

class PixelStage : public GpuTest {
 protected:
  std::uint32_t texture(std::uint32_t argb) {
    std::uint32_t t = gpu_texture_create(1, 1, GPU_FORMAT_BGRA8, 1);
    EXPECT_EQ(gpu_texture_upload(t, 0, &argb, sizeof argb), 1);
    return t;
  }

  std::uint32_t block_texture(GpuFormat format, const std::vector<std::uint8_t>& block) {
    std::uint32_t t = gpu_texture_create(4, 4, format, 1);
    EXPECT_EQ(gpu_texture_upload(t, 0, block.data(), static_cast<std::uint32_t>(block.size())), 1) << format;
    return t;
  }

  // A draw of cell index i's quad with stage 0 on texture0 and stage 1 on
  // texture1; nearest texels, repeating.
  GpuDraw cell_draw(std::uint32_t vb, std::uint32_t i) {
    GpuDraw d = gpu_scene::pretransformed(vb, sizeof(CellVertex), GPU_TRIANGLE_STRIP, 2);
    d.first_vertex = 4 * i;
    d.normal_offset = offsetof(CellVertex, normal);
    d.uv_offset = offsetof(CellVertex, u);
    d.texture0 = texture0_;
    d.texture1 = texture1_;
    for (GpuDrawSampler* s : {&d.sampler0, &d.sampler1}) s->point = 1, s->min_filter = 1;
    set(d.worldview, kIdentity);
    return d;
  }

  static void set(float* m, const float (&from)[16]) { std::memcpy(m, from, sizeof from); }
  static constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

  std::uint32_t texture0_ = 0, texture1_ = 0;
};

TEST_F(PixelStage, EveryCellReadsWhatTheStagesCompute) {
  texture0_ = texture(kTexel0);
  texture1_ = texture(kTexel1);
  const Combiner combiner{bytes(kDiffuse), bytes(kTexel0), bytes(kTexel1), bytes(kFactor)};
  const Value factor = bytes(kFactor);

  std::vector<Cell> cells;
  auto add_cell = [&](std::string name, std::function<void(Cell&)> fill) {
    Cell c;
    c.name = std::move(name);
    c.draw = cell_draw(0, static_cast<std::uint32_t>(cells.size()));
    std::memcpy(c.draw.tfactor, factor.c, sizeof factor.c);
    fill(c);
    cells.push_back(c);
  };
  auto expect = [](Cell& c, const Value& v) {
    for (int i = 0; i < 4; ++i) c.want[i] = to_byte(v.c[i]), c.exact[i] = v.exact[i];
  };
  auto expect_exact = [](Cell& c, std::uint32_t argb) {
    Value v = bytes(argb);
    for (int i = 0; i < 4; ++i) c.want[i] = to_byte(v.c[i]), c.exact[i] = true;
  };

  // Operations by arguments: at stage 0 the argument is the colour's first
  // and the alpha's second; at stage 1, after diffuse x texture, it is the
  // colour's second (defaulting to the current colour) and the alpha's first.
  const std::uint32_t ops[] = {0, GPU_OP_MODULATE, GPU_OP_SELECT_ARG1, GPU_OP_ADD, GPU_OP_SELECT_ARG2, 7};
  const std::uint32_t args[] = {0, GPU_ARG_DIFFUSE, GPU_ARG_TEXTURE, GPU_ARG_TFACTOR, GPU_ARG_CURRENT, 9};
  auto stage0 = [](GpuDraw& d, std::uint32_t op, std::uint32_t arg) {
    d.texture_op = op;
    d.color_arg1 = arg, d.color_arg2 = GPU_ARG_TFACTOR;
    d.alpha_arg1 = GPU_ARG_TFACTOR, d.alpha_arg2 = arg;
  };
  auto stage1 = [](GpuDraw& d, std::uint32_t op, std::uint32_t arg) {
    d.texture_op = GPU_OP_MODULATE;
    d.color_arg1 = GPU_ARG_DIFFUSE, d.color_arg2 = GPU_ARG_TEXTURE;
    d.stage1_color_op = op;
    d.stage1_color_arg1 = GPU_ARG_TEXTURE, d.stage1_color_arg2 = arg;
    d.stage1_alpha_arg1 = arg, d.stage1_alpha_arg2 = GPU_ARG_TFACTOR;
  };
  for (auto [stage, configure] : {std::pair{"stage 0", +stage0}, std::pair{"stage 1", +stage1}}) {
    for (std::uint32_t op : ops) {
      for (std::uint32_t arg : args) {
        add_cell(std::string(stage) + " op " + std::to_string(op) + " arg " + std::to_string(arg), [&](Cell& c) {
          configure(c.draw, op, arg);
          expect(c, combiner.run(c.draw));
        });
      }
    }
  }
  // 0.753 + 0.753 is not clamped before stage 1 halves it.
  add_cell("add then modulate", [&](Cell& c) {
    c.colour = 0xFFC0C0C0;
    GpuDraw& d = c.draw;
    d.texture_op = GPU_OP_ADD;
    d.color_arg1 = d.color_arg2 = GPU_ARG_DIFFUSE;
    d.stage1_color_op = GPU_OP_MODULATE;
    d.stage1_color_arg1 = GPU_ARG_TFACTOR;
    const float half[4] = {0.5f, 0.5f, 0.5f, 1};
    std::memcpy(d.tfactor, half, sizeof half);
    Combiner added = combiner;
    added.diffuse = bytes(c.colour);
    added.factor = {{0.5f, 0.5f, 0.5f, 1}, {true, true, true, true}};
    expect(c, added.run(d));
    EXPECT_EQ(c.want[0], 192) << "0.75, not the 0.5 of a clamped sum";
  });
  // The alpha test against 0.5: the factor's alpha and the vertex's.
  struct AlphaCase {
    const char* name;
    float factor_alpha;
    std::uint32_t vertex_alpha;
    std::uint32_t alpha_arg;
    bool kept;
  } alpha_cases[] = {
      {"factor alpha 0.5 is kept", 0.5f, 0, GPU_ARG_TFACTOR, true},
      {"factor alpha 0.49 is discarded", 0.49f, 0, GPU_ARG_TFACTOR, false},
      {"vertex alpha 128 is kept", 0, 128, GPU_ARG_DIFFUSE, true},
      {"vertex alpha 127 is discarded", 0, 127, GPU_ARG_DIFFUSE, false},
  };
  for (const AlphaCase& a : alpha_cases) {
    add_cell(a.name, [&](Cell& c) {
      c.colour = a.vertex_alpha << 24 | 0xFF0000;
      GpuDraw& d = c.draw;
      d.texture_op = GPU_OP_SELECT_ARG1;
      d.color_arg1 = GPU_ARG_DIFFUSE;
      d.alpha_arg1 = a.alpha_arg;
      d.tfactor[3] = a.factor_alpha;
      d.alpha_test = 1;
      d.alpha_ref = 0.5f;
      float alpha = a.alpha_arg == GPU_ARG_TFACTOR ? a.factor_alpha : static_cast<float>(a.vertex_alpha) / 255;
      Value kept{{1, 0, 0, alpha}, {true, true, true, false}};
      Value cleared{{kClear, kClear, kClear, 1}, {false, false, false, true}};
      expect(c, a.kept ? kept : cleared);
    });
  }
  // A cube sampled along each axis by the camera-space normal.
  const std::uint32_t faces[6] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00, 0xFFFF00FF, 0xFF00FFFF};
  std::uint32_t cube = gpu_texture_create_cube(1, GPU_FORMAT_BGRA8, 1);
  for (std::uint32_t f = 0; f < 6; ++f) ASSERT_EQ(gpu_texture_upload_face(cube, f, 0, &faces[f], 4), 1);
  const char* axes[6] = {"+x", "-x", "+y", "-y", "+z", "-z"};
  for (int f = 0; f < 6; ++f) {
    add_cell(std::string("the cube face along ") + axes[f], [&](Cell& c) {
      c.normal[0] = c.normal[1] = c.normal[2] = 0;
      c.normal[f / 2] = f % 2 ? -1.0f : 1.0f;
      c.draw.texture0 = cube;
      c.draw.texgen = GPU_TEXGEN_CAMERA_NORMAL;
      c.draw.texture_op = GPU_OP_SELECT_ARG1;
      expect_exact(c, faces[f]);
    });
  }
  // One 4 x 4 block each, every texel index 0.
  struct BlockCase {
    const char* name;
    GpuFormat format;
    std::vector<std::uint8_t> block;
    std::uint32_t texel;
  } blocks[] = {
      {"a BC1 texel", GPU_FORMAT_BC1, {0x00, 0xF8, 0x1F, 0x00, 0, 0, 0, 0}, 0xFFFF0000},
      {"a BC2 texel",
       GPU_FORMAT_BC2,
       {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0xE0, 0x07, 0x00, 0x00, 0, 0, 0, 0},
       0x9900FF00},
      {"a BC3 texel", GPU_FORMAT_BC3, {0x66, 0x11, 0, 0, 0, 0, 0, 0, 0x1F, 0x00, 0x00, 0x00, 0, 0, 0, 0}, 0x660000FF},
  };
  for (const BlockCase& b : blocks) {
    std::uint32_t t = block_texture(b.format, b.block);
    add_cell(b.name, [&](Cell& c) {
      c.draw.texture0 = t;
      c.draw.texture_op = GPU_OP_SELECT_ARG1;
      c.draw.alpha_op = GPU_OP_SELECT_ARG1;
      expect_exact(c, b.texel);
    });
  }
  // Five levels, red at level 0 and green at level 4, minified by 32.
  std::uint32_t mipped = gpu_texture_create(16, 16, GPU_FORMAT_BGRA8, 5);
  for (std::uint32_t level = 0; level < 5; ++level) {
    std::uint32_t edge = 16 >> level, colour = level == 0 ? 0xFFFF0000 : level == 4 ? 0xFF00FF00 : 0xFF0000FF;
    std::vector<std::uint32_t> texels(edge * edge, colour);
    ASSERT_EQ(gpu_texture_upload(mipped, level, texels.data(), edge * edge * 4), 1);
  }
  for (std::uint32_t mip_filter : {0u, 1u}) {
    add_cell(mip_filter ? "a point mip filter reaches level 4" : "no mip filter reads level 0", [&](Cell& c) {
      c.uv_extent = 16;
      c.draw.texture0 = mipped;
      c.draw.texture_op = GPU_OP_SELECT_ARG1;
      c.draw.sampler0 = {0, 0, mip_filter, 0, 2, 0};
      expect_exact(c, mip_filter ? 0xFF00FF00 : 0xFFFF0000);
    });
  }
  ASSERT_LE(cells.size(), std::size_t{kColumns} * kRows);

  std::vector<CellVertex> vertices;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    auto x = static_cast<float>(i % kColumns * kCell), y = static_cast<float>(i / kColumns * kCell);
    const float e = static_cast<float>(kCell);
    for (int corner = 0; corner < 4; ++corner) {
      float dx = corner & 1 ? e : 0, dy = corner & 2 ? e : 0;
      vertices.push_back({x + dx,
                          y + dy,
                          0,
                          1,
                          c.colour,
                          {c.normal[0], c.normal[1], c.normal[2]},
                          corner & 1 ? c.uv_extent : 0,
                          corner & 2 ? c.uv_extent : 0});
    }
  }
  std::uint32_t vb =
      gpu_scene::vertex_buffer(vertices.data(), static_cast<std::uint32_t>(vertices.size() * sizeof(CellVertex)));
  ASSERT_NE(vb, 0u);
  ASSERT_TRUE(gpu_offscreen_begin(kColumns * kCell, kRows * kCell, kClear, kClear, kClear, 1));
  for (Cell& c : cells) {
    c.draw.vertex_buffer = vb;
    EXPECT_EQ(gpu_draw(&c.draw), 1) << c.name;
  }
  Image image = read_offscreen(kColumns * kCell, kRows * kCell);
  ASSERT_FALSE(image.bgra.empty());

  for (std::size_t i = 0; i < cells.size(); ++i) {
    const Cell& c = cells[i];
    std::uint32_t pixel = image.at(static_cast<std::uint32_t>(i % kColumns * kCell + kCell / 2),
                                   static_cast<std::uint32_t>(i / kColumns * kCell + kCell / 2));
    const int got[4] = {static_cast<int>(pixel >> 16 & 0xFF), static_cast<int>(pixel >> 8 & 0xFF),
                        static_cast<int>(pixel & 0xFF), static_cast<int>(pixel >> 24)};
    for (int k = 0; k < 4; ++k) {
      EXPECT_LE(std::abs(got[k] - c.want[k]), c.exact[k] ? 0 : 1)
          << c.name << ": channel "
          << "RGBA"[k] << " reads " << got[k] << ", the reference says " << int{c.want[k]} << " (" << hex(pixel) << ")";
    }
  }
}

}  // namespace
}  // namespace tarn::gpu::testing
