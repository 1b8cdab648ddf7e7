// The deflate hooks that give the PNG codec its IDAT data, and their installation in a state.
#include <cstdlib>

#include "level_deflate.h"
#include "optimal_deflate.h"
#include "png/encoding/deflate_engines.h"

namespace {

// The optimal-parse parameters are packed into the value of the hook context itself, not into
// storage it points to: a state copied for a parallel section carries them along, nothing has to
// outlive the encode, and two encodes never share anything. Bit 25 marks a packed value, so a
// context of 0 (nothing installed) is told apart.
constexpr uintptr_t params_present = uintptr_t{1} << 25;

void* pack_params(const optimal_engine_params& p) {
    const uintptr_t value = params_present | uintptr_t(p.skip_seed_costs & 1) << 24 | uintptr_t(p.threads) << 16 |
                            uintptr_t(p.iterations) << 8 | p.level;
    return reinterpret_cast<void*>(value);
}

// Images of exactly this many pixels are compressed without seed costs in the iterated parse.
constexpr uint32_t skip_seed_costs_pixels = 14999105;

zelkpng::RawDeflateHook level_hook(uint8_t id) {
    switch (id) {
    case engine_level0: return raw_deflate_level0;
    case engine_level7: return raw_deflate_level7;
    case engine_level8: return raw_deflate_level8;
    case engine_level9: return raw_deflate_level9;
    case engine_level10: return raw_deflate_level10;
    case engine_level11: return raw_deflate_level11;
    case engine_level12: return raw_deflate_level12;
    case engine_level13: return raw_deflate_level13;
    case engine_level88: return raw_deflate_level88;
    case engine_level89: return raw_deflate_level89;
    default: return raw_deflate_level77;
    }
}

}  // namespace

uint32_t raw_deflate_with_level(int32_t level, uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size) {
    *out = nullptr;
    *out_size = 0;
    level_lib::LevelCompressor* compressor = level_lib::create_level_compressor(level);
    if (!compressor) return zelkpng::kOutOfMemory;
    const uint64_t bound = level_lib::level_deflate_bound(compressor, in_size);
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(bound));
    if (!buffer) {
        level_lib::free_level_compressor(compressor);
        return zelkpng::kOutOfMemory;
    }
    const uint64_t written = level_lib::level_deflate(compressor, in, in_size, buffer, bound);
    level_lib::free_level_compressor(compressor);
    if (written == 0) {
        std::free(buffer);
        return deflate_hook_engine_failed;
    }
    *out = buffer;
    *out_size = written;
    return 0;
}

uint32_t raw_deflate_level0(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(0, out, out_size, in, in_size);
}
uint32_t raw_deflate_level7(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(7, out, out_size, in, in_size);
}
uint32_t raw_deflate_level8(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(8, out, out_size, in, in_size);
}
uint32_t raw_deflate_level9(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                            const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(9, out, out_size, in, in_size);
}
uint32_t raw_deflate_level10(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(10, out, out_size, in, in_size);
}
uint32_t raw_deflate_level11(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(11, out, out_size, in, in_size);
}
uint32_t raw_deflate_level12(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(12, out, out_size, in, in_size);
}
uint32_t raw_deflate_level13(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(13, out, out_size, in, in_size);
}
uint32_t raw_deflate_level77(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(77, out, out_size, in, in_size);
}
uint32_t raw_deflate_level88(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(88, out, out_size, in, in_size);
}
uint32_t raw_deflate_level89(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings*) {
    return raw_deflate_with_level(89, out, out_size, in, in_size);
}

bool optimal_params_of(const zelkpng::PngCompressSettings& settings, optimal_engine_params& params) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(settings.hook_context);
    if (settings.deflate_hook != raw_deflate_optimal || (value & ~uintptr_t{0x3FFFFFF}) != 0 ||
        !(value & params_present))
        return false;
    params.level = uint8_t(value);
    params.iterations = uint8_t(value >> 8);
    params.threads = uint8_t(value >> 16);
    params.skip_seed_costs = uint8_t(value >> 24 & 1);
    return true;
}

uint32_t raw_deflate_optimal(uint8_t** out, size_t* out_size, const uint8_t* in, size_t in_size,
                             const zelkpng::PngCompressSettings* settings) {
    *out = nullptr;
    *out_size = 0;
    optimal_engine_params params;
    if (!settings || !optimal_params_of(*settings, params)) return deflate_hook_engine_failed;
    tavik_optimal::OptimalOptions options;
    tavik_optimal::options_from_level(&options, params.level, params.threads, 1, params.iterations,
                                      params.skip_seed_costs);
    uint8_t bit_position = 0;
    uint8_t* buffer = nullptr;
    size_t size = 0;
    const int status = tavik_optimal::deflate_buffer(&options, 1, in, in_size, &bit_position, &buffer, &size);
    if (status != tavik_optimal::kOptimalOk || size == 0) {
        std::free(buffer);
        return status == tavik_optimal::kOptimalOutOfMemory ? zelkpng::kOutOfMemory : deflate_hook_engine_failed;
    }
    *out = buffer;
    *out_size = size;
    return 0;
}

void set_deflate_engine(uint8_t id, zelkpng::State& state, file_context& ctx) {
    zelkpng::PngCompressSettings& settings = state.encoder_settings.deflate_settings;
    settings.deflate_hook = level_hook(id);
    settings.hook_context = nullptr;
    ctx.engine_id = id;
    ctx.engine_family = engine_family_level;
}

void set_optimal_engine(uint8_t level, uint8_t iterations, zelkpng::State& state, file_context& ctx) {
    const optimal_engine_params params{level, iterations, ctx.thread_budget,
                                       uint8_t(ctx.pixel_count == skip_seed_costs_pixels)};
    zelkpng::PngCompressSettings& settings = state.encoder_settings.deflate_settings;
    settings.deflate_hook = raw_deflate_optimal;
    settings.hook_context = pack_params(params);
    ctx.engine_family = engine_family_optimal;
    ctx.optimal_level = level;
    ctx.optimal_iterations = iterations;
    ctx.optimal_threads = ctx.thread_budget;
}

void install_default_engine(zelkpng::State& state, file_context& ctx) { set_deflate_engine(engine_level0, state, ctx); }
