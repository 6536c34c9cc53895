// The vexmill engine: everything public.
#pragma once

#include "vexmill/block_cache.h"
#include "vexmill/code.h"
#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/emit.h"
#include "vexmill/jit_storage.h"
#include "vexmill/mem.h"
#include "vexmill/names.h"
#include "vexmill/semantics.h"
#include "vexmill/simd.h"
#include "vexmill/x87.h"
#include "vexmill/x87_ops.h"
