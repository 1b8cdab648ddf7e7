// Helpers of the encoder tests (see encode_test_helpers.h).
#include "encode_test_helpers.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "test_support.h"

namespace encode_test {

// Compresses in to a raw deflate stream with system zlib at level 6 in one deflate call; the
// settings argument is not read.
uint32_t system_zlib_hook(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                          const zelkpng::PngCompressSettings*) {
    z_stream zs{};
    // Window bits -15 select raw deflate with a 32 KiB window and no zlib header; a failed init
    // returns 1000 before anything is allocated.
    if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return 1000;
    // deflateBound gives an upper limit on the output for in_size bytes, so the single Z_FINISH
    // call has room to end the stream.
    uLong bound = deflateBound(&zs, in_size);
    auto* buffer = static_cast<uint8_t*>(std::malloc(bound));
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = static_cast<uInt>(in_size);
    zs.next_out = buffer;
    zs.avail_out = static_cast<uInt>(bound);
    // The buffer is handed to *out whatever deflate returns, so the caller owns a malloc'd buffer
    // on both outcomes.
    int rc = deflate(&zs, Z_FINISH);
    *out = buffer;
    *out_size = zs.total_out;
    deflateEnd(&zs);
    // 0 only when the whole stream ended; any other deflate result maps to 1001.
    return rc == Z_STREAM_END ? 0 : 1001;
}

// True only when pngcheck exits with 0 over every file; its output is discarded, so a failure
// names no file.
bool pngcheck_passes(const std::vector<Bytes>& files) {
    tavik_test::ScratchDir dir;
    std::string command = "pngcheck -q";
    for (size_t i = 0; i < files.size(); ++i) {
        std::string name = dir.file("f" + std::to_string(i) + ".png");
        tavik_test::write_all(name, files[i]);
        command += " " + name;
    }
    return tavik_test::run_shell(command + " >/dev/null 2>&1") == 0;
}

// Builds a fresh State from the request and encodes a copy of rgba, so the caller's pixels stay
// unchanged; png is cleared first so it holds only the new file.
uint32_t encode(const EncodeRequest& request, const Bytes& rgba, uint32_t w, uint32_t h, Bytes& png) {
    zelkpng::State state;
    state.encoder_settings.filter_strategy = request.filter_strategy;
    state.encoder_settings.auto_color_mode = request.auto_color;
    state.png_info.interlace_method = request.interlace;
    // The row list is borrowed by pointer and must stay alive through the encode call.
    if (request.row_filters) {
        state.encoder_settings.row_filters = request.row_filters->data();
        state.encoder_settings.row_filter_count = request.row_filters->size();
    }
    // The requested mode is copied only when auto colour is off; otherwise the state's colour mode
    // is left as constructed.
    if (!request.auto_color) zelkpng::copy_color_mode(state.png_info.color_mode, request.requested);
    if (request.stored) {
        state.encoder_settings.deflate_settings.block_type = 0;
    } else {
        state.encoder_settings.deflate_settings.deflate_hook = system_zlib_hook;
    }
    zelkpng::PaletteOrderSettings order;
    order.strategy = request.palette_strategy;
    // The four weights are copied bytewise, so both arrays must have the same size.
    std::memcpy(order.weights, request.weights, sizeof(order.weights));
    Bytes image = rgba;
    png.clear();
    return zelkpng::encode_png_to_vector(png, image, w, h, state, order);
}

}  // namespace encode_test
