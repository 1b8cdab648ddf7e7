// The JPEG encoder library: baseline JPEG from packed 8-bit RGB (4:2:0, 4:4:4 and grey sampling,
// adaptive and trellis quantisation, optimised Huffman tables, Exif, ICC, XMP and raw segments),
// plus readers of the quantisation tables and picture size of existing JPEG streams and the
// quality estimate. This is the header callers include.
#pragma once

#include "jpgenc_encoder.h"
#include "jpgenc_quant_tables.h"
#include "jpgenc_settings.h"
#include "jpgenc_sinks.h"
#include "md5sum.h"
