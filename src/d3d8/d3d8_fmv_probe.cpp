// Where the movie probe follows a decoded frame into a texture upload; the
// movie player brings the body.
#include "d3d8_resource_internal.hpp"

namespace tarn::media {

void fmv_probe_upload(const void*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}

}  // namespace tarn::media
