// tavik-bench png-encode: decodes PNG files with the codec and encodes them again with the given
// filter strategy, palette ordering, interlacing, colour-mode switch and IDAT engine (stored
// blocks or any registered deflate engine), printing "name out_bytes seconds" per file.
#include "bench_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zelkpng.h"

namespace bench {
namespace {

// Pairs a registered deflate engine with the request it is called with. png_encode_command keeps
// one on its stack for the whole run and passes its address to engine_hook through the hook
// context bytes, so it must outlive every encode.
struct IdatEngine {
    DeflateEngine engine;
    DeflateRequest request;
};

// The codec's deflate hook over a registered engine, whose address the settings' hook context holds.
uint32_t engine_hook(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                     const zelkpng::PngCompressSettings* settings) {
    // The context holds the pointer's bytes as png_encode_command copied them in; memcpy reads
    // them back without casting the byte array to a pointer type.
    const IdatEngine* idat = nullptr;
    std::memcpy(&idat, settings->hook_context.bytes, sizeof idat);
    Bytes input(in, in + in_size), output;
    // An engine failure is reported to the codec as error 1.
    if (!idat->engine(idat->request, input, output)) return 1;
    *out = static_cast<uint8_t*>(std::malloc(output.size() ? output.size() : 1));
    if (!*out) return 83;
    if (!output.empty()) std::memcpy(*out, output.data(), output.size());
    *out_size = output.size();
    return 0;
}

int png_encode_command(const std::vector<std::string>& argv) {
    Args args = parse_args(argv, {"--interlace"});
    std::string idat = args.get("--idat", "stored");
    IdatEngine engine;
    if (idat != "stored") {
        // For example "optimal:5:15" looks up engine "optimal" and passes "5:15" as its params.
        // With no colon, substr(0, npos) is the whole text and the params stay empty.
        size_t colon = idat.find(':');
        auto it = deflate_engines().find(idat.substr(0, colon));
        engine.request.params = colon == std::string::npos ? "" : idat.substr(colon + 1);
        if (it != deflate_engines().end()) engine.engine = it->second;
    }
    // An engine name that is not registered leaves engine.engine empty and lands here, where the
    // usage text also lists every registered engine.
    if (args.positional.empty() || (idat != "stored" && !engine.engine)) {
        std::fprintf(stderr, "usage: tavik-bench png-encode --filter S [--palette-order P] [--interlace] "
                             "[--auto-color 0|1] --idat stored|ENGINE:PARAMS [--write OUT] IN.png...\nengines:");
        for (auto& [name, fn] : deflate_engines()) std::fprintf(stderr, " %s", name.c_str());
        std::fprintf(stderr, "\n");
        return 2;
    }
    zelkpng::PaletteOrderSettings order;
    // atoi gives 0 for text that is not a number.
    order.strategy = std::atoi(args.get("--palette-order", "0").c_str());
    uint64_t total_out = 0;
    double total_seconds = 0;
    for (const std::string& path : args.positional) {
        Bytes file, image, encoded;
        uint32_t w = 0, h = 0;
        zelkpng::State decoder;
        if (!read_file(path, file) || zelkpng::decode_png_to_vector(image, w, h, decoder, file) != 0) {
            std::fprintf(stderr, "cannot decode %s\n", path.c_str());
            return 1;
        }
        uint32_t error = 0;
        // The state is rebuilt inside the timed body, so each repetition starts from fresh
        // settings and the option reads are part of the timing.
        double seconds = time_repeated([&] {
            zelkpng::State state;
            // The source's png_info is copied from the decoder state, so the settings below change
            // only interlacing, filters, colour-mode switching and the IDAT compressor.
            zelkpng::info_copy(state.png_info, decoder.png_info);
            state.png_info.interlace_method = args.has("--interlace") ? 1 : 0;
            state.encoder_settings.filter_strategy = static_cast<uint32_t>(std::atoi(args.get("--filter", "8").c_str()));
            state.encoder_settings.auto_color_mode = args.get("--auto-color", "1") == "1" ? 1 : 0;
            if (idat == "stored") {
                state.encoder_settings.deflate_settings.block_type = 0;
            } else {
                state.encoder_settings.deflate_settings.deflate_hook = engine_hook;
                const IdatEngine* address = &engine;
                std::memcpy(state.encoder_settings.deflate_settings.hook_context.bytes, &address, sizeof address);
            }
            // The encoder gets a copy, so the decoded image is the same for every repetition.
            Bytes pixels = image;
            encoded.clear();
            error = zelkpng::encode_png_to_vector(encoded, pixels, w, h, state, order);
        });
        if (error) {
            std::fprintf(stderr, "%s: encode failed with %u\n", path.c_str(), error);
            return 1;
        }
        std::printf("%s\t%zu\t%.6f\n", base_name(path).c_str(), encoded.size(), seconds);
        total_out += encoded.size();
        total_seconds += seconds;
        // "--write" takes effect only when exactly one input file is given.
        if (args.has("--write") && args.positional.size() == 1) write_file(args.get("--write"), encoded);
    }
    std::printf("total\t%llu\t%.6f\n", static_cast<unsigned long long>(total_out), total_seconds);
    return 0;
}
RegisterCommand reg_png_encode("png-encode", png_encode_command);

}  // namespace
}  // namespace bench
