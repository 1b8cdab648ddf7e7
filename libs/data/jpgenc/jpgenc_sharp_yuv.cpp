// Automatic sampling choice and sharp 4:2:0 (in progress).
#include "jpgenc_encoder.h"

namespace jpgenc {

int ChooseSamplingMode(const uint8_t*, int, int, int) { return 1; }

void ConvertSharpYuv420(const uint8_t*, int, int, int, uint8_t*, uint8_t*, uint8_t*) {}

EncoderSharp420::EncoderSharp420(int width, int height, int row_stride, const uint8_t* pixels, ByteSink* sink)
    : Encoder420(width, height, row_stride, pixels, sink) {
    ok = false;
}

EncoderSharp420::~EncoderSharp420() {}

void EncoderSharp420::LoadMacroblock(int, int, bool, int16_t*) {}

}  // namespace jpgenc
