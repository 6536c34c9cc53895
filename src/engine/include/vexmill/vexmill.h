// The vexmill engine: everything a host uses.
#pragma once

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/jit.h"
#include "vexmill/mem.h"
#include "vexmill/names.h"
#include "vexmill/semantics.h"
#include "vexmill/simd.h"
#include "vexmill/x87.h"
#include "vexmill/x87_ops.h"
