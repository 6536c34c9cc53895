// Uploads on lavapipe: the staging ring, the one batch per frame, index
// buffers that move while a frame reads them, and partial writes that keep
// the rest of a buffer.
#include <numeric>

#include "gpu_test_support.hpp"

namespace tarn::gpu::testing {
namespace {

constexpr std::uint32_t kMiB = 1u << 20;

// Gives the tests two counters of the staging ring: the pages it holds now and the pages made so
// far. Each call passes null for the figures it does not want.
class Uploads : public GpuTest {
 protected:
  std::uint64_t pages() {
    std::uint64_t n = 0;
    gpu_staging_ring_stats(&n, nullptr, nullptr);
    return n;
  }
  std::uint64_t pages_created() {
    std::uint64_t n = 0;
    gpu_staging_ring_stats(nullptr, &n, nullptr);
    return n;
  }
};

std::vector<std::uint8_t> filled(std::uint32_t n, std::uint8_t value) { return std::vector<std::uint8_t>(n, value); }

// Counts up from 1 and wraps at a byte, so index 254 holds 255 and index 255 holds 0. Unlike a
// constant fill, this shows bytes that landed in the wrong place.
std::vector<std::uint8_t> counting(std::uint32_t n) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

// What a buffer holds after `patch` was written over `base` at `at`.
std::vector<std::uint8_t> patched(std::vector<std::uint8_t> base, std::uint32_t at,
                                  const std::vector<std::uint8_t>& patch) {
  // The patch has to end within base; nothing here checks it or grows the vector.
  std::copy(patch.begin(), patch.end(), base.begin() + at);
  return base;
}

// Slices start at multiples of 256, so the second 100 bytes go to offset 256 and not 100.
TEST_F(Uploads, SmallUploadsShareAPageAtAlignedOffsets) {
  std::vector<std::uint8_t> data = filled(100, 1);
  SDL_GPUDevice* device = detail::device();
  GpuStagingSlice a = gpu_staging_write(device, data.data(), 100);
  GpuStagingSlice b = gpu_staging_write(device, data.data(), 100);
  ASSERT_NE(a.buffer, nullptr);
  EXPECT_EQ(a.buffer, b.buffer);
  EXPECT_EQ(a.offset, 0u);
  EXPECT_EQ(b.offset, 256u);
  EXPECT_EQ(pages(), 1u);

  tarn::testing::CaptureLog log;
  // No bytes and no data are both refused with a null buffer, and the log gives the size asked
  // for.
  EXPECT_EQ(gpu_staging_write(device, data.data(), 0).buffer, nullptr);
  EXPECT_EQ(gpu_staging_write(device, nullptr, 4).buffer, nullptr);
  EXPECT_EQ(count(log, "gpu: an upload of 0 byte(s) has nothing to stage."), 1);
  EXPECT_EQ(count(log, "gpu: an upload of 4 byte(s) has nothing to stage."), 1);
}

TEST_F(Uploads, AFrameOfUploadsIsOneBatchAndItsPageIsReusedAfterwards) {
  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_VERTEX, 4096);
  std::vector<std::uint8_t> data = counting(4096);
  // The counter runs on across tests, so the checks compare with its value from before the
  // uploads.
  std::uint64_t batches = gpu_upload_batch_submits();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(gpu_buffer_upload(h, 0, data.data(), 4096), 1);
  gpu_upload_batch_flush(detail::device());
  EXPECT_EQ(gpu_upload_batch_submits(), batches + 1);
  // A flush without an open batch must not submit an empty one.
  gpu_upload_batch_flush(detail::device());
  EXPECT_EQ(gpu_upload_batch_submits(), batches + 1) << "nothing was open";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(gpu_buffer_upload(h, 0, data.data(), 4096), 1);
  // Each round stages 100 x 4096 = 409600 bytes, well within one 4 MiB page.
  EXPECT_EQ(pages_created(), 1u);
  EXPECT_EQ(download_handle(h), data);
}

// The page grows to fit the 5 MiB upload, while the ring's ordinary page size stays at 4 MiB.
TEST_F(Uploads, ALargeUploadGetsAPageOfItsOwnSize) {
  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_VERTEX, 5 * kMiB);
  std::vector<std::uint8_t> data = filled(5 * kMiB, 3);
  ASSERT_EQ(gpu_buffer_upload(h, 0, data.data(), 5 * kMiB), 1);
  EXPECT_EQ(pages(), 1u);
  EXPECT_EQ(detail::staging_page_size(0), 5 * kMiB);
  EXPECT_EQ(gpu_staging_ring_page_bytes(), 4 * kMiB);
}

// Eight full pages: the next upload submits the open batch and reuses a page;
// only an upload that no page could hold even empty is refused.
TEST_F(Uploads, AFullRingIsEmptiedOnceBeforeAnUploadIsRefused) {
  std::uint32_t page = gpu_buffer_create(GPU_BUFFER_VERTEX, 4 * kMiB);
  std::uint32_t large = gpu_buffer_create(GPU_BUFFER_VERTEX, 5 * kMiB);
  std::vector<std::uint8_t> data = filled(5 * kMiB, 9);
  // Each upload fills a 4 MiB page exactly, so after this loop no page has room for another byte.
  for (std::uint32_t i = 0; i < kGpuStagingPages; ++i) ASSERT_EQ(gpu_buffer_upload(page, 0, data.data(), 4 * kMiB), 1);
  EXPECT_EQ(pages(), kGpuStagingPages);
  std::uint64_t batches = gpu_upload_batch_submits();

  EXPECT_EQ(gpu_buffer_upload(page, 0, data.data(), 4 * kMiB), 1) << "the ninth";
  // Room was made by submitting one batch and reusing a page, which is why the count of pages
  // below does not change.
  EXPECT_EQ(gpu_upload_batch_submits(), batches + 1);
  EXPECT_EQ(pages(), kGpuStagingPages);

  tarn::testing::CaptureLog log;
  // All pages exist by now and hold 4 MiB each, so 5 MiB fits in none of them even after the ring
  // is emptied. The same upload succeeds on a fresh ring, where a page can still be made to its
  // size.
  EXPECT_EQ(gpu_buffer_upload(large, 0, data.data(), 5 * kMiB), 0);
  EXPECT_EQ(count(log, "gpu: this frame's uploads exceeded 8 staging page(s) of 4194304 byte(s); 5242880 more "
                       "byte(s) could not be placed."),
            1);
  EXPECT_EQ(gpu_buffer_upload(page, 0, data.data(), 4 * kMiB), 1) << "the ring still works";
}

TEST_F(Uploads, AWholeThenAPartialUploadInOneBatchKeepsTheRest) {
  // Index buffers live in regions of the index storage and vertex buffers do not, so both kinds
  // are tried.
  for (std::uint32_t kind : {GPU_BUFFER_VERTEX, GPU_BUFFER_INDEX}) {
    std::uint32_t h = gpu_buffer_create(kind, 1024);
    std::vector<std::uint8_t> whole = counting(1024), middle = filled(100, 0xEE), head = filled(8, 0xDD);
    ASSERT_EQ(gpu_buffer_upload(h, 0, whole.data(), 1024), 1);
    // The two partial writes cover bytes 300 to 399 and 0 to 7. They share a batch with the whole
    // write and must take effect after it, or it would overwrite them.
    ASSERT_EQ(gpu_buffer_upload(h, 300, middle.data(), 100), 1);
    ASSERT_EQ(gpu_buffer_upload(h, 0, head.data(), 8), 1);
    EXPECT_EQ(download_handle(h), patched(patched(whole, 300, middle), 0, head)) << "kind " << kind;
  }
}

// An index buffer is moved to a new region when it is rewritten after a draw in the open frame,
// since that draw still reads the old bytes. Without such a draw it is written in place. The steps
// below alternate the two cases.
TEST_F(Uploads, AnIndexBufferDrawnThisFrameMovesWhenRewritten) {
  std::uint32_t h = gpu_buffer_create(GPU_BUFFER_INDEX, 12);
  GpuResource* e = detail::resource_lookup(h, "test", detail::ResourceKind::buffer);
  ASSERT_NE(e, nullptr);
  std::vector<std::uint8_t> first = counting(12), second = filled(12, 0x77), tail = filled(4, 0x55);
  ASSERT_EQ(gpu_buffer_upload(h, 0, first.data(), 12), 1);
  ASSERT_TRUE(gpu_offscreen_begin(8, 8, 0, 0, 0, 1));
  // Marks the region as read by this frame without recording a real draw.
  gpu_index_storage_note_draw(&e->index_storage);
  // A copy, because the upload below changes e->index_storage and the old place is needed to read
  // the old indices back.
  GpuIndexStorage drawn = e->index_storage;
  std::uint64_t moved = detail::index_storage_relocations();

  ASSERT_EQ(gpu_buffer_upload(h, 0, second.data(), 12), 1);
  EXPECT_EQ(detail::index_storage_relocations(), moved + 1);
  EXPECT_NE(e->index_storage.offset, drawn.offset);
  EXPECT_EQ(download(drawn.buffer, drawn.offset, 12), first) << "the draw already recorded keeps its indices";
  EXPECT_EQ(download_handle(h), second);

  // The move gave the buffer a region that no draw has used, so this second write stays where it
  // is.
  ASSERT_EQ(gpu_buffer_upload(h, 0, first.data(), 12), 1);
  EXPECT_EQ(detail::index_storage_relocations(), moved + 1) << "not drawn since it moved";

  gpu_index_storage_note_draw(&e->index_storage);
  // Writes bytes 8 to 11 alone. As the buffer moves again, bytes 0 to 7 have to be copied from the
  // old region.
  ASSERT_EQ(gpu_buffer_upload(h, 8, tail.data(), 4), 1);
  EXPECT_EQ(detail::index_storage_relocations(), moved + 2);
  EXPECT_EQ(download_handle(h), patched(first, 8, tail)) << "a partial rewrite carries the other bytes along";

  // Across a frame end the same sequence writes in place.
  gpu_index_storage_note_draw(&e->index_storage);
  // Reading the image ends the frame, and with it the effect of the draw noted just before.
  Image done = read_offscreen(8, 8);
  EXPECT_FALSE(done.bgra.empty());
  GpuIndexStorage before = e->index_storage;
  ASSERT_EQ(gpu_buffer_upload(h, 0, second.data(), 12), 1);
  EXPECT_EQ(detail::index_storage_relocations(), moved + 2);
  EXPECT_EQ(e->index_storage.offset, before.offset);
  EXPECT_EQ(download_handle(h), second);
}

// Sizes are rounded up to a power of two of at least 256: 6 takes 256, 300 takes 512 and 5 MiB
// takes 8 MiB. The resource still records the size that was asked for.
TEST_F(Uploads, IndexStorageTakesPowerOfTwoRegions) {
  struct Case {
    std::uint32_t bytes, region;
  } cases[] = {{6, 256}, {256, 256}, {300, 512}, {4 * kMiB, 4 * kMiB}, {5 * kMiB, 8 * kMiB}};
  for (const Case& c : cases) {
    std::uint32_t h = gpu_buffer_create(GPU_BUFFER_INDEX, c.bytes);
    GpuResource* e = detail::resource_lookup(h, "test", detail::ResourceKind::buffer);
    ASSERT_NE(e, nullptr) << c.bytes;
    EXPECT_EQ(e->index_storage.size, c.region) << c.bytes;
    EXPECT_EQ(e->bytes, c.bytes);
  }
  tarn::testing::CaptureLog log;
  // One byte more than 2^31. The next power of two is 2^32, which a 32-bit size cannot hold, so
  // creation returns handle 0.
  EXPECT_EQ(gpu_buffer_create(GPU_BUFFER_INDEX, 0x80000001u), 0u);
  EXPECT_EQ(count(log, "gpu: no index storage for 2147483649 bytes."), 1);
}

// A region given back while a frame is open may still be read by that frame. Buffer b, made before
// the frame ends, must get another place, and c, made after it, gets the freed one.
TEST_F(Uploads, ADestroyedIndexBufferIsReusedOnlyOnceItsFrameClosed) {
  ASSERT_TRUE(gpu_offscreen_begin(8, 8, 0, 0, 0, 1));
  std::uint32_t a = gpu_buffer_create(GPU_BUFFER_INDEX, 256);
  GpuIndexStorage freed = detail::resource_lookup(a, "test", detail::ResourceKind::buffer)->index_storage;
  gpu_buffer_destroy(a);
  std::uint32_t b = gpu_buffer_create(GPU_BUFFER_INDEX, 256);
  EXPECT_NE(detail::resource_lookup(b, "test", detail::ResourceKind::buffer)->index_storage.offset, freed.offset);
  // Closes the frame, which makes the freed region available again.
  read_offscreen(8, 8);
  std::uint32_t c = gpu_buffer_create(GPU_BUFFER_INDEX, 256);
  EXPECT_EQ(detail::resource_lookup(c, "test", detail::ResourceKind::buffer)->index_storage.offset, freed.offset);
}

}  // namespace
}  // namespace tarn::gpu::testing
