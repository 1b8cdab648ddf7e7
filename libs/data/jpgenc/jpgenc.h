// The JPEG encoder library: baseline JPEG from packed 8-bit RGB, plus readers of the quantisation
// tables and picture size of existing JPEG streams and the quality estimate. This is the header
// callers include.
#pragma once

#include "jpgenc_quant_tables.h"
#include "md5sum.h"
