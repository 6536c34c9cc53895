// The power buttons' icon atlas. Nothing reads the leading hero's powers
// yet, so there is no atlas and the power buttons show no picture.
#include "tarn/native/hud_draw.h"

namespace tarn::native {

const char* power_slots_atlas() { return ""; }

}  // namespace tarn::native
