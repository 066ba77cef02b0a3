// The one seam between the module and its runtime library libzuv.so.1: module
// code reaches the library's parser, container, DOT writer, colouring, compiler
// and exit gate through this header only. Every call returns a value or an errc.
#pragma once

#include "libzuv/color/color.h"
#include "libzuv/container/container.h"
#include "libzuv/dot/dot.h"
#include "libzuv/jit/compiler.h"
#include "libzuv/jit/exit_gate.h"
#include "libzuv/text/parse.h"
