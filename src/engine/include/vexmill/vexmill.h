// The vexmill engine: everything public.
#pragma once

#include "vexmill/cpu.h"
#include "vexmill/decode.h"
#include "vexmill/mem.h"
#include "vexmill/names.h"
#include "vexmill/semantics.h"
#include "vexmill/x87.h"
